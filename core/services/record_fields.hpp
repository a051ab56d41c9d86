#pragma once

// Two small rules over parsed JSON values that report in core errors: a
// stored text field that must stay on one line, and the digest of a value
// whose canonical form is its compact, key-sorted JSON text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::services {

// The member `key` of a JSON object as an owned copy of its text. The member
// must exist and be a non-empty JSON string without a line feed or carriage
// return (other control characters pass, and there is no length limit).
// Everything else, a value that is not an object included, is
// StoredSessionInvalid, which carries nothing of the refused text.
std::expected<std::string, CoreError> read_single_line_text_field(const json::Value& object, std::string_view key);

// "sha256:" and the lowercase hexadecimal SHA-256 of the value written as
// compact JSON (no white space, object members in ascending key order, the
// writer's standard escapes). None when the value cannot be written as it
// stands: a floating-point number that is not finite has no JSON form.
std::optional<std::string> json_value_digest(const json::Value& value);

}  // namespace quillmarsh::services
