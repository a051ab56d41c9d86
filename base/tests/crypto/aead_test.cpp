/*
 * Checks AES-256-GCM sealing, opening and verification against known answers, then against damaged
 * and wrongly sized input. Sealed text is the ciphertext followed by a 16-byte tag, and the tests
 * build and cut it on that layout. The variants that return a buffer, write into the caller's
 * buffer or merely verify must agree with one another on success and on failure. Key and nonce
 * sizes have errors of their own, while other mismatches share a single error.
 */
#include "base/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tests/crypto/test_util.hpp"

namespace quillmarsh::crypto {
namespace {

using test::hex;
using test::unhex;

// One known answer, with all byte strings in hex. Ciphertext and tag are kept apart here and
// joined by the tests, since sealing returns them as one run of bytes.
struct GcmCase {
  const char* name;
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

// The AES-256 cases 13 to 16 of the GCM paper (McGrew and Viega),
// which NIST's validation suite repeats.
const GcmCase kGcmCases[] = {
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, PublishedVectorsSealAndOpen) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(c.name);
    auto key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad), plaintext = unhex(c.plaintext);
    auto sealed = aes256_gcm_seal(key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(hex(*sealed), std::string(c.ciphertext) + c.tag);
    auto opened = aes256_gcm_open(key, nonce, aad, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex(opened->span()), c.plaintext);
    EXPECT_TRUE(aes256_gcm_verify(key, nonce, aad, *sealed).has_value());
    // Opening into a buffer of the plaintext's size gives the same text.
    std::vector<std::uint8_t> into(plaintext.size(), 0xAA);
    // The buffer must be exactly as long as the plaintext, which is empty in case 13. It starts as
    // 0xAA so that bytes left unwritten would differ from the expected text.
    ASSERT_TRUE(aes256_gcm_open_into(key, nonce, aad, *sealed, into).has_value());
    EXPECT_EQ(into, plaintext);
    // Sealing into a frame of the exact size gives the same bytes.
    std::vector<std::uint8_t> framed(plaintext.size() + aes256_gcm_tag_size);
    ASSERT_TRUE(aes256_gcm_seal_into(key, nonce, aad, plaintext, framed).has_value());
    EXPECT_EQ(framed, *sealed);
  }
}

// Every kind of mismatch gives the same single error.
TEST(AesGcm, AnyChangeFailsAuthenticationAlike) {
  // Case 16 is the one with associated data, so key, nonce, associated data, ciphertext and tag
  // can each be changed in turn.
  const auto& c = kGcmCases[3];
  const auto key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad);
  const auto sealed = unhex(std::string(c.ciphertext) + c.tag);
  // Opening and checking alone refuse alike.
  auto refuse = [](std::span<const std::uint8_t> k, std::span<const std::uint8_t> n, std::span<const std::uint8_t> a,
                   std::span<const std::uint8_t> text) {
    // A failed ASSERT returns from this lambda alone, so the test goes on to the next change.
    auto opened = aes256_gcm_open(k, n, a, text);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), AeadError::authentication_failed);
    EXPECT_EQ(sentence(opened.error()), "the encrypted data could not be authenticated");
    auto checked = aes256_gcm_verify(k, n, a, text);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), AeadError::authentication_failed);
    // Opened into a buffer of the caller's, the failure leaves nothing of
    // what was decrypted there.
    std::vector<std::uint8_t> into(text.size() < aes256_gcm_tag_size ? 0 : text.size() - aes256_gcm_tag_size, 0xAA);
    auto opened_into = aes256_gcm_open_into(k, n, a, text, into);
    ASSERT_FALSE(opened_into.has_value());
    EXPECT_EQ(opened_into.error(), AeadError::authentication_failed);
    // The buffer was filled with 0xAA, so zeros prove that the failed call wiped it. For text
    // shorter than a tag the buffer is empty, which also keeps the size subtraction from wrapping
    // below zero.
    EXPECT_EQ(into, std::vector<std::uint8_t>(into.size(), 0));
  };
  // The sealed text has 60 bytes of ciphertext and 16 of tag. Steps of 7 change bytes 0 to 56 in
  // the ciphertext, then 63 and 70 in the tag.
  for (std::size_t i = 0; i < sealed.size(); i += 7) {
    auto damaged = sealed;
    damaged[i] ^= 0x01;
    refuse(key, nonce, aad, damaged);
  }
  auto other_key = key;
  other_key[31] ^= 0x80;
  refuse(other_key, nonce, aad, sealed);
  auto other_nonce = nonce;
  other_nonce[0] ^= 0x01;
  refuse(key, other_nonce, aad, sealed);
  auto other_aad = aad;
  // GCM pads associated data with zeros to a 16-byte block, so 20 bytes and the same 20 plus a
  // zero both pad to the same 32. The length that GCM also authenticates is what tells them apart.
  other_aad.push_back(0);
  refuse(key, nonce, other_aad, sealed);
  refuse(key, nonce, {}, sealed);
  // Truncated: a missing tag byte, only part of a tag, nothing at all.
  refuse(key, nonce, aad, std::span(sealed).first(sealed.size() - 1));
  refuse(key, nonce, aad, std::span(sealed).first(15));
  refuse(key, nonce, aad, {});
}

TEST(AesGcm, RefusesWrongKeyAndNonceSizes) {
  // The text is shorter than a tag, so opening it could not succeed even with good sizes.
  // Expecting the length errors below fixes the order: key and nonce sizes are reported before the
  // text is judged.
  const std::vector<std::uint8_t> key(32, 1), nonce(12, 2), text{1, 2, 3};
  const std::vector<std::uint8_t> short_key(31, 1), long_key(33, 1), short_nonce(11, 2), long_nonce(16, 2);
  for (const auto* k : {&short_key, &long_key}) {
    EXPECT_EQ(aes256_gcm_seal(*k, nonce, {}, text).error(), AeadError::bad_key_length);
    EXPECT_EQ(aes256_gcm_open(*k, nonce, {}, text).error(), AeadError::bad_key_length);
  }
  for (const auto* n : {&short_nonce, &long_nonce}) {
    EXPECT_EQ(aes256_gcm_seal(key, *n, {}, text).error(), AeadError::bad_nonce_length);
    EXPECT_EQ(aes256_gcm_open(key, *n, {}, text).error(), AeadError::bad_nonce_length);
  }
  EXPECT_EQ(sentence(AeadError::bad_key_length), "the encryption key must be 32 bytes");
}

TEST(AesGcm, RoundTripsLargeMessages) {
  const std::vector<std::uint8_t> key(32, 7), nonce(12, 9), aad{'a', 'd'};
  std::vector<std::uint8_t> text(1 << 20);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i * 31);
  auto sealed = aes256_gcm_seal(key, nonce, aad, text);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), text.size() + aes256_gcm_tag_size);
  auto opened = aes256_gcm_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened.has_value());
  // Compares both lengths as well as the bytes, since both ranges are given with their ends.
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), text.begin(), text.end()));
  // The check goes through the text in pieces: a change in any of them, the
  // last and partial one included, is found.
  EXPECT_TRUE(aes256_gcm_verify(key, nonce, aad, *sealed).has_value());
  // The positions are the first byte, byte 16384, the last ciphertext byte, and the fourth byte of
  // the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{16384}, text.size() - 1, text.size() + 3}) {
    auto damaged = *sealed;
    damaged[at] ^= 0x10;
    EXPECT_EQ(aes256_gcm_verify(key, nonce, aad, damaged).error(), AeadError::authentication_failed) << at;
  }
}

}  // namespace
}  // namespace quillmarsh::crypto
