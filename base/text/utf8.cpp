#include "base/text/utf8.hpp"

namespace quillmarsh {

std::optional<char32_t> next_utf8_scalar(std::string_view s, std::size_t& pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // The sequence length, the lead byte's payload bits and the smallest scalar
  // that needs this length (anything below it is an overlong form).
  struct Lead {
    std::size_t len;
    char32_t cp, min;
  };
  Lead lead{};
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    lead = {2, char32_t{b0} & 0x1f, 0x80};
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    lead = {3, char32_t{b0} & 0x0f, 0x800};
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    lead = {4, char32_t{b0} & 0x07, 0x10000};
  } else {
    ++pos;  // a continuation byte, 0xc0, 0xc1 or 0xf5 and above
    return std::nullopt;
  }
  const auto [len, first_bits, min] = lead;
  char32_t cp = first_bits;
  if (s.size() - pos < len) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(pos + k);
    if ((b & 0xc0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = cp << 6 | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

std::optional<std::size_t> utf8_scalar_count(std::string_view bytes) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < bytes.size(); ++count) {
    if (!next_utf8_scalar(bytes, pos)) return std::nullopt;
  }
  return count;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return utf8_scalar_count(bytes).has_value(); }

std::string utf8_with_replacements(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (next_utf8_scalar(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      append_utf8(out, U'\uFFFD');
    }
  }
  return out;
}

}  // namespace quillmarsh
