#include "base/crypto/secp256k1.hpp"

#include <secp256k1.h>

#include <algorithm>

#include "base/crypto/openssl_util.hpp"
#include "base/crypto/random.hpp"

namespace quillmarsh::crypto {
namespace {

// One context for the process. It is randomized once (blinding of the
// signing arithmetic against side channels); afterwards the library only
// reads it, so threads may share it.
const secp256k1_context* context() {
  static secp256k1_context* const ctx = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (made == nullptr) detail::openssl_fatal("secp256k1_context_create");
    std::array<std::uint8_t, 32> seed{};
    system_random(seed);
    if (secp256k1_context_randomize(made, seed.data()) != 1) detail::openssl_fatal("secp256k1_context_randomize");
    secure_clear(seed.data(), seed.size());
    return made;
  }();
  return ctx;
}

// The library's precomputation-free context, checked once by the library's
// own self test before its first use.
const secp256k1_context* static_context() {
  static const secp256k1_context* const ctx = [] {
    secp256k1_selftest();
    return secp256k1_context_static;
  }();
  return ctx;
}

Secp256k1CompressedKey serialize(const secp256k1_pubkey& key) {
  Secp256k1CompressedKey out{};
  std::size_t len = out.size();
  if (secp256k1_ec_pubkey_serialize(static_context(), out.data(), &len, &key, SECP256K1_EC_COMPRESSED) != 1 ||
      len != out.size())
    detail::openssl_fatal("secp256k1_ec_pubkey_serialize");
  return out;
}

}  // namespace

std::string sentence(Secp256k1Error error) {
  switch (error) {
    case Secp256k1Error::invalid_secret:
      return "the secp256k1 private key is invalid";
    case Secp256k1Error::invalid_public_key:
      return "the secp256k1 public key is invalid";
    case Secp256k1Error::invalid_signature:
      return "the secp256k1 signature is malformed";
    case Secp256k1Error::invalid_digest:
      return "the digest to sign must be 32 bytes";
  }
  return "secp256k1 operation failed";
}

bool is_valid_secp256k1_secret(std::span<const std::uint8_t> secret) noexcept {
  return secret.size() == secp256k1_secret_size && secp256k1_ec_seckey_verify(static_context(), secret.data()) == 1;
}

Result<Secp256k1PublicKey, Secp256k1Error> Secp256k1PublicKey::parse(std::span<const std::uint8_t> encoded) {
  if (encoded.size() != 33 && encoded.size() != 65) return unexpected(Secp256k1Error::invalid_public_key);
  // Hybrid encodings (06/07) are SEC1 too, but nothing here writes them.
  if (encoded[0] != 0x02 && encoded[0] != 0x03 && encoded[0] != 0x04)
    return unexpected(Secp256k1Error::invalid_public_key);
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(static_context(), &key, encoded.data(), encoded.size()) != 1)
    return unexpected(Secp256k1Error::invalid_public_key);
  return Secp256k1PublicKey(serialize(key));
}

bool Secp256k1PublicKey::verify_digest(std::span<const std::uint8_t> digest,
                                       std::span<const std::uint8_t> compact_signature) const {
  if (digest.size() != 32 || compact_signature.size() != secp256k1_compact_signature_size) return false;
  secp256k1_ecdsa_signature sig;
  // Parsing refuses r or s at or above the order; verification refuses zero
  // and an s in the upper half.
  if (secp256k1_ecdsa_signature_parse_compact(static_context(), &sig, compact_signature.data()) != 1)
    return false;
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(static_context(), &key, compressed_.data(), compressed_.size()) != 1)
    return false;
  return secp256k1_ecdsa_verify(context(), &sig, digest.data(), &key) == 1;
}

Result<Secp256k1PrivateKey, Secp256k1Error> Secp256k1PrivateKey::from_secret(std::span<const std::uint8_t> secret) {
  if (!is_valid_secp256k1_secret(secret)) return unexpected(Secp256k1Error::invalid_secret);
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_create(context(), &key, secret.data()) != 1)
    return unexpected(Secp256k1Error::invalid_secret);
  return Secp256k1PrivateKey(SecretBytes(secret), Secp256k1PublicKey(serialize(key)));
}

Result<Secp256k1CompactSignature, Secp256k1Error> Secp256k1PrivateKey::sign_digest(
    std::span<const std::uint8_t> digest) const {
  if (digest.size() != 32) return unexpected(Secp256k1Error::invalid_digest);
  secp256k1_ecdsa_signature sig;
  // The default nonce function is RFC 6979 with HMAC-SHA-256; the library
  // always produces lower-half s.
  if (secp256k1_ecdsa_sign(context(), &sig, digest.data(), secret_.data(), secp256k1_nonce_function_rfc6979,
                           nullptr) != 1)
    return unexpected(Secp256k1Error::invalid_secret);
  Secp256k1CompactSignature out{};
  secp256k1_ecdsa_signature_serialize_compact(static_context(), out.data(), &sig);
  return out;
}

}  // namespace quillmarsh::crypto
