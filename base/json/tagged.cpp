/*
 * Reads a tag-and-content choice from text or from a tree, and writes it back as text or as a
 * tree. Both readers turn the tag into an index into the shape's names, take the case at the same
 * index of its variants, and let that case fill `out`, an untyped pointer to the variant. They
 * accept the same orders of tag and content, the text one by advancing a cursor, the tree one by
 * stepping a state. The writers go the other way, from the alternative the variant holds to its
 * case. A failed read can leave `out` partly filled, and clear_tagged is there for that.
 */
#include "base/json/tagged.hpp"

#include <cstdlib>

namespace quillmarsh::json::detail {

namespace {

// `end` comes only from the text reader, when the object has no more members; `other` only from
// the tree reader, since next_key_text deals with unknown keys itself.
enum class KeyClass { tag, content, other, end };

Error not_tag_or_content(const TaggedShape& s, std::string_view key) {
  return invalid_value(describe_string(key), "\"" + s.tag + "\" or \"" + s.content + "\"");
}

// --- Text ---

Read<const VariantBase*> variant_named_text(const TaggedShape& s, TextReader& r) {
  // The array form comes here and not to tag_text, so its tag must be a string whatever
  // tag_string_only says. The index fits `variants` because TaggedDesc fills `names` from it in
  // the same order.
  auto i = choice_name_text(r, s.names);
  if (!i) return std::unexpected(i.error());
  return s.variants[*i].get();
}

// The tag's value: the case name as a string, or {"name":null}.
Read<const VariantBase*> tag_text(const TaggedShape& s, TextReader& r) {
  auto i = s.tag_string_only ? choice_name_text(r, s.names) : choice_text(r, s.names);
  if (!i) return std::unexpected(i.error());
  return s.variants[*i].get();
}

// The next member's key, classified; unknown keys are refused, or passed
// over with their values when the choice skips them.
Read<KeyClass> next_key_text(const TaggedShape& s, TextReader& r, bool& first) {
  std::string key;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return KeyClass::end;
    if (auto st = r.parse_key(key); !st) return std::unexpected(st.error());
    // Returns with the colon still unread: a caller that wants the value must parse the colon
    // first.
    if (key == s.tag) return KeyClass::tag;
    if (key == s.content) return KeyClass::content;
    if (!s.skip_unknown) return std::unexpected(not_tag_or_content(s, key));
    // The colon and the value are both consumed, so that the next turn starts at the following
    // member.
    if (auto st = r.parse_colon(); !st) return std::unexpected(st.error());
    if (auto st = r.skip_value(); !st) return std::unexpected(st.error());
  }
}

// After tag and content: only the end of the object may follow.
Status expect_end_text(const TaggedShape& s, TextReader& r, bool& first) {
  // Unknown keys never get this far, so a key found here is a second tag or a second content.
  auto k = next_key_text(s, r, first);
  if (!k) return std::unexpected(k.error());
  if (*k == KeyClass::tag) return std::unexpected(duplicate_field(s.tag));
  if (*k == KeyClass::content) return std::unexpected(duplicate_field(s.content));
  return {};
}

// Runs between the braces: read_tagged_text has taken the opening one and closes the object
// afterwards. The one `first` flag goes through every key lookup of the object.
Status visit_map_text(const TaggedShape& s, TextReader& r, void* out) {
  bool first = true;
  auto k = next_key_text(s, r, first);
  if (!k) return std::unexpected(k.error());
  if (*k == KeyClass::end) return std::unexpected(missing_field(s.tag));
  if (auto st = r.parse_colon(); !st) return st;
  if (*k == KeyClass::tag) {
    auto v = tag_text(s, r);
    if (!v) return std::unexpected(v.error());
    auto next = next_key_text(s, r, first);
    if (!next) return std::unexpected(next.error());
    if (*next == KeyClass::end) {
      // Only the tag was there, as in {"operation":"list_accounts"}: complete for a case without
      // payload, an error for one with it.
      if ((*v)->has_payload()) return std::unexpected(missing_field(s.content));
      (*v)->set_without_payload(out);
      return {};
    }
    if (*next == KeyClass::tag) return std::unexpected(duplicate_field(s.tag));
    if (auto st = r.parse_colon(); !st) return st;
    // With the case known, the payload is read straight from the cursor and nothing is held.
    if (auto st = (*v)->read_text(r, out); !st) return st;
    return expect_end_text(s, r, first);
  }
  // The payload came first: hold it as it came until the tag says what it is.
  auto held = r.read_held();
  if (!held) return std::unexpected(held.error());
  auto next = next_key_text(s, r, first);
  if (!next) return std::unexpected(next.error());
  if (*next == KeyClass::end) return std::unexpected(missing_field(s.tag));
  if (*next == KeyClass::content) return std::unexpected(duplicate_field(s.content));
  if (auto st = r.parse_colon(); !st) return st;
  auto v = tag_text(s, r);
  if (!v) return std::unexpected(v.error());
  // The reader's wording is passed on, so that errors in a held payload are worded as for the rest
  // of the text.
  if (auto st = (*v)->read_tree(*held, out, r.wording()); !st) return st;
  return expect_end_text(s, r, first);
}

// Both elements are required even for a case without payload, which is written
// ["list_accounts",null]; ["list_accounts"] alone is refused with length 1. A third element is not
// looked for here but left to the caller's end_seq.
Status visit_seq_text(const TaggedShape& s, TextReader& r, void* out) {
  bool first = true;
  auto more = r.has_next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(invalid_length(0, s.expected));
  auto v = variant_named_text(s, r);
  if (!v) return std::unexpected(v.error());
  more = r.has_next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(invalid_length(1, s.expected));
  return (*v)->read_text(r, out);
}

// --- Trees ---

template <class Tree>
Read<const VariantBase*> variant_named_tree(const TaggedShape& s, const Tree& t, Wording w) {
  auto i = choice_name_tree(t, s.names, w);
  if (!i) return std::unexpected(i.error());
  return s.variants[*i].get();
}

template <class Tree>
Read<const VariantBase*> tag_tree(const TaggedShape& s, const Tree& t, Wording w) {
  auto i = s.tag_string_only ? choice_name_tree(t, s.names, w) : choice_tree(t, s.names, w);
  if (!i) return std::unexpected(i.error());
  return s.variants[*i].get();
}

// A payload met before its tag is read as a Held whichever tree it came from, as in the text
// reader. A Value is converted first; a Held is used in place.
template <class Tree>
Status read_held_payload(const VariantBase& v, Tree& content, void* out, Wording w) {
  if constexpr (std::is_same_v<Tree, Held>) {
    return v.read_tree(content, out, w);
  } else {
    Held held = value_to_held(content);
    return v.read_tree(held, out, w);
  }
}

}  // namespace

Status read_tagged_text(const TaggedShape& s, TextReader& r, void* out) {
  auto c = r.peek_value();
  if (!c) return std::unexpected(c.error());
  const bool seq = *c == '[';
  if (!seq && *c != '{') return std::unexpected(r.invalid_type_here(s.expected));
  // A failed enter returns at once; after a successful one, leave runs whether or not the visit
  // succeeds.
  if (auto st = r.enter(); !st) return st;
  r.eat();
  Status visited = seq ? visit_seq_text(s, r, out) : visit_map_text(s, r, out);
  r.leave();
  // The close is attempted even after a failed visit, but its result counts only if the visit
  // succeeded: the visit's error comes first.
  Status closed = seq ? r.end_seq() : r.end_map();
  if (!visited) return std::unexpected(r.fix(std::move(visited.error())));
  return closed;
}

template <class Tree>
Status read_tagged_tree(const TaggedShape& s, Tree& t, void* out, Wording w) {
  if (t.kind() == Kind::array) {
    auto& items = t.as_array();
    if (items.empty()) return std::unexpected(invalid_length(0, s.expected));
    auto v = variant_named_tree(s, items[0], w);
    if (!v) return std::unexpected(v.error());
    if (items.size() < 2) return std::unexpected(invalid_length(1, s.expected));
    if (auto st = (*v)->read_tree(items[1], out, w); !st) return st;
    // Checked only after the payload was read, so [tag, content, x] is refused with length 3 when
    // `out` already holds the case, and an error inside the payload is reported before the length.
    if (items.size() > 2) {
      if constexpr (std::is_same_v<Tree, Held>) {
        return std::unexpected(invalid_length(items.size(), "2 elements in sequence"));
      } else {
        return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
      }
    }
    return {};
  }
  if (t.kind() != Kind::object) return std::unexpected(invalid_type(describe(t, w), s.expected));

  // Members in order: tag and content, either first, nothing after them.
  enum { start, after_tag, after_content, done } state = start;
  // Set only when the tag comes first; on the content-first path it stays null, even in `done`.
  const VariantBase* variant = nullptr;
  // Points into `t`, whose members must stay where they are until the tag is found.
  Tree* content = nullptr;
  for (auto& [key, node] : t.as_object()) {
    KeyClass k = key == s.tag ? KeyClass::tag : key == s.content ? KeyClass::content : KeyClass::other;
    if (k == KeyClass::other) {
      if (s.skip_unknown) continue;
      return std::unexpected(not_tag_or_content(s, key));
    }
    // For {"payload":P,"operation":"negotiate"} the first member is only remembered
    // (after_content); the second names the case, which then reads P (done).
    switch (state) {
      case start:
        if (k == KeyClass::tag) {
          auto v = tag_tree(s, node, w);
          if (!v) return std::unexpected(v.error());
          variant = *v;
          state = after_tag;
        } else {
          content = &node;
          state = after_content;
        }
        break;
      case after_tag:
        if (k == KeyClass::tag) return std::unexpected(duplicate_field(s.tag));
        if (auto st = variant->read_tree(node, out, w); !st) return st;
        state = done;
        break;
      case after_content: {
        if (k == KeyClass::content) return std::unexpected(duplicate_field(s.content));
        auto v = tag_tree(s, node, w);
        if (!v) return std::unexpected(v.error());
        if (auto st = read_held_payload(**v, *content, out, w); !st) return st;
        state = done;
        break;
      }
      // Both keys have been seen by now, so either one is a repeat.
      case done:
        return std::unexpected(duplicate_field(k == KeyClass::tag ? s.tag : s.content));
    }
  }
  // An empty object ends in `start` and lacks its tag, just as one with content alone does.
  switch (state) {
    case start:
    case after_content:
      return std::unexpected(missing_field(s.tag));
    case after_tag:
      if (variant->has_payload()) return std::unexpected(missing_field(s.content));
      variant->set_without_payload(out);
      return {};
    case done:
      break;
  }
  return {};
}

// The header only declares the template, so these are the two tree types other sources can link
// against.
template Status read_tagged_tree<Value>(const TaggedShape&, Value&, void*, Wording);
template Status read_tagged_tree<Held>(const TaggedShape&, Held&, void*, Wording);

namespace {
// Matches by the alternative's number, not by position, so cases may be listed in another order
// than the variant's types.
const VariantBase& variant_for(const TaggedShape& s, std::size_t alternative) {
  for (const auto& v : s.variants) {
    if (v->alternative() == alternative) return *v;
  }
  std::abort();  // every alternative of the variant type has a case
}
}  // namespace

// Unlike variant_for, an alternative without a case is passed over and does not abort. When a read
// fails before its case is chosen, the alternative is that of the default-constructed variant.
void clear_tagged(const TaggedShape& s, std::size_t alternative, void* out) noexcept {
  for (const auto& v : s.variants) {
    if (v->alternative() == alternative) v->clear(out);
  }
}

// `alternative` must be the index of the variant at `in`, because the payload cases fetch their
// type with std::get, which throws on a mismatch. With the tag written first, reading the text
// back needs no held payload.
void write_tagged(const TaggedShape& s, std::size_t alternative, Writer& wr, const void* in) {
  const VariantBase& v = variant_for(s, alternative);
  wr.begin_object();
  wr.key(s.tag);
  wr.string(v.name());
  if (v.has_payload()) {
    wr.key(s.content);
    v.write(wr, in);
  }
  wr.end_object();
}

Value tagged_to_value(const TaggedShape& s, std::size_t alternative, const void* in) {
  const VariantBase& v = variant_for(s, alternative);
  Value::Object o;
  o.emplace(s.tag, Value(v.name()));
  // A case without payload adds no content member, not even a null one.
  if (v.has_payload()) o.emplace(s.content, v.to_value(in));
  return Value(std::move(o));
}

}  // namespace quillmarsh::json::detail
