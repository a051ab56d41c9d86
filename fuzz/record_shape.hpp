#pragma once

// The form a record reader of the JSON kit takes, stated here from the
// record's own table rather than from its descriptor: a record read as an
// object names every required member and, unless the record passes over
// keys it does not know, no member the table leaves out; read as an array
// (the kit's other form of a record), it holds no more elements than the
// table has members. A target gives the table of each record it reads and
// checks every record that reads against it, nested records too.

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace quillmarsh::fuzz {

struct RecordShape {
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
  bool skips_unknown = false;
};

inline bool has_shape(const json::Value& value, const RecordShape& shape) {
  if (value.is_array()) return value.as_array().size() <= shape.required.size() + shape.optional.size();
  if (!value.is_object()) return false;
  for (std::string_view key : shape.required) {
    if (value.find(key) == nullptr) return false;
  }
  if (shape.skips_unknown) return true;
  for (const auto& [key, member] : value.as_object()) {
    const auto named = [&](std::string_view k) { return k == key.view(); };
    if (std::none_of(shape.required.begin(), shape.required.end(), named) &&
        std::none_of(shape.optional.begin(), shape.optional.end(), named)) {
      return false;
    }
  }
  return true;
}

// The member of an object form, or null (for an array form, whose
// positions the table does not judge).
inline const json::Value* shape_member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

}  // namespace quillmarsh::fuzz
