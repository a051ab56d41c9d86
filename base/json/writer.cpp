#include "base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/json/length.hpp"
#include "base/json/string_bytes.hpp"

namespace quillmarsh::json {

namespace {

// For each byte: 0 = written as is, otherwise the letter of its short escape,
// or 'u' for the \u00xx form.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Where the first byte that needs escaping is, or the length when none does.
std::size_t first_special(std::string_view s) noexcept {
  if (s.size() < 8) {
    std::size_t i = 0;
    while (i < s.size() && kEscape[static_cast<unsigned char>(s[i])] == 0) ++i;
    return i;
  }
#if defined(__SSE2__)
  if (s.size() >= 16) {
    const auto first_of_sixteen = [&](std::size_t at) -> std::size_t {
      const unsigned marks = detail::sixteen_marks(s.data() + at).special;
      return marks == 0 ? s.size() : at + static_cast<std::size_t>(std::countr_zero(marks));
    };
    std::size_t i = 0;
    for (; s.size() - i > 16; i += 16) {
      if (const std::size_t found = first_of_sixteen(i); found != s.size()) return found;
    }
    // The last sixteen, overlapping as below.
    return first_of_sixteen(s.size() - 16);
  }
#endif
  const auto first_in = [&](std::size_t at) -> std::size_t {
    const std::uint64_t marks = detail::special_byte_marks(detail::load_chunk(s.data() + at));
    return marks == 0 ? s.size() : at + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  };
  std::size_t i = 0;
  for (; s.size() - i > 8; i += 8) {
    if (const std::size_t found = first_in(i); found != s.size()) return found;
  }
  // The last eight bytes, overlapping those already found plain: the first
  // mark among them is then the first special byte of the rest.
  return first_in(s.size() - 8);
}

// The escaped text of s[from..], quote included, after its plain start.
void write_escaped_rest(std::string& out, std::string_view s, std::size_t from) {
  std::size_t start = from;
  for (std::size_t i = from; i < s.size(); ++i) {
    // Plain text eight bytes at a time up to the next byte to escape.
    while (s.size() - i >= 8 && !detail::has_special_byte(detail::load_chunk(s.data() + i))) i += 8;
    if (i >= s.size()) break;
    const char e = kEscape[static_cast<unsigned char>(s[i])];
    if (e == 0) continue;
    out.append(s.data() + start, i - start);
    char escape[6] = {'\\', e};
    std::size_t n = 2;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(s[i]);
      escape[2] = '0';
      escape[3] = '0';
      escape[4] = kHex[c >> 4];
      escape[5] = kHex[c & 0xF];
      n = 6;
    }
    out.append(escape, n);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// `lead` (a comma or nothing), the string literal, then `tail` (": ", ":" or
// nothing). Most texts need no escape: those go out in one step with one
// copy, since every call into the string costs more than their bytes do.
void write_quoted(std::string& out, std::string_view lead, std::string_view s, std::string_view tail) {
  const std::size_t plain = first_special(s);
  if (plain == s.size()) {
    const std::size_t at = out.size();
    const std::size_t end = at + lead.size() + s.size() + 2 + tail.size();
    // The new length is `end`, not the size handed in: a string that grows
    // may hand in its whole new capacity.
    out.resize_and_overwrite(end, [&](char* p, std::size_t) {
      p += at;
      for (char c : lead) *p++ = c;
      *p++ = '"';
      std::memcpy(p, s.data(), s.size());
      p += s.size();
      *p++ = '"';
      for (char c : tail) *p++ = c;
      return end;
    });
    return;
  }
  out.append(lead);
  out.push_back('"');
  out.append(s.data(), plain);
  write_escaped_rest(out, s, plain);
  out.append(tail);
}

// The quoted, escaped length of a string.
std::size_t quoted_length(std::string_view s) noexcept {
  std::size_t n = s.size() + 2;
  for (std::size_t i = first_special(s); i < s.size(); ++i) {
    const char e = kEscape[static_cast<unsigned char>(s[i])];
    n += e == 0 ? 0 : e == 'u' ? 5 : 1;
  }
  return n;
}

std::size_t decimal_length(std::uint64_t u) noexcept {
  std::size_t n = 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// The longest a string's quoted text can be: each byte escaped as \u00XX.
std::size_t longest_quoted_length(std::string_view s) noexcept { return 6 * s.size() + 2; }

// Adds v's length to `total` (with `bounded`, a bound on it: texts at their
// longest escaped form, none of them looked into); false once the total is
// past `limit`. Each object key passed is handed to `on_key` on the way.
template <bool bounded = false, class OnKey>
bool add_compact_length(const Value& v, std::size_t limit, std::size_t& total, OnKey& on_key) {
  const auto quoted = [](std::string_view s) { return bounded ? longest_quoted_length(s) : quoted_length(s); };
  switch (v.kind()) {
    case Kind::null: total += 4; break;
    case Kind::boolean: total += v.as_bool() ? 4 : 5; break;
    case Kind::unsigned_integer: total += decimal_length(v.as_unsigned()); break;
    case Kind::negative_integer:
      total += 1 + decimal_length(0 - static_cast<std::uint64_t>(v.as_negative()));
      break;
    case Kind::floating: total += std::isfinite(v.as_double()) ? format_double(v.as_double()).size() : 4; break;
    case Kind::string: total += quoted(v.as_string()); break;
    case Kind::array: {
      const auto& items = v.as_array();
      total += items.empty() ? 2 : items.size() + 1;  // brackets and commas
      for (const auto& e : items) {
        if (!add_compact_length<bounded>(e, limit, total, on_key)) return false;
      }
      break;
    }
    case Kind::object: {
      const auto& members = v.as_object();
      total += members.empty() ? 2 : 2 * members.size() + 1;  // braces, colons and commas
      for (const auto& [k, e] : members) {
        on_key(std::string_view(k));
        total += quoted(k);
        if (!add_compact_length<bounded>(e, limit, total, on_key)) return false;
      }
      break;
    }
  }
  return total <= limit;
}

}  // namespace

void write_string(std::string& out, std::string_view s) { write_quoted(out, {}, s, {}); }

std::size_t compact_length(const Value& v, std::size_t limit) {
  std::size_t total = 0;
  const auto no_test = [](std::string_view) {};
  add_compact_length(v, limit, total, no_test);
  return total;
}

std::size_t compact_length(const Value& v, std::size_t limit, bool (*key_test)(std::string_view), bool& any_key) {
  std::size_t total = 0;
  any_key = false;
  // Once a key has passed, the rest are counted only.
  const auto test = [&](std::string_view key) {
    if (!any_key) any_key = key_test(key);
  };
  add_compact_length(v, limit, total, test);
  return total;
}

bool compact_length_exceeds(const Value& v, std::size_t limit, bool (*key_test)(std::string_view), bool& any_key) {
  std::size_t bound = 0;
  any_key = false;
  const auto test = [&](std::string_view key) {
    if (!any_key) any_key = key_test(key);
  };
  // Within the bound, every key was handed on and the answer is no.
  if (add_compact_length<true>(v, limit, bound, test)) return false;
  return compact_length(v, limit, key_test, any_key) > limit;
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char digits[20];
  out_.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, u).ptr - digits));
}

void Writer::signed_integer(std::int64_t i) {
  before_value();
  char digits[20];
  out_.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, i).ptr - digits));
}

void Writer::number(double d) {
  before_value();
  out_ += std::isfinite(d) ? format_double(d) : "null";
}

void Writer::string(std::string_view s) {
  // The comma goes out with the text when no line break comes between.
  if (!after_key_ && !has_items_.empty() && has_items_.back() && style_ == Style::compact) {
    write_quoted(out_, ",", s, {});
    return;
  }
  before_value();
  write_string(out_, s);
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::pretty) newline_indent();
  out_.push_back(']');
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::end_object() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::pretty) newline_indent();
  out_.push_back('}');
}

void Writer::key(std::string_view k) {
  const bool comma = has_items_.back();
  has_items_.back() = true;
  after_key_ = true;
  if (style_ == Style::pretty) {
    if (comma) out_.push_back(',');
    newline_indent();
    write_quoted(out_, {}, k, ": ");
    return;
  }
  write_quoted(out_, comma ? std::string_view(",") : std::string_view(), k, ":");
}

void Writer::plain_key(std::string_view comma_quoted) {
  if (style_ == Style::pretty) {
    key(comma_quoted.substr(2, comma_quoted.size() - 3));
    return;
  }
  const bool comma = has_items_.back();
  has_items_.back() = true;
  after_key_ = true;
  // What write_quoted writes for a key without a byte to escape, in one step.
  const std::string_view text = comma ? comma_quoted : comma_quoted.substr(1);
  const std::size_t at = out_.size();
  const std::size_t end = at + text.size() + 1;
  out_.resize_and_overwrite(end, [&](char* p, std::size_t) {
    std::memcpy(p + at, text.data(), text.size());
    p[end - 1] = ':';
    return end;
  });
}

void Writer::finish() {
  if (style_ == Style::pretty) out_.push_back('\n');
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: null(); break;
    case Kind::boolean: boolean(v.as_bool()); break;
    case Kind::unsigned_integer: unsigned_integer(v.as_unsigned()); break;
    case Kind::negative_integer: signed_integer(v.as_negative()); break;
    case Kind::floating: number(v.as_double()); break;
    case Kind::string: string(v.as_string()); break;
    case Kind::array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Kind::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string write_compact(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  Writer w(out, Style::pretty);
  w.value(v);
  w.finish();
  return out;
}

}  // namespace quillmarsh::json
