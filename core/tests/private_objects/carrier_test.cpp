// The carrier checks: a carrier the fake runtime sends reads and reviews;
// each way a carrier can be wrong gives its own sentence, in the order the
// checks run; the output-name rule refuses every name that could leave the
// carrier's folder or name something other than one plain file.

#include "core/private_objects/carrier.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto/rsa.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/utf8.hpp"
#include "core/private_objects/recipient.hpp"
#include "tests/support/fake_private_object_runtime.hpp"

namespace quillmarsh::private_objects {
namespace {

using json::Value;
using test_support::PrivateObjectSend;

// Generated once, on first use, and then shared. Making an RSA key is slow, and the tests compare
// key references from separate sends, which match only while the key stays the same.
const crypto::RsaPrivateKey& recipient_key() {
  static const crypto::RsaPrivateKey key = *crypto::RsaPrivateKey::generate(2048);
  return key;
}

PrivateObjectSend sound_send(std::size_t size = 100) {
  PrivateObjectSend send;
  const auto spki = recipient_key().public_key().spki_der();
  // The reference and the key sent below come from the same bytes, so the two agree.
  send.recipientKeyRef = recipient_ref_of(spki);
  send.publicKeySpki = base64_encode(spki);
  send.plaintext.resize(size);
  // A repeating pattern cut to a byte: i = 37 gives 259, stored as 3. Being fixed, it gives the
  // same plaintext on every run.
  for (std::size_t i = 0; i < size; ++i) send.plaintext[i] = static_cast<std::uint8_t>(i * 7);
  return send;
}

// Copies the text, so a temporary string can be passed in.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Encrypts a sound send and returns the carrier's JSON text. `spoil` gets the carrier's object to
// change, and a null one leaves it sound. The default 100 bytes fit in one chunk, so spoilers may
// index chunks[0].
std::string carrier_text(std::function<void(Value::Object&)> spoil = nullptr, std::size_t size = 100) {
  auto send = sound_send(size);
  send.spoil = std::move(spoil);
  return test_support::encrypt_private_object(send);
}

// Returns a reference into the carrier, so an assignment through it changes the carrier itself.
Value::Object& member(Value::Object& carrier, const std::string& key) { return carrier.at(key).as_object(); }

TEST(PrivateObjectCarrier, ASoundCarrierReadsAndReviews) {
  const auto text = carrier_text();
  auto review = review_private_object_carrier(bytes_of(text));
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ(review->attachmentManifestId, "att_0123456789abcdef");
  EXPECT_EQ(review->originalFilename, "notes.txt");
  EXPECT_EQ(review->originalSize, 100u);
  // sound_send is called afresh here; it gives the same reference because recipient_key keeps its
  // key.
  EXPECT_EQ(review->recipientKeyRef, sound_send().recipientKeyRef);
  // Compares the whole text, which fixes the member order and shows that a review leaves
  // outputPath empty.
  EXPECT_EQ(json::write_text(kPendingPrivateObjectReview, *review),
            R"({"attachmentManifestId":"att_0123456789abcdef","originalFilename":"notes.txt","contentType":"text/plain","originalSize":100,"recipientKeyRef":")" +
                review->recipientKeyRef + R"(","outputPath":""})");
  // The result is the carrier's folder plus the file name. A name that the output rule refuses
  // gives an empty path, so callers have to test for "".
  EXPECT_EQ(private_object_output_path("/home/ada/Downloads/n.qmcarrier", "notes.txt"), "/home/ada/Downloads/notes.txt");
  EXPECT_EQ(private_object_output_path("/home/ada/Downloads/n.qmcarrier", "../notes.txt"), "");
}

TEST(PrivateObjectCarrier, EachFaultGivesItsSentence) {
  struct Case {
    std::string name;
    std::function<void(Value::Object&)> spoil;
    std::string_view sentence;
  };
  // Wrong types, extra or missing members give kCarrierInvalid; values of the right type but out
  // of range give kCarrierMetadataInvalid; chunks, root and wrapped key have their own. Limits are
  // crossed by one: the id has seven characters after "att_" where eight are needed, and
  // 15'728'641 is 15 MiB plus one byte. "hash differs" also upsets the root, which is computed
  // from the hashes, so its sentence shows that the chunk is judged before the root.
  const std::vector<Case> cases = {
      {"version as a number", [](Value::Object& c) { c["contractVersion"] = Value(1); }, kCarrierInvalid},
      {"extra manifest member", [](Value::Object& c) { member(c, "manifest")["zeta"] = Value("x"); }, kCarrierInvalid},
      {"missing chunks", [](Value::Object& c) { c.erase("chunks"); }, kCarrierInvalid},
      {"negative size", [](Value::Object& c) { member(c, "manifest")["originalSize"] = Value(-1); }, kCarrierInvalid},
      {"other family", [](Value::Object& c) { c["contractFamily"] = Value("other"); }, kCarrierMetadataInvalid},
      {"capital kind", [](Value::Object& c) { member(c, "manifest")["attachmentKind"] = Value("File"); },
       kCarrierMetadataInvalid},
      {"short manifest id", [](Value::Object& c) { member(c, "manifest")["attachmentManifestId"] = Value("att_1234567"); },
       kCarrierMetadataInvalid},
      {"upper-case root",
       [](Value::Object& c) { member(c, "manifest")["chunkHashRoot"] = Value("sha256:" + std::string(64, 'A')); },
       kCarrierMetadataInvalid},
      {"tab in file name", [](Value::Object& c) { member(c, "manifest")["originalFilename"] = Value("a\tb"); },
       kCarrierMetadataInvalid},
      {"size over the bound", [](Value::Object& c) { member(c, "manifest")["originalSize"] = Value(15'728'641); },
       kCarrierMetadataInvalid},
      {"other envelope algorithm", [](Value::Object& c) { member(c, "contentKeyEnvelope")["algorithm"] = Value("RSA"); },
       kCarrierMetadataInvalid},
      {"one chunk too many",
       [](Value::Object& c) {
         // A 100-byte plaintext has one chunk, so a copy of it makes the count two.
         auto& chunks = c["chunks"].as_array();
         chunks.push_back(chunks.front());
       },
       kChunkInventoryInvalid},
      {"wrong ordinal", [](Value::Object& c) { c["chunks"].as_array()[0].as_object()["ordinal"] = Value(1); },
       kChunkInventoryInvalid},
      {"byte count differs", [](Value::Object& c) { c["chunks"].as_array()[0].as_object()["ciphertextBytes"] = Value(1); },
       kChunkInventoryInvalid},
      {"hash differs",
       [](Value::Object& c) {
         // Correct in form, so it fails only when compared with the ciphertext's real hash.
         c["chunks"].as_array()[0].as_object()["ciphertextHash"] = Value("sha256:" + std::string(64, '0'));
       },
       kChunkInventoryInvalid},
      {"unpadded ciphertext",
       [](Value::Object& c) {
         // 100 bytes encrypt to 128, which is 172 base64 characters with one "=". Stripped, 171
         // remain, no longer a multiple of four.
         auto& text = c["chunks"].as_array()[0].as_object()["ciphertextBase64"].as_string();
         while (!text.empty() && text.back() == '=') text.pop_back();
         // Keeps the case valid for other sizes: a ciphertext that needs no padding would
         // otherwise come through unchanged and still be right.
         if (text.size() % 4 == 0) text += "A";
       },
       kCiphertextInvalid},
      {"line break in ciphertext",
       [](Value::Object& c) { c["chunks"].as_array()[0].as_object()["ciphertextBase64"].as_string().insert(4, "\n"); },
       kCiphertextInvalid},
      {"other root", [](Value::Object& c) { member(c, "manifest")["chunkHashRoot"] = Value("sha256:" + std::string(64, 'a')); },
       kChunkRootInvalid},
      {"short wrapped key", [](Value::Object& c) { member(c, "contentKeyEnvelope")["wrappedContentKey"] = Value("AAAA"); },
       kWrappedKeyInvalid},
  };
  for (const auto& c : cases) {
    auto read = parse_private_object_carrier(bytes_of(carrier_text(c.spoil)));
    // Must stop here if the carrier was accepted, since the next line reads the error.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.sentence) << c.name;
  }
  // Empty input is a fault of size, reported before any parsing.
  EXPECT_EQ(parse_private_object_carrier({}).error().message, kCarrierSizeInvalid);
  // A byte order mark before good JSON is refused, and so is text after it on the next line: the
  // carrier has to be the whole input.
  EXPECT_EQ(parse_private_object_carrier(bytes_of("\xEF\xBB\xBF" + carrier_text())).error().message, kCarrierInvalid);
  EXPECT_EQ(parse_private_object_carrier(bytes_of(carrier_text() + " x")).error().message, kCarrierInvalid);
  // An empty creation time is carried, not judged.
  EXPECT_TRUE(parse_private_object_carrier(
      bytes_of(carrier_text([](Value::Object& c) { member(c, "manifest")["createdAt"] = Value(""); }))));
}

TEST(PrivateObjectCarrier, ChunksFollowThePlaintextSize) {
  // A chunk holds at most 4'194'304 plaintext bytes, and its ciphertext is 28 bytes longer.
  EXPECT_EQ(expected_chunk_ciphertext_bytes(4'194'304, 0), 4'194'332u);
  // One byte is left over for the second chunk: 1 + 28 = 29.
  EXPECT_EQ(expected_chunk_ciphertext_bytes(4'194'305, 1), 29u);
  // A plaintext one byte past a chunk needs a second chunk of 29 bytes.
  auto text = carrier_text(nullptr, 4'194'305);
  auto carrier = parse_private_object_carrier(bytes_of(text));
  ASSERT_TRUE(carrier) << carrier.error().message;
  ASSERT_EQ(carrier->chunks.size(), 2u);
  EXPECT_EQ(carrier->chunks[1].ciphertextBytes, 29u);
  // Listed out of order, the inventory is refused.
  auto swapped = carrier_text(
      [](Value::Object& c) {
        // Only the places change; each entry keeps its own ordinal, hash and ciphertext.
        auto& chunks = c["chunks"].as_array();
        std::swap(chunks[0], chunks[1]);
      },
      4'194'305);
  // The sentence is the one for ciphertext, not for the inventory: after the swap, 29 bytes stand
  // in first place, where 4'194'332 are due.
  EXPECT_EQ(parse_private_object_carrier(bytes_of(swapped)).error().message, kCiphertextInvalid);
}

TEST(PrivateObjectCarrier, ChunkRootHashesTheInventoryText) {
  // The base64 text is left empty because the root covers only ordinal, id, hash and byte count.
  const std::vector<NativePrivateObjectChunk> chunks = {
      {0, "chk_000000000000", "sha256:" + std::string(64, 'a'), 40, ""},
      {1, "chk_000000000001", "sha256:" + std::string(64, 'b'), 29, ""},
  };
  std::string text = "quillmarsh-cdn-private-chunk-root-v1\n";
  // The explicit length is needed because the text contains NUL bytes, and without it the string
  // would end after "0". Counted out: one digit, a NUL, sixteen characters of id and another NUL
  // make 19.
  text += std::string("0\0chk_000000000000\0", 19) + "sha256:" + std::string(64, 'a') + std::string("\0", 1) + "40\n";
  text += std::string("1\0chk_000000000001\0", 19) + "sha256:" + std::string(64, 'b') + std::string("\0", 1) + "29\n";
  // The view is made from a std::string and so keeps its full length, NULs included.
  EXPECT_EQ(compute_private_object_chunk_root(chunks), sha256_prefixed_hex(std::string_view(text)));
}

TEST(PrivateObjectCarrier, IdentifiersAndOutputNames) {
  // After the prefix, 8 to 124 characters are allowed; the cases stand at 7, 8, 124 and 125.
  // "1234567/" has eight, so there it is the slash that is refused.
  EXPECT_TRUE(is_prefixed_identifier("att_12345678", "att_"));
  EXPECT_FALSE(is_prefixed_identifier("att_1234567", "att_"));
  EXPECT_FALSE(is_prefixed_identifier("att_1234567/", "att_"));
  EXPECT_TRUE(is_prefixed_identifier("att_" + std::string(124, 'x'), "att_"));
  EXPECT_FALSE(is_prefixed_identifier("att_" + std::string(125, 'x'), "att_"));

  // Near misses that must pass: CONSOLE only begins like a device name, COM10 is past COM9, the
  // dots of "a..b" are inside, and 512 is the longest length. The literal before "dash" is split
  // because "d" and "a" are hex digits and would join the escape.
  for (const std::string& name : std::vector<std::string>{"notes.txt", "Résumé final.pdf", "CONSOLE.txt", "COM10", "a..b",
                                 "\xE2\x80\x90" "dash", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt",
                                 std::string(512, 'n')}) {
    EXPECT_TRUE(is_safe_output_file_name(name)) << name;
  }
  // Device names are refused in any letter case, with an extension, with a space before the dot,
  // and with a superscript digit. "a\0b" needs its length, or it would be cut to a plain "a".
  for (const std::string& name :
       std::vector<std::string>{std::string(), std::string("."), std::string(".."), std::string(".profile"),
        std::string(".bash_profile"), std::string("..notes"), std::string("a/b"), std::string("a\\b"),
        std::string("/etc"), std::string("CON"), std::string("con.txt"), std::string("Nul"), std::string("COM1"),
        std::string("lpt9.log"), std::string("AUX .txt"), std::string("COM\xC2\xB9"), std::string("x."),
        std::string("x "), std::string("a\tb"), std::string("a\nb"), std::string("a\x7F"), std::string("a\0b", 3),
        std::string("a:b"), std::string("a*b"), std::string("a?b"), std::string("a\"b"), std::string("a<b"),
        std::string("a>b"), std::string("a|b"), std::string(513, 'n')}) {
    EXPECT_FALSE(is_safe_output_file_name(name)) << name;
  }
}

// Each class of character an output name may or may not hold, each at the
// edges of its ranges, inside a name ("a" + it + "b.txt").
TEST(PrivateObjectCarrier, OutputNamesRefuseWhatBreaksOrHidesThemAndTakeTheJoiners) {
  struct Class {
    const char* what;
    std::vector<char32_t> characters;
    // The verdict expected for every character in the row.
    bool accepted;
  };
  // Some accepted characters sit right against refused ones, so a range widened by one is noticed:
  // 0xA0 follows 0x9F, and the joiners 0x200C and 0x200D lie between 0x200B and 0x200E.
  const Class classes[] = {
      {"C0 controls and DEL", {0x01, 0x09, 0x0A, 0x0D, 0x1B, 0x1F, 0x7F}, false},
      {"C1 controls", {0x80, 0x85, 0x9B, 0x9F}, false},
      {"line and paragraph separators", {0x2028, 0x2029}, false},
      {"bidirectional controls",
       {0x61C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069},
       false},
      {"fillers that show nothing", {0x34F, 0x115F, 0x1160, 0x3164, 0xFFA0, 0x17B4, 0x17B5}, false},
      {"other characters that show nothing",
       {0x180B, 0x180E, 0x180F, 0x200B, 0x2060, 0x2064, 0x2065, 0x206A, 0x206F, 0xFEFF, 0xFFF0, 0xFFF8, 0x1BCA0,
        0x1BCA3, 0x1D173, 0x1D17A, 0xE0000, 0xE0001, 0xE0020, 0xE007F, 0xE0080, 0xE00FF, 0xE01F0, 0xE0FFF},
       false},
      {"interlinear annotation controls", {0xFFF9, 0xFFFA, 0xFFFB}, false},
      {"the joiners and the soft hyphen", {0x200C, 0x200D, 0xAD}, true},
      {"letters, marks, symbols and visible signs",
       {0xA0, 0xA1, 0xE9, 0x300, 0x5D0, 0x600, 0x605, 0x70F, 0x1100, 0x2010, 0x2030, 0x3000, 0xAC00, 0xFFFD, 0x1F600,
        0x13430},
       true},
      {"a variation selector after a character", {0xFE00, 0xFE0F, 0xE0100, 0xE01EF}, true},
  };
  for (const auto& c : classes) {
    for (char32_t character : c.characters) {
      // Placed in the middle so that the rules for the first and last character have no say, and
      // so that a variation selector has the "a" to act on.
      const std::string name = "a" + utf8_of(character) + "b.txt";
      // The cast makes the stream print the code point as a number, in hex.
      EXPECT_EQ(is_safe_output_file_name(name), c.accepted) << c.what << ": U+" << std::hex << static_cast<std::uint32_t>(character);
    }
  }
  // A right-to-left override that shows "invoice_fdp.exe" as "invoice_exe.pdf"; a byte order mark first.
  EXPECT_FALSE(is_safe_output_file_name("invoice_" + utf8_of(0x202E) + "fdp.exe"));
  EXPECT_FALSE(is_safe_output_file_name(utf8_of(0xFEFF) + "notes.txt"));
  // A variation selector with no character of its own before it shows nothing.
  EXPECT_FALSE(is_safe_output_file_name(utf8_of(0xFE0F) + "notes.txt"));
  // The first selector belongs to "a"; the second has only a selector before it. The next line
  // shows the same with selectors from two different ranges.
  EXPECT_FALSE(is_safe_output_file_name("a" + utf8_of(0xFE0F) + utf8_of(0xFE0F) + "b.txt"));
  EXPECT_FALSE(is_safe_output_file_name("a" + utf8_of(0xFE0F) + utf8_of(0xE0100) + "b.txt"));
  // What a person names files with in the scripts the joiners serve, and an emoji.
  EXPECT_TRUE(is_safe_output_file_name("\xD9\x85\xDB\x8C" + utf8_of(0x200C) + "\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.txt"));
  EXPECT_TRUE(is_safe_output_file_name("\xE0\xA4\x95\xE0\xA5\x8D" + utf8_of(0x200D) + "\xE0\xA4\xB7.pdf"));
  // Here the selector follows the heart and is accepted, and a joiner may come directly after it.
  EXPECT_TRUE(is_safe_output_file_name(utf8_of(0x2764) + utf8_of(0xFE0F) + utf8_of(0x200D) + utf8_of(0x1F525) + " notes.txt"));
  EXPECT_TRUE(is_safe_output_file_name("re" + utf8_of(0xAD) + "sume.pdf"));
}

TEST(PrivateObjectCarrier, ExactBase64) {
  EXPECT_TRUE(decode_exact_base64("AAEC", 3, "x"));
  // "AAEC" is sound base64 for three bytes, so asking for four makes the length the fault. The
  // label passed in opens the message.
  EXPECT_EQ(decode_exact_base64("AAEC", 4, "thing").error().message, "thing is invalid");
  EXPECT_EQ(decode_exact_base64("AAE=", 2, "x").value(), (std::vector<std::uint8_t>{0, 1}));
  // "E" ends in two zero bits and "F" in 01. Those two bits carry no data, so a lax decoder would
  // read both texts as the bytes 0 and 1; here only one spelling is accepted.
  EXPECT_FALSE(decode_exact_base64("AAF=", 2, "x"));  // unused bits set
  EXPECT_FALSE(decode_exact_base64("AA-_", 3, "x"));  // the other alphabet
}

}  // namespace
}  // namespace quillmarsh::private_objects
