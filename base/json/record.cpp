/*
 * Reads and writes records of whatever type by walking a Shape, its list of type-erased fields,
 * against an untyped object pointer. The pointer must address the struct the Shape was built for,
 * since each field casts it back unchecked. From text, a record is entered, its members are
 * visited by key or by position, and the closing bracket is then consumed; from a Value or Held
 * tree the same rules run over parsed nodes. Presence is tracked in a bitset by field index and
 * settled once the members are done. The choice and unit readers serve enum fields, and the last
 * functions write a record out as text or a tree.
 */
#include "base/json/record.hpp"

#include <cstring>

namespace quillmarsh::json::detail {

// A linear scan in declaration order, so the cost grows with the field count; the text road avoids
// it by trying the expected field first.
int Shape::match(std::string_view key) const {
  // The length picks the candidates; only those are compared byte by byte.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() == key.size() && std::memcmp(keys[i].data(), key.data(), key.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The comma is part of the result: `id` gives `,"id"`, and take_written_key steps over it for the
// first member. An empty result marks a key that must be read the long way.
std::string written_key(std::string_view key) {
  for (const char c : key) {
    // Bytes above ASCII are refused whether char is signed or not: they are either negative, so
    // below 0x20, or greater than 0x7E.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return {};
  }
  return ",\"" + std::string(key) + "\"";
}

Value held_to_tree(const Held& h) { return to_value(h); }

// Copies the tree and leaves `v` as it was, recursing once for each level of nesting.
Held value_to_held(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return Held();
    case Kind::boolean: return Held(v.as_bool());
    case Kind::unsigned_integer: return Held(v.as_unsigned());
    case Kind::negative_integer: return Held(v.as_negative());
    case Kind::floating: return Held(v.as_double());
    case Kind::string: return Held(v.as_string());
    case Kind::array: {
      Held::Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(value_to_held(e));
      return Held(std::move(a));
    }
    case Kind::object: {
      Held::Members m;
      m.reserve(v.as_object().size());
      for (const auto& [k, e] : v.as_object()) m.emplace_back(k, value_to_held(e));
      return Held(std::move(m));
    }
  }
  return Held();
}

namespace {

using Seen = std::bitset<kMaxFields>;

// After the members: the first field in declaration order that was neither
// given nor may be left out is the missing one.
Status check_missing(const Shape& s, const Seen& seen) {
  // Settles the usual case without a loop. With fields 0 and 2 required and only 0 seen, bit 2
  // remains and the loop below reports field 2.
  if ((s.required & ~seen).none()) return {};
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    if (!seen[i] && !s.fields[i]->absent_ok()) return std::unexpected(missing_field(s.fields[i]->key()));
  }
  return {};
}

// Whether `key` names field i.
bool names_field(const Shape& s, std::size_t i, std::string_view key) {
  // The bound matters: after the last field has been read, the caller's guess is one past the end.
  return i < s.keys.size() && s.keys[i] == key;
}

Status visit_map_text(const Shape& s, TextReader& r, void* obj) {
  // Indexed by field, not by place in the text, so members may come in whatever order.
  Seen seen;
  bool first = true;
  std::string buffer;
  // Text this system wrote lists the fields in declaration order: the field
  // after the last one read is tried first.
  // Where that field's key stands written as this system writes it, it is
  // taken there without being read as a string; any other key is read, and
  // names that field or another, the same way.
  std::size_t next = 0;
  const std::size_t count = s.fields.size();
  for (;;) {
    std::size_t idx;
    // A mismatch takes nothing, so the other branch starts from the same byte. With fields a, b, c
    // and text order c, a, b: c and a are found by match, then b is taken here because a was read
    // just before it.
    if (next < count && !s.written_keys[next].empty() && r.take_written_key(s.written_keys[next], first)) {
      // The guess can be a field already read: for b, a, b the second b arrives this way. The
      // repeat check therefore has to stay after both branches.
      idx = next;
    } else {
      auto more = r.has_next_key(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto read_key = r.parse_key_view(buffer);
      if (!read_key) return std::unexpected(std::move(read_key.error()));
      const std::string_view key = *read_key;
      const int i = names_field(s, next, key) ? static_cast<int>(next) : s.match(key);
      if (i < 0) {
        // An unknown key fails before its value is read.
        if (!s.flags.skip_unknown) return std::unexpected(unknown_field(key, s.keys));
        if (auto st = r.parse_colon(); !st) return st;
        if (auto st = r.skip_value(); !st) return st;
        // `next` is left alone, so the field expected before the unknown key is still tried first
        // after it.
        continue;
      }
      idx = static_cast<std::size_t>(i);
    }
    // A repeated key fails before its colon and value are read.
    if (seen[idx]) return std::unexpected(duplicate_field(s.keys[idx]));
    if (auto st = r.parse_colon(); !st) return st;
    if (auto st = s.fields[idx]->read_text(r, obj); !st) return st;
    seen[idx] = true;
    next = idx + 1;
  }
  // This failure has no position yet; read_record_text gives it one after looking at the closing
  // brace.
  return check_missing(s, seen);
}

// "struct Name with N elements"; a record of one field has "1 element".
std::string length_text(const Shape& s) {
  const std::size_t n = s.fields.size();
  return s.name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

Status visit_seq_text(const Shape& s, TextReader& r, void* obj) {
  bool first = true;
  // Stops after the last field without looking for surplus elements; those are left for end_seq to
  // refuse.
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    auto more = r.has_next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // Goes on rather than returning, because a later field may still insist on its element. With
      // three fields of which only the last is defaulted, two elements are enough, while one
      // element fails at index 1.
      if (s.fields[i]->short_ok()) continue;
      return std::unexpected(invalid_length(i, length_text(s)));
    }
    if (auto st = s.fields[i]->read_text(r, obj); !st) return st;
  }
  return {};
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

template <class Tree>
constexpr bool kIsHeld = std::is_same_v<Tree, Held>;

}  // namespace

Status read_record_text(const Shape& s, TextReader& r, void* obj) {
  auto c = r.peek_value();
  if (!c) return std::unexpected(c.error());
  const bool seq = *c == '[' && s.flags.array_form;
  if (!seq && *c != '{') return std::unexpected(r.invalid_type_here(s.name));
  // Must come before the bracket is eaten, so that a nesting failure is placed at the bracket. A
  // failed enter took no level, hence no leave on this return.
  if (auto st = r.enter(); !st) return st;
  r.eat();
  // The outcome is kept instead of returned at once, so that the nesting level is given back and
  // the bracket looked at on failure too.
  Status visited = seq ? visit_seq_text(s, r, obj) : visit_map_text(s, r, obj);
  r.leave();
  // The closing bracket is looked at even when the members failed, so a
  // failure without a position is placed after it (as the reader stops).
  Status closed = seq ? r.end_seq() : r.end_map();
  // The members' failure wins over one from the closing bracket. A failure that already has its
  // position, such as one from a nested record, keeps it.
  if (!visited) return std::unexpected(r.fix(std::move(visited.error())));
  return closed;
}

// The tree is taken by non-const reference because field codecs may move strings out of it or wipe
// them. After a failure it can be partly consumed.
template <class Tree>
Status read_record_tree(const Shape& s, Tree& v, void* obj, Wording w) {
  const std::size_t n = s.fields.size();
  if (v.kind() == Kind::array && s.flags.array_form) {
    auto& items = v.as_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= items.size()) {
        if (s.fields[i]->short_ok()) continue;
        return std::unexpected(invalid_length(i, length_text(s)));
      }
      if (auto st = s.fields[i]->read_tree(items[i], obj, w); !st) return st;
    }
    // Checked after the fields are read, so a bad element among the first `n` is reported before
    // the surplus. Three items for two fields give a length failure of 3 against "2 elements in
    // sequence" when held.
    if (items.size() > n) {
      // A held sequence says how many elements were taken; a value tree
      // only that fewer were expected.
      if constexpr (kIsHeld<Tree>) {
        return std::unexpected(invalid_length(items.size(), elements_in_sequence(n)));
      } else {
        return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
      }
    }
    return {};
  }
  if (v.kind() == Kind::object) {
    Seen seen;
    for (auto& [key, item] : v.as_object()) {
      const int i = s.match(key);
      if (i < 0) {
        if (!s.flags.skip_unknown) return std::unexpected(unknown_field(key, s.keys));
        // The value of an unknown key is passed over without being looked at.
        continue;
      }
      const auto idx = static_cast<std::size_t>(i);
      // Matters for held objects, which keep repeated keys; in a parsed Value the later duplicate
      // has already replaced the earlier one.
      if (seen[idx]) return std::unexpected(duplicate_field(s.keys[idx]));
      if (auto st = s.fields[idx]->read_tree(item, obj, w); !st) return st;
      seen[idx] = true;
    }
    return check_missing(s, seen);
  }
  // An array also ends up here when the record does not accept the array form.
  return std::unexpected(invalid_type(describe(v, w), s.name));
}

// The template bodies live in this file, so other files link against these instantiations. Another
// tree type would need its own line here, as would the other templates below.
template Status read_record_tree<Value>(const Shape&, Value&, void*, Wording);
template Status read_record_tree<Held>(const Shape&, Held&, void*, Wording);

// Visits every field, read or not, since a failed read does not say how far it got.
void clear_record(const Shape& s, void* obj) noexcept {
  for (const auto& f : s.fields) f->clear(obj);
}

namespace {

Error unknown_name(std::string_view name, const std::vector<std::string>& names) {
  std::vector<std::string_view> views(names.begin(), names.end());
  return unknown_variant(name, views);
}

// The index is also the position of the enum value in Choice, whose two lists are filled in step.
Read<std::size_t> find_name(std::string_view name, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(unknown_name(name, names));
}

}  // namespace

Status read_unit_text(TextReader& r) {
  auto c = r.peek_value();
  if (!c) return std::unexpected(c.error());
  if (*c != 'n') return std::unexpected(r.invalid_type_here("unit"));
  r.eat();
  return r.parse_ident("ull");
}

template <class Tree>
Status read_unit_tree(const Tree& v, Wording w) {
  if (v.kind() != Kind::null) return std::unexpected(invalid_type(describe(v, w), "unit"));
  return {};
}
template Status read_unit_tree<Value>(const Value&, Wording);
template Status read_unit_tree<Held>(const Held&, Wording);

Read<std::size_t> choice_name_text(TextReader& r, const std::vector<std::string>& names) {
  auto c = r.peek_value();
  if (!c) return std::unexpected(c.error());
  if (*c != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
  r.eat();
  std::string name;
  if (auto st = r.parse_string(name); !st) return std::unexpected(st.error());
  auto i = find_name(name, names);
  // An unknown name is found out only after the whole string was read, so its position is that of
  // the string's end.
  if (!i) return std::unexpected(r.fix(std::move(i.error())));
  return i;
}

// Accepts `"issue"` or `{"issue":null}` and gives the same index for both.
Read<std::size_t> choice_text(TextReader& r, const std::vector<std::string>& names) {
  auto c = r.peek_value();
  if (!c) return std::unexpected(c.error());
  if (*c == '"') return choice_name_text(r, names);
  if (*c != '{') return std::unexpected(r.peek_error("expected value"));
  if (auto st = r.enter(); !st) return std::unexpected(st.error());
  r.eat();
  auto i = choice_name_text(r, names);
  // Failures from here on are collected in `inner`, so that leave runs exactly once whether or not
  // the name, colon and null could be read.
  Status inner = i ? r.parse_colon() : Status(std::unexpected(i.error()));
  if (inner) inner = read_unit_text(r);
  r.leave();
  if (!inner) return std::unexpected(inner.error());
  auto close = r.peek_token();
  if (!close) return std::unexpected(r.error("EOF while parsing an object"));
  // A second member is refused here as well, since its comma stands where the brace must be.
  if (*close != '}') return std::unexpected(r.error("expected value"));
  r.eat();
  return i;
}

template <class Tree>
Read<std::size_t> choice_name_tree(const Tree& t, const std::vector<std::string>& names, Wording w) {
  if (t.kind() != Kind::string) return std::unexpected(invalid_type(describe(t, w), "variant identifier"));
  return find_name(t.as_string(), names);
}

template <class Tree>
Read<std::size_t> choice_tree(const Tree& t, const std::vector<std::string>& names, Wording w) {
  if (t.kind() == Kind::string) return find_name(t.as_string(), names);
  if (t.kind() != Kind::object) return std::unexpected(invalid_type(describe(t, w), "string or map"));
  const auto& members = t.as_object();
  // Guards the begin() below against an empty object. In a held object a repeated key counts as
  // two members and is refused too.
  if (members.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
  const auto& [name, unit] = *members.begin();
  auto i = find_name(name, names);
  // An unknown name is reported before its value is checked for null.
  if (!i) return i;
  if (auto st = read_unit_tree(unit, w); !st) return std::unexpected(st.error());
  return i;
}

template Read<std::size_t> choice_name_tree<Value>(const Value&, const std::vector<std::string>&, Wording);
template Read<std::size_t> choice_name_tree<Held>(const Held&, const std::vector<std::string>&, Wording);
template Read<std::size_t> choice_tree<Value>(const Value&, const std::vector<std::string>&, Wording);
template Read<std::size_t> choice_tree<Held>(const Held&, const std::vector<std::string>&, Wording);

void write_record(const Shape& s, Writer& wr, const void* obj) {
  wr.begin_object();
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    const auto& f = s.fields[i];
    if (f->skipped(obj)) continue;
    // A key kept as written needs no escape: it goes out as it stands.
    if (i < s.written_keys.size() && !s.written_keys[i].empty()) {
      // The text passed begins with a comma even when this is the first field written.
      wr.plain_key(s.written_keys[i]);
    } else {
      wr.key(f->key());
    }
    f->write(wr, obj);
  }
  wr.end_object();
}

Value record_to_value(const Shape& s, const void* obj) {
  Value::Object o;
  for (const auto& f : s.fields) {
    // The same test as in write_record, so the tree and the text leave out the same fields.
    if (f->skipped(obj)) continue;
    o.insert_or_assign(f->key(), f->to_value(obj));
  }
  return Value(std::move(o));
}

}  // namespace quillmarsh::json::detail
