#pragma once

// Adjacently tagged choices: a value that names its case under one key (the
// tag) and carries the case's payload under another (the content), e.g.
//   {"operation":"negotiate","payload":{"minimumVersion":3,"maximumVersion":3}}
//
// Accepted forms: the object form with tag and content in either order (a
// payload that comes before its tag is held as it came, with repeated keys
// kept, and read once the tag is known, by the same rules as in place); the
// tag as a string or as a one-member object {"name":null}; the array form
// [tag, content] (tag as a string only). A case without payload takes no
// content, or null. Nothing else is accepted: another key, a repeated tag or
// content, or anything after them, refuses (unless the choice skips unknown
// keys).
//
// The result is a std::variant with one alternative per case, each a record
// type (or an empty struct for a case without payload):
//
//   using Request = std::variant<Negotiate, ListAccounts>;
//   inline const auto kRequest = json::tagged<Request>("IpcRequest", "operation", "payload",
//       json::payload_variant<Request>("negotiate", kNegotiate),
//       json::unit_variant<Request, ListAccounts>("list_accounts"));

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::json {

namespace detail {

class VariantBase {
 public:
  VariantBase(std::string_view name, bool has_payload, std::size_t alternative)
      : name_(name), has_payload_(has_payload), alternative_(alternative) {}
  virtual ~VariantBase() = default;
  VariantBase(const VariantBase&) = delete;
  VariantBase& operator=(const VariantBase&) = delete;

  const std::string& name() const { return name_; }
  bool has_payload() const { return has_payload_; }
  std::size_t alternative() const { return alternative_; }
  // Told the choice's own name once the choice is built.
  virtual void name_choice(std::string_view) {}

  // Sets `out` (the variant) to this case, reading its payload.
  virtual Status read_text(TextReader& r, void* out) const = 0;
  virtual Status read_tree(Value& v, void* out, Wording w) const = 0;
  virtual Status read_tree(Held& v, void* out, Wording w) const = 0;
  virtual void set_without_payload(void* out) const = 0;
  // Clears the texts of this case's payload in `out`, which holds the case.
  virtual void clear(void*) const noexcept {}
  virtual void write(Writer& wr, const void* in) const = 0;
  virtual Value to_value(const void* in) const = 0;

 private:
  std::string name_;
  bool has_payload_;
  std::size_t alternative_;
};

struct TaggedShape {
  std::string expected;  // "adjacently tagged enum Name"
  std::string tag;
  std::string content;
  bool skip_unknown = false;
  bool tag_string_only = false;  // the tag as a string only, never {"name":null}
  std::vector<std::unique_ptr<VariantBase>> variants;
  std::vector<std::string> names;  // the variants' names, in order
};

Status read_tagged_text(const TaggedShape& s, TextReader& r, void* out);
template <class Tree>
Status read_tagged_tree(const TaggedShape& s, Tree& v, void* out, Wording w);
void write_tagged(const TaggedShape& s, std::size_t alternative, Writer& wr, const void* in);
// Clears the texts of the case `out` holds (its alternative's payload), as a
// record that failed to read is cleared.
void clear_tagged(const TaggedShape& s, std::size_t alternative, void* out) noexcept;
Value tagged_to_value(const TaggedShape& s, std::size_t alternative, const void* in);

template <class E, class P>
constexpr std::size_t alternative_of() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = std::variant_npos;
    ((std::is_same_v<P, std::variant_alternative_t<I, E>> ? (found = I, 0) : 0), ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<E>>{});
}

template <class E, class P>
class PayloadVariant final : public VariantBase {
 public:
  PayloadVariant(std::string_view name, const RecordDesc<P>* desc)
      : VariantBase(name, true, alternative_of<E, P>()), desc_(desc) {}
  Status read_text(TextReader& r, void* out) const override {
    auto& e = *static_cast<E*>(out);
    return read_record_text(desc_->shape(), r, &e.template emplace<P>());
  }
  Status read_tree(Value& v, void* out, Wording w) const override {
    auto& e = *static_cast<E*>(out);
    return read_record_tree(desc_->shape(), v, &e.template emplace<P>(), w);
  }
  Status read_tree(Held& v, void* out, Wording w) const override {
    auto& e = *static_cast<E*>(out);
    return read_record_tree(desc_->shape(), v, &e.template emplace<P>(), w);
  }
  void set_without_payload(void* out) const override { static_cast<E*>(out)->template emplace<P>(); }
  void clear(void* out) const noexcept override {
    if (auto* payload = std::get_if<P>(static_cast<E*>(out))) clear_record(desc_->shape(), payload);
  }
  void write(Writer& wr, const void* in) const override {
    write_record(desc_->shape(), wr, &std::get<P>(*static_cast<const E*>(in)));
  }
  Value to_value(const void* in) const override {
    return record_to_value(desc_->shape(), &std::get<P>(*static_cast<const E*>(in)));
  }

 private:
  const RecordDesc<P>* desc_;
};

// A case whose payload is a list of records, e.g. std::vector<Account>.
template <class E, class P>
class ListVariant final : public VariantBase {
 public:
  ListVariant(std::string_view name, const RecordDesc<P>* desc)
      : VariantBase(name, true, alternative_of<E, std::vector<P>>()), codec_{{desc}} {}
  Status read_text(TextReader& r, void* out) const override {
    return codec_.read_text(r, static_cast<E*>(out)->template emplace<std::vector<P>>());
  }
  Status read_tree(Value& v, void* out, Wording w) const override {
    return codec_.read_tree(v, static_cast<E*>(out)->template emplace<std::vector<P>>(), w);
  }
  Status read_tree(Held& v, void* out, Wording w) const override {
    return codec_.read_tree(v, static_cast<E*>(out)->template emplace<std::vector<P>>(), w);
  }
  void set_without_payload(void* out) const override { static_cast<E*>(out)->template emplace<std::vector<P>>(); }
  void clear(void* out) const noexcept override {
    if (auto* payload = std::get_if<std::vector<P>>(static_cast<E*>(out))) clear_read(*payload, codec_);
  }
  void write(Writer& wr, const void* in) const override {
    codec_.write(wr, std::get<std::vector<P>>(*static_cast<const E*>(in)));
  }
  Value to_value(const void* in) const override {
    return codec_.to_value(std::get<std::vector<P>>(*static_cast<const E*>(in)));
  }

 private:
  ListCodec<P, RecordCodec<P>> codec_;
};

// A case without payload. Its content may only be null; anything else is
// refused as not being "unit", or, when the case has a type name, as not
// being "unit variant <Choice>::<Type>".
template <class E, class P>
class UnitVariant final : public VariantBase {
 public:
  UnitVariant(std::string_view name, std::string_view type_name)
      : VariantBase(name, false, alternative_of<E, P>()), type_name_(type_name) {}
  void name_choice(std::string_view choice) override {
    if (!type_name_.empty()) expected_ = "unit variant " + std::string(choice) + "::" + type_name_;
  }
  Status read_text(TextReader& r, void* out) const override {
    set_without_payload(out);
    if (type_name_.empty()) return read_unit_text(r);
    auto c = r.peek_value();
    if (!c) return std::unexpected(c.error());
    if (*c != 'n') return std::unexpected(r.invalid_type_here(expected_));
    r.eat();
    return r.parse_ident("ull");
  }
  Status read_tree(Value& v, void* out, Wording w) const override { return read_unit(v, out, w); }
  Status read_tree(Held& v, void* out, Wording w) const override { return read_unit(v, out, w); }
  void set_without_payload(void* out) const override { static_cast<E*>(out)->template emplace<P>(); }
  void write(Writer& wr, const void*) const override { wr.null(); }
  Value to_value(const void*) const override { return Value(); }

 private:
  template <class Tree>
  Status read_unit(const Tree& v, void* out, Wording w) const {
    set_without_payload(out);
    if (type_name_.empty()) return read_unit_tree(v, w);
    if (v.kind() != Kind::null) return std::unexpected(invalid_type(describe(v, w), expected_));
    return {};
  }

  std::string type_name_;
  std::string expected_;
};

}  // namespace detail

template <class E>
class VariantSpec {
 public:
  explicit VariantSpec(std::unique_ptr<detail::VariantBase> v) : v_(std::move(v)) {}
  std::unique_ptr<detail::VariantBase> take() && { return std::move(v_); }

 private:
  std::unique_ptr<detail::VariantBase> v_;
};

template <class E, class P>
VariantSpec<E> payload_variant(std::string_view name, const RecordDesc<P>& desc) {
  static_assert(detail::alternative_of<E, P>() != std::variant_npos, "the payload type must be an alternative");
  return VariantSpec<E>(std::make_unique<detail::PayloadVariant<E, P>>(name, &desc));
}

// A case whose payload is a list of records: the alternative std::vector<P>.
template <class E, class P>
VariantSpec<E> list_variant(std::string_view name, const RecordDesc<P>& desc) {
  static_assert(detail::alternative_of<E, std::vector<P>>() != std::variant_npos,
                "the list type must be an alternative");
  return VariantSpec<E>(std::make_unique<detail::ListVariant<E, P>>(name, &desc));
}

// A case without payload; with `type_name`, a refused content names the case
// as "unit variant <Choice>::<type_name>".
template <class E, class P>
VariantSpec<E> unit_variant(std::string_view name, std::string_view type_name = {}) {
  static_assert(detail::alternative_of<E, P>() != std::variant_npos, "the case type must be an alternative");
  return VariantSpec<E>(std::make_unique<detail::UnitVariant<E, P>>(name, type_name));
}

template <class E>
class TaggedDesc {
 public:
  TaggedDesc(std::string_view name, std::string_view tag, std::string_view content, Flags flags,
             std::vector<std::unique_ptr<detail::VariantBase>> variants) {
    shape_.expected = "adjacently tagged enum " + std::string(name);
    shape_.tag = tag;
    shape_.content = content;
    shape_.skip_unknown = flags.skip_unknown;
    shape_.variants = std::move(variants);
    for (const auto& v : shape_.variants) {
      v->name_choice(name);
      shape_.names.push_back(v->name());
    }
  }
  const detail::TaggedShape& shape() const { return shape_; }
  // The tag only as a string, never as the one-member object {"name":null}.
  TaggedDesc&& tag_string_only() && {
    shape_.tag_string_only = true;
    return std::move(*this);
  }

 private:
  detail::TaggedShape shape_;
};

template <class E, class... Specs>
TaggedDesc<E> tagged(std::string_view name, std::string_view tag, std::string_view content, Flags flags,
                     Specs&&... specs) {
  std::vector<std::unique_ptr<detail::VariantBase>> variants;
  (variants.push_back(std::move(specs).take()), ...);
  return TaggedDesc<E>(name, tag, content, flags, std::move(variants));
}
template <class E, class... Specs>
TaggedDesc<E> tagged(std::string_view name, std::string_view tag, std::string_view content, VariantSpec<E>&& first,
                     Specs&&... specs) {
  return tagged<E>(name, tag, content, Flags{}, std::move(first), std::forward<Specs>(specs)...);
}

// The choice at the reader's cursor (inside a larger reader).
template <class E>
Read<E> read_tagged_at(const TaggedDesc<E>& desc, TextReader& r) {
  E out{};
  if (auto s = detail::read_tagged_text(desc.shape(), r, &out); !s) {
    detail::clear_tagged(desc.shape(), out.index(), &out);
    return std::unexpected(s.error());
  }
  return out;
}

template <class E>
Read<E> read_tagged_text(const TaggedDesc<E>& desc, std::string_view text, Wording w = Wording::standard) {
  TextReader r(text, w);
  auto out = read_tagged_at(desc, r);
  if (!out) return out;
  if (auto s = r.end(); !s) return std::unexpected(s.error());
  return out;
}

template <class E>
Read<E> read_tagged_value(const TaggedDesc<E>& desc, Value&& v, Wording w = Wording::standard) {
  E out{};
  if (auto s = detail::read_tagged_tree(desc.shape(), v, &out, w); !s) {
    detail::clear_tagged(desc.shape(), out.index(), &out);
    return std::unexpected(s.error());
  }
  return out;
}
template <class E>
Read<E> read_tagged_value(const TaggedDesc<E>& desc, const Value& v, Wording w = Wording::standard) {
  Value copy = v;
  return read_tagged_value(desc, std::move(copy), w);
}

template <class E>
Read<E> read_tagged_held(const TaggedDesc<E>& desc, Held&& h, Wording w = Wording::standard) {
  E out{};
  if (auto s = detail::read_tagged_tree(desc.shape(), h, &out, w); !s) {
    detail::clear_tagged(desc.shape(), out.index(), &out);
    return std::unexpected(s.error());
  }
  return out;
}
template <class E>
Read<E> read_tagged_held(const TaggedDesc<E>& desc, const Held& h, Wording w = Wording::standard) {
  Held copy = h;
  return read_tagged_held(desc, std::move(copy), w);
}

// Compact text, tag first, payload second; a case without payload has none.
template <class E>
std::string write_tagged_text(const TaggedDesc<E>& desc, const E& e) {
  std::string out;
  Writer wr(out);
  detail::write_tagged(desc.shape(), e.index(), wr, &e);
  return out;
}

template <class E>
Value tagged_to_value(const TaggedDesc<E>& desc, const E& e) {
  return detail::tagged_to_value(desc.shape(), e.index(), &e);
}

}  // namespace quillmarsh::json
