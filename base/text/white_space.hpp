#pragma once

// White space as the Unicode White_Space property defines it: U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 are never white
// space, so they stop a trim and stay inside a piece.

#include <string_view>
#include <vector>

namespace quillmarsh {

bool is_unicode_white_space(char32_t c) noexcept;

// The text without white space at either end (a view into the input).
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// The maximal runs of characters that are not white space, in order; empty
// pieces are never produced.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace quillmarsh
