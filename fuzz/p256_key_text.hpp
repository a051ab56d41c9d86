#pragma once

// Whether a text is a P-256 public key as the system writes one, judged by
// the target with OpenSSL directly rather than by the system's own key
// reader: "p256:x963:" and the canonical padded base64 of an uncompressed
// point (65 bytes, the first 0x04) that lies on the curve; and whether a
// signature verifies under such a key, by OpenSSL too.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace quillmarsh::fuzz {

// Whether 65 bytes are an uncompressed point (0x04, x, y) on the curve.
inline bool is_p256_point(std::span<const unsigned char> bytes) {
  if (bytes.size() != 65 || bytes[0] != 0x04) return false;
  const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                                  EC_GROUP_free);
  const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  return group && point && EC_POINT_oct2point(group.get(), point.get(), bytes.data(), 65, nullptr) == 1 &&
         EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1;
}

// The 65 bytes of the point a key text names, or nothing where the text is
// not one.
inline std::optional<std::array<unsigned char, 65>> p256_key_point(std::string_view text) {
  constexpr std::string_view kPrefix = "p256:x963:";
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view body = text.substr(kPrefix.size());
  // 65 bytes: 21 whole groups and two bytes, one "=" after 87 characters,
  // the last of which carries two zero bits.
  if (body.size() != 88 || body[87] != '=') return std::nullopt;
  std::array<unsigned char, 66> bytes{};
  std::size_t at = 0;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < 87; ++i) {
    const auto value = kAlphabet.find(body[i]);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes[at++] = static_cast<unsigned char>(bits >> count);
      bits &= (1u << count) - 1;
    }
  }
  if (at != 65 || bits != 0 || !is_p256_point(std::span<const unsigned char>(bytes.data(), 65))) return std::nullopt;
  std::array<unsigned char, 65> out{};
  std::copy(bytes.begin(), bytes.begin() + 65, out.begin());
  return out;
}

inline bool is_p256_key_text(std::string_view text) { return p256_key_point(text).has_value(); }

// Whether a DER signature over a SHA-256 digest verifies under the key a
// key text names, by OpenSSL.
inline bool p256_verifies_der(std::string_view key_text, std::span<const unsigned char> digest,
                              std::span<const unsigned char> der) {
  const auto point = p256_key_point(key_text);
  if (!point || digest.size() != 32) return false;
  const std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                              OSSL_PARAM_BLD_free);
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()) != 1) {
    return false;
  }
  const std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                       OSSL_PARAM_free);
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// Whether a raw signature (r then s, 32 bytes each) over a SHA-256 digest
// verifies under the key a key text names, by OpenSSL.
inline bool p256_verifies(std::string_view key_text, std::span<const unsigned char> digest,
                          std::span<const unsigned char> raw) {
  if (raw.size() != 64) return false;
  const std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return false;
  const bool ok =
      p256_verifies_der(key_text, digest, std::span<const unsigned char>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return ok;
}

}  // namespace quillmarsh::fuzz
