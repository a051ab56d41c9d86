/*
 * Checks small helpers that custody code builds on: reading and decoding the receipt trust keys,
 * cutting a payload into carrier frames, and comparing executable identities. Trust keys pass
 * through two stages, first a strict JSON map of strings and then a decoding of each ID and key,
 * and each stage has its own sentences. The frame test ends by reading the written frames back and
 * comparing them with what was built.
 */
#include "core/custody/core_helpers.hpp"

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"

namespace quillmarsh::custody {
namespace {

// The names k0, k1 and so on are all different, so the number of members alone decides the result.
// A count of 2 gives {"k0":"v","k1":"v"}.
std::string members(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"v\"";
  return text + "}";
}

TEST(ReceiptTrustKeys, MapReadingLimitsAndDuplicates) {
  auto sixteen = read_receipt_trust_key_map(members(16));
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->size(), 16u);
  // Sixteen is the most that is accepted. A seventeenth member and a repeated name share one
  // sentence, and the repeat is refused even though both values are equal.
  EXPECT_EQ(read_receipt_trust_key_map(members(17)).error().message, "duplicate or excessive receipt trust keys");
  EXPECT_EQ(read_receipt_trust_key_map(R"({"a":"x","a":"x"})").error().message,
            "duplicate or excessive receipt trust keys");
  EXPECT_TRUE(read_receipt_trust_key_map(" {} ")->empty());
  // A value that is not a string, a list in place of an object and text after the closing brace
  // are all refused, while spaces around the object are allowed.
  EXPECT_FALSE(read_receipt_trust_key_map(R"({"a":1})"));
  EXPECT_FALSE(read_receipt_trust_key_map(R"(["a"])"));
  EXPECT_FALSE(read_receipt_trust_key_map(R"({"a":"x"} x)"));
}

TEST(ReceiptTrustKeys, DecodingGivesTheFirstFailingEntrysSentence) {
  const std::string key32 = base64_encode(std::vector<std::uint8_t>(32, 0x42));
  // A 32-byte key encodes to 43 characters and one "=", so size - 2 is the last data character.
  // Its low two bits carry no data and have to be zero; "R" is 17, binary 010001, which sets one
  // of them.
  std::string stray_bits = key32;
  stray_bits[stray_bits.size() - 2] = 'R';  // "Qg==" -> "Rg==": low bits set in the last character
  struct Case {
    std::string id, key;
    const char* sentence;
  };
  // The ID is judged before the key: "a/b" comes with an unusable key as well, yet the ID sentence
  // is given. The length check comes last, on text that decodes properly, as the 33-byte row
  // shows. Dropping the final "=" is refused too.
  const Case cases[] = {
      {std::string(129, 'a'), key32, "invalid Userauth receipt trust key ID"},
      {"a/b", "not even base64", "invalid Userauth receipt trust key ID"},
      {"", key32, "invalid Userauth receipt trust key ID"},
      {"kid", key32.substr(0, key32.size() - 1), "invalid Userauth receipt trust key"},
      {"kid", stray_bits, "invalid Userauth receipt trust key"},
      {"kid", base64_encode(std::vector<std::uint8_t>(33, 1)), "Userauth receipt trust key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_receipt_trust_keys({{c.id, c.key}});
    ASSERT_FALSE(decoded) << c.id;
    EXPECT_EQ(decoded.error().message, c.sentence) << c.id;
  }
  auto good = decode_receipt_trust_keys({{"userauth-2026:a_b.c", key32}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->at("userauth-2026:a_b.c")[0], 0x42);
  auto vectors = trust_keys_to_byte_vectors(*good);
  EXPECT_EQ(vectors.at("userauth-2026:a_b.c"), std::vector<std::uint8_t>(32, 0x42));
}

TEST(CarrierFrames, PayloadIsCutIntoIndexedChunks) {
  // 1601 is 2 * 800 + 1, so the cut gives chunks of 800, 800 and 1 bytes and covers a short last
  // frame.
  std::vector<std::uint8_t> payload(1601);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  const auto digest = lower_hex_encode(crypto::sha256(payload));
  auto frames = assemble_carrier_frames(payload, 800, 0, CarrierKind::KeyReplication, "transfer-1", "key-bundle", 3,
                                        payload.size(), digest);
  ASSERT_EQ(frames.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto& f = frames[i];
    EXPECT_EQ(f.format, "quillmarsh-keystead-key-replication-frame-v1");
    EXPECT_EQ(f.sequenceIndex, i);
    EXPECT_EQ(f.frameCount, 3u);
    EXPECT_EQ(f.payloadByteLength, 1601u);
    EXPECT_EQ(f.payloadSha256, digest);
    EXPECT_EQ(f.transferId, "transfer-1");
    EXPECT_EQ(f.payloadKind, "key-bundle");
  }
  const std::vector<std::uint8_t> last{payload.back()};
  EXPECT_EQ(frames[2].chunk, base64url_encode(last));
  // The chunk digest covers the raw bytes, not their encoded text.
  EXPECT_EQ(frames[2].chunkSha256, lower_hex_encode(crypto::sha256(last)));
  // 800 bytes leave two over after the groups of three, so padded base64 would end in "=" here;
  // the check really shows that padding is left out.
  EXPECT_EQ(frames[0].chunk.find('='), std::string::npos);

  // Numbering starts at the given 5 instead of 0, as for a batch that continues an earlier one.
  auto enrollment = assemble_carrier_frames(payload, 800, 5, CarrierKind::ReplicaEnrollment, "t", "k", 99, 1601, digest);
  EXPECT_EQ(enrollment[0].format, "quillmarsh-keystead-replica-enrollment-frame-v1");
  EXPECT_EQ(enrollment[0].sequenceIndex, 5u);
  EXPECT_EQ(enrollment[0].frameCount, 99u) << "the caller's count is written as given";

  // Replica-enrollment frames are the same record as transfer frames: the
  // one reader takes them back unchanged.
  auto back = json::read_list_text(key_transfer::carrier_frame_desc(), key_transfer::carrier_frames_text(enrollment));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, enrollment);
}

TEST(ExecutableIdentity, SamePathAndLowercaseEqualDigests) {
  const std::string d(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_TRUE(is_same_executable_identity("/opt/q/bin/svc", d, "/opt/q/bin/svc", d));
  // Equal digests are not enough: upper-case digits are refused, and so is a pair of equal
  // 63-character digests further down.
  EXPECT_FALSE(is_same_executable_identity("/opt/q/bin/svc", upper, "/opt/q/bin/svc", upper));
  EXPECT_FALSE(is_same_executable_identity("/opt/q/bin/svc", d, "/opt/q/bin/other", d));
  EXPECT_FALSE(is_same_executable_identity("/opt/q/bin/svc", d, "/opt/q/bin/svc", std::string(64, 'b')));
  EXPECT_FALSE(is_same_executable_identity("/opt/q/bin/svc", d.substr(1), "/opt/q/bin/svc", d.substr(1)));
  // Paths compare exactly on this platform.
  EXPECT_FALSE(is_same_custody_path("/opt/Q", "/opt/q"));
}

}  // namespace
}  // namespace quillmarsh::custody
