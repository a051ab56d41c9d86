#pragma once

// Message digests, HMAC and PBKDF2 over OpenSSL.
//
// Digests of public data come back as fixed arrays; anything derived from a
// key or a password (HMAC outputs used as keys, PBKDF2 output) is the
// caller's to treat as secret: the *_secret variants return SecretBytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"

namespace quillmarsh::crypto {

using Bytes = std::span<const std::uint8_t>;

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;
using Ripemd160Digest = std::array<std::uint8_t, 20>;

// The bytes of a text, for hashing texts without copying them.
inline Bytes as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256Digest sha256(Bytes data);
inline Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }
// SHA-256 over the concatenation of the parts, without building it.
Sha256Digest sha256(std::initializer_list<Bytes> parts);
// SHA-256(SHA-256(data)), as Base58Check and Bitcoin-style identifiers use.
Sha256Digest double_sha256(Bytes data);

Sha512Digest sha512(Bytes data);
inline Sha512Digest sha512(std::string_view text) { return sha512(as_bytes(text)); }

Ripemd160Digest ripemd160(Bytes data);
// RIPEMD-160(SHA-256(data)).
Ripemd160Digest hash160(Bytes data);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(Bytes data);
  void update(std::string_view text) { update(as_bytes(text)); }
  // Gives the digest and starts over.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC (RFC 2104). Any key length is accepted, the empty key included.
Sha256Digest hmac_sha256(Bytes key, Bytes data);
Sha256Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);
Sha512Digest hmac_sha512(Bytes key, Bytes data);
// The same, for outputs that are keys themselves.
SecretBytes hmac_sha256_secret(Bytes key, Bytes data);
SecretBytes hmac_sha512_secret(Bytes key, Bytes data);

// Compares an expected MAC with a received one in constant time.
bool mac_equal(Bytes expected, Bytes received) noexcept;

enum class KdfError {
  zero_iterations,
  bad_output_length,
  input_too_long,
};
std::string sentence(KdfError error);

// PBKDF2 (RFC 8018) with HMAC-SHA-256 or HMAC-SHA-512. `iterations` must be
// at least 1 and `length` between 1 and 1 MiB.
Result<SecretBytes, KdfError> pbkdf2_hmac_sha256(Bytes password, Bytes salt, std::uint32_t iterations,
                                                 std::size_t length);
Result<SecretBytes, KdfError> pbkdf2_hmac_sha512(Bytes password, Bytes salt, std::uint32_t iterations,
                                                 std::size_t length);

// Lowercase hexadecimal of bytes (digests in logs, file names, tests).
std::string to_hex(Bytes data);

}  // namespace quillmarsh::crypto
