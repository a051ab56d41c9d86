/*
 * Rebuilds the public key and the signature in the forms OpenSSL takes, then lets EVP_PKEY_verify
 * decide. A key given as a blob is first turned into an uncompressed point and goes through the
 * same check.
 */
#include "tests/support/openssl_p256.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <vector>

namespace quillmarsh::testing {

// The digest is used as it is, so the caller must have hashed the message already.
bool openssl_p256_verifies(std::span<const std::uint8_t> point, std::span<const std::uint8_t> digest,
                           std::span<const std::uint8_t> rs) {
  // Must come first: the code below reads 32 bytes at rs and 32 more after them.
  if (point.size() != 65 || rs.size() != 64) return false;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(from);
  EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature takes ownership of both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The key stays null when OpenSSL refuses the point, for example one off the curve, and the
  // answer is then false.
  const bool ok = key != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(der_len), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// 72 bytes less the 8 of magic and length leave X and Y, 64 bytes; with 0x04 in front they make
// the 65 the point needs.
bool openssl_ecs1_verifies(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> digest,
                           std::span<const std::uint8_t> rs) {
  if (blob.size() != 72) return false;
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), blob.begin() + 8, blob.end());
  return openssl_p256_verifies(point, digest, rs);
}

}  // namespace quillmarsh::testing
