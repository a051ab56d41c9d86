#pragma once

// Test documents for the record readers and checks: parse a JSON text, and
// derive a refused document from a valid one by setting or removing a key.

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::test_docs {

inline json::Value parse(std::string_view text) {
  auto v = json::TextReader(text).read_value();
  if (!v) throw std::runtime_error("bad test document: " + v.error().sentence());
  return std::move(*v);
}

// The object with `key` set to the value written as `json_text`.
inline json::Value with(json::Value obj, const std::string& key, std::string_view json_text) {
  obj.as_object().insert_or_assign(key, parse(json_text));
  return obj;
}

inline json::Value without(json::Value obj, const std::string& key) {
  obj.as_object().erase(key);
  return obj;
}

}  // namespace quillmarsh::test_docs
