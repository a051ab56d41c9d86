/*
 * Turns transfer data into the exact texts both devices compare, and checks texts received from
 * the other side. The JSON, digest, base64 and time functions wrap shared encoders, while the
 * identifier and code checks walk the characters themselves. Nothing here keeps state, so no order
 * of calls is needed; an invitation's comparison code comes from passing its canonical JSON into
 * the code derivation.
 */
#include "core/key_transfer/transfer_encodings.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::key_transfer {

Outcome<std::string> canonical_json_bytes(const json::Value& value) { return json::write_compact(value); }

std::string sha256_digest_text(std::string_view bytes) { return sha256_prefixed_hex(bytes); }

Outcome<std::vector<std::uint8_t>> decode_canonical_base64(std::string_view text, std::size_t min_length,
                                                           std::size_t max_length, std::string_view label) {
  auto decoded = base64_decode(text, Base64Decoding::canonical);
  if (!decoded) return fail(std::string(label) + " is not valid base64");
  // The bounds count decoded bytes, so a minimum of 256 needs at least 344 base64 characters.
  // Encoding the result again leaves one accepted spelling for each byte string.
  if (decoded->size() < min_length || decoded->size() > max_length || base64_encode(*decoded) != text) {
    return fail(std::string(label) + " is not canonical or has an invalid size");
  }
  return std::move(*decoded);
}

namespace {
bool is_tail_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool is_prefixed_identifier(std::string_view text, std::string_view prefix, std::size_t min_tail) noexcept {
  if (text.size() <= 3 || !text.starts_with(prefix)) return false;
  // The bound is on the tail: a four-byte prefix gives 256 bytes in all, the
  // source receipt's "krrc_" 257.
  const auto tail = text.substr(prefix.size());
  if (tail.size() < min_tail || tail.size() > kMaxIdentifierTail) return false;
  for (char c : tail) {
    if (!is_tail_byte(c)) return false;
  }
  return true;
}

bool is_six_digit_code(std::string_view text) noexcept {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string derive_transfer_code(std::string_view bytes) {
  const auto digest = crypto::sha256(bytes);
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  // Converting to text drops leading zeros, so they are put back: digest bytes 00 0f 42 47 give
  // 1000007, the remainder is 7 and the code is 000007. The remainder never exceeds six digits, so
  // the padding count cannot underflow.
  std::string code = std::to_string(n % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

Outcome<UtcTime> parse_labeled_timestamp(std::string_view text, std::string_view label) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return fail(std::string(label) + " is invalid");
  return *parsed;
}

std::string transfer_time_text(UtcTime t) { return format_rfc3339_millis(t); }

std::string generate_random_hex_id(Random& random) { return random_hex_token(random, 16); }

}  // namespace quillmarsh::key_transfer
