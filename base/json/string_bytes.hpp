#pragma once

// The bytes that a JSON string cannot hold as they are, looked for eight at a
// time: the reader stops a plain run of text at them, the writer escapes them.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillmarsh::json::detail {

// The eight bytes that are a quote, a backslash or a control character
// (below 0x20), each marked by its top bit. The mark of the first such byte
// in memory order is exact; marks after it may be false (a borrow carries
// into the next byte), so the mask answers whether there is one and, read
// from the lowest byte, where the first is.
inline std::uint64_t special_byte_marks(std::uint64_t chunk) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (chunk - ones * 0x20) & ~chunk & highs;
  return has_zero(chunk ^ (ones * '"')) | has_zero(chunk ^ (ones * '\\')) | below_space;
}

// Whether any of the eight bytes is a quote, a backslash or a control
// character.
inline bool has_special_byte(std::uint64_t chunk) noexcept { return special_byte_marks(chunk) != 0; }

// Whether any of the eight bytes is above ASCII.
inline bool has_high_byte(std::uint64_t chunk) noexcept { return (chunk & 0x8080808080808080ULL) != 0; }

// The eight bytes at `p` as one number.
inline std::uint64_t load_chunk(const char* p) noexcept {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return chunk;
}

}  // namespace quillmarsh::json::detail
