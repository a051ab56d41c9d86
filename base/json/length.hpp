#pragma once

// The length of a value's compact text, counted without writing it: a bound
// on a stored value's size costs no copy of its text.

#include <cstddef>
#include <limits>

#include "base/json/value.hpp"

namespace quillmarsh::json {

// The length write_compact(v) would have. Counting stops once it passes
// `limit`; the answer is then some length above `limit`.
std::size_t compact_length(const Value& v, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace quillmarsh::json
