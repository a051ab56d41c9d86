#pragma once

// The length of a value's compact text, counted without writing it: a bound
// on a stored value's size costs no copy of its text.

#include <cstddef>
#include <limits>
#include <string_view>

#include "base/json/value.hpp"

namespace quillmarsh::json {

// The length write_compact(v) would have. Counting stops once it passes
// `limit`; the answer is then some length above `limit`.
std::size_t compact_length(const Value& v, std::size_t limit = std::numeric_limits<std::size_t>::max());
// The same count, which also hands `key_test` the key of every object member
// it counts, at any depth, in the tree's order, until one passes: `any_key`
// then says whether one did. A count that stops past `limit` stops the keys
// too, so `any_key` answers for the whole tree only when the answer is at
// most `limit`. One walk for a bound on a value and a rule on its keys.
std::size_t compact_length(const Value& v, std::size_t limit, bool (*key_test)(std::string_view), bool& any_key);
// Whether write_compact(v) is longer than `limit`, with `key_test` handed
// the keys as compact_length hands them; `any_key` answers for the whole
// tree whenever the answer is no. A bound that takes each text at its
// longest escaped form is tried first, so a value well within `limit` is
// judged without looking into its texts.
bool compact_length_exceeds(const Value& v, std::size_t limit, bool (*key_test)(std::string_view), bool& any_key);

}  // namespace quillmarsh::json
