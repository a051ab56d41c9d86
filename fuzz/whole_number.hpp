#pragma once

// A JSON number the targets' rules take as a whole count or time: the
// reader's integers, and nothing past what a signed 64-bit value holds.

#include <cstdint>
#include <optional>

#include "base/json/value.hpp"

namespace quillmarsh::fuzz {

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
