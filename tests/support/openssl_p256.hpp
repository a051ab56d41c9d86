#pragma once

// P-256 signatures checked with OpenSSL alone, so that a test of our own
// signing code does not trust our own verifier.

#include <cstdint>
#include <span>

namespace quillmarsh::testing {

// Whether r||s (64 bytes) is a signature over the digest by the key of the
// uncompressed point (65 bytes, 0x04 X Y).
bool openssl_p256_verifies(std::span<const std::uint8_t> point, std::span<const std::uint8_t> digest,
                           std::span<const std::uint8_t> rs);

// The same for a key given as its "ECS1" public blob (72 bytes: the magic,
// the length 32, X, Y).
bool openssl_ecs1_verifies(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> digest,
                           std::span<const std::uint8_t> rs);

}  // namespace quillmarsh::testing
