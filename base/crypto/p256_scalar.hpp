#pragma once

// Arithmetic modulo the P-256 group order n on 32-byte big-endian numbers,
// for the signer's secret values (the nonce and what is made from it). Every
// function runs in time independent of its inputs' values: no branch and no
// memory index depends on them.

#include <array>
#include <cstdint>
#include <span>

namespace quillmarsh::crypto::detail {

using P256Scalar = std::array<std::uint8_t, 32>;

// a^-1 mod n for 0 < a < n, by Bernstein and Yang's constant-time
// extended GCD ("safegcd", a fixed 590 division steps, enough for any input
// below 2^256); 0 gives 0. Inputs at or above n are reduced first.
P256Scalar p256_scalar_inverse(std::span<const std::uint8_t, 32> a) noexcept;

}  // namespace quillmarsh::crypto::detail
