#pragma once

// The members of a record the targets' rules read, written once for them:
// a member of an object (none of anything else), a member's text, and a
// JSON number taken as a whole count or time (the reader's integers, and
// nothing past what a signed 64-bit value holds).

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/value.hpp"

namespace quillmarsh::fuzz {

inline const json::Value* member(const json::Value* value, std::string_view key) {
  return value != nullptr ? value->find(key) : nullptr;
}

inline std::optional<std::string_view> text(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string().view();
}

inline bool text_is(const json::Value* value, std::string_view expected) {
  const auto t = text(value);
  return t && *t == expected;
}

inline std::optional<std::int64_t> whole(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Kind::unsigned_integer) {
    if (value->as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value->as_unsigned());
  }
  if (value->kind() == json::Kind::negative_integer) return value->as_negative();
  return std::nullopt;
}

}  // namespace quillmarsh::fuzz
