#include "base/json/writer.hpp"

#include <array>
#include <cmath>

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

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain text eight bytes at a time up to the next byte to escape.
    while (s.size() - i >= 8 && !detail::has_special_byte(detail::load_chunk(s.data() + i))) i += 8;
    if (i >= s.size()) break;
    const char e = kEscape[static_cast<unsigned char>(s[i])];
    if (e == 0) continue;
    out.append(s.data() + start, i - start);
    out.push_back('\\');
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(s[i]);
      out += "u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(e);
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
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
  out_ += std::to_string(u);
}

void Writer::signed_integer(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
}

void Writer::number(double d) {
  before_value();
  out_ += std::isfinite(d) ? format_double(d) : "null";
}

void Writer::string(std::string_view s) {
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
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::pretty) newline_indent();
  write_string(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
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
