#include "core/services/record_fields.hpp"

#include <cmath>

#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"

namespace quillmarsh::services {
namespace {

// Whether every number in the tree has a JSON text. The writer would put
// null in place of a non-finite number, which would digest another value.
bool writable(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::floating: return std::isfinite(v.as_double());
    case json::Kind::array:
      for (const auto& e : v.as_array()) {
        if (!writable(e)) return false;
      }
      return true;
    case json::Kind::object:
      for (const auto& [k, e] : v.as_object()) {
        if (!writable(e)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

std::expected<std::string, CoreError> read_single_line_text_field(const json::Value& object, std::string_view key) {
  const json::Value* member = object.is_object() ? object.find(key) : nullptr;
  if (member == nullptr || !member->is_string()) return std::unexpected(CoreErrorKind::StoredSessionInvalid);
  const std::string& text = member->as_string();
  if (text.empty() || text.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(CoreErrorKind::StoredSessionInvalid);
  }
  return text;
}

std::optional<std::string> json_value_digest(const json::Value& value) {
  if (!writable(value)) return std::nullopt;
  return sha256_prefixed_hex(json::write_compact(value));
}

}  // namespace quillmarsh::services
