/*
 * Checks RSA key import, export and generation, and OAEP with SHA-256, against published values
 * and against the code's own output. A helper turns the published hex components into PKCS#8 DER
 * with OpenSSL directly, so the importer is fed bytes that the tested code did not write. Those
 * bytes start the vector, failure and refusal tests, while the parameterized test begins with
 * generated keys and passes them through SPKI and PKCS#8. Refusals are compared by exact error
 * value, so the choice of error is part of what is tested.
 */
#include "base/crypto/rsa.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "base/crypto/p256.hpp"
#include "base/tests/crypto/test_util.hpp"

namespace quillmarsh::crypto {
namespace {

using test::hex;
using test::unhex;

// The first 2048-bit key of the RSA-OAEP SHA-256/MGF1-SHA-256 vectors
// derived from the NIST OAEP set (as published with pyca/cryptography's
// test vectors), with two of its examples.
struct OaepKey {
  const char* n = "b8e814a25ca64c8de16f73849a78c8b13bb086a407301604f674efb588ee7b996b1b6a2968625a2548e9ab01ce6a3699907e303c8a02c9e40ea36bd6d8b2a74b1ee98fa8835a480dfc751fddc490e5a46707095356316587fc339196e4d7db70c7feae50a1263dedd589bec009624193c7de4793dcdf830be3256c70de1f02f7a7d3503035fcb9625c40abb7445470203902ea045f337d31fcd28506e46cd65560949f08cd90fedaabbcb6615b884737d3f5ad01e67cc0c2997af3328b3c80d5ee0a9aa40a9119bd7594fcfe2324728ea9a8f839e663467a0c44915d0275e34cf1c9605ad317c4573f57c85fd7e19e82cc6f77314e8db47a908a57e3e4418e45";
  const char* e = "010001";
  const char* d = "4af58aa7e7776341814a7542247d229ef6dbb1397dd0789cba6cdd60728a7b80ce72e6aeb2aa6c710105f9555a20a4d1cc49dbb42f1ec249b9c5764a3abef222f9fd2547e3380e4ddd327e20a1373c61518300bcd00c6664a251258c4e6953847d0f3a0b65c8e3022fb70fa53a28a2fd0de18692e2cf99889024f3b92dd2d49870a5de6f11827feade31bdc8889148968fad08b794007f68524a3bbce886dee240cb18f0b14e22ebfe5b04a4f1a73c9ed56adc0881b9aca2a02a776a2df2843b3cca528c8dca70db0a72baa978e8e11ef833f298403003de5820cf6d54d58de1753aac48aae6911a55f9d393a829fd4169799365b7a4015c5911277937bb1501";
  const char* p = "e7e2f373592c2b9919851f238f1b1b67e9c761bbf252b334d5a12a6ea66974a1cb5f57dfa0595298f143ef958f7450571c31c682b91ea26a0349383088cbedd87e7edc6cb5287a56d7f73c31d02df6e3c58b01c27efdac951e279a3318951520c44c3903e5dc793c3cdacc40ad06551bd219bd6ecfd1c3f4f8ea513674ab286d";
  const char* q = "cc2279fb888ba03c22c6613bb1466c9e2cd161d99bbec2f75af82cf7f0e43eb1a8a8bc23c24fc2838bffb94e791811073da55c53e07e1fec63cefd066dc631e25e74dae715ab3cc18b5e56ff2a786ddee92d32dc5bd4df849cb8246e3f42c1279985c5cb6909b0630424dc8a82d5604387e95fbb248720636b8e7208ca1f0639";
  const char* dp = "a103034c3ac4e2d901d15f97cf4c61313c30c77a3b7e9514c0a991cf1719ee7451c4b83d7d17c8b48e02401fb7666a4ab23715c1bb4cbc35a46678efaa6cff8fedf5a4948f0db6350aec8f0d7fa20ae6894a464488ed17a2cb377068be4ef646b446c0e825f97aed0acc5a3b2669593b621da15d8a4bfb26e497bf2072ce4dd9";
  const char* dq = "6cff07a4efcea5db1632589e97d46390bd9b7b24c70d3f6af5eec78c07dac742f32c4d70c682f1f86d5b38e596b0ebfeb2c2c59e9fa298870eefe998722abe5e015361c2bb8638259bb5debbd6408161e19d59a7e17cb3704a81e429ddab56193fd6f6badab5eab1a3f7ceae42978e13e0d112658966813bb4a5556c2e080cb9";
  const char* qinv = "c42490c242d07fd464f0f628a094a87508f0d9deee3e6bee40e580f78b2e2fbaaba3b2a52d7e55aacdf6bef781603238c26bf096aad72d96d691bf1a44d41a17bf0762f980db075ee6405db2e4ce0d8a976f062d6f35396b9899eb6ca92d0c8e8e97d2c9b31929dcf56fcb8138dc252173b82f66b478313bf73f59dffe9ac9b0";
};

// Both fields are hex. The ciphertext goes through unhex before decryption, but the message is
// compared as text, so its digits must be in the letter case that hex() writes.
struct OaepExample {
  const char* message;
  const char* ciphertext;
};

const OaepExample kOaepExamples[] = {
    {"6628194e12073db03ba94cda9ef9532397d50dba79b987004afefe34",
     "6afdbc76de74458198a9c890cc5abb52580af01c2096036dca104d67f96a05de682da5c26970a808343527440aa80b9d043045d7983f442a3d376e5b039bcfb96c1b5fd0e46b5fff85646273293ced5e7272993850017f24f6133591d5c9788781a9952873ebfc45ad4d34fff2b4e9ababf49d9f9a3d7726bdce3eb2feb545db5cfef0b183bd55735a2d356b4278c5580ce0e4cfd21a0a3ad3b225de388fcfd688394710f97d5a3933e01d434fcff732542390f8915d5d291780ed63d425c0bea5bb0ad25aae3a70355e3f45a443ea111b80515b743d5bd226d339dc7516ce6c41414a0aa978198bc6762f443e957c7be5edbd25fcdd226c5d967fa05d7c9079"},
    {"26521050844271",
     "63967e8840a3c838ebcfa59b3896d522f776c22d766d447879c90f28d1fd964b88bed8f40f0db28d50caed3331c949559a53d503a555cfeb7375d14c52f985967715b486ea9272a0f7b9eb419dc6763ebeacdf575a9fd52470481c2537b1e566b28df2238d7cb41b9296899d94408b5fece6ddff74fc1463b6dc443bf00deee8d12fd4b19c89e41b2c9b4dca6d351f123bfe3a35b820f4b3b21d7ce49c2a2afa18e83220123f63d4d9914faa8f5b8c8e46966b1a23ca818db027b35bd11c130ec04a86fdbaf22a36ee3e0d4d430ac020b267f99aa962bf03048df7b7fbfd6d413aa55c7c6126f1935fdf154554e398f2a95d130d8b6d65c41dc48d4319e1b8aa"},
};

// The published key's components written as PKCS#8 DER by OpenSSL's encoder.
SecretBytes published_key_pkcs8() {
  const OaepKey k;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> bns;
  // BN_hex2bn allocates a number when it is handed a null pointer, so bn starts null on each call.
  // The builder keeps a reference to the number, not a copy, so bns has to keep all eight alive
  // until the parameters are built.
  auto push = [&](const char* name, const char* value) {
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, value);
    bns.push_back(bn);
    OSSL_PARAM_BLD_push_BN(bld, name, bn);
  };
  push(OSSL_PKEY_PARAM_RSA_N, k.n);
  push(OSSL_PKEY_PARAM_RSA_E, k.e);
  push(OSSL_PKEY_PARAM_RSA_D, k.d);
  // The remaining values follow from n, e and d: the two primes, d mod (p-1), d mod (q-1) and the
  // inverse of q mod p. The RSAPrivateKey inside PKCS#8 has a field for each.
  push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p);
  push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q);
  push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp);
  push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq);
  push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // The init call has to come before fromdata; EVP_PKEY_KEYPAIR selects the private components
  // along with the public ones.
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  // PrivateKeyInfo names the unencrypted PKCS#8 structure, which wraps the RSA key together with
  // its algorithm identifier.
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  unsigned char* buf = nullptr;
  std::size_t len = 0;
  // With buf null the encoder allocates the output itself and reports its size in len, so this
  // function has to release it.
  OSSL_ENCODER_to_data(enc, &buf, &len);
  SecretBytes out(std::span<const std::uint8_t>(buf, len));
  // Wipes the encoded private key before releasing it. This must come after out is built, which
  // reads from buf.
  OPENSSL_clear_free(buf, len);
  OSSL_ENCODER_CTX_free(enc);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* bn : bns) BN_free(bn);
  return out;
}

// OAEP encryption is randomized, so its output cannot be compared with a stored ciphertext; the
// published examples are checked in the decrypting direction instead.
TEST(RsaOaep, PublishedVectorsDecrypt) {
  auto key = RsaPrivateKey::from_pkcs8_der(published_key_pkcs8());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->public_key().modulus_bits(), 2048);
  EXPECT_TRUE(key->public_key().has_exponent_65537());
  for (const auto& ex : kOaepExamples) {
    auto plain = key->oaep_sha256_decrypt(unhex(ex.ciphertext));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(hex(plain->span()), ex.message);
  }
}

// Each refusal has to give the same error, whether length, number or padding was at fault, because
// a caller who could tell them apart would learn something about the decrypted block.
TEST(RsaOaep, DecryptionFailuresLookAlike) {
  auto key = *RsaPrivateKey::from_pkcs8_der(published_key_pkcs8());
  auto ct = unhex(kOaepExamples[0].ciphertext);
  // A failed ASSERT_FALSE leaves only this lambda: r.error() is then not read on a success, and
  // the remaining cases still run.
  auto expect_refused = [&](Bytes c) {
    auto r = key.oaep_sha256_decrypt(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RsaError::decryption_failed);
  };
  // A 2048-bit ciphertext has 256 bytes, so the flips cover both ends and the inside. At index 0
  // the byte goes from 0x6a to 0x6b, still below the modulus's leading 0xb8, so the number stays
  // in range and cannot be refused for its size.
  for (std::size_t i : {0u, 1u, 100u, 255u}) {
    auto bad = ct;
    bad[i] ^= 0x01;
    expect_refused(bad);
  }
  // A length that does not match the modulus, here 255 bytes and then none, must not get an error
  // of its own.
  expect_refused(std::span(ct).first(255));
  expect_refused({});
  // Made for another key.
  auto other = *RsaPrivateKey::generate(2048);
  // The length is right but the modulus is not. Whether the number is too large for this key or
  // merely unpads to nonsense varies from run to run, and the result must be the same.
  expect_refused(*other.public_key().oaep_sha256_encrypt(unhex(kOaepExamples[0].message)));
  EXPECT_EQ(sentence(RsaError::decryption_failed), "the RSA ciphertext could not be decrypted");
}

// The parameter is the modulus size in bits.
class RsaSizes : public ::testing::TestWithParam<int> {};

TEST_P(RsaSizes, GeneratedKeysRoundTripThroughTheirDerForms) {
  const int bits = GetParam();
  auto key = RsaPrivateKey::generate(bits);
  ASSERT_TRUE(key.has_value());
  const auto pub = key->public_key();
  EXPECT_EQ(pub.modulus_bits(), bits);
  EXPECT_TRUE(pub.has_exponent_65537());

  // Comparing the exported bytes again after the import shows that modulus and exponent survived
  // and that the encoding is stable.
  const auto spki = pub.spki_der();
  auto pub2 = RsaPublicKey::from_spki_der(spki);
  ASSERT_TRUE(pub2.has_value());
  EXPECT_EQ(pub2->spki_der(), spki);
  const auto pkcs8 = key->pkcs8_der();
  auto key2 = RsaPrivateKey::from_pkcs8_der(pkcs8);
  ASSERT_TRUE(key2.has_value());
  EXPECT_EQ(key2->public_key().spki_der(), spki);

  // A 32-byte data key wrapped to the imported public key opens with the
  // imported private key; the ciphertext is as long as the modulus.
  std::vector<std::uint8_t> data_key(32, 0x5a);
  auto wrapped = pub2->oaep_sha256_encrypt(data_key);
  ASSERT_TRUE(wrapped.has_value());
  // 2048 bits give 256 bytes, 3072 bits give 384.
  EXPECT_EQ(wrapped->size(), static_cast<std::size_t>(bits / 8));
  auto opened = key2->oaep_sha256_decrypt(*wrapped);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(hex(opened->span()), hex(data_key));
  // Encryption is randomized.
  EXPECT_NE(*pub2->oaep_sha256_encrypt(data_key), *wrapped);

  // The longest plaintext OAEP-SHA-256 allows, and one byte more.
  const std::size_t max = static_cast<std::size_t>(bits / 8) - 66;
  // OAEP spends two 32-byte hashes and two more bytes, 66 in all. That leaves 190 of 256 bytes for
  // a 2048-bit key and 318 of 384 for a 3072-bit one.
  EXPECT_TRUE(pub.oaep_sha256_encrypt(std::vector<std::uint8_t>(max, 1)).has_value());
  EXPECT_EQ(pub.oaep_sha256_encrypt(std::vector<std::uint8_t>(max + 1, 1)).error(), RsaError::message_too_long);
}

INSTANTIATE_TEST_SUITE_P(Rsa, RsaSizes, ::testing::Values(2048, 3072));

TEST(RsaKeys, RefusesOtherSizesAndForms) {
  EXPECT_EQ(RsaPrivateKey::generate(1024).error(), RsaError::unsupported_key_size);
  EXPECT_EQ(RsaPrivateKey::generate(4096).error(), RsaError::unsupported_key_size);

  auto key = *RsaPrivateKey::from_pkcs8_der(published_key_pkcs8());
  // For this 2048-bit key the last 270 bytes of the SPKI are the inner RSAPublicKey: 4 of SEQUENCE
  // header, 261 for the modulus with its header and leading zero, and 5 for the exponent. The
  // pkcs1 case below relies on that count.
  auto spki = key.public_key().spki_der();
  auto trailing = spki;
  // The DER object itself is still complete here, so a reader that stops at its end has to check
  // separately that no input is left.
  trailing.push_back(0);
  auto truncated = std::vector<std::uint8_t>(spki.begin(), spki.end() - 1);
  // The inner RSAPublicKey alone (PKCS#1), without the algorithm wrapper:
  // the BIT STRING's content after its unused-bits byte.
  auto pkcs1 = std::vector<std::uint8_t>(spki.end() - 270, spki.end());
  // An EC key's SPKI is well-formed DER, but not RSA.
  auto ec_spki = [] {
    auto p256 = P256PrivateKey::generate();
    // SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING point }
    std::vector<std::uint8_t> out = unhex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    // The header is 26 bytes and the uncompressed point 65, which makes 91: the outer length 0x59
    // (89) plus the two bytes that state it.
    out.insert(out.end(), p256.public_key().uncompressed().begin(), p256.public_key().uncompressed().end());
    return out;
  }();
  for (const auto& bad : {trailing, truncated, pkcs1, ec_spki, std::vector<std::uint8_t>{}}) {
    auto r = RsaPublicKey::from_spki_der(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RsaError::invalid_public_key);
  }

  auto pkcs8 = published_key_pkcs8();
  // A plain vector copy, so that the variants below can be lengthened, cut and altered.
  std::vector<std::uint8_t> p8(pkcs8.begin(), pkcs8.end());
  auto p8_trailing = p8;
  p8_trailing.push_back(0);
  auto p8_truncated = std::vector<std::uint8_t>(p8.begin(), p8.end() - 1);
  // Damage to the private exponent leaves valid DER but an inconsistent key.
  auto p8_damaged = p8;
  // One flipped bit half-way in leaves the outer tags and lengths alone, so the refusal has to
  // come from checking that the numbers fit together.
  p8_damaged[p8.size() / 2] ^= 0x01;
  // The list also holds a valid public key, which must not pass where a private one is expected.
  for (const auto& bad : {p8_trailing, p8_truncated, p8_damaged, spki, std::vector<std::uint8_t>{}}) {
    auto r = RsaPrivateKey::from_pkcs8_der(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RsaError::invalid_private_key);
  }
}

}  // namespace
}  // namespace quillmarsh::crypto
