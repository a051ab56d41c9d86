// What a vault state leaves in the freed heap once it has been read: no copy
// of a stored private key, whether the state loads or is refused. Every
// block is looked at the moment it is freed, while a load runs
// (tests/support/freed_heap.hpp).

#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/custody/custody_operation.hpp"
#include "custody-helper/tests/vault/vault_fixture.hpp"
#include "tests/support/freed_heap.hpp"

namespace {

// Private key 1, compressed, on the main network (the well-known vector).
constexpr char kWif[] = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";

}  // namespace

namespace quillmarsh::custody_helper::testing {
namespace {

std::string record_text(std::string_view key_ref) {
  const std::string pub = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  return std::string(R"({"descriptor":{"keyRef":")") + std::string(key_ref) + R"(","publicKeyCompressed":")" + pub +
         R"(","address":null,"label":"One","keyClass":"signin","network":"mainnet","source":"imported_wif",)"
         R"("status":"active","createdAt":"2026-01-01T00:00:00Z"},"key":{"keyRef":")" +
         std::string(key_ref) + R"(","privateKeyWif":")" + kWif + R"(","publicKeyCompressed":")" + pub +
         R"(","address":null,"label":"One","keyType":"signin","category":"signin","role":"identity",)"
         R"("status":"active","walletId":null,"network":"mainnet","source":"imported_wif",)"
         R"("derivationIndex":null,"derivationPath":null,"createdAt":"2026-01-01T00:00:00Z"}})";
}

// The same record with its key's type given as `member` instead.
std::string with_key_value(std::string record, std::string_view member) {
  const std::string type = R"("keyType":"signin")";
  record.replace(record.find(type), type.size(), member);
  return record;
}

// The same record with `member` (a key's member and its comma) put first
// in its key, before the private key.
std::string with_key_member(std::string record, std::string_view member) {
  const std::string key = R"("key":{)";
  record.insert(record.find(key) + key.size(), member);
  return record;
}

// The same record with its key's label left out: the key record fails to
// read only once its private key was read.
std::string without_key_label(std::string record) {
  const std::string label = R"("label":"One","keyType")";
  record.replace(record.find(label), label.size(), R"("keyType")");
  return record;
}

TEST_F(VaultTest, NoCopyOfAStoredKeyIsFreedUnwipedWhateverTheStateHolds) {
  const std::string format = R"("quillmarsh-keystead-native-portable-vault-v1")";
  const std::string one = record_text("k1");
  struct Case {
    std::string plaintext;
    std::string_view message;  // empty: the state loads
  };
  const Case cases[] = {
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":null}", ""},
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":\"x\"}",
       "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":null,\"labels\":{}}",
       "the desktop portable Keystead vault holds fields this helper does not know; no data was changed"},
      {"[" + format + ",[" + one + "],null]", "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + one + "," + one + "],\"seed\":null}",
       "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + without_key_label(record_text("k1")) + "],\"seed\":null}",
       "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":null", "the desktop portable Keystead vault is corrupt"},
      // Syntax faults after the key was read: the text's tree is dropped
      // halfway or at its end.
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":null} x", "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":null} {}", "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":null,}", "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":nul}", "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + one + "] \"seed\":null}", "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":", "the desktop portable Keystead vault is corrupt"},
      // Faults inside a key's own members, which a listing reads without
      // keeping: a wrong type, a bad escape, bytes that are not UTF-8, a
      // seed's phrase of another type, and a repeated member (which the
      // text refuses and the tree takes, the later one winning).
      {"{\"format\":" + format + ",\"records\":[" + with_key_value(one, "\"keyType\":7") + "],\"seed\":null}",
       "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + with_key_value(one, "\"keyType\":\"a\\q\"") + "],\"seed\":null}",
       "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + with_key_value(one, "\"keyType\":\"\xff\"") + "],\"seed\":null}",
       "the desktop portable Keystead vault is corrupt"},
      {"{\"format\":" + format + ",\"records\":[" + with_key_member(one, "\"role\":\"x\",") + "],\"seed\":null}", ""},
      {"{\"format\":" + format + ",\"records\":[" + one + "],\"seed\":{\"format\":\"quillmarsh-mnemonic-v1\","
       "\"value\":5,\"nextDerivationIndex\":0}}",
       "the desktop portable Keystead vault is corrupt"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(request([&] {
      return store_vault_state(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.plaintext.data()), c.plaintext.size()));
    }));
    std::string message;
    bool loaded = false;
    {
      test_support::watch_freed_blocks({kWif});
      auto r = request([] { return load_portable_vault(); });
      if (r) {
        loaded = true;
        EXPECT_EQ(r->records.size(), 1u);
        clear_portable_vault_state(*r);
      } else {
        message = r.error().message;
      }
      test_support::stop_watching_freed_blocks();
    }
    EXPECT_EQ(loaded, c.message.empty()) << c.plaintext;
    EXPECT_EQ(message, c.message) << c.plaintext;
    EXPECT_EQ(test_support::freed_copies(), 0) << c.plaintext;

    // A listing loads or refuses as the load does, and holds no text of
    // a key: its keys come back empty.
    std::string listing_message;
    {
      test_support::watch_freed_blocks({kWif});
      auto r = request([] { return load_portable_vault_listing(); });
      if (r) {
        ASSERT_EQ(r->records.size(), 1u);
        EXPECT_EQ(r->records[0].descriptor.keyRef, "k1");
        EXPECT_EQ(r->records[0].key, PortableKeyRecord{}) << c.plaintext;
        clear_portable_vault_state(*r);
      } else {
        listing_message = r.error().message;
      }
      test_support::stop_watching_freed_blocks();
    }
    EXPECT_EQ(listing_message, c.message) << c.plaintext;
    EXPECT_EQ(test_support::freed_copies(), 0) << c.plaintext;
  }
}

// An operation's key in the request the helper reads, on every road of its
// reading: the payload before its tag is held as it came until the tag
// names its record, and each form below is read or refused.
TEST(OperationRead, NoCopyOfAKeyInARequestIsFreedUnwipedOnAnyRoad) {
  const std::string wif = std::string("\"private_key_wif\":\"") + kWif + "\"";
  const std::string request = "\"request\":{\"label\":\"k\"}";
  const std::vector<std::string> texts{
      "{\"operation\":\"import_wif\",\"payload\":{" + request + "," + wif + "}}",
      "{\"operation\":\"import_wif\",\"payload\":{" + wif + "," + request + "}}",
      "{\"operation\":\"import_wif\",\"payload\":{" + wif + ",\"request\":7}}",
      "{\"payload\":{" + request + "," + wif + "},\"operation\":\"import_wif\"}",
      "{\"payload\":{" + wif + "," + request + "},\"operation\":\"import_wif\"}",
      "{\"payload\":{" + wif + "},\"operation\":\"import_wif\"}",
      "{\"payload\":{" + wif + "},\"operation\":\"no_such_operation\"}",
      "{\"payload\":{" + wif + "}}",
      "{\"payload\":{" + wif + "},\"operation\":\"import_wif\"} x",
      "{\"payload\":{" + wif + ",},\"operation\":\"import_wif\"}",
      "{\"payload\":{" + wif + "},\"operation\":\"import_wif\"",
      "[\"import_wif\",{" + request + "," + wif + "}]",
  };
  for (const auto& text : texts) {
    test_support::watch_freed_blocks({kWif});
    {
      json::TextReader reader(text);
      auto read = custody::decode_portable_custody_operation(reader);
      if (read) custody::zeroize_portable_custody_operation(*read);
    }
    test_support::stop_watching_freed_blocks();
    EXPECT_EQ(test_support::freed_copies(), 0) << text;
  }
}

}  // namespace
}  // namespace quillmarsh::custody_helper::testing
