/*
 * Converts between bytes and hex digits through two private helpers: one encoder that takes its
 * digit table from the caller, and one digit reader that both the decoder and the canonical-form
 * check use, so they agree on what a digit is.
 */
#include "base/encoding/hex.hpp"

namespace quillmarsh {
namespace {

std::string encode(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// Gives 0 to 15, or -1 for a refused character, so callers test the sign before using the value.
int digit_value(char c, HexDigits digits) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (digits == HexDigits::any_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string lower_hex_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789abcdef"); }

std::string lower_hex_encode(std::string_view bytes) {
  return lower_hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string upper_hex_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789ABCDEF"); }

Result<std::vector<std::uint8_t>, EncodingError> hex_decode(std::string_view text, HexDigits digits) {
  // An even length is what keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return unexpected(EncodingError::odd_length);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i], digits);
    int lo = digit_value(text[i + 1], digits);
    if (hi < 0 || lo < 0) return unexpected(EncodingError::invalid_character);
    // For "2f", hi is 2 and lo is 15: 2 << 4 | 15 is 47, or 0x2f.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool is_lowercase_hex(std::string_view text, std::size_t length) noexcept {
  // The length counts characters, not decoded bytes: 32 bytes need 64 here.
  if (text.size() != length) return false;
  for (char c : text) {
    if (digit_value(c, HexDigits::lower_only) < 0) return false;
  }
  return true;
}

}  // namespace quillmarsh
