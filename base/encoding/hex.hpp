#pragma once

// Hexadecimal text: two digits per byte, most significant digit first, no
// separators.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/encoding/encoding_error.hpp"

namespace quillmarsh {

std::string lower_hex_encode(std::span<const std::uint8_t> bytes);
std::string lower_hex_encode(std::string_view bytes);
std::string upper_hex_encode(std::span<const std::uint8_t> bytes);

enum class HexDigits {
  any_case,    // 0-9, a-f and A-F
  lower_only,  // 0-9 and a-f: the form this system writes, for texts that must be canonical
};

// Decodes hex text; an odd length or any byte that is not a digit of the
// allowed case fails as a whole. The empty text decodes to no bytes.
Result<std::vector<std::uint8_t>, EncodingError> hex_decode(std::string_view text,
                                                            HexDigits digits = HexDigits::any_case);

// True when the text is exactly `length` bytes of 0-9 and a-f.
bool is_lowercase_hex(std::string_view text, std::size_t length) noexcept;

}  // namespace quillmarsh
