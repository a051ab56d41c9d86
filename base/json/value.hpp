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
//
// Objects are one sorted array of members rather than a node per member: a
// tree is built once and read many times, and the array costs one allocation
// per object and a third of the memory; keys are the 16-byte Key, not a
// std::string, since most of a tree is members.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/core/sanitized_build.hpp"
#include "base/json/key.hpp"

namespace quillmarsh::json {

enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

// How a reader family words what it found. Most records say "null" for a JSON
// null; a few families word it "unit value". Everything else is shared.
enum class Wording { standard, unit_value };

class Value;
class TextReader;

// The members of an object, sorted by key in byte order, each key once. The
// interface is the part of an ordered map's that the system uses; an
// iterator or reference into it stays valid only until the next insertion or
// erasure (unlike a map's), so code that adds members looks them up afresh.
class Object {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<Key, Value>;
  using Members = std::vector<value_type>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;
  using size_type = std::size_t;

  Object() = default;
  // As a map built from a list: the first of two equal keys is kept.
  Object(std::initializer_list<value_type> members);

  // Members in any order; a later member replaces an earlier one with the
  // same key (how a reader keeps the last of repeated keys).
  static Object from_members(Members members);

  // (Defined below Value: a member needs the complete Value.)
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept;
  const_iterator cend() const noexcept;
  size_type size() const noexcept;
  bool empty() const noexcept;
  void clear() noexcept;
  void reserve(size_type n);

  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_type count(std::string_view key) const;
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  Value& operator[](std::string_view key);

  // Adds the member unless the key is there (then nothing changes).
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args);
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value);
  std::pair<iterator, bool> insert(value_type member);
  // Adds the member or replaces the value under the key.
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value);

  size_type erase(std::string_view key);
  iterator erase(const_iterator it);

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class TextReader;
  // Members already sorted by key, each key once: the reader sorts as it
  // closes an object.
  struct Sorted {};
  Object(Sorted, Members members) noexcept;  // (Defined below Value.)
  // Where a member is about to be added or removed. In sanitized builds the
  // members first move to a new array, so that a reference held across any
  // insertion or erasure is reported as a use after free by every test that
  // makes one, not only when the array happens to grow.
  iterator relocated(const_iterator at);

  Members members_;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = json::Object;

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
  // Made in place, at the text's exact size.
  Value(std::string_view s) : data_(std::in_place_type<std::string>, s) {}
  Value(const char* s) : data_(std::in_place_type<std::string>, s) {}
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

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

inline Object::Object(Sorted, Members members) noexcept : members_(std::move(members)) {}

inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline Object::const_iterator Object::cbegin() const noexcept { return members_.cbegin(); }
inline Object::const_iterator Object::cend() const noexcept { return members_.cend(); }
inline Object::size_type Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline void Object::clear() noexcept { members_.clear(); }
inline void Object::reserve(size_type n) { members_.reserve(n); }
inline Object::iterator Object::erase(const_iterator it) { return members_.erase(relocated(it)); }
inline Object::size_type Object::count(std::string_view key) const { return contains(key) ? 1 : 0; }

template <class K, class V>
std::pair<Object::iterator, bool> Object::emplace(K&& key, V&& value) {
  return try_emplace(std::forward<K>(key), std::forward<V>(value));
}

inline Object::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

inline Object::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

inline Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

inline Object::const_iterator Object::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

inline std::pair<Object::iterator, bool> Object::insert(value_type member) {
  return try_emplace(std::move(member.first), std::move(member.second));
}

inline bool Object::contains(std::string_view key) const { return find(key) != end(); }

inline Object::iterator Object::relocated(const_iterator at) {
  const auto offset = at - members_.cbegin();
#if QM_SANITIZED_BUILD
  Members moved;
  moved.reserve(members_.size() + 1);
  for (auto& member : members_) moved.push_back(std::move(member));
  members_ = std::move(moved);
#endif
  return members_.begin() + offset;
}

template <class K, class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(K&& key, Args&&... args) {
  auto it = lower_bound(std::string_view(key));
  if (it != members_.end() && it->first == std::string_view(key)) return {it, false};
  it = members_.emplace(relocated(it), std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
  return {it, true};
}

template <class K, class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(K&& key, V&& value) {
  auto it = lower_bound(std::string_view(key));
  if (it != members_.end() && it->first == std::string_view(key)) {
    it->second = std::forward<V>(value);
    return {it, false};
  }
  it = members_.emplace(relocated(it), std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<V>(value)));
  return {it, true};
}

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
