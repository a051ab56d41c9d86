#pragma once

// The bytes that a JSON string cannot hold as they are, looked for eight at a
// time: the reader stops a plain run of text at them, the writer escapes them.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillmarsh::json::detail {

// Whether any of the eight bytes is a quote, a backslash or a control
// character (below 0x20). Exact about whether there is one, not about where:
// the caller then steps byte by byte.
inline bool has_special_byte(std::uint64_t chunk) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (chunk - ones * 0x20) & ~chunk & highs;
  return (has_zero(chunk ^ (ones * '"')) | has_zero(chunk ^ (ones * '\\')) | below_space) != 0;
}

// Whether any of the eight bytes is above ASCII.
inline bool has_high_byte(std::uint64_t chunk) noexcept { return (chunk & 0x8080808080808080ULL) != 0; }

// The eight bytes at `p` as one number.
inline std::uint64_t load_chunk(const char* p) noexcept {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return chunk;
}

}  // namespace quillmarsh::json::detail
