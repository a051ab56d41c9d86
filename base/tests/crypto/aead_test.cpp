#include "base/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tests/crypto/test_util.hpp"

namespace quillmarsh::crypto {
namespace {

using test::hex;
using test::unhex;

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
  }
}

// Every kind of mismatch gives the same single error.
TEST(AesGcm, AnyChangeFailsAuthenticationAlike) {
  const auto& c = kGcmCases[3];
  const auto key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad);
  const auto sealed = unhex(std::string(c.ciphertext) + c.tag);
  auto expect_refused = [](const Result<SecretBytes, AeadError>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AeadError::authentication_failed);
    EXPECT_EQ(sentence(r.error()), "the encrypted data could not be authenticated");
  };
  for (std::size_t i = 0; i < sealed.size(); i += 7) {
    auto damaged = sealed;
    damaged[i] ^= 0x01;
    expect_refused(aes256_gcm_open(key, nonce, aad, damaged));
  }
  auto other_key = key;
  other_key[31] ^= 0x80;
  expect_refused(aes256_gcm_open(other_key, nonce, aad, sealed));
  auto other_nonce = nonce;
  other_nonce[0] ^= 0x01;
  expect_refused(aes256_gcm_open(key, other_nonce, aad, sealed));
  auto other_aad = aad;
  other_aad.push_back(0);
  expect_refused(aes256_gcm_open(key, nonce, other_aad, sealed));
  expect_refused(aes256_gcm_open(key, nonce, {}, sealed));
  // Truncated: a missing tag byte, only part of a tag, nothing at all.
  expect_refused(aes256_gcm_open(key, nonce, aad, std::span(sealed).first(sealed.size() - 1)));
  expect_refused(aes256_gcm_open(key, nonce, aad, std::span(sealed).first(15)));
  expect_refused(aes256_gcm_open(key, nonce, aad, {}));
}

TEST(AesGcm, RefusesWrongKeyAndNonceSizes) {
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
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), text.begin(), text.end()));
}

}  // namespace
}  // namespace quillmarsh::crypto
