#pragma once

// Exact rules for the identifiers, tokens and references this system takes
// from services, stored records and links. They are pure byte rules: no
// locale, no normalisation; a text that fails is refused whole, never
// trimmed, re-cased or repaired. Lengths are in bytes, and every rule here
// admits ASCII only, so any byte of 128 or more fails.

#include <cstddef>
#include <string_view>

namespace quillmarsh {

// 3 to 128 bytes; the first a letter or digit; every byte a letter, digit,
// '-', '.', ':' or '_'. Device, app-instance, principal, request ids.
bool is_valid_opaque_id(std::string_view text) noexcept;

// The same rule under the name the operation and carrier identifiers use.
bool is_bounded_reference(std::string_view text) noexcept;

// 3 to `max_length` bytes; the first a letter or digit; every byte a letter,
// digit, '+', '-', '.', ':', '@' or '_'. A maximum below 3 refuses everything.
bool is_valid_bounded_opaque_id(std::string_view text, std::size_t max_length) noexcept;

// 1 to `limit` bytes, each a letter, digit, '-', '.', ':' or '_' (no rule on
// the first byte). Nonces and installation identities.
bool is_bounded_identifier(std::string_view text, std::size_t limit) noexcept;

// 4 to 255 bytes: "as_" then letters, digits, '_' or '-'.
bool is_valid_account_space_id(std::string_view text) noexcept;

// 32 to 104 bytes: "request_" then letters, digits, '_' or '-'.
bool is_valid_request_id(std::string_view text) noexcept;

// The prefix, then 8 to 252 bytes of letters, digits, '_' or '-'.
bool has_prefixed_identifier(std::string_view text, std::string_view prefix) noexcept;

// Canonical unpadded base64url of exactly 32 bytes (so 43 characters).
bool is_canonical_base64url_32(std::string_view text);

// "dnct1" '.' 32 to 3900 base64url characters '.' exactly 43 base64url
// characters; never decoded.
bool is_valid_challenge_token(std::string_view text) noexcept;

// The access-token shape: 32 to 16384 bytes, each a letter, digit, '-', '.',
// '_' or '~'.
bool is_valid_access_token_text(std::string_view text) noexcept;

}  // namespace quillmarsh
