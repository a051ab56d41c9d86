#pragma once

// JSON text writers.
//
// Compact text has no whitespace at all; pretty text indents by two spaces,
// writes ": " after keys and ends with a line feed. Strings escape the quote
// and the backslash with a backslash, backspace, tab, line feed, form feed and
// carriage return as \b \t \n \f \r, every other byte below 0x20 as \u00xx
// (lowercase hex), and leave everything else as its UTF-8 bytes ("/" and DEL
// included). Integers are plain decimal; a double that is not finite is null.
//
// A value tree written out lists every object's keys in byte order (the tree
// keeps them so); a record written through its descriptor lists its fields in
// declaration order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace quillmarsh::json {

enum class Style { compact, pretty };

// A streaming writer appending to a string. The caller keeps the nesting
// balanced; keys are written only inside objects.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void null();
  void boolean(bool b);
  void unsigned_integer(std::uint64_t u);
  void signed_integer(std::int64_t i);
  void number(double d);
  void string(std::string_view s);
  void value(const Value& v);

  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  void key(std::string_view k);
  // The same for a key known to need no escape, given as `,"key"` (the
  // comma, then the key quoted): each byte of the key printable ASCII other
  // than the quote and the backslash. Writes what key() writes.
  void plain_key(std::string_view comma_quoted);

  // Pretty text ends with a line feed; compact text needs nothing.
  void finish();

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  // One entry per open array or object: whether it holds an item yet (bytes,
  // not bits: every value written looks at the innermost).
  std::vector<std::uint8_t> has_items_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal.
void write_string(std::string& out, std::string_view s);

std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);

}  // namespace quillmarsh::json
