#include "base/encoding/base64.hpp"

#include <array>

namespace quillmarsh {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{in[i]} << 16;
  if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& e : t) e = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

enum class Padding { required, forbidden, optional };

Result<std::vector<std::uint8_t>, EncodingError> decode(std::string_view text, const Table& table, Padding padding,
                                                        bool trailing_bits_must_be_zero) {
  // Split off the padding first: at most two '=' and only at the very end.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  for (char c : body) {
    if (table[static_cast<unsigned char>(c)] < 0) {
      return unexpected(c == '=' ? EncodingError::invalid_padding : EncodingError::invalid_character);
    }
  }
  std::size_t rest = body.size() % 4;
  if (rest == 1) return unexpected(EncodingError::invalid_length);
  if (pad > 0) {
    if (padding == Padding::forbidden) return unexpected(EncodingError::invalid_padding);
    // Padding must complete the last group exactly.
    if (rest == 0 || rest + pad != 4) return unexpected(EncodingError::invalid_padding);
  } else if (rest != 0 && padding == Padding::required) {
    return unexpected(EncodingError::invalid_padding);
  }

  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    acc = (acc << 6 | static_cast<std::uint32_t>(table[static_cast<unsigned char>(c)])) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (trailing_bits_must_be_zero && bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return unexpected(EncodingError::trailing_bits);
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>, EncodingError> base64_decode(std::string_view text, Base64Decoding mode) {
  bool canonical = mode == Base64Decoding::canonical;
  return decode(text, kStandardTable, canonical ? Padding::required : Padding::optional, canonical);
}

Result<std::vector<std::uint8_t>, EncodingError> base64url_decode(std::string_view text, Base64Decoding mode) {
  bool canonical = mode == Base64Decoding::canonical;
  return decode(text, kUrlSafeTable, canonical ? Padding::forbidden : Padding::optional, canonical);
}

bool is_canonical_base64_of_length(std::string_view text, std::size_t length) {
  auto bytes = base64_decode(text);
  return bytes && bytes->size() == length;
}

bool is_canonical_base64url_of_length(std::string_view text, std::size_t length) {
  auto bytes = base64url_decode(text);
  return bytes && bytes->size() == length;
}

}  // namespace quillmarsh
