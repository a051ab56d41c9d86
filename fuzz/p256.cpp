// Drives the P-256 kit with arbitrary bytes. The input is a 32-byte scalar
// candidate followed by a message: when the scalar is a valid private key,
// its deterministic signature must verify (by the kit and by OpenSSL), come
// out the same on a second call, and convert between raw and DER both ways.
// The whole input is also read as a DER signature, a raw signature, a key
// text and an uncompressed point: each reader must refuse it unless it is
// the one canonical form, which then writes back byte for byte; a key text
// and a point are judged by OpenSSL (fuzz/p256_key_text.hpp), never by the
// kit's own key reader.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "fuzz/p256_key_text.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::crypto;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The group order n, written out so the range rule is checked against a
// definition of its own.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

bool in_range(std::span<const std::uint8_t> v) {
  return v.size() == 32 && std::any_of(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; }) &&
         std::lexicographical_compare(v.begin(), v.end(), kOrder.begin(), kOrder.end());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key as OpenSSL's own, for an independent verifier.
Pkey openssl_public_key(const P256PublicKey& key) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  check(bld != nullptr);
  check(OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1);
  check(OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, key.uncompressed().data(),
                                         key.uncompressed().size()) == 1);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool made = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  check(made);
  return Pkey(pkey);
}

bool openssl_verify(const Pkey& key, const Sha256Digest& digest, std::span<const std::uint8_t> der) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  check(ctx != nullptr);
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

void check_public_key(const P256PublicKey& key) {
  const std::string text = p256_public_key_text(key);
  auto parsed = parse_p256_public_key_text(text);
  check(parsed && *parsed == key && fuzz::is_p256_key_text(text));
  auto again = P256PublicKey::from_uncompressed(key.uncompressed());
  check(again && *again == key);
}

// A valid private key's deterministic signature over the message.
void sign_and_verify(const P256PrivateKey& key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> input) {
  const P256PublicKey& pub = key.public_key();
  check_public_key(pub);
  auto same_key = P256PrivateKey::from_scalar(key.scalar().span());
  check(same_key && same_key->public_key() == pub);

  const Sha256Digest digest = sha256(message);
  const P256RawSignature raw = key.sign(message);
  check(raw == key.sign(message) && raw == key.sign_digest(digest) && raw == same_key->sign(message));
  check(in_range(std::span(raw).first(32)) && in_range(std::span(raw).subspan(32)));
  check(pub.verify(message, raw) && pub.verify_digest(digest, raw));

  const std::vector<std::uint8_t> der = key.sign_der(message);
  check(der.size() <= p256_max_der_signature_size);
  auto der_again = p256_signature_raw_to_der(raw);
  check(der_again && *der_again == der);
  auto raw_again = p256_signature_der_to_raw(der);
  check(raw_again && *raw_again == raw);
  check(pub.verify_digest_der(digest, der));

  const Pkey openssl = openssl_public_key(pub);
  check(openssl_verify(openssl, digest, der));

  // Another digest, or a changed signature, must not verify.
  Sha256Digest other = digest;
  other[31] ^= 1;
  check(!pub.verify_digest(other, raw) && !openssl_verify(openssl, other, der));
  P256RawSignature changed = raw;
  changed[63] ^= 1;
  check(!pub.verify_digest(digest, changed));

  // Arbitrary input as a signature: the kit's verifier and OpenSSL's agree.
  if (input.size() >= p256_raw_signature_size) {
    const auto candidate = input.first(p256_raw_signature_size);
    const bool kit = pub.verify_digest(digest, candidate);
    auto candidate_der = p256_signature_raw_to_der(candidate);
    check(candidate_der.has_value() == (in_range(candidate.first(32)) && in_range(candidate.subspan(32))));
    if (candidate_der) check(kit == openssl_verify(openssl, digest, *candidate_der));
    else check(!kit);
  }
  if (auto der_input = p256_signature_der_to_raw(input)) {
    check(pub.verify_digest_der(digest, input) == openssl_verify(openssl, digest, input));
  } else {
    check(!pub.verify_digest_der(digest, input));
  }
}

// The readers of outside bytes on the whole input.
void readers(std::span<const std::uint8_t> input) {
  if (auto raw = p256_signature_der_to_raw(input)) {
    check(in_range(std::span(*raw).first(32)) && in_range(std::span(*raw).subspan(32)));
    auto der = p256_signature_raw_to_der(*raw);
    check(der && same(*der, input));
  } else {
    check(raw.error() == P256Error::invalid_signature);
  }

  if (input.size() == p256_raw_signature_size) {
    auto der = p256_signature_raw_to_der(input);
    check(der.has_value() == (in_range(input.first(32)) && in_range(input.subspan(32))));
    if (der) {
      auto raw = p256_signature_der_to_raw(*der);
      check(raw && same(*raw, input));
    }
  }

  // An uncompressed point is taken exactly when OpenSSL finds it on the
  // curve.
  auto point = P256PublicKey::from_uncompressed(input);
  check(point.has_value() == fuzz::is_p256_point(input));
  if (point) {
    check(same(point->uncompressed(), input));
    check_public_key(*point);
  }

  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto key = parse_p256_public_key_text(text);
  check(key.has_value() == fuzz::is_p256_key_text(text));
  if (key) check(p256_public_key_text(*key) == text);
  // The same bytes behind the prefix, so the base64 and point checks are
  // reached without the fuzzer having to find the prefix first.
  const std::string prefixed = "p256:x963:" + std::string(text);
  if (auto behind = parse_p256_public_key_text(prefixed)) check(p256_public_key_text(*behind) == prefixed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  readers(input);
  if (size < p256_scalar_size) return 0;
  const auto scalar = input.first(p256_scalar_size);
  auto key = P256PrivateKey::from_scalar(scalar);
  check(key.has_value() == in_range(scalar));
  if (!key) {
    check(key.error() == P256Error::invalid_private_key);
    return 0;
  }
  sign_and_verify(*key, input.subspan(p256_scalar_size), input);
  return 0;
}
