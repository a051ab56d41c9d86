#pragma once

// The field rules of the network bootstrap document and its policy. Each
// takes a JSON value (or a text) and gives success or its failure text; every
// failure text begins "Bootstrap ".

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::bootstrap {

using Check = Outcome<void>;

// An object holding exactly the listed members ("Bootstrap expected object",
// "Bootstrap invalid fields").
Outcome<const json::Value::Object*> require_exact_fields(const json::Value& value,
                                                         std::initializer_list<std::string_view> names);

// How repeats in a list are recognised: by one member of each element, or
// by the whole element.
struct Distinct {
  std::string_view key;  // empty: the whole element
};

// An array of minimum..maximum elements ("Bootstrap expected array",
// "Bootstrap list size"), scanned for repeats before any element is looked
// at ("Bootstrap duplicate entry").
Outcome<const json::Value::Array*> require_list(const json::Value& value, std::size_t minimum, std::size_t maximum,
                                                Distinct distinct);

Outcome<const json::String*> require_string(const json::Value& value);

// 1 to 128 bytes, the first a letter or digit, each a letter, digit, '-',
// '.', ':' or '_' ("Bootstrap identifier"); the empty text only when allowed.
Outcome<const json::String*> require_identifier(const json::Value& value, bool empty_allowed);
bool is_bootstrap_identifier(std::string_view text);

// A non-negative integer of at most 2^53 - 1 ("Bootstrap invalid integer").
Outcome<std::uint64_t> require_integer(const json::Value& value);

// 64 lower-case hexadecimal digits ("Bootstrap invalid hash").
Check require_hash(const json::Value& value);
bool is_bootstrap_hash(std::string_view text);

// Canonical padded standard base64 of exactly `count` bytes ("Bootstrap
// invalid base64", "Bootstrap invalid key/signature length").
Outcome<std::vector<std::uint8_t>> require_base64_bytes(const json::Value& value, std::size_t count);

// An http(s) origin written exactly as its own ASCII serialization; in public
// scope https with a public host name.
Check require_origin(std::string_view text, bool public_scope);

// A public DNS name: dotted, not an IPv4 address, not a reserved suffix,
// lower-case labels of 1 to 63 bytes.
Check require_public_hostname(std::string_view text);

inline constexpr std::uint64_t kMaxBootstrapInteger = (std::uint64_t{1} << 53) - 1;

}  // namespace quillmarsh::bootstrap
