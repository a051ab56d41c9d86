#pragma once

// The members every Keystead signing intent carries, for tests of the records
// that embed one: the record's own binding (and, for some, its state) is added
// by the test beside them.

#include <string_view>

#include "base/json/value.hpp"

namespace quillmarsh::testing {

// A signing intent's common members, in the record's order, for the
// operation kind and the summary's risk given.
json::Value::Object signing_intent_members(std::string_view operation_kind, std::string_view risk);

}  // namespace quillmarsh::testing
