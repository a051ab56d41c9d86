#pragma once

// The JSON value tree every reader and writer of the system shares, and the
// held form of a payload that arrived before the tag that says how to read it.
//
// Numbers keep the kind they were written as: a whole number without fraction
// or exponent is an unsigned 64-bit integer when it is 0 or more and a signed
// one when it is negative; everything else (a fraction, an exponent, `-0`, or a
// whole number outside both 64-bit ranges) is a double.
//
// An object keeps each key once, in ascending byte order of the keys, so a
// tree written as text lists keys sorted whatever order they were added in; a
// key added again replaces the earlier value.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillmarsh::json {

enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

// How a reader family words what it found. Most records say "null" for a JSON
// null; a few families word it "unit value". Everything else is shared.
enum class Wording { standard, unit_value };

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(std::uint64_t u) : data_(u) {}
  // A signed integer keeps the unsigned kind when it is not negative.
  Value(std::int64_t i) {
    if (i < 0) {
      data_ = i;
    } else {
      data_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : data_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  bool is_integer() const noexcept {
    return kind() == Kind::unsigned_integer || kind() == Kind::negative_integer;
  }

  // Accessors for the kind the caller has checked.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The member under `key` of an object, or nullptr.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
      data_;
};

// A payload held as it came: like a Value, but an object keeps its members in
// arrival order with repeated keys kept, so that reading it later behaves as
// reading the text would have (a repeated field is still a duplicate).
class Held {
 public:
  using Array = std::vector<Held>;
  using Members = std::vector<std::pair<std::string, Held>>;

  Held() = default;
  Held(std::nullptr_t) {}
  Held(bool b) : data_(b) {}
  Held(std::uint64_t u) : data_(u) {}
  Held(std::int64_t i) : data_(i) {}
  Held(double d) : data_(d) {}
  Held(std::string s) : data_(std::move(s)) {}
  Held(Array a) : data_(std::move(a)) {}
  Held(Members m) : data_(std::move(m)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Members& as_object() { return std::get<Members>(data_); }
  const Members& as_object() const { return std::get<Members>(data_); }

  friend bool operator==(const Held&, const Held&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Members>
      data_;
};

// The found-word of a value in failure messages: "null" (or "unit value"),
// "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Value& v, Wording wording = Wording::standard);
std::string describe(const Held& v, Wording wording = Wording::standard);

// Pieces of the found-words, for readers that meet a token rather than a tree.
std::string describe_null(Wording wording);
std::string describe_bool(bool b);
std::string describe_unsigned(std::uint64_t u);
std::string describe_negative(std::int64_t i);
std::string describe_double(double d);
std::string describe_string(std::string_view s);

// A double in its shortest round-trip form, with ".0" on whole numbers and an
// exponent only for very large or very small magnitudes ("2.5", "2.0",
// "1e300", "-0.0"). Used in found-words and by the writers.
std::string format_double(double d);

// A held payload as a value tree (objects sorted, the later duplicate wins).
Value to_value(const Held& held);

}  // namespace quillmarsh::json
