#pragma once

// Records as descriptors: one declaration per record drives every reader and
// writer of it.
//
//   struct AccountSummary {
//     std::string deviceAccountId;
//     std::optional<std::string> label;
//     std::uint64_t createdAt = 0;
//   };
//   inline const auto kAccountSummary = json::record<AccountSummary>("AccountSummary",
//       json::field("deviceAccountId", &AccountSummary::deviceAccountId),
//       json::optional("label", &AccountSummary::label),
//       json::field("createdAt", &AccountSummary::createdAt));
//
//   json::read_text(kAccountSummary, bytes);   // from JSON text, with positions
//   json::read_value(kAccountSummary, value);  // from a parsed value tree
//   json::read_held(kAccountSummary, held);    // from a payload held before its tag
//   json::write_text(kAccountSummary, rec);    // compact, declaration order
//   json::write_text(kAccountSummary, rec, s); // the same, appended to s
//   json::to_value(kAccountSummary, rec);      // value tree (keys sorted)
//
// The reading rules are the system's record rules: an object is read by key
// (exact, case-sensitive; unknown keys refused unless the record skips them),
// an array by position in declaration order; any other value is a type
// mismatch against "struct <Name>". From text, members are taken in text
// order, a repeated key is a "duplicate field" and every failure carries its
// line and column; from a value tree, members are taken in key byte order and
// failures carry no position. In every road a fault met while taking members
// is reported before a missing field, and missing fields are reported in
// declaration order.
//
// Field kinds follow the member type: std::string (text), SecretString (text
// kept in buffers that are cleared on release), bool, unsigned and
// signed integers (named u8..u64, i8..i64 in failures), std::vector<X>
// (list), std::map<std::string, X> (map), std::optional<X>, json::Value (any
// value, kept whole), json::Held (any value, held as it came) and nested
// records (pass the nested record's descriptor as the third argument; it
// applies through lists, maps and optionals).
//
// Presence: `field` is required (a std::optional member may still leave the
// key out, but must hold its place in the array form); `optional` is the
// same for a std::optional member, null or absent giving none; `defaulted`
// may be absent and may be cut off by the end of the array form, and then
// keeps the member's initial value (its default member initializer).
//
// A record's fields keep the values of the struct's default member
// initializers until read, so defaults are written where the struct is.

#include <bitset>
#include <cstdlib>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::json {

template <class T>
class RecordDesc;

// A closed set of names read and written as a JSON string (an enum field):
//   const auto kRole = json::choice<Role>({{"issue", Role::issue}, {"list", Role::list}});
//   json::field("role", &Approval::role, kRole)
// Besides the string, the one-member object {"name":null} names a case too.
template <class En>
class Choice {
 public:
  Choice(std::initializer_list<std::pair<std::string_view, En>> entries) {
    for (const auto& [name, value] : entries) {
      names_.emplace_back(name);
      values_.push_back(value);
    }
  }
  const std::vector<std::string>& names() const { return names_; }
  En value(std::size_t i) const { return values_[i]; }
  const std::string& name_of(En e) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == e) return names_[i];
    }
    std::abort();  // every value written has a name
  }

 private:
  std::vector<std::string> names_;
  std::vector<En> values_;
};

template <class En>
Choice<En> choice(std::initializer_list<std::pair<std::string_view, En>> entries) {
  return Choice<En>(entries);
}

// Record-wide choices.
struct Flags {
  bool skip_unknown = false;  // pass over keys that name no field
  bool array_form = true;     // accept the array form
};
inline constexpr Flags lenient{.skip_unknown = true};
inline constexpr Flags object_only{.array_form = false};

namespace detail {

inline constexpr std::size_t kMaxFields = 128;

// One field with its member type erased, so that the reading algorithm is
// written once for all records.
class FieldBase {
 public:
  FieldBase(std::string_view key, bool absent_ok, bool short_ok)
      : key_(key), absent_ok_(absent_ok), short_ok_(short_ok) {}
  virtual ~FieldBase() = default;
  FieldBase(const FieldBase&) = delete;
  FieldBase& operator=(const FieldBase&) = delete;

  const std::string& key() const { return key_; }
  bool absent_ok() const { return absent_ok_; }  // object form: may be left out
  bool short_ok() const { return short_ok_; }    // array form: may be cut off
  bool write_none_as_null() const { return write_none_as_null_; }
  void set_write_none_as_null() { write_none_as_null_ = true; }

  virtual Status read_text(TextReader& r, void* obj) const = 0;
  virtual Status read_tree(Value& v, void* obj, Wording w) const = 0;
  virtual Status read_tree(Held& v, void* obj, Wording w) const = 0;
  // Whether the field has nothing to write (a none that is left out).
  virtual bool skipped(const void* obj) const = 0;
  virtual void write(Writer& wr, const void* obj) const = 0;
  virtual Value to_value(const void* obj) const = 0;
  // Clears the text the member holds, before a record that failed to read
  // is let go.
  virtual void clear(void* obj) const noexcept = 0;

 private:
  std::string key_;
  bool absent_ok_;
  bool short_ok_;
  bool write_none_as_null_ = false;
};

// What the reading algorithm needs of a record.
struct Shape {
  std::string name;         // "struct Name"
  std::string length_text;  // "struct Name with N elements"
  Flags flags;
  std::vector<std::unique_ptr<FieldBase>> fields;
  std::vector<std::string_view> keys;  // declaration order, into the fields
  std::bitset<kMaxFields> required;    // the fields that may not be left out
  // Each key as text this system writes it after the member before,
  // `,"key"`, for matching where it stands (TextReader::take_written_key);
  // empty for a key of any byte but printable ASCII other than a quote or a
  // backslash, which is always decoded first.
  std::vector<std::string> written_keys;

  // The field index of `key`, or -1.
  int match(std::string_view key) const;
};

// `,"key"`, or empty where the key's text is not the key itself.
std::string written_key(std::string_view key);

Status read_record_text(const Shape& s, TextReader& r, void* obj);
template <class Tree>
Status read_record_tree(const Shape& s, Tree& v, void* obj, Wording w);
void write_record(const Shape& s, Writer& wr, const void* obj);
Value record_to_value(const Shape& s, const void* obj);
// Clears every text a record holds, nested records and lists included: a
// record that failed to read is cleared so that whatever of it was read
// (a key, a passphrase) is not let go with the failure.
void clear_record(const Shape& s, void* obj) noexcept;

// --- Codecs: how one member type is read and written. ---

// The case named at the cursor or by a tree: a string holding one of
// `names`, or an object whose single key is one of them and whose value is
// null. Gives the name's position or the reading failure.
Read<std::size_t> choice_text(TextReader& r, const std::vector<std::string>& names);
template <class Tree>
Read<std::size_t> choice_tree(const Tree& t, const std::vector<std::string>& names, Wording w);
// Only a string names the case (the tag of an array form).
Read<std::size_t> choice_name_text(TextReader& r, const std::vector<std::string>& names);
template <class Tree>
Read<std::size_t> choice_name_tree(const Tree& t, const std::vector<std::string>& names, Wording w);

// A case without payload: null is its only content.
Status read_unit_text(TextReader& r);
template <class Tree>
Status read_unit_tree(const Tree& v, Wording w);

template <class En>
struct ChoiceCodec {
  const Choice<En>* choice;
  Status read_text(TextReader& r, En& out) const {
    auto i = choice_text(r, choice->names());
    if (!i) return std::unexpected(i.error());
    out = choice->value(*i);
    return {};
  }
  template <class Tree>
  Status read_tree(Tree& v, En& out, Wording w) const {
    auto i = choice_tree(v, choice->names(), w);
    if (!i) return std::unexpected(i.error());
    out = choice->value(*i);
    return {};
  }
  void write(Writer& wr, En e) const { wr.string(choice->name_of(e)); }
  Value to_value(En e) const { return Value(choice->name_of(e)); }
};

Value held_to_tree(const Held& h);
Held value_to_held(const Value& v);

struct StringCodec {
  Status read_text(TextReader& r, std::string& out) const {
    auto c = r.peek_value();
    if (!c) return std::unexpected(c.error());
    if (*c != '"') return std::unexpected(r.invalid_type_here("a string"));
    r.eat();
    return r.parse_string(out);
  }
  template <class Tree>
  Status read_tree(Tree& v, std::string& out, Wording w) const {
    if (v.kind() != Kind::string) return std::unexpected(invalid_type(describe(v, w), "a string"));
    out = std::move(v.as_string());
    return {};
  }
  void write(Writer& wr, const std::string& s) const { wr.string(s); }
  Value to_value(const std::string& s) const { return Value(s); }
};

// Secret text: decoded straight into buffers that are cleared when released,
// and a consumed tree's copy is cleared once taken.
struct SecretCodec {
  Status read_text(TextReader& r, SecretString& out) const {
    auto c = r.peek_value();
    if (!c) return std::unexpected(c.error());
    if (*c != '"') return std::unexpected(r.invalid_type_here("a string"));
    r.eat();
    SecretStdString buf;
    auto st = r.parse_string(buf);
    if (st) out = SecretString(std::string_view(buf.data(), buf.size()));
    secure_clear(buf.data(), buf.capacity() + 1);
    return st;
  }
  template <class Tree>
  Status read_tree(Tree& v, SecretString& out, Wording w) const {
    if (v.kind() != Kind::string) return std::unexpected(invalid_type(describe(v, w), "a string"));
    auto& s = v.as_string();
    out = SecretString(std::string_view(s));
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(s)>, std::string>) {
      secure_clear(s.data(), s.capacity());
    } else {
      s.wipe();
    }
    return {};
  }
  void write(Writer& wr, const SecretString& s) const { wr.string(s.view()); }
  Value to_value(const SecretString& s) const { return Value(s.view()); }
};

struct BoolCodec {
  Status read_text(TextReader& r, bool& out) const {
    auto c = r.peek_value();
    if (!c) return std::unexpected(c.error());
    if (*c == 't' || *c == 'f') {
      r.eat();
      out = *c == 't';
      return r.parse_ident(out ? "rue" : "alse");
    }
    return std::unexpected(r.invalid_type_here("a boolean"));
  }
  template <class Tree>
  Status read_tree(Tree& v, bool& out, Wording w) const {
    if (v.kind() != Kind::boolean) return std::unexpected(invalid_type(describe(v, w), "a boolean"));
    out = v.as_bool();
    return {};
  }
  void write(Writer& wr, bool b) const { wr.boolean(b); }
  Value to_value(bool b) const { return Value(b); }
};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Range rules for an integer field: a number of the other sign or too large
// is an invalid value; a floating-point number is an invalid type.
template <class I>
std::expected<I, Error> integer_from(Kind kind, std::uint64_t u, std::int64_t i, double f,
                                     std::string_view name = integer_name<I>()) {
  if (kind == Kind::unsigned_integer) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
    return std::unexpected(invalid_value(describe_unsigned(u), name));
  }
  if (kind == Kind::negative_integer) {
    if constexpr (std::is_signed_v<I>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(i);
    }
    return std::unexpected(invalid_value(describe_negative(i), name));
  }
  return std::unexpected(invalid_type(describe_double(f), name));
}

template <class I>
struct IntCodec {
  // The type named in this field's failures.
  std::string_view name = integer_name<I>();

  Status read_text(TextReader& r, I& out) const {
    auto c = r.peek_value();
    if (!c) return std::unexpected(c.error());
    const bool positive = *c != '-';
    if (!positive) {
      r.eat();
    } else if (*c < '0' || *c > '9') {
      return std::unexpected(r.invalid_type_here(name));
    }
    auto num = r.parse_number(positive);
    if (!num) return std::unexpected(num.error());
    auto v = integer_from<I>(num->kind, num->u, num->i, num->f, name);
    if (!v) return std::unexpected(r.fix(v.error()));
    out = *v;
    return {};
  }
  template <class Tree>
  Status read_tree(Tree& t, I& out, Wording w) const {
    const Kind k = t.kind();
    if (k != Kind::unsigned_integer && k != Kind::negative_integer && k != Kind::floating) {
      return std::unexpected(invalid_type(describe(t, w), name));
    }
    auto v = integer_from<I>(k, k == Kind::unsigned_integer ? t.as_unsigned() : 0,
                             k == Kind::negative_integer ? t.as_negative() : 0,
                             k == Kind::floating ? t.as_double() : 0.0, name);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  void write(Writer& wr, I v) const {
    if constexpr (std::is_signed_v<I>) {
      wr.signed_integer(v);
    } else {
      wr.unsigned_integer(v);
    }
  }
  Value to_value(I v) const {
    if constexpr (std::is_signed_v<I>) {
      return Value(static_cast<std::int64_t>(v));
    } else {
      return Value(static_cast<std::uint64_t>(v));
    }
  }
};

struct ValueCodec {
  Status read_text(TextReader& r, Value& out) const {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }
  Status read_tree(Value& v, Value& out, Wording) const {
    out = std::move(v);
    return {};
  }
  Status read_tree(Held& v, Value& out, Wording) const {
    out = held_to_tree(v);
    return {};
  }
  void write(Writer& wr, const Value& v) const { wr.value(v); }
  Value to_value(const Value& v) const { return v; }
};

struct HeldCodec {
  Status read_text(TextReader& r, Held& out) const {
    auto v = r.read_held();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }
  Status read_tree(Value& v, Held& out, Wording) const {
    out = value_to_held(v);
    return {};
  }
  Status read_tree(Held& v, Held& out, Wording) const {
    out = std::move(v);
    return {};
  }
  void write(Writer& wr, const Held& v) const { wr.value(held_to_tree(v)); }
  Value to_value(const Held& v) const { return held_to_tree(v); }
};

template <class X>
struct RecordCodec {
  const RecordDesc<X>* desc;
  Status read_text(TextReader& r, X& out) const { return read_record_text(desc->shape(), r, &out); }
  template <class Tree>
  Status read_tree(Tree& v, X& out, Wording w) const {
    return read_record_tree(desc->shape(), v, &out, w);
  }
  void write(Writer& wr, const X& x) const { write_record(desc->shape(), wr, &x); }
  Value to_value(const X& x) const { return record_to_value(desc->shape(), &x); }
};

template <class M>
struct is_optional;
template <class M>
struct is_list;
template <class M>
struct is_text_map;

// Clears the texts of a member as its codec read them: strings, the
// elements of lists, maps and optionals, and nested records through their
// descriptors. Secret text clears itself.
template <class M, class C>
void clear_read(M& m, const C& codec) noexcept {
  if constexpr (std::is_same_v<M, std::string>) {
    secure_clear(m.data(), m.capacity() + 1);
  } else if constexpr (is_list<M>::value) {
    for (auto& e : m) clear_read(e, codec.elem);
  } else if constexpr (is_text_map<M>::value) {
    for (auto& entry : m) clear_read(entry.second, codec.elem);
  } else if constexpr (is_optional<M>::value) {
    if (m.has_value()) clear_read(*m, codec.elem);
  } else if constexpr (requires { codec.desc->shape(); }) {
    clear_record(codec.desc->shape(), &m);
  }
}

// Room reserved ahead of reading a list: never more than 1 MiB of entries,
// whatever length the array announces.
template <class E>
std::size_t list_reserve(std::size_t announced) {
  constexpr std::size_t cap = (std::size_t{1} << 20) / sizeof(E);
  return announced < cap ? announced : cap;
}

template <class E, class C>
struct ListCodec {
  C elem;
  Status read_text(TextReader& r, std::vector<E>& out) const {
    auto c = r.peek_value();
    if (!c) return std::unexpected(c.error());
    if (*c != '[') return std::unexpected(r.invalid_type_here("a sequence"));
    if (auto s = r.enter(); !s) return s;
    r.eat();
    Status result;
    bool first = true;
    for (;;) {
      auto more = r.has_next_element(first);
      if (!more) {
        result = std::unexpected(more.error());
        break;
      }
      if (!*more) break;
      // Read where it will stay. An element that fails to read stays too,
      // as far as it was read: the read has failed, and a caller whose
      // record holds secrets clears what it holds (read_text_into).
      if (result = elem.read_text(r, out.emplace_back()); !result) break;
    }
    r.leave();
    if (!result) return result;
    return r.end_seq();
  }
  template <class Tree>
  Status read_tree(Tree& v, std::vector<E>& out, Wording w) const {
    if (v.kind() != Kind::array) return std::unexpected(invalid_type(describe(v, w), "a sequence"));
    auto& items = v.as_array();
    out.reserve(list_reserve<E>(items.size()));
    // As from text: an element that fails to read stays as far as it was read.
    for (auto& item : items) {
      if (auto s = elem.read_tree(item, out.emplace_back(), w); !s) return s;
    }
    return {};
  }
  void write(Writer& wr, const std::vector<E>& list) const {
    wr.begin_array();
    for (const auto& e : list) elem.write(wr, e);
    wr.end_array();
  }
  Value to_value(const std::vector<E>& list) const {
    Value::Array a;
    a.reserve(list.size());
    for (const auto& e : list) a.push_back(elem.to_value(e));
    return Value(std::move(a));
  }
};

template <class E, class C>
struct MapCodec {
  C elem;
  Status read_text(TextReader& r, std::map<std::string, E>& out) const {
    auto c = r.peek_value();
    if (!c) return std::unexpected(c.error());
    if (*c != '{') return std::unexpected(r.invalid_type_here("a map"));
    if (auto s = r.enter(); !s) return s;
    r.eat();
    Status result;
    bool first = true;
    std::string buffer;
    for (;;) {
      auto more = r.has_next_key(first);
      if (!more) {
        result = std::unexpected(more.error());
        break;
      }
      if (!*more) break;
      auto key = r.parse_key_view(buffer);
      if (!key) {
        result = std::unexpected(std::move(key.error()));
        break;
      }
      if (result = r.parse_colon(); !result) break;
      // Keys this system wrote come in order: an entry after the last one is
      // read where it will stay, without a search or a move. Any other key
      // is read aside and then put in place, the later of two equal keys
      // winning; an entry that fails to read is not kept.
      if (out.empty() || std::prev(out.end())->first < *key) {
        const auto at = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(*key),
                                         std::forward_as_tuple());
        if (result = elem.read_text(r, at->second); !result) {
          clear_read(at->second, elem);
          out.erase(at);
          break;
        }
        continue;
      }
      E e{};
      if (result = elem.read_text(r, e); !result) {
        clear_read(e, elem);
        break;
      }
      out.insert_or_assign(std::string(*key), std::move(e));
    }
    r.leave();
    if (!result) return result;
    return r.end_map();
  }
  template <class Tree>
  Status read_tree(Tree& v, std::map<std::string, E>& out, Wording w) const {
    if (v.kind() != Kind::object) return std::unexpected(invalid_type(describe(v, w), "a map"));
    for (auto& [k, item] : v.as_object()) {
      E e{};
      if (auto s = elem.read_tree(item, e, w); !s) {
        clear_read(e, elem);
        return s;
      }
      out.insert_or_assign(k, std::move(e));
    }
    return {};
  }
  void write(Writer& wr, const std::map<std::string, E>& m) const {
    wr.begin_object();
    for (const auto& [k, e] : m) {
      wr.key(k);
      elem.write(wr, e);
    }
    wr.end_object();
  }
  Value to_value(const std::map<std::string, E>& m) const {
    Value::Object o;
    for (const auto& [k, e] : m) o.emplace(k, elem.to_value(e));
    return Value(std::move(o));
  }
};

// null gives none (unless `null_refused`), anything else is read as E.
template <class E, class C>
struct OptionalCodec {
  C elem;
  bool null_refused = false;
  Status read_text(TextReader& r, std::optional<E>& out) const {
    auto c = r.peek_token();
    if (!null_refused && c && *c == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    return elem.read_text(r, out.emplace());
  }
  template <class Tree>
  Status read_tree(Tree& v, std::optional<E>& out, Wording w) const {
    if (!null_refused && v.kind() == Kind::null) {
      out.reset();
      return {};
    }
    return elem.read_tree(v, out.emplace(), w);
  }
  void write(Writer& wr, const std::optional<E>& o) const {
    if (o) {
      elem.write(wr, *o);
    } else {
      wr.null();
    }
  }
  Value to_value(const std::optional<E>& o) const { return o ? elem.to_value(*o) : Value(); }
};

template <class M>
struct is_optional : std::false_type {};
template <class E>
struct is_optional<std::optional<E>> : std::true_type {};
template <class M>
struct is_list : std::false_type {};
template <class E>
struct is_list<std::vector<E>> : std::true_type {};
template <class M>
struct is_text_map : std::false_type {};
template <class E>
struct is_text_map<std::map<std::string, E>> : std::true_type {};

struct NoRecord {};

// The codec for member type M; `nested` is the descriptor of the record type
// at the innermost level, if any.
template <class M, class N>
auto make_codec(const N* nested) {
  if constexpr (std::is_same_v<M, std::string>) {
    return StringCodec{};
  } else if constexpr (std::is_same_v<M, SecretString>) {
    return SecretCodec{};
  } else if constexpr (std::is_same_v<M, bool>) {
    return BoolCodec{};
  } else if constexpr (std::is_enum_v<M>) {
    static_assert(std::is_same_v<N, Choice<M>>, "an enum member needs its choice of names");
    return ChoiceCodec<M>{nested};
  } else if constexpr (std::is_integral_v<M>) {
    return IntCodec<M>{};
  } else if constexpr (std::is_same_v<M, Value>) {
    return ValueCodec{};
  } else if constexpr (std::is_same_v<M, Held>) {
    return HeldCodec{};
  } else if constexpr (is_list<M>::value) {
    using E = typename M::value_type;
    return ListCodec<E, decltype(make_codec<E>(nested))>{make_codec<E>(nested)};
  } else if constexpr (is_text_map<M>::value) {
    using E = typename M::mapped_type;
    return MapCodec<E, decltype(make_codec<E>(nested))>{make_codec<E>(nested)};
  } else if constexpr (is_optional<M>::value) {
    using E = typename M::value_type;
    return OptionalCodec<E, decltype(make_codec<E>(nested))>{make_codec<E>(nested)};
  } else {
    static_assert(std::is_same_v<N, RecordDesc<M>>, "a record member needs its record's descriptor");
    return RecordCodec<M>{nested};
  }
}

template <class T, class M, class C>
class Field final : public FieldBase {
 public:
  Field(std::string_view key, M T::*member, C codec, bool absent_ok, bool short_ok)
      : FieldBase(key, absent_ok, short_ok), member_(member), codec_(std::move(codec)) {}

  Status read_text(TextReader& r, void* obj) const override {
    return codec_.read_text(r, static_cast<T*>(obj)->*member_);
  }
  Status read_tree(Value& v, void* obj, Wording w) const override {
    return codec_.read_tree(v, static_cast<T*>(obj)->*member_, w);
  }
  Status read_tree(Held& v, void* obj, Wording w) const override {
    return codec_.read_tree(v, static_cast<T*>(obj)->*member_, w);
  }
  bool skipped(const void* obj) const override {
    if constexpr (is_optional<M>::value) {
      return !write_none_as_null() && !(static_cast<const T*>(obj)->*member_).has_value();
    } else {
      return false;
    }
  }
  void write(Writer& wr, const void* obj) const override {
    codec_.write(wr, static_cast<const T*>(obj)->*member_);
  }
  Value to_value(const void* obj) const override { return codec_.to_value(static_cast<const T*>(obj)->*member_); }
  void clear(void* obj) const noexcept override { clear_read(static_cast<T*>(obj)->*member_, codec_); }

 private:
  M T::*member_;
  C codec_;
};

}  // namespace detail

// One field of record T, as given to `record`.
template <class T>
class FieldSpec {
 public:
  explicit FieldSpec(std::unique_ptr<detail::FieldBase> f) : field_(std::move(f)) {}
  // A none is written as null instead of being left out.
  FieldSpec&& write_null() && {
    field_->set_write_none_as_null();
    return std::move(*this);
  }
  std::unique_ptr<detail::FieldBase> take() && { return std::move(field_); }

 private:
  std::unique_ptr<detail::FieldBase> field_;
};

// A run of fields given together, for records that share a run of members
// under the same keys in the same order: `record` takes it where it takes a
// field and puts its fields there, in order.
template <class T>
class FieldGroup {
 public:
  template <class... Specs>
  explicit FieldGroup(Specs&&... specs) {
    (fields_.push_back(std::move(specs).take()), ...);
  }
  std::vector<std::unique_ptr<detail::FieldBase>> take() && { return std::move(fields_); }

 private:
  std::vector<std::unique_ptr<detail::FieldBase>> fields_;
};

namespace detail {
template <class T>
void append_fields(std::vector<std::unique_ptr<FieldBase>>& fields, FieldSpec<T>&& one) {
  fields.push_back(std::move(one).take());
}
template <class T>
void append_fields(std::vector<std::unique_ptr<FieldBase>>& fields, FieldGroup<T>&& group) {
  for (auto& f : std::move(group).take()) fields.push_back(std::move(f));
}

template <class T, class M, class N>
FieldSpec<T> make_field(std::string_view key, M T::*member, const N* nested, bool absent_ok, bool short_ok,
                        bool null_refused = false) {
  auto codec = make_codec<M>(nested);
  if constexpr (is_optional<M>::value) {
    codec.null_refused = null_refused;
    absent_ok = true;
  }
  return FieldSpec<T>(std::make_unique<Field<T, M, decltype(codec)>>(key, member, std::move(codec), absent_ok,
                                                                     short_ok));
}
}  // namespace detail

// A required field.
template <class T, class M>
FieldSpec<T> field(std::string_view key, M T::*member) {
  return detail::make_field<T, M>(key, member, static_cast<const detail::NoRecord*>(nullptr), false, false);
}
template <class T, class M, class X>
FieldSpec<T> field(std::string_view key, M T::*member, const RecordDesc<X>& nested) {
  return detail::make_field<T, M>(key, member, &nested, false, false);
}

template <class T, class M, class En>
FieldSpec<T> field(std::string_view key, M T::*member, const Choice<En>& names) {
  return detail::make_field<T, M>(key, member, &names, false, false);
}

// A required unsigned 64-bit field that is a count of things: it reads as
// any u64 field does, and its failures name "usize", so that a count and a
// revision or other number of the same record tell apart in messages.
template <class T>
FieldSpec<T> count_field(std::string_view key, std::uint64_t T::*member) {
  using Codec = detail::IntCodec<std::uint64_t>;
  return FieldSpec<T>(
      std::make_unique<detail::Field<T, std::uint64_t, Codec>>(key, member, Codec{"usize"}, false, false));
}

// A std::optional field: absent or null gives none; the array form must
// still give its element (null for none).
template <class T, class E>
FieldSpec<T> optional(std::string_view key, std::optional<E> T::*member) {
  return field(key, member);
}
template <class T, class E, class X>
FieldSpec<T> optional(std::string_view key, std::optional<E> T::*member, const RecordDesc<X>& nested) {
  return field(key, member, nested);
}
template <class T, class E, class En>
FieldSpec<T> optional(std::string_view key, std::optional<E> T::*member, const Choice<En>& names) {
  return field(key, member, names);
}

// A std::optional field where only absence gives none; null is refused as
// the inner kind would refuse it.
template <class T, class E>
FieldSpec<T> optional_not_null(std::string_view key, std::optional<E> T::*member) {
  return detail::make_field<T, std::optional<E>>(key, member, static_cast<const detail::NoRecord*>(nullptr),
                                                 true, false, true);
}

// A field that may be absent, or cut off by the end of the array form; it
// then keeps the member's initial value (for a std::optional, none).
template <class T, class M>
FieldSpec<T> defaulted(std::string_view key, M T::*member) {
  return detail::make_field<T, M>(key, member, static_cast<const detail::NoRecord*>(nullptr), true, true);
}
template <class T, class M, class X>
FieldSpec<T> defaulted(std::string_view key, M T::*member, const RecordDesc<X>& nested) {
  return detail::make_field<T, M>(key, member, &nested, true, true);
}
template <class T, class M, class En>
FieldSpec<T> defaulted(std::string_view key, M T::*member, const Choice<En>& names) {
  return detail::make_field<T, M>(key, member, &names, true, true);
}

template <class T>
class RecordDesc {
 public:
  RecordDesc(std::string_view name, Flags flags, std::vector<std::unique_ptr<detail::FieldBase>> fields) {
    shape_.name = "struct " + std::string(name);
    shape_.length_text = shape_.name + " with " + std::to_string(fields.size()) + " elements";
    shape_.flags = flags;
    shape_.fields = std::move(fields);
    if (shape_.fields.size() > detail::kMaxFields) std::abort();
    for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
      shape_.keys.push_back(shape_.fields[i]->key());
      shape_.required[i] = !shape_.fields[i]->absent_ok();
      shape_.written_keys.push_back(detail::written_key(shape_.fields[i]->key()));
    }
  }
  RecordDesc(RecordDesc&&) = default;

  const detail::Shape& shape() const { return shape_; }
  const std::string& name_text() const { return shape_.name; }
  const std::vector<std::string_view>& keys() const { return shape_.keys; }

  // The key matcher: the field's position in declaration order, or the
  // unknown-field failure (which lists every key in declaration order).
  Read<std::size_t> match(std::string_view key) const {
    const int i = shape_.match(key);
    if (i < 0) return std::unexpected(unknown_field(key, shape_.keys));
    return static_cast<std::size_t>(i);
  }

 private:
  detail::Shape shape_;
};

template <class T, class... Specs>
RecordDesc<T> record(std::string_view name, Flags flags, Specs&&... specs) {
  std::vector<std::unique_ptr<detail::FieldBase>> fields;
  (detail::append_fields<T>(fields, std::move(specs)), ...);
  return RecordDesc<T>(name, flags, std::move(fields));
}
template <class T, class... Specs>
RecordDesc<T> record(std::string_view name, FieldSpec<T>&& first, Specs&&... specs) {
  return record<T>(name, Flags{}, std::move(first), std::forward<Specs>(specs)...);
}
template <class T, class... Specs>
RecordDesc<T> record(std::string_view name, FieldGroup<T>&& first, Specs&&... specs) {
  return record<T>(name, Flags{}, std::move(first), std::forward<Specs>(specs)...);
}
template <class T>
RecordDesc<T> record(std::string_view name) {
  return record<T>(name, Flags{});
}

// --- Readers ---

// The record at the reader's cursor (a nested use inside a larger reader).
template <class T>
Read<T> read_at(const RecordDesc<T>& desc, TextReader& r) {
  T out{};
  if (auto s = detail::read_record_text(desc.shape(), r, &out); !s) {
    detail::clear_record(desc.shape(), &out);
    return std::unexpected(s.error());
  }
  return out;
}

// The whole text is one record; only whitespace may follow it.
template <class T>
Read<T> read_text(const RecordDesc<T>& desc, std::string_view text, Wording w = Wording::standard) {
  TextReader r(text, w);
  auto out = read_at(desc, r);
  if (!out) return out;
  if (auto s = r.end(); !s) return std::unexpected(s.error());
  return out;
}

// From a value tree, consuming it (strings and lists move into the record).
template <class T>
Read<T> read_value(const RecordDesc<T>& desc, Value&& v, Wording w = Wording::standard) {
  T out{};
  if (auto s = detail::read_record_tree(desc.shape(), v, &out, w); !s) {
    detail::clear_record(desc.shape(), &out);
    return std::unexpected(s.error());
  }
  return out;
}
template <class T>
Read<T> read_value(const RecordDesc<T>& desc, const Value& v, Wording w = Wording::standard) {
  Value copy = v;
  return read_value(desc, std::move(copy), w);
}

// The same two roads into a record the caller holds: what was read before a
// failure stays there, for a caller whose record holds secrets to clear it
// before it goes (the readers above free a half-read record as it is).
template <class T>
Status read_text_into(const RecordDesc<T>& desc, std::string_view text, T& out, Wording w = Wording::standard) {
  TextReader r(text, w);
  if (auto s = detail::read_record_text(desc.shape(), r, &out); !s) return s;
  return r.end();
}
template <class T>
Status read_value_into(const RecordDesc<T>& desc, Value&& v, T& out, Wording w = Wording::standard) {
  return detail::read_record_tree(desc.shape(), v, &out, w);
}

// From a payload held as it came (duplicates still count).
template <class T>
Read<T> read_held(const RecordDesc<T>& desc, Held&& h, Wording w = Wording::standard) {
  T out{};
  if (auto s = detail::read_record_tree(desc.shape(), h, &out, w); !s) {
    detail::clear_record(desc.shape(), &out);
    return std::unexpected(s.error());
  }
  return out;
}
template <class T>
Read<T> read_held(const RecordDesc<T>& desc, const Held& h, Wording w = Wording::standard) {
  Held copy = h;
  return read_held(desc, std::move(copy), w);
}

// A list of records: a JSON array whose elements are each read as the record.
template <class T>
Read<std::vector<T>> read_list_text(const RecordDesc<T>& desc, std::string_view text, Wording w = Wording::standard) {
  TextReader r(text, w);
  std::vector<T> out;
  detail::ListCodec<T, detail::RecordCodec<T>> codec{{&desc}};
  if (auto s = codec.read_text(r, out); !s) return std::unexpected(s.error());
  if (auto s = r.end(); !s) return std::unexpected(s.error());
  return out;
}
template <class T>
Read<std::vector<T>> read_list_value(const RecordDesc<T>& desc, Value&& v, Wording w = Wording::standard) {
  std::vector<T> out;
  detail::ListCodec<T, detail::RecordCodec<T>> codec{{&desc}};
  if (auto s = codec.read_tree(v, out, w); !s) return std::unexpected(s.error());
  return out;
}
template <class T>
Read<std::vector<T>> read_list_value(const RecordDesc<T>& desc, const Value& v, Wording w = Wording::standard) {
  Value copy = v;
  return read_list_value(desc, std::move(copy), w);
}

// --- Writers ---

// Compact text in declaration order (the direct writers).
template <class T>
void write_text(const RecordDesc<T>& desc, const T& rec, std::string& out) {
  Writer wr(out);
  detail::write_record(desc.shape(), wr, &rec);
}

template <class T>
std::string write_text(const RecordDesc<T>& desc, const T& rec) {
  std::string out;
  write_text(desc, rec, out);
  return out;
}

// Pretty text in declaration order, ending with a line feed.
template <class T>
std::string write_pretty(const RecordDesc<T>& desc, const T& rec) {
  std::string out;
  Writer wr(out, Style::pretty);
  detail::write_record(desc.shape(), wr, &rec);
  wr.finish();
  return out;
}

// The record as a value tree; written out, its keys come sorted.
template <class T>
Value to_value(const RecordDesc<T>& desc, const T& rec) {
  return detail::record_to_value(desc.shape(), &rec);
}

// Compact text with keys sorted at every depth (request bodies, digests).
template <class T>
std::string write_sorted(const RecordDesc<T>& desc, const T& rec) {
  return write_compact(to_value(desc, rec));
}

}  // namespace quillmarsh::json
