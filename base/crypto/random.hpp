#pragma once

// The random source that key generation draws from. Production uses the
// operating system's generator (through OpenSSL's private DRBG, seeded from
// getrandom); tests pass a scripted source to reach rejection paths.

#include <cstdint>
#include <functional>
#include <span>

namespace quillmarsh::crypto {

using FillRandom = std::function<void(std::span<std::uint8_t>)>;

// Fills the buffer from the operating system's cryptographic generator.
// Stops the process if the generator cannot deliver: no key or nonce may
// ever be made from unset bytes.
void system_random(std::span<std::uint8_t> out);

}  // namespace quillmarsh::crypto
