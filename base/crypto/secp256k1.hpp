#pragma once

// secp256k1 keys and ECDSA through libsecp256k1.
//
// Signing takes a 32-byte digest as given (it is not hashed again), derives
// the nonce by RFC 6979 (HMAC-SHA-256) and returns the compact form r ‖ s
// with s in the lower half of the group order. Verification accepts only
// lower-half s, so every signature has one accepted form.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"

namespace quillmarsh::crypto {

inline constexpr std::size_t secp256k1_secret_size = 32;
inline constexpr std::size_t secp256k1_compressed_key_size = 33;
inline constexpr std::size_t secp256k1_compact_signature_size = 64;

using Secp256k1CompressedKey = std::array<std::uint8_t, secp256k1_compressed_key_size>;
using Secp256k1CompactSignature = std::array<std::uint8_t, secp256k1_compact_signature_size>;

enum class Secp256k1Error {
  invalid_secret,      // not 32 bytes, zero, or not below the group order
  invalid_public_key,  // not a valid SEC1 encoding of a curve point
  invalid_signature,   // not 64 bytes, r or s out of range
  invalid_digest,      // a digest that is not 32 bytes
};
std::string sentence(Secp256k1Error error);

// True when the 32 bytes, read big-endian, are neither zero nor at or above
// the group order.
bool is_valid_secp256k1_secret(std::span<const std::uint8_t> secret) noexcept;

class Secp256k1PublicKey {
 public:
  // SEC1: 33 bytes compressed (02/03) or 65 uncompressed (04).
  static Result<Secp256k1PublicKey, Secp256k1Error> parse(std::span<const std::uint8_t> encoded);

  const Secp256k1CompressedKey& compressed() const noexcept { return compressed_; }

  // Verifies a compact signature over a 32-byte digest. A signature whose s
  // is in the upper half is refused.
  bool verify_digest(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> compact_signature) const;

  friend bool operator==(const Secp256k1PublicKey&, const Secp256k1PublicKey&) = default;

 private:
  explicit Secp256k1PublicKey(const Secp256k1CompressedKey& compressed) : compressed_(compressed) {}
  Secp256k1CompressedKey compressed_;
  friend class Secp256k1PrivateKey;
};

class Secp256k1PrivateKey {
 public:
  static Result<Secp256k1PrivateKey, Secp256k1Error> from_secret(std::span<const std::uint8_t> secret);

  const SecretBytes& secret() const noexcept { return secret_; }
  const Secp256k1PublicKey& public_key() const noexcept { return public_key_; }

  // ECDSA over the digest as given, RFC 6979 nonce, low-S, as r ‖ s.
  Result<Secp256k1CompactSignature, Secp256k1Error> sign_digest(std::span<const std::uint8_t> digest) const;

 private:
  Secp256k1PrivateKey(SecretBytes secret, Secp256k1PublicKey public_key)
      : secret_(std::move(secret)), public_key_(public_key) {}
  SecretBytes secret_;
  Secp256k1PublicKey public_key_;
};

}  // namespace quillmarsh::crypto
