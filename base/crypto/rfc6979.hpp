#pragma once

// Internal: the deterministic ECDSA nonces of RFC 6979 section 3.2 for a
// 256-bit group order and HMAC-SHA-256. Exposed to the tests, which check
// them against the published values of k.

#include <array>
#include <span>

#include "base/core/secret.hpp"
#include "base/crypto/hash.hpp"

namespace quillmarsh::crypto::detail {

class Rfc6979Nonces {
 public:
  // `order` is the big-endian group order n (32 bytes, top bit set);
  // `scalar` the private key (32 bytes, below n); `digest` is H(m).
  Rfc6979Nonces(std::span<const std::uint8_t, 32> order, std::span<const std::uint8_t> scalar,
                const Sha256Digest& digest);
  ~Rfc6979Nonces();
  Rfc6979Nonces(const Rfc6979Nonces&) = delete;
  Rfc6979Nonces& operator=(const Rfc6979Nonces&) = delete;

  // The next candidate k with 1 <= k < n, 32 big-endian bytes. The first
  // call gives the nonce; later calls continue the generator, as the signer
  // must when a k yields r = 0 or s = 0.
  SecretBytes next();

 private:
  std::array<std::uint8_t, 32> order_;
  std::array<std::uint8_t, 32> k_;
  std::array<std::uint8_t, 32> v_;
  bool first_ = true;
};

}  // namespace quillmarsh::crypto::detail
