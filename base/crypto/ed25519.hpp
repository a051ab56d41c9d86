#pragma once

// Ed25519 (RFC 8032: SHA-512, no context, no prehash) with strict
// verification:
//   - a public key must be the canonical encoding of a curve point
//     (y below p, x recoverable, no "negative zero");
//   - the signature's S must be below the group order L;
//   - neither the public key nor the signature's R may be a point of small
//     order (order dividing 8), which closes the forgeries that such keys and
//     commitments allow;
//   - the check is the cofactorless equation [S]B = R + [k]A, compared by
//     encoding.
// An undecodable key is a different failure from a signature that does not
// verify: a small-order key decodes, so it is reported as a bad signature.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"

namespace quillmarsh::crypto {

inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;
inline constexpr std::size_t ed25519_seed_size = 32;

enum class Ed25519Error {
  invalid_public_key,  // not 32 bytes, or not a valid compressed curve point
  invalid_signature,   // malformed, non-canonical, small-order, or not verifying
  invalid_seed,        // a private seed that is not 32 bytes
};
std::string sentence(Ed25519Error error);

class Ed25519PublicKey {
 public:
  static Result<Ed25519PublicKey, Ed25519Error> from_bytes(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, ed25519_public_key_size> bytes() const noexcept { return bytes_; }

  // Strict verification as described above.
  Result<void, Ed25519Error> verify(std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature) const;
  // RFC 8032 verification without the small-order tests: S below L and
  // [S]B - [k]A encoding to the signature's R. A small-order key or R is
  // accepted, so forgeries under such keys pass. Only for the Actor's
  // authorization of a key transfer source, whose issuer is checked this
  // way on every peer; everything else uses verify().
  Result<void, Ed25519Error> verify_permitting_small_order(std::span<const std::uint8_t> message,
                                                           std::span<const std::uint8_t> signature) const;

  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

 private:
  explicit Ed25519PublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 32> bytes_;
};

// Signing, for the parts of the system (and their test peers) that produce
// the documents the verifier checks.
class Ed25519PrivateKey {
 public:
  // The 32-byte seed of RFC 8032.
  static Result<Ed25519PrivateKey, Ed25519Error> from_seed(std::span<const std::uint8_t> seed);

  const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  std::array<std::uint8_t, ed25519_signature_size> sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519PrivateKey(SecretBytes seed, Ed25519PublicKey public_key)
      : seed_(std::move(seed)), public_key_(public_key) {}
  SecretBytes seed_;
  Ed25519PublicKey public_key_;
};

}  // namespace quillmarsh::crypto
