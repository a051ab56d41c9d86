#pragma once

// ECDSA on P-256 over SHA-256.
//
// Signing is deterministic (RFC 6979 with HMAC-SHA-256): the same key and
// digest always give the same signature, and no random source is needed at
// signing time. Signatures travel either as DER (a SEQUENCE of two INTEGERs,
// at most 72 bytes) or raw as r ‖ s (two 32-byte big-endian numbers); both
// forms convert into each other. Low-S is neither produced nor required.
//
// Public keys are the 65-byte uncompressed point (0x04 ‖ X ‖ Y), checked to
// lie on the curve when read; their text form is "p256:x963:" followed by
// the padded standard base64 of those 65 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"

namespace quillmarsh::crypto {

inline constexpr std::size_t p256_scalar_size = 32;
inline constexpr std::size_t p256_public_key_size = 65;
inline constexpr std::size_t p256_raw_signature_size = 64;
inline constexpr std::size_t p256_max_der_signature_size = 72;

using P256RawSignature = std::array<std::uint8_t, p256_raw_signature_size>;

enum class P256Error {
  invalid_private_key,  // not 32 bytes, zero, or not below the group order
  invalid_public_key,   // not 65 bytes, not uncompressed, or not on the curve
  invalid_key_text,     // not "p256:x963:" + canonical base64 of a valid key
  invalid_signature,    // a malformed DER or raw signature, r or s out of range
};
std::string sentence(P256Error error);

class P256PublicKey {
 public:
  // Reads the 65-byte uncompressed point and checks that it is on the curve
  // (which on P-256, whose cofactor is 1, makes it a valid public key).
  static Result<P256PublicKey, P256Error> from_uncompressed(std::span<const std::uint8_t> point);

  std::span<const std::uint8_t, p256_public_key_size> uncompressed() const noexcept { return bytes_; }
  std::span<const std::uint8_t, 32> x() const noexcept { return std::span(bytes_).subspan<1, 32>(); }
  std::span<const std::uint8_t, 32> y() const noexcept { return std::span(bytes_).subspan<33, 32>(); }

  // Verifies a raw r ‖ s signature over a SHA-256 digest. Refuses r or s
  // outside 1 .. n-1 without doing any curve arithmetic.
  bool verify_digest(const Sha256Digest& digest, std::span<const std::uint8_t> raw_signature) const;
  // Verifies a DER signature over a SHA-256 digest (strict DER only).
  bool verify_digest_der(const Sha256Digest& digest, std::span<const std::uint8_t> der_signature) const;
  // SHA-256 of the message, then verify_digest.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> raw_signature) const {
    return verify_digest(sha256(message), raw_signature);
  }

  friend bool operator==(const P256PublicKey&, const P256PublicKey&) = default;

 private:
  explicit P256PublicKey(const std::array<std::uint8_t, p256_public_key_size>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, p256_public_key_size> bytes_;
  friend class P256PrivateKey;
};

class P256PrivateKey {
 public:
  // A 32-byte big-endian scalar d with 0 < d < n.
  static Result<P256PrivateKey, P256Error> from_scalar(std::span<const std::uint8_t> scalar);
  // Draws 32 bytes until they form a valid scalar (rejection sampling, so
  // every valid scalar is equally likely).
  static P256PrivateKey generate(const FillRandom& random = system_random);

  const SecretBytes& scalar() const noexcept { return scalar_; }
  const P256PublicKey& public_key() const noexcept { return public_key_; }

  // Deterministic ECDSA (RFC 6979) over a SHA-256 digest, as r ‖ s.
  P256RawSignature sign_digest(const Sha256Digest& digest) const;
  // SHA-256 of the message, then sign_digest.
  P256RawSignature sign(std::span<const std::uint8_t> message) const { return sign_digest(sha256(message)); }
  // SHA-256 of the message, deterministic ECDSA, as DER (at most 72 bytes).
  std::vector<std::uint8_t> sign_der(std::span<const std::uint8_t> message) const;

 private:
  P256PrivateKey(SecretBytes scalar, P256PublicKey public_key)
      : scalar_(std::move(scalar)), public_key_(public_key) {}
  SecretBytes scalar_;
  P256PublicKey public_key_;
};

// Signature form conversions. Both refuse r or s outside 1 .. n-1; the DER
// reader takes only the one strict encoding (minimal lengths and integers).
Result<std::vector<std::uint8_t>, P256Error> p256_signature_raw_to_der(std::span<const std::uint8_t> raw);
Result<P256RawSignature, P256Error> p256_signature_der_to_raw(std::span<const std::uint8_t> der);

// "p256:x963:" + padded standard base64 of the uncompressed point (98 bytes).
std::string p256_public_key_text(const P256PublicKey& key);
// Accepts only the canonical text: the prefix as written, padded base64 with
// zero unused bits that re-encodes to itself, 65 bytes starting with 4, on
// the curve.
Result<P256PublicKey, P256Error> parse_p256_public_key_text(std::string_view text);
bool is_valid_p256_key_text(std::string_view text);

}  // namespace quillmarsh::crypto
