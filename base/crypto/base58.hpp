#pragma once

// Base58 with the Bitcoin alphabet, and Base58Check: the payload followed by
// the first 4 bytes of SHA-256(SHA-256(payload)). Leading zero bytes are
// written as leading '1' characters and read back the same way.
//
// Decoded bytes come back in SecretBytes, because the texts this reads are
// as often private keys (WIF) as they are addresses.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"

namespace quillmarsh::crypto {

enum class Base58Error {
  invalid_character,  // a character outside the alphabet (0, O, I, l, blanks, ...)
  too_long,           // more than base58_max_text characters
  too_short,          // Base58Check text of fewer than 4 bytes
  checksum_mismatch,  // the 4-byte checksum does not match the payload
};
std::string sentence(Base58Error error);

// Longest text the decoders take; the conversion is quadratic, and the keys
// and addresses it serves are far shorter.
inline constexpr std::size_t base58_max_text = 1024;

std::string base58_encode(std::span<const std::uint8_t> bytes);
Result<SecretBytes, Base58Error> base58_decode(std::string_view text);

std::string base58check_encode(std::span<const std::uint8_t> payload);
// For payloads that are secret (WIF): the text is held in a SecretString.
SecretString base58check_encode_secret(std::span<const std::uint8_t> payload);
// Gives the payload without its checksum.
Result<SecretBytes, Base58Error> base58check_decode(std::string_view text);

}  // namespace quillmarsh::crypto
