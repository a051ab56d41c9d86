#include "base/text/white_space.hpp"

#include "base/text/utf8.hpp"

namespace quillmarsh {

bool is_unicode_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x0009: case 0x000a: case 0x000b: case 0x000c: case 0x000d: case 0x0020:
    case 0x0085: case 0x00a0: case 0x1680: case 0x2028: case 0x2029: case 0x202f:
    case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, start = 0;
  bool in_piece = false;
  while (pos < text.size()) {
    const std::size_t at = pos;
    auto c = next_utf8_scalar(text, pos);
    const bool white = c && is_unicode_white_space(*c);
    if (white && in_piece) {
      pieces.push_back(text.substr(start, at - start));
      in_piece = false;
    } else if (!white && !in_piece) {
      start = at;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t pos = 0, first = text.size(), end = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    auto c = next_utf8_scalar(text, pos);
    if (!c || !is_unicode_white_space(*c)) {
      if (first == text.size()) first = at;
      end = pos;
    }
  }
  return first < end ? text.substr(first, end - first) : std::string_view();
}

}  // namespace quillmarsh
