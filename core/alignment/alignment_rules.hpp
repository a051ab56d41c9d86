#pragma once

// Small rules shared by the alignment and bootstrap-grant operations: how a
// signed line text is built, how single-line texts and runtime families are
// read out of service records, and the public key hash both sides compare.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/services/core_error.hpp"
#include "core/services/record_fields.hpp"

namespace quillmarsh::alignment {

using services::read_single_line_text_field;

// The audience every alignment, grant and assertion record names.
inline constexpr std::string_view kUserauthAudience = "quillmarsh-rt-userauth";

// True when the text holds neither CR nor LF.
bool is_single_line(std::string_view text) noexcept;
// Non-empty and single-line.
bool is_proof_value(std::string_view text) noexcept;

// The member `key` of an object value when it is a text, else none.
const json::String* text_member(const json::Value& object, std::string_view key);
// Whether the member `key` is a text equal to `expected`.
bool text_equals(const json::Value& object, std::string_view key, std::string_view expected);
// The member `key` when it is a text without CR or LF (may be empty).
const json::String* single_line_member(const json::Value& object, std::string_view key);
// The member `key` when it is a whole number above 0.
std::optional<std::uint64_t> positive_whole_member(const json::Value& object, std::string_view key);
// The member `key` when it is a non-empty array whose every element is a
// text passing the opaque-id rule, as those texts in order.
std::optional<std::vector<std::string>> runtime_family_member(const json::Value& object, std::string_view key);

// A non-empty list whose every family passes the opaque-id rule.
bool are_valid_runtime_families(const std::vector<std::string>& families) noexcept;

// Lower-case hex SHA-256 of the UTF-8 bytes of the public key text.
std::string public_key_hash_hex(std::string_view public_key_text);

// The contract line, one line per value, one line per family; every line
// ends with one LF. The caller has checked every value.
std::string signed_line_text(std::string_view contract, const std::vector<std::string_view>& values,
                             const std::vector<std::string>& families);

}  // namespace quillmarsh::alignment
