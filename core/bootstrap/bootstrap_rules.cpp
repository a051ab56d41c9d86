/*
 * Checks single values and texts for the bootstrap code; a failed check carries a fixed text that
 * callers can pass straight up. The checks build on each other: identifiers, hashes and base64 go
 * through the string check, and a public origin ends in the host name check. Those for objects,
 * lists and strings return pointers into the value they were given, so that value must outlive the
 * result.
 */
#include "core/bootstrap/bootstrap_rules.hpp"

#include <array>
#include <set>

#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "base/url/url.hpp"

namespace quillmarsh::bootstrap {
namespace {

// The ASCII ranges are spelled out so that the locale has no say and bytes above 127 are refused.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Outcome<const json::Value::Object*> require_exact_fields(const json::Value& value,
                                                         std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return fail("Bootstrap expected object");
  const auto& object = value.as_object();
  if (object.size() != names.size()) return fail("Bootstrap invalid fields");
  // With the counts equal, finding each name also proves that there is no extra member, as long as
  // the caller lists no name twice.
  for (std::string_view name : names) {
    if (object.find(name) == object.end()) return fail("Bootstrap invalid fields");
  }
  return &object;
}

Outcome<const json::Value::Array*> require_list(const json::Value& value, std::size_t minimum, std::size_t maximum,
                                                Distinct distinct) {
  if (!value.is_array()) return fail("Bootstrap expected array");
  const auto& items = value.as_array();
  if (items.size() < minimum || items.size() > maximum) return fail("Bootstrap list size");
  // Repeats are recognised by the compact text of the key member (null when
  // the element has none) or of the whole element.
  std::set<std::string, std::less<>> seen;
  static const json::Value null_value;
  for (const auto& item : items) {
    const json::Value* key = &item;
    if (!distinct.key.empty()) {
      // Elements without the key member share the null key, so a list keyed by "id" may hold one
      // such element, but a second is reported as a duplicate.
      key = item.is_object() ? item.find(distinct.key) : nullptr;
      if (key == nullptr) key = &null_value;
    }
    // The compact text keeps the quotes of a string, so the string "1" and the number 1 count as
    // different.
    if (!seen.insert(json::write_compact(*key)).second) return fail("Bootstrap duplicate entry");
  }
  return &items;
}

Outcome<const json::String*> require_string(const json::Value& value) {
  if (!value.is_string()) return fail("Bootstrap expected string");
  return &value.as_string();
}

bool is_bootstrap_identifier(std::string_view text) {
  // Emptiness is tested before front(), which needs at least one character.
  if (text.empty() || text.size() > 128 || !is_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

Outcome<const json::String*> require_identifier(const json::Value& value, bool empty_allowed) {
  auto text = require_string(value);
  if (!text) return text;
  if (empty_allowed && (*text)->empty()) return text;
  if (!is_bootstrap_identifier(**text)) return fail("Bootstrap identifier");
  return text;
}

Outcome<std::uint64_t> require_integer(const json::Value& value) {
  // The kind is tested before the number is read; the limit itself is still accepted.
  if (value.kind() != json::Kind::unsigned_integer || value.as_unsigned() > kMaxBootstrapInteger) {
    return fail("Bootstrap invalid integer");
  }
  return value.as_unsigned();
}

bool is_bootstrap_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Check require_hash(const json::Value& value) {
  auto text = require_string(value);
  if (!text) return unexpected(text.error());
  if (!is_bootstrap_hash(**text)) return fail("Bootstrap invalid hash");
  return {};
}

Outcome<std::vector<std::uint8_t>> require_base64_bytes(const json::Value& value, std::size_t count) {
  auto text = require_string(value);
  if (!text) return unexpected(text.error());
  // The canonical decoder requires the padding and zero unused bits, so a
  // text it accepts re-encodes to itself.
  auto bytes = base64_decode(**text, Base64Decoding::canonical);
  if (!bytes) return fail("Bootstrap invalid base64");
  // The exact count matters to callers that need fixed-size keys or signatures: for a count of 32
  // the text has 44 characters, one of them padding.
  if (bytes->size() != count || base64_encode(*bytes) != **text) return fail("Bootstrap invalid key/signature length");
  return std::move(*bytes);
}

Check require_origin(std::string_view text, bool public_scope) {
  auto url = Url::parse(text);
  if (!url) return fail("Bootstrap invalid origin");
  if (url->scheme() != "http" && url->scheme() != "https") return fail("Bootstrap invalid origin");
  // Comparing with the serialized origin refuses whatever an origin does not carry, such as a
  // path, a query or a trailing slash.
  if (url->origin().ascii_serialization() != text) return fail("Bootstrap invalid origin");
  if (url->has_credentials()) return fail("Bootstrap invalid origin");
  if (public_scope) {
    if (url->scheme() != "https") return fail("Bootstrap public HTTPS required");
    const auto host = url->host();
    if (!host) return fail("Bootstrap public hostname");
    return require_public_hostname(*host);
  }
  return {};
}

Check require_public_hostname(std::string_view text) {
  const auto refuse = [] { return fail("Bootstrap public hostname"); };
  if (text.size() > 253 || text.find('.') == std::string_view::npos) return refuse();
  bool digits_and_dots = true;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.')) digits_and_dots = false;
  }
  if (digits_and_dots) return refuse();
  // The lowered copy serves only the suffix test; the labels below are read from the original
  // text, so capitals are still refused.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 5> kReserved{".local", ".localhost", ".internal", ".invalid", ".test"};
  // Each suffix starts with a dot and so matches whole labels only: a.test is refused here,
  // a.contest is not.
  for (std::string_view suffix : kReserved) {
    if (ends_with(lower, suffix)) return refuse();
  }
  std::size_t start = 0;
  // Takes one label per round: for "a.example" first "a", then "example" from index 2, where no
  // dot is left and the loop ends. A trailing or doubled dot gives an empty label, which is
  // refused.
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || !is_alnum(label.front()) || !is_alnum(label.back())) return refuse();
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return refuse();
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

}  // namespace quillmarsh::bootstrap
