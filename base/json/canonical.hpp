#pragma once

// Canonical JSON for signed documents: a value tree written as compact text
// with sorted keys, refused when it leaves the canonical subset. Bounds, all
// inclusive: depth 16 (the top-level value at the depth passed in), 1024
// elements per array and members per object, strings and keys of at most
// 4096 bytes of printable ASCII (0x20..0x7E), and integers of magnitude at
// most 2^53 - 1 (no floating-point numbers at all). The first check that
// fails, in output order, gives the failure.

#include <cstddef>
#include <string>

#include "base/core/result.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::json {

// The canonical text, or one of "Bootstrap nesting limit", "Bootstrap array
// limit", "Bootstrap object limit", "Bootstrap noncanonical string",
// "Bootstrap noncanonical number".
Outcome<std::string> require_canonical_json(const Value& value, std::size_t depth = 0);

}  // namespace quillmarsh::json
