#pragma once

// The text rules the targets hold their readers to, written here with their
// own decoder and figures: a target that asked the reader's own predicate
// whether a text it took was right would agree with a predicate gone lax.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillmarsh::fuzz {

// The scalars of a UTF-8 text, or nullopt where it is not UTF-8 (a stray or
// missing continuation byte, an overlong form, a surrogate, past U+10FFFF).
inline std::optional<std::vector<char32_t>> utf8_scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      more = 1;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      more = 2;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      more = 3;
      cp = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    if (text.size() - i <= more) return std::nullopt;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += more + 1;
  }
  return out;
}

inline bool is_utf8(std::string_view text) { return utf8_scalars(text).has_value(); }

// The characters Unicode calls white space, each as its UTF-8 bytes: U+0009
// to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
inline constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80"};

// A UTF-8 text without white space at either end. Every encoding above
// begins with a byte that begins a character, so in a UTF-8 text one found
// at an end is a whole character there.
inline std::string_view trim_white_space(std::string_view text) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view white : kWhiteSpace) {
      if (text.starts_with(white)) {
        text.remove_prefix(white.size());
        again = true;
      }
      if (text.ends_with(white)) {
        text.remove_suffix(white.size());
        again = true;
      }
    }
  }
  return text;
}

// A text a dialog or prompt shows: at most `bound` bytes of UTF-8 with no
// C0 or C1 control, no DEL and no line or paragraph separator, so it lays out
// no lines of its own.
inline bool is_shown_text(std::string_view text, std::size_t bound) {
  if (text.size() > bound) return false;
  const auto scalars = utf8_scalars(text);
  if (!scalars) return false;
  for (const char32_t c : *scalars) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
  }
  return true;
}

// At most `bound` bytes, each from space to tilde.
inline bool is_printable_ascii(std::string_view text, std::size_t bound) {
  if (text.size() > bound) return false;
  for (const char c : text) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// A key's name: 1 to 128 letters, digits, "-", "_" and ".", not first ".".
inline bool is_key_name_text(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  }
  return true;
}

// 1 to `bound` letters, digits, "-", ".", ":" and "_".
inline bool is_word_text(std::string_view text, std::size_t bound) {
  if (text.empty() || text.size() > bound) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == ':' || c == '_'))
      return false;
  }
  return true;
}

// An opaque identifier: 3 to 128 bytes, a letter or digit first, then
// letters, digits, "-", ".", ":" and "_".
inline bool is_opaque_id_text(std::string_view text) {
  if (text.size() < 3 || text.size() > 128) return false;
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9')))
    return false;
  return is_word_text(text, 128);
}

// A SHA-256 digest as 64 lowercase hex digits.
inline bool is_hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// 32 bytes in unpadded base64url: 43 characters of its alphabet, the last
// one's two low bits zero (nothing past the 256th bit).
inline bool is_nonce32_text(std::string_view text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (text.size() != 43 || text.find_first_not_of(kAlphabet) != std::string_view::npos) return false;
  return kAlphabet.find(text.back()) % 4 == 0;
}

// An absolute path on this platform: one that begins at "/".
inline bool is_absolute_path_text(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace quillmarsh::fuzz
