/*
 * Fixes the JSON forms of portable key records, import results, vault states and bundles: which
 * texts their descriptors read, which they refuse and what they write back, character for
 * character. A descriptor is handed to the json functions together with a text or a parsed tree,
 * and strict and lenient descriptors for the same data are compared on the same input. One test
 * looks at memory instead and checks that secrets in a parsed tree are overwritten. The tests
 * share nothing but one constant text and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/custody/portable_records.hpp"

namespace quillmarsh::custody {
namespace {

// Holds the ten required fields and leaves out the five optional ones: address, walletId,
// derivationIndex, derivationPath and createdAt. Another test cuts off the last character to
// append members, so the text has to end with the closing brace.
constexpr std::string_view kRequiredOnly =
    R"({"keyRef":"key_1","privateKeyWif":"W","publicKeyCompressed":"02","label":"L","keyType":"signin",)"
    R"("category":"signin","role":"identity","status":"active","network":"mainnet","source":"generated"})";

TEST(PortableRecords, KeyRecordWritesAbsentOptionalsAsNullInFieldOrder) {
  auto r = json::read_text(portable_key_record_desc(), kRequiredOnly);
  ASSERT_TRUE(r) << r.error().sentence();
  // The optional fields appear at their place in the record, for example address between
  // publicKeyCompressed and label, and not at the end where a late default might put them.
  EXPECT_EQ(json::write_text(portable_key_record_desc(), *r),
            R"({"keyRef":"key_1","privateKeyWif":"W","publicKeyCompressed":"02","address":null,"label":"L",)"
            R"("keyType":"signin","category":"signin","role":"identity","status":"active","walletId":null,)"
            R"("network":"mainnet","source":"generated","derivationIndex":null,"derivationPath":null,)"
            R"("createdAt":null})");
  // The canonical form sorts the keys: it begins with address, ends with walletId.
  const std::string sorted = json::write_sorted(portable_key_record_desc(), *r);
  // The opening brace, the quoted name, the colon and null make 1 + 9 + 1 + 4 = 15 characters.
  EXPECT_EQ(sorted.substr(0, 15), R"({"address":null)");
  EXPECT_TRUE(sorted.ends_with(R"(,"walletId":null})"));
  // The array form of 15 values reads the same record.
  auto as_array = json::read_text(
      portable_key_record_desc(),
      R"(["key_1","W","02",null,"L","signin","signin","identity","active",null,"mainnet","generated",null,null,null])");
  // In the array form the position decides the field, so null holds the places of address (index
  // 3) and walletId (index 9); without it the later values would shift into the wrong fields.
  ASSERT_TRUE(as_array);
  EXPECT_EQ(*as_array, *r);
}

TEST(PortableRecords, ReadersRefuseWhatTheirRecordRefuses) {
  // Drops the closing brace, so that a case can append one more member and close the object
  // itself.
  const std::string base(kRequiredOnly.substr(0, kRequiredOnly.size() - 1));
  struct Case {
    std::string text;
    bool accepted;
  };
  // The index is a signed 64-bit integer: -1 reads, 3.0 is refused despite its whole value, and
  // 9223372036854775808 is 2^63, one more than the largest that fits. Names are case-sensitive, so
  // KeyRef counts as unknown. A repeated key is refused rather than the last one winning, and a
  // required field such as label does not take null.
  const Case cases[] = {
      {base + R"(,"derivationIndex":-1})", true},
      {base + R"(,"derivationIndex":3.0})", false},
      {base + R"(,"derivationIndex":9223372036854775808})", false},
      {base + R"(,"KeyRef":"x"})", false},
      {base + R"(,"keyClass":"x"})", false},
      {base + R"(,"keyRef":"again"})", false},
      {base + R"(,"label":null})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::read_text(portable_key_record_desc(), c.text).has_value(), c.accepted) << c.text;
  }
  // Seed: three keys or three values; 1.0 is no integer.
  EXPECT_TRUE(json::read_text(portable_seed_material_desc(), R"(["quillmarsh-mnemonic-v1","a b",1])"));
  EXPECT_FALSE(json::read_text(portable_seed_material_desc(), R"({"format":"f","value":"v","nextDerivationIndex":1.0})"));
  // Import entries and summaries pass over unknown keys; a comparison, a
  // receipt and a descriptor as the custody helper answers them too.
  EXPECT_TRUE(json::read_text(key_import_receipt_desc(),
                              R"({"receiptId":"r","bundleId":"b","comparisonHash":"h","addedKeyRefs":[],)"
                              R"("skippedKeyRefs":[],"seedEffect":"s","destinationConfirmationProof":null,)"
                              R"("importedAt":"t","future":1})"));
  EXPECT_TRUE(json::read_text(portable_key_descriptor_lenient_desc(),
                              R"({"keyRef":"key_1","publicKeyCompressed":"02","address":null,"label":"L",)"
                              R"("keyClass":"c","network":"n","source":"s","status":"active","createdAt":"t","future":1})"));
  EXPECT_TRUE(json::read_text(key_import_entry_desc(), R"({"keyRef":"k","publicKeyCompressed":"p","effect":"e","detail":"d","x":[1]})"));
  // The array form still needs a value for each field: three instead of four is refused, although
  // this record tolerates surplus keys in its object form.
  EXPECT_FALSE(json::read_text(key_import_entry_desc(), R"(["k","p","e"])"));
  // The flag is given as the text "false", which is not converted to a boolean.
  EXPECT_FALSE(json::read_text(key_import_summary_desc(),
                               R"({"addCount":1,"alreadyPresentCount":0,"conflictCount":0,"seedEffect":"s","overwritesPrivateMaterial":"false"})"));
  // The create request takes exactly its five keys.
  EXPECT_TRUE(json::read_text(portable_key_create_request_desc(), R"(["l","n","t","c","r"])"));
  // walletId is a field of the key record, but as a sixth key of the request it is refused.
  EXPECT_FALSE(json::read_text(portable_key_create_request_desc(),
                               R"({"label":"l","network":"n","keyType":"t","category":"c","role":"r","walletId":"w"})"));
}

TEST(PortableRecords, VaultStateRefusesUnknownKeysAtEveryLevel) {
  const std::string descriptor =
      R"({"keyRef":"key_1","publicKeyCompressed":"02","address":null,"label":"L","keyClass":"principal_authority",)"
      R"("network":"mainnet","source":"generated","status":"active","createdAt":"2026-01-01T00:00:00Z"})";
  // Builds a vault with one record. descriptor_text goes inside the record and extra behind the
  // records array, so extra is either empty or starts with a comma.
  const auto state_with = [&](std::string_view descriptor_text, std::string_view extra) {
    return R"({"format":"quillmarsh-keystead-native-portable-vault-v1","records":[{"descriptor":)" +
           std::string(descriptor_text) + R"(,"key":)" + std::string(kRequiredOnly) + "}]" + std::string(extra) + "}";
  };
  auto good = json::parse(state_with(descriptor, ""));
  ASSERT_TRUE(good);
  auto state = json::read_value(portable_vault_state_desc(), *good);
  ASSERT_TRUE(state) << state.error().sentence();
  // A missing seed reads as no value, and the next line shows it written as an explicit null.
  EXPECT_FALSE(state->seed);
  EXPECT_TRUE(json::write_text(portable_vault_state_desc(), *state).ends_with(R"(],"seed":null})"));
  // The same unknown key is placed once at the top level and once inside the nested descriptor,
  // where the closing brace is cut off and put back behind it. A strict reader that checked just
  // the outer object would let the second one through.
  for (const std::string& text :
       {state_with(descriptor, R"(,"future":1)"),
        state_with(descriptor.substr(0, descriptor.size() - 1) + R"(,"future":1})", "")}) {
    auto v = json::parse(text);
    EXPECT_FALSE(json::read_value(portable_vault_state_desc(), *v)) << text;
    EXPECT_TRUE(json::read_value(portable_vault_state_lenient_desc(), *v)) << text;
  }
}

TEST(PortableRecords, AParsedTreeIsWipedBeforeItIsFreed) {
  // Every string of the tree, however deep, is overwritten in the memory it
  // holds (looked at while the tree still holds it).
  const std::string wif(52, 'K');
  auto tree = json::parse(R"({"format":"v","records":[{"key":{"privateKeyWif":")" + wif +
                          R"(","label":"short"}}],"seed":{"phrase":"abandon ability able about above"}})");
  ASSERT_TRUE(tree);
  // Address and length are noted before the wipe, because afterwards the strings report themselves
  // as empty.
  struct Held {
    const char* data;
    std::size_t size;
  };
  std::vector<Held> held;
  // A reference into the tree, used again after the wipe, so the tree must not be rebuilt or moved
  // in between.
  auto& record = tree->as_object().at("records").as_array()[0].as_object().at("key").as_object();
  for (json::Value* text : {&record.at("privateKeyWif"), &record.at("label"),
                            &tree->as_object().at("seed").as_object().at("phrase")}) {
    // Whole buffers of the long texts; a short text lives in its own value.
    if (text->as_string().size() > 15) held.push_back({text->as_string().data(), text->as_string().size()});
  }
  // The 52-character key and the 32-character phrase are kept; "short" with 5 characters is not.
  // The count guards against a loop below that checks nothing.
  ASSERT_EQ(held.size(), 2u);
  zeroize_json_value(*tree);
  // Reading through the saved pointers is valid only because the tree is still alive and its
  // strings keep their buffers while being cleared.
  for (const auto& h : held) {
    EXPECT_TRUE(std::all_of(h.data, h.data + h.size, [](char c) { return c == 0; }))
        << std::string(h.data, h.size);
  }
  // The tree keeps its shape: members can still be looked up, they just hold empty strings.
  EXPECT_TRUE(record.at("label").as_string().empty());
  EXPECT_TRUE(tree->as_object().at("format").as_string().empty());
}

TEST(PortableRecords, ResultWritersAndBundleCanonicalText) {
  // A signature without a recovery id writes the member as null.
  PortableKeySignature sig{"key_1", std::string(kSignatureAlgorithm), "c2ln", std::nullopt};
  EXPECT_EQ(json::write_text(portable_key_signature_desc(), sig),
            R"({"keyRef":"key_1","algorithm":"ECDSA_SECP256K1_COMPACT_SHA256","compactSignature":"c2ln","recoveryId":null})");
  // The two absent values in the middle are left out of the text altogether, unlike the null of
  // the signature above.
  EncryptedBackupProtection protection{"user_passphrase", "PBKDF2-SHA256+A256GCM", 600000, std::nullopt, std::nullopt,
                                       "c2FsdA=="};
  EXPECT_EQ(json::write_text(encrypted_backup_protection_desc(), protection),
            R"({"kind":"user_passphrase","algorithm":"PBKDF2-SHA256+A256GCM","iterations":600000,"salt":"c2FsdA=="})");
  // Values stand in field order, format first; the canonical text below sorts by name instead and
  // so starts with bundleId.
  PortableKeyBundle bundle{std::string(kPortableBundleFormat), "pkb_1", "t", "h", std::nullopt, std::nullopt, {}};
  auto canonical = encode_portable_key_bundle(bundle);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical,
            R"({"bundleId":"pkb_1","createdAt":"t","destinationConfirmationSecret":null,)"
            R"("format":"quillmarsh-keystead-portable-key-bundle-v1","keys":[],"seedMaterial":null,"sourceHostRef":"h"})");
  EXPECT_EQ(serialize_portable_key_descriptor_list({}), "[]");
  // Sorting goes by character code: digits before capitals before small letters, so "B" precedes
  // "a". A prefix comes before the longer text, "a" before "a1".
  std::vector<std::string> refs{"b", "B", "a1", "a", "0"};
  sort_key_refs(refs);
  EXPECT_EQ(refs, (std::vector<std::string>{"0", "B", "a", "a1", "b"}));
}

}  // namespace
}  // namespace quillmarsh::custody
