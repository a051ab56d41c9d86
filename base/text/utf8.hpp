#pragma once

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequences.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The number of Unicode scalar values, or none when the bytes are not UTF-8.
std::optional<std::size_t> utf8_scalar_count(std::string_view bytes) noexcept;

// Decodes the scalar value that starts at `pos` and moves `pos` past it; on a
// malformed sequence gives none and moves `pos` past one byte.
std::optional<char32_t> next_utf8_scalar(std::string_view bytes, std::size_t& pos) noexcept;

// The text as UTF-8 a reader can show: every byte that begins no well-formed
// sequence becomes U+FFFD; well-formed sequences are kept as they are.
std::string utf8_with_replacements(std::string_view bytes);

// Appends the UTF-8 of one scalar value to `out` (any string-like type with
// push_back of a char). The caller gives a scalar value: no surrogate,
// nothing above U+10FFFF.
template <class S>
void append_utf8(S& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

// The UTF-8 of one scalar value, as a string of its own.
inline std::string utf8_of(char32_t scalar) {
  std::string out;
  append_utf8(out, scalar);
  return out;
}

}  // namespace quillmarsh
