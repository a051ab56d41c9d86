/*
 * Writes JSON values as compact text with a fixed member order, and builds lists of key-and-value
 * texts without the surrounding braces. canonical_json_text and canonical_json_members call each
 * other, so nested values are walked recursively down to their leaves.
 * require_canonical_json_members builds the same kind of list through the bounded writer, which
 * can fail.
 */
#include "core/services/canonical_json.hpp"

#include "base/json/canonical.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::services {

std::string canonical_json_text(const json::Value& value) {
  if (value.is_object()) {
    std::vector<std::string_view> keys;
    for (const auto& [key, member] : value.as_object()) keys.push_back(key);  // the map keeps byte order
    std::string text = "{";
    bool first = true;
    for (const auto& member : canonical_json_members(value.as_object(), keys)) {
      if (!first) text += ',';
      first = false;
      text += member;
    }
    return text + "}";
  }
  // Elements keep their order; only object keys are sorted. So {"b":[2,1],"a":null} becomes
  // {"a":null,"b":[2,1]}.
  if (value.is_array()) {
    std::string text = "[";
    bool first = true;
    for (const auto& element : value.as_array()) {
      if (!first) text += ',';
      first = false;
      text += canonical_json_text(element);
    }
    return text + "]";
  }
  return json::write_compact(value);
}

// Each key must exist in the object, because the found entry is used directly. Members come out in
// the order of the list, so sorting the keys is the caller's part.
std::vector<std::string> canonical_json_members(const json::Value::Object& object,
                                                const std::vector<std::string_view>& keys) {
  std::vector<std::string> members;
  members.reserve(keys.size());
  for (const auto key : keys) {
    std::string member;
    json::write_string(member, key);
    member += ':';
    member += canonical_json_text(object.find(key)->second);
    members.push_back(std::move(member));
  }
  return members;
}

Result<std::vector<std::string>, std::string> require_canonical_json_members(const json::Value::Object& object,
                                                                             const std::vector<std::string_view>& keys,
                                                                             std::size_t depth) {
  std::vector<std::string> members;
  members.reserve(keys.size());
  for (const auto key : keys) {
    // Keys and values sit one level below the object, whose own level is depth. The key goes
    // through the same bounded writer as its value, so either can end the list with an error.
    auto key_text = json::require_canonical_json(json::Value(key), depth + 1);
    if (!key_text) return unexpected(std::string(key_text.error().message));
    auto value_text = json::require_canonical_json(object.find(key)->second, depth + 1);
    if (!value_text) return unexpected(std::string(value_text.error().message));
    members.push_back(*key_text + ":" + *value_text);
  }
  return members;
}

std::string invalid_custody_helper_payload_error(const json::Error&) { return std::string(kInvalidCustodyHelperPayload); }

}  // namespace quillmarsh::services
