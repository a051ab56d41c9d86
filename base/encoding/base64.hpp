#pragma once

// Base64 of RFC 4648 in the two forms this system writes: the standard
// alphabet ('+', '/') with '=' padding, and the URL-safe alphabet ('-', '_')
// without padding. Decoding is canonical by default, so a text that decodes
// always re-encodes to itself byte for byte: every stored key, nonce and
// signature has exactly one accepted spelling.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/encoding/encoding_error.hpp"

namespace quillmarsh {

std::string base64_encode(std::span<const std::uint8_t> bytes);     // standard, padded
std::string base64url_encode(std::span<const std::uint8_t> bytes);  // URL-safe, unpadded
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

enum class Base64Decoding {
  // Standard: '=' padding to a whole number of four-character groups is
  // required. URL-safe: '=' is refused. Both: the unused low bits of the last
  // character must be zero.
  canonical,
  // Padding may be present (correctly placed) or left out, and unused low
  // bits are ignored. Only for texts whose producer is known to be loose.
  lenient,
};

// Neither decoder accepts white space, line breaks or the other alphabet's
// characters.
Result<std::vector<std::uint8_t>, EncodingError> base64_decode(std::string_view text,
                                                               Base64Decoding mode = Base64Decoding::canonical);
Result<std::vector<std::uint8_t>, EncodingError> base64url_decode(std::string_view text,
                                                                  Base64Decoding mode = Base64Decoding::canonical);

// The standard decoding of a text into its own first bytes, for a large
// text whose characters are not needed once decoded (no second buffer of
// its size): the count of bytes, or the same refusal as base64_decode, the
// bytes written before it cleared. The text's storage is the caller's.
Result<std::size_t, EncodingError> base64_decode_in_place(std::span<char> text,
                                                          Base64Decoding mode = Base64Decoding::canonical);

// True when the text decodes canonically to exactly `length` bytes.
bool is_canonical_base64_of_length(std::string_view text, std::size_t length);
bool is_canonical_base64url_of_length(std::string_view text, std::size_t length);

}  // namespace quillmarsh
