#pragma once

// The bytes that a JSON string cannot hold as they are, looked for eight at a
// time: the reader stops a plain run of text at them, the writer escapes them.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Sixteen bytes at once where every x86-64 processor can: bit i of `special`
// marks byte i when it is a quote, a backslash or a control character (every
// mark exact), bit i of `high` when it is above ASCII.
struct SixteenMarks {
  unsigned special;
  unsigned high;
};

inline SixteenMarks sixteen_marks(const char* p) noexcept {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  // Below 0x20 as unsigned bytes is below 0x20 - 0x80 once both are shifted
  // by 0x80 into signed bytes, which the comparison takes.
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i control = _mm_cmplt_epi8(_mm_xor_si128(bytes, shift), _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control))),
          static_cast<unsigned>(_mm_movemask_epi8(bytes))};
}
#endif

}  // namespace quillmarsh::json::detail
