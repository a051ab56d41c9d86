/*
 * Fills the span in pieces of at most INT_MAX bytes, since RAND_priv_bytes takes its length as an
 * int; an empty span makes no call.
 */
#include "base/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "base/crypto/openssl_util.hpp"

namespace quillmarsh::crypto {

void system_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    detail::require(RAND_priv_bytes(out.data(), static_cast<int>(n)), "RAND_priv_bytes");
    out = out.subspan(n);
  }
}

}  // namespace quillmarsh::crypto
