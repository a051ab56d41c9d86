#pragma once

// The member lists of the two canonical JSON writers, the unbounded one
// (any value, keys ascending, never fails) and the bounded one of signed
// documents; and the custody helper's payload error.

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::services {

// Any value, compact, object keys in ascending byte order.
std::string canonical_json_text(const json::Value& value);
// `"key":value` for each key of the list, values by canonical_json_text.
std::vector<std::string> canonical_json_members(const json::Value::Object& object,
                                                const std::vector<std::string_view>& keys);
// The same under the bounds of signed documents; the first failure's text.
Result<std::vector<std::string>, std::string> require_canonical_json_members(const json::Value::Object& object,
                                                                             const std::vector<std::string_view>& keys,
                                                                             std::size_t depth);

inline constexpr std::string_view kInvalidCustodyHelperPayload = "Windows Keystead custody helper payload is invalid";
// Nothing of the reader's failure reaches the text.
std::string invalid_custody_helper_payload_error(const json::Error& error);

}  // namespace quillmarsh::services
