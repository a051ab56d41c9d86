#pragma once

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequences.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmarsh {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The number of Unicode scalar values, or none when the bytes are not UTF-8.
std::optional<std::size_t> utf8_scalar_count(std::string_view bytes) noexcept;

// Decodes the scalar value that starts at `pos` and moves `pos` past it; on a
// malformed sequence gives none and moves `pos` past one byte.
std::optional<char32_t> next_utf8_scalar(std::string_view bytes, std::size_t& pos) noexcept;

}  // namespace quillmarsh
