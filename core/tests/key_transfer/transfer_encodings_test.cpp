/*
 * Pins the text forms that transfers rely on: short codes, strict base64, canonical JSON, prefixed
 * identifiers and timestamps. Each test calls the helpers directly with fixed input and no shared
 * state, mostly at the edge between accepted and refused.
 */
#include "core/key_transfer/transfer_encodings.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace quillmarsh::key_transfer {
namespace {

TEST(TransferEncodings, TransferCodeVectors) {
  EXPECT_EQ(derive_transfer_code("abc"), "432319");
}

TEST(TransferEncodings, CanonicalBase64) {
  auto a = decode_canonical_base64("QQ==", 1, 1, "x");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::vector<std::uint8_t>{0x41});
  // "QR==" has non-zero bits in the part that padding discards, "QQ" lacks padding and "Q Q="
  // holds a space. "QQ==" decodes to one byte and fails on size instead, as its limits of 1 and 0
  // admit no length.
  for (const char* bad : {"QR==", "QQ", "Q Q=", "QQ=="}) {
    auto r = decode_canonical_base64(bad, 1, bad == std::string("QQ==") ? 0 : 1, "device transfer IV");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, bad == std::string("QQ==")
                                     ? "device transfer IV is not canonical or has an invalid size"
                                     : "device transfer IV is not valid base64");
  }
}

TEST(TransferEncodings, CanonicalJsonOrdersMembersAndKeepsSolidus) {
  // Members sort by byte value, so "B" (0x42) comes before "a" (0x61); the array keeps its order
  // 2, 1.
  auto a = json::parse(R"({"b":1,"a":"x/y","B":[2,1]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(canonical_json_bytes(*a).value(), R"({"B":[2,1],"a":"x/y","b":1})");
  EXPECT_EQ(sha256_digest_text(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TransferEncodings, PrefixedIdentifiersAndCodes) {
  EXPECT_FALSE(is_prefixed_identifier("kir_1234567", "kir_", 8));
  EXPECT_TRUE(is_prefixed_identifier("kir_12345678", "kir_", 8));
  EXPECT_FALSE(is_prefixed_identifier("kir_" + std::string(253, 'a'), "kir_", 8));
  EXPECT_TRUE(is_prefixed_identifier("kir_" + std::string(252, 'a'), "kir_", 8));
  // The bound is on what follows the prefix, so a five-byte prefix allows 257.
  EXPECT_TRUE(is_prefixed_identifier("krrc_" + std::string(252, 'a'), "krrc_", 8));
  EXPECT_FALSE(is_prefixed_identifier("krrc_" + std::string(253, 'a'), "krrc_", 8));
  EXPECT_FALSE(is_prefixed_identifier("kir_1234.5678", "kir_", 8));
  // The leading zero counts, so a code must be kept as text and not as a number.
  EXPECT_TRUE(is_six_digit_code("012345"));
  EXPECT_FALSE(is_six_digit_code("01234"));
  EXPECT_FALSE(is_six_digit_code("01234a"));
}

TEST(TransferEncodings, LabeledTimestampsCompareAsInstants) {
  // 10:00 at +01:00 is 09:00 UTC, the same instant as the second text, which also shows that a
  // space may stand in for the T.
  auto a = parse_labeled_timestamp("2026-01-01T10:00:00+01:00", "x");
  auto b = parse_labeled_timestamp("2026-01-01 09:00:00Z", "x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(parse_labeled_timestamp("yesterday", "invitation expiry").error().message, "invitation expiry is invalid");
  EXPECT_EQ(transfer_time_text(*a), "2026-01-01T09:00:00.000Z");
}

}  // namespace
}  // namespace quillmarsh::key_transfer
