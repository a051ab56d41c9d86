#pragma once

// The byte forms both devices of a key transfer must produce identically:
// canonical JSON text, digest text, canonical base64 with length bounds, the
// prefixed identifiers, the six-digit codes a person compares, and the
// millisecond UTC times the transfer writes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/random/random.hpp"
#include "base/time/utc_time.hpp"

namespace quillmarsh::key_transfer {

inline constexpr std::string_view kMetadataNotEncoded = "device transfer metadata could not be encoded";

// Compact text, members of every object in ascending byte order of their
// names, arrays in order. Value objects keep their members sorted already,
// so this is the compact writer; the failure is kept for the callers' texts.
Outcome<std::string> canonical_json_bytes(const json::Value& value);

// "sha256:" and the 64 lowercase hex digits of the SHA-256 of the bytes.
std::string sha256_digest_text(std::string_view bytes);

// Padded standard base64 whose decoding re-encodes to the same text and
// whose length lies in [min_length, max_length]. Failures: label + " is not
// valid base64", label + " is not canonical or has an invalid size".
Outcome<std::vector<std::uint8_t>> decode_canonical_base64(std::string_view text, std::size_t min_length,
                                                           std::size_t max_length, std::string_view label);

inline constexpr std::size_t kMaxIdentifierTail = 252;

// The prefix, then `min_tail` to kMaxIdentifierTail bytes, each an ASCII
// letter, digit, '_' or '-'.
bool is_prefixed_identifier(std::string_view text, std::string_view prefix, std::size_t min_tail) noexcept;

// Exactly six ASCII digits.
bool is_six_digit_code(std::string_view text) noexcept;

// The first four bytes of the SHA-256 of the input, big-endian, modulo one
// million, as six digits with leading zeros.
std::string derive_transfer_code(std::string_view bytes);

// RFC 3339 with any offset; the failure is label + " is invalid".
Outcome<UtcTime> parse_labeled_timestamp(std::string_view text, std::string_view label);

// RFC 3339 in UTC with exactly three fractional digits and "Z".
std::string transfer_time_text(UtcTime t);

// 32 lowercase hex digits of 16 bytes from the given source.
std::string generate_random_hex_id(Random& random);

}  // namespace quillmarsh::key_transfer
