#include "base/crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/tests/crypto/test_util.hpp"

namespace quillmarsh::crypto {
namespace {

using test::hex;
using test::unhex;

struct Rfc8032Case {
  const char* name;
  const char* seed;
  const char* public_key;
  std::vector<std::uint8_t> message;
  const char* signature;
};

// RFC 8032 section 7.1.
const std::vector<Rfc8032Case>& rfc_cases() {
  static const std::vector<Rfc8032Case> cases = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
       "5141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
       "0d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
       "27beceea1ec40a"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
             "0e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9"
       "bef1177331a704"},
  };
  return cases;
}

// The group order L, little-endian.
constexpr const char* kOrderLe = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// Encodings of points of small order: the identity (order 1), y = -1
// (order 2), y = 0 (order 4) and a point of order 8.
constexpr const char* kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kOrder2 = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr const char* kOrder4 = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kOrder8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
// The base point B.
constexpr const char* kBase = "5866666666666666666666666666666666666666666666666666666666666666";

// The plain library check, to show which forgeries only the strict rules stop.
bool lenient_verify(Bytes key, Bytes message, Bytes signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit_ex(md, nullptr, nullptr, nullptr, nullptr, pkey, nullptr);
  static const std::uint8_t none = 0;
  const bool ok = EVP_DigestVerify(md, signature.data(), signature.size(),
                                   message.empty() ? &none : message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

std::vector<std::uint8_t> concat(Bytes a, Bytes b) {
  std::vector<std::uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : rfc_cases()) {
    SCOPED_TRACE(c.name);
    auto key = Ed25519PrivateKey::from_seed(unhex(c.seed));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->public_key().bytes()), c.public_key);
    EXPECT_EQ(hex(key->sign(c.message)), c.signature);
    auto pub = Ed25519PublicKey::from_bytes(unhex(c.public_key));
    ASSERT_TRUE(pub.has_value());
    EXPECT_TRUE(pub->verify(c.message, unhex(c.signature)).has_value());
  }
}

TEST(Ed25519, RefusesAlteredSignaturesAndMessages) {
  const auto& c = rfc_cases()[2];
  auto pub = *Ed25519PublicKey::from_bytes(unhex(c.public_key));
  const auto sig = unhex(c.signature);
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    auto bad = sig;
    bad[i] ^= 0x01;
    auto r = pub.verify(c.message, bad);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error(), Ed25519Error::invalid_signature);
  }
  EXPECT_FALSE(pub.verify(unhex("af83"), sig).has_value());
  EXPECT_FALSE(pub.verify(c.message, std::span(sig).first(63)).has_value());
  auto other = *Ed25519PublicKey::from_bytes(unhex(rfc_cases()[0].public_key));
  EXPECT_FALSE(other.verify(c.message, sig).has_value());
  EXPECT_EQ(sentence(Ed25519Error::invalid_signature), "the Ed25519 signature is invalid");
}

TEST(Ed25519, RefusesNonCanonicalS) {
  // S + L satisfies the verification equation just as S does; only the
  // range check refuses it.
  const auto& c = rfc_cases()[1];
  auto pub = *Ed25519PublicKey::from_bytes(unhex(c.public_key));
  auto sig = unhex(c.signature);
  BIGNUM* s = BN_lebin2bn(sig.data() + 32, 32, nullptr);
  BIGNUM* l = BN_lebin2bn(unhex(kOrderLe).data(), 32, nullptr);
  BN_add(s, s, l);
  std::vector<std::uint8_t> s_plus_l(32);
  ASSERT_EQ(BN_bn2lebinpad(s, s_plus_l.data(), 32), 32);
  BN_free(s);
  BN_free(l);
  std::copy(s_plus_l.begin(), s_plus_l.end(), sig.begin() + 32);
  auto r = pub.verify(c.message, sig);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Ed25519Error::invalid_signature);
  // S = L exactly is refused too.
  std::copy_n(unhex(kOrderLe).begin(), 32, sig.begin() + 32);
  EXPECT_FALSE(pub.verify(c.message, sig).has_value());
}

TEST(Ed25519, SmallOrderKeysDecodeButNeverVerify) {
  for (const char* point : {kIdentity, kOrder2, kOrder4, kOrder8}) {
    SCOPED_TRACE(point);
    auto key = Ed25519PublicKey::from_bytes(unhex(point));
    ASSERT_TRUE(key.has_value());  // a valid point: not an "invalid key"
  }
  // With the identity as key, R = B and S = 1 satisfy [S]B = R + [k]A for
  // every message: a universal forgery the plain check lets through.
  const auto forged = concat(unhex(kBase), unhex(kIdentity));
  const auto message = as_bytes("any message at all");
  ASSERT_TRUE(lenient_verify(unhex(kIdentity), message, forged));
  auto identity = *Ed25519PublicKey::from_bytes(unhex(kIdentity));
  auto r = identity.verify(message, forged);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Ed25519Error::invalid_signature);
}

TEST(Ed25519, RefusesSmallOrderCommitment) {
  // A signer who knows the secret scalar a can use the identity as R and
  // S = k a mod L, which passes the cofactorless equation; strict
  // verification refuses the small-order R.
  const auto& c = rfc_cases()[0];
  const auto seed = unhex(c.seed);
  const auto pub = unhex(c.public_key);
  unsigned char h[64];
  unsigned int len = 0;
  EVP_Digest(seed.data(), seed.size(), h, &len, EVP_sha512(), nullptr);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  const auto r_bytes = unhex(kIdentity);
  std::vector<std::uint8_t> kin = concat(concat(r_bytes, pub), c.message);
  unsigned char kh[64];
  EVP_Digest(kin.data(), kin.size(), kh, &len, EVP_sha512(), nullptr);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = BN_lebin2bn(h, 32, nullptr);
  BIGNUM* k = BN_lebin2bn(kh, 64, nullptr);
  BIGNUM* l = BN_lebin2bn(unhex(kOrderLe).data(), 32, nullptr);
  BIGNUM* s = BN_new();
  BN_mod_mul(s, k, a, l, ctx);
  std::vector<std::uint8_t> s_bytes(32);
  ASSERT_EQ(BN_bn2lebinpad(s, s_bytes.data(), 32), 32);
  BN_free(a);
  BN_free(k);
  BN_free(l);
  BN_free(s);
  BN_CTX_free(ctx);
  const auto forged = concat(r_bytes, s_bytes);
  ASSERT_TRUE(lenient_verify(pub, c.message, forged));
  auto key = *Ed25519PublicKey::from_bytes(pub);
  auto r = key.verify(c.message, forged);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Ed25519Error::invalid_signature);
}

TEST(Ed25519, InvalidKeysAreRefusedAsKeys) {
  const char* invalid[] = {
      // y = 2 has no x on the curve.
      "0200000000000000000000000000000000000000000000000000000000000000",
      // y = p + 1, a non-canonical spelling of the identity.
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // y = p, a non-canonical spelling of y = 0.
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // y = 1 gives x = 0; the sign bit asks for "negative zero".
      "0100000000000000000000000000000000000000000000000000000000000080",
  };
  for (const char* bytes : invalid) {
    auto key = Ed25519PublicKey::from_bytes(unhex(bytes));
    ASSERT_FALSE(key.has_value()) << bytes;
    EXPECT_EQ(key.error(), Ed25519Error::invalid_public_key);
  }
  EXPECT_EQ(Ed25519PublicKey::from_bytes(std::vector<std::uint8_t>(31, 1)).error(), Ed25519Error::invalid_public_key);
  EXPECT_EQ(Ed25519PublicKey::from_bytes(std::vector<std::uint8_t>(33, 1)).error(), Ed25519Error::invalid_public_key);
  EXPECT_EQ(sentence(Ed25519Error::invalid_public_key), "the Ed25519 public key is invalid");
  EXPECT_EQ(Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(31, 1)).error(), Ed25519Error::invalid_seed);
}

TEST(Ed25519, PermissiveVerificationTakesSmallOrderVectorsThatStrictRefuses) {
  // The same forgeries as above: the identity as key with R = B, S = 1, and
  // the identity as R under a real key. Only the permissive check takes them;
  // both agree on genuine signatures and on S at or above L.
  const auto message = as_bytes("any message at all");
  auto identity = *Ed25519PublicKey::from_bytes(unhex(kIdentity));
  const auto forged = concat(unhex(kBase), unhex(kIdentity));
  EXPECT_FALSE(identity.verify(message, forged).has_value());
  EXPECT_TRUE(identity.verify_permitting_small_order(message, forged).has_value());
  for (const char* small : {kOrder2, kOrder4, kOrder8}) {
    auto key = Ed25519PublicKey::from_bytes(unhex(small));
    if (!key) continue;
    const auto sig = concat(unhex(kIdentity), std::vector<std::uint8_t>(32, 0));
    EXPECT_EQ(key->verify(message, sig).has_value(), false) << small;
  }

  for (const auto& c : rfc_cases()) {
    auto key = *Ed25519PublicKey::from_bytes(unhex(c.public_key));
    const auto sig = unhex(c.signature);
    EXPECT_TRUE(key.verify(c.message, sig).has_value());
    EXPECT_TRUE(key.verify_permitting_small_order(c.message, sig).has_value());
    auto high_s = sig;
    const auto order = unhex(kOrderLe);
    std::copy(order.begin(), order.end(), high_s.begin() + 32);
    EXPECT_FALSE(key.verify_permitting_small_order(c.message, high_s).has_value());
    auto flipped = sig;
    flipped[0] ^= 1;
    EXPECT_FALSE(key.verify_permitting_small_order(c.message, flipped).has_value());
  }
}

}  // namespace
}  // namespace quillmarsh::crypto
