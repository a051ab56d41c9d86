#include "base/json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/json/string_bytes.hpp"
#include "base/text/utf8.hpp"

namespace quillmarsh::json {

namespace msg {
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
// One allowance of 128 levels whose last level refuses: 127 read, the 128th
// refused, for every reader (also where a record speaks of nesting "beyond
// 128 levels").
constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

std::string Error::sentence() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error{"invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error{"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

Error invalid_length(std::size_t count, std::string_view expected) {
  return Error{"invalid length " + std::to_string(count) + ", expected " + std::string(expected)};
}

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

Error unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string m = "unknown field `" + std::string(key) + "`, ";
  m += keys.empty() ? "there are no fields" : "expected " + expected_names(keys);
  return Error{std::move(m)};
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string m = "unknown variant `" + std::string(name) + "`, ";
  m += names.empty() ? "there are no variants" : "expected " + expected_names(names);
  return Error{std::move(m)};
}

Error missing_field(std::string_view key) { return Error{"missing field `" + std::string(key) + "`"}; }

Error duplicate_field(std::string_view key) { return Error{"duplicate field `" + std::string(key) + "`"}; }

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::pair<std::size_t, std::size_t> TextReader::position_of(std::size_t index) const {
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < index && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

Error TextReader::peek_error(std::string_view message) const {
  auto [line, column] = position_of(std::min(text_.size(), index_ + 1));
  return Error{std::string(message), line, column};
}

Error TextReader::error(std::string_view message) const {
  auto [line, column] = position_of(index_);
  return Error{std::string(message), line, column};
}

Error TextReader::fix(Error e) const {
  if (!e.has_position()) {
    auto [line, column] = position_of(index_);
    e.line = line;
    e.column = column;
  }
  return e;
}


Read<unsigned char> TextReader::peek_value_past_space() {
  auto c = peek_token();
  if (!c) return std::unexpected(peek_error(msg::eof_value));
  return *c;
}

Status TextReader::end() {
  if (peek_token()) return std::unexpected(peek_error(msg::trailing_characters));
  return {};
}

Status TextReader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error(msg::recursion_limit));
  }
  return {};
}

Status TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error(msg::eof_value));
    const char c = text_[index_++];
    if (c != expected) return std::unexpected(error(msg::expected_ident));
  }
  return {};
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at `p` (a byte
// above ASCII), or 0 where none does: no overlong forms, no surrogates,
// nothing above U+10FFFF. A continuation byte is never a quote, a backslash
// or a control character, so a sequence cut short by one is refused.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = *p;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return need + 1;
}

}  // namespace

inline std::size_t TextReader::plain_run_end(std::size_t from, bool& ill_formed) const noexcept {
#if defined(__SSE2__)
  // Most strings and keys are plain ASCII that ends within a block or two.
  const std::size_t n = text_.size();
  std::size_t at = from;
  while (n - at >= 16) {
    const auto marks = detail::sixteen_marks(text_.data() + at);
    const unsigned stop = marks.special | marks.high;
    if (stop == 0) {
      at += 16;
      continue;
    }
    const auto first = static_cast<std::size_t>(std::countr_zero(stop));
    if ((marks.special >> first) & 1U) return at + first;
    return plain_run_rest(at + first, ill_formed);
  }
  return plain_run_rest(at, ill_formed);
#else
  return plain_run_rest(from, ill_formed);
#endif
}

std::size_t TextReader::plain_run_rest(std::size_t from, bool& ill_formed) const noexcept {
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t at = from;
  for (;;) {
    // Plain ASCII a block at a time, up to the first byte that is special
    // (where the run ends) or above ASCII (checked below).
    bool above_ascii = false;
#if defined(__SSE2__)
    while (n - at >= 16) {
      const auto marks = detail::sixteen_marks(text_.data() + at);
      const unsigned stop = marks.special | marks.high;
      if (stop == 0) {
        at += 16;
        continue;
      }
      const int first = std::countr_zero(stop);
      at += static_cast<std::size_t>(first);
      if ((marks.special >> first) & 1U) return at;
      above_ascii = true;
      break;
    }
#endif
    if (!above_ascii) {
      while (n - at >= 8) {
        const std::uint64_t chunk = detail::load_chunk(text_.data() + at);
        if (detail::has_special_byte(chunk) || detail::has_high_byte(chunk)) break;
        at += 8;
      }
      for (;; ++at) {
        if (at >= n) return n;
        const unsigned char c = bytes[at];
        if (c == '"' || c == '\\' || c < 0x20) return at;
        if (c >= 0x80) break;
      }
    }
    // Text above ASCII is checked here, in the same scan: each run of a
    // string is well-formed exactly when the whole decoded string is, since
    // what an escape decodes to is a whole sequence of its own.
    const std::size_t length = utf8_sequence_length(bytes + at, bytes + n);
    if (length == 0) {
      ill_formed = true;
      ++at;
    } else {
      at += length;
    }
  }
}

namespace {

// A string's room is given up only once overwritten: what it held may have
// been a secret (the scratch buffer passes every skipped value).
template <class S>
void renew(S& s, S fresh) {
  secure_clear(s.data(), s.capacity());
  s = std::move(fresh);
}

// The string `s` made at exactly `length` bytes: assigning into a string
// without the room would round its allocation up to twice its inline room.
template <class S>
void assign_exact(S& s, const char* data, std::size_t length) {
  if (length <= s.capacity()) {
    s.resize_and_overwrite(length, [data](char* p, std::size_t room) {
      std::memcpy(p, data, room);
      return room;
    });
  } else {
    renew(s, S(data, length, s.get_allocator()));
  }
}

}  // namespace

template <class S>
Status TextReader::parse_string_into(S& out) {
  const std::size_t start = index_;
  bool ill_formed = false;
  const std::size_t stop = plain_run_end(start, ill_formed);
  if (stop < text_.size() && text_[stop] == '"') {
    // No escape: the string is its text, made once at its length.
    assign_exact(out, text_.data() + start, stop - start);
    index_ = stop + 1;
    if (ill_formed) return std::unexpected(error(msg::invalid_code_point));
    return {};
  }
  return parse_string_rest(out, start, stop, ill_formed);
}

template <class S>
Status TextReader::parse_string_rest(S& out, std::size_t start, std::size_t stop, bool ill_formed) {
  const std::size_t n = text_.size();
  index_ = stop;
  if (index_ >= n) {
    out.clear();
    return std::unexpected(error(msg::eof_string));
  }
  // Escapes only shorten the text they stand in, so the raw text up to the
  // closing quote is room enough for the whole string: it is made once.
  {
    std::size_t close = index_;
    while (close < n && text_[close] != '"') close += text_[close] == '\\' ? 2 : 1;
    out.clear();
    const std::size_t room = std::min(close, n) - start;
    if (room > out.capacity()) {
      S fresh(out.get_allocator());
      fresh.reserve(room);
      renew(out, std::move(fresh));
    }
  }
  for (;;) {
    if (index_ >= n) return std::unexpected(error(msg::eof_string));
    const auto c = static_cast<unsigned char>(text_[index_]);
    out.append(text_.data() + start, index_ - start);
    if (c == '"') {
      ++index_;
      if (ill_formed) return std::unexpected(error(msg::invalid_code_point));
      return {};
    }
    if (c != '\\') {
      ++index_;
      return std::unexpected(error(msg::control_character));
    }
    ++index_;
    if (index_ >= n) return std::unexpected(error(msg::eof_string));
    const char e = text_[index_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Read<std::uint32_t> {
          if (n < index_ + 4) {
            index_ = n;
            return std::unexpected(error(msg::eof_string));
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(static_cast<unsigned char>(text_[index_++]));
            if (h < 0) return std::unexpected(error(msg::invalid_escape));
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error(msg::lone_surrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by an escaped trailing one.
          for (char want : {'\\', 'u'}) {
            if (index_ >= n) return std::unexpected(error(msg::eof_string));
            if (text_[index_++] != want) return std::unexpected(error(msg::unexpected_end_of_hex));
          }
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error(msg::lone_surrogate));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return std::unexpected(error(msg::invalid_escape));
    }
    start = index_;
    index_ = plain_run_end(index_, ill_formed);
  }
}

Status TextReader::parse_string(std::string& out) { return parse_string_into(out); }
Status TextReader::parse_string(SecretStdString& out) { return parse_string_into(out); }

TextReader::~TextReader() {
  // Skipped values and found-words pass through the scratch buffer; a value
  // passed over may have been a secret.
  secure_clear(scratch_.data(), scratch_.capacity());
  // A tree left part-built (an exception while reading) goes before the
  // arena its pieces lie in.
  values_.clear();
  keys_.clear();
  if (arena_ != nullptr) detail::Arena::release(arena_);
}

detail::Arena& TextReader::arena() {
  // A whole document's tree takes about as much arena as its text is long.
  // A value read inside a larger document (a record's free-form member) is
  // likely much smaller than what is left of the text: it starts small.
  if (arena_ == nullptr) {
    const std::size_t rest = text_.size() - index_;
    arena_ = detail::Arena::make(tree_start_ == 0 ? rest : std::min<std::size_t>(rest, 4096));
  }
  return *arena_;
}

Read<Number> TextReader::parse_number(bool positive) {
  const std::size_t n = text_.size();
  const std::size_t start = index_;
  auto peek_digit = [&] { return index_ < n && is_digit(static_cast<unsigned char>(text_[index_])); };

  if (index_ >= n) return std::unexpected(error(msg::eof_value));
  const auto first = static_cast<unsigned char>(text_[index_++]);
  if (first == '0') {
    if (peek_digit()) return std::unexpected(peek_error(msg::invalid_number));
  } else if (first >= '1' && first <= '9') {
    while (peek_digit()) ++index_;
  } else {
    return std::unexpected(error(msg::invalid_number));
  }
  bool is_float = false;
  if (index_ < n && text_[index_] == '.') {
    ++index_;
    if (!peek_digit()) {
      return std::unexpected(peek_error(index_ < n ? msg::invalid_number : msg::eof_value));
    }
    while (peek_digit()) ++index_;
    is_float = true;
  }
  if (index_ < n && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    if (index_ < n && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= n) return std::unexpected(error(msg::eof_value));
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) return std::unexpected(error(msg::invalid_number));
    while (peek_digit()) ++index_;
    is_float = true;
  }
  const std::string_view digits = text_.substr(start, index_ - start);

  Number num;
  if (!is_float) {
    std::uint64_t v = 0;
    bool overflow = false;
    // Nineteen digits always fit in 64 bits; only a longer number is
    // checked digit by digit.
    if (digits.size() <= 19) {
      for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    } else {
      for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        v = v * 10 + d;
      }
    }
    if (!overflow) {
      if (positive) {
        num.kind = Kind::unsigned_integer;
        num.u = v;
        return num;
      }
      // -0 and magnitudes beyond the signed range take the floating kind.
      if (v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        num.kind = Kind::negative_integer;
        num.i = static_cast<std::int64_t>(0 - v);
        return num;
      }
      num.kind = Kind::floating;
      num.f = -static_cast<double>(v);
      return num;
    }
  }
  double d = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow (refused) from underflow (zero): the decimal magnitude is
    // the count of significant integer digits, or minus the zeros after the
    // point, plus the exponent.
    long magnitude = 0;
    std::size_t k = 0;
    while (k < digits.size() && digits[k] == '0') ++k;
    std::size_t int_digits = 0;
    while (k < digits.size() && is_digit(static_cast<unsigned char>(digits[k]))) ++k, ++int_digits;
    if (int_digits > 0) {
      magnitude = static_cast<long>(int_digits);
    } else if (k < digits.size() && digits[k] == '.') {
      ++k;
      long zeros = 0;
      while (k < digits.size() && digits[k] == '0') ++k, ++zeros;
      magnitude = -zeros;
    }
    auto e = digits.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view ex = digits.substr(e + 1);
      bool neg = false;
      if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
        neg = ex[0] == '-';
        ex.remove_prefix(1);
      }
      long ev = 0;
      for (char c : ex) {
        ev = std::min<long>(ev * 10 + (c - '0'), 1L << 40);
      }
      magnitude += neg ? -ev : ev;
    }
    if (magnitude > 0) return std::unexpected(error(msg::number_out_of_range));
    d = 0;
  }
  num.kind = Kind::floating;
  num.f = positive ? d : -d;
  return num;
}

Error TextReader::invalid_type_here(std::string_view expected) {
  std::string found;
  const auto c = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : '\0';
  switch (c) {
    case 'n':
      ++index_;
      if (auto s = parse_ident("ull"); !s) return s.error();
      found = describe_null(wording_);
      break;
    case 't':
      ++index_;
      if (auto s = parse_ident("rue"); !s) return s.error();
      found = describe_bool(true);
      break;
    case 'f':
      ++index_;
      if (auto s = parse_ident("alse"); !s) return s.error();
      found = describe_bool(false);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = c != '-';
      if (!positive) ++index_;
      auto num = parse_number(positive);
      if (!num) return num.error();
      found = num->kind == Kind::unsigned_integer   ? describe_unsigned(num->u)
              : num->kind == Kind::negative_integer ? describe_negative(num->i)
                                                    : describe_double(num->f);
      break;
    }
    case '"': {
      ++index_;
      if (auto s = parse_string(scratch_); !s) return s.error();
      found = describe_string(scratch_);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error(msg::expected_value);
  }
  return fix(invalid_type(found, expected));
}

Read<bool> TextReader::has_next_element_past_space(bool& first) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(msg::eof_list));
  if (*peek == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*peek != ',') return std::unexpected(peek_error(msg::expected_list_comma));
  eat();
  auto next = peek_token();
  if (!next) return std::unexpected(peek_error(msg::eof_value));
  if (*next == ']') return std::unexpected(peek_error(msg::trailing_comma));
  return true;
}

Read<bool> TextReader::has_next_key_past_space(bool& first) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(msg::eof_object));
  if (*peek == '}') return false;
  if (first) {
    first = false;
    if (*peek == '"') return true;
    return std::unexpected(peek_error(msg::key_must_be_string));
  }
  if (*peek != ',') return std::unexpected(peek_error(msg::expected_object_comma));
  eat();
  auto next = peek_token();
  if (!next) return std::unexpected(peek_error(msg::eof_value));
  if (*next == '"') return true;
  if (*next == '}') return std::unexpected(peek_error(msg::trailing_comma));
  return std::unexpected(peek_error(msg::key_must_be_string));
}

Status TextReader::parse_key(std::string& out) {
  eat();
  return parse_string(out);
}

Read<std::string_view> TextReader::parse_key_view(std::string& buffer) {
  eat();
  const std::size_t start = index_;
  bool ill_formed = false;
  const std::size_t stop = plain_run_end(start, ill_formed);
  if (!ill_formed && stop < text_.size() && text_[stop] == '"') {
    index_ = stop + 1;
    return text_.substr(start, stop - start);
  }
  // Escapes, ill-formed UTF-8 and every failure take the decoding road from
  // the same place, so they are read and placed as parse_key does.
  if (auto st = parse_string_into(buffer); !st) return std::unexpected(st.error());
  return std::string_view(buffer);
}

Status TextReader::parse_colon_past_space() {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(msg::eof_object));
  if (*peek != ':') return std::unexpected(peek_error(msg::expected_colon));
  eat();
  return {};
}

Status TextReader::end_seq() {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(msg::eof_list));
  if (*peek == ']') {
    eat();
    return {};
  }
  if (*peek == ',') {
    eat();
    auto next = peek_token();
    if (next && *next == ']') return std::unexpected(peek_error(msg::trailing_comma));
  }
  return std::unexpected(peek_error(msg::trailing_characters));
}

Status TextReader::end_map() {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(msg::eof_object));
  if (*peek == '}') {
    eat();
    return {};
  }
  if (*peek == ',') return std::unexpected(peek_error(msg::trailing_comma));
  return std::unexpected(peek_error(msg::trailing_characters));
}

namespace {

template <class Tree>
Tree number_tree(const Number& num) {
  switch (num.kind) {
    case Kind::unsigned_integer: return Tree(num.u);
    case Kind::negative_integer: return Tree(num.i);
    default: return Tree(num.f);
  }
}


}  // namespace

// The stepping every tree road shares: the opening bracket is next; each
// element (or key and colon, then the member's value) is read by the
// callbacks, and the closing bracket ends it.
template <class Element>
Status TextReader::each_element(Element&& element) {
  if (auto s = enter(); !s) return s;
  eat();
  bool first = true;
  Status result;
  for (;;) {
    auto more = has_next_element(first);
    if (!more) {
      result = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    if (result = element(); !result) break;
  }
  leave();
  if (!result) return result;
  return end_seq();
}

// `key` reads the key at its opening quote and keeps it where the caller
// wants it; `member` then reads the value.
template <class KeyStep, class Member>
Status TextReader::each_member(KeyStep&& key, Member&& member) {
  if (auto s = enter(); !s) return s;
  eat();
  bool first = true;
  Status result;
  for (;;) {
    auto more = has_next_key(first);
    if (!more) {
      result = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    if (result = key(); !result) break;
    if (result = parse_colon(); !result) break;
    if (result = member(); !result) break;
  }
  leave();
  if (!result) return result;
  return end_map();
}

template <class Tree>
Read<Tree> TextReader::read_tree() {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(msg::eof_value));
  switch (*peek) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
      return Tree(nullptr);
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return std::unexpected(s.error());
      return Tree(true);
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return std::unexpected(s.error());
      return Tree(false);
    case '-': {
      eat();
      auto num = parse_number(false);
      if (!num) return std::unexpected(num.error());
      return number_tree<Tree>(*num);
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto num = parse_number(true);
      if (!num) return std::unexpected(num.error());
      return number_tree<Tree>(*num);
    }
    case '"': {
      eat();
      std::string s;
      if (auto st = parse_string(s); !st) return std::unexpected(st.error());
      return Tree(std::move(s));
    }
    case '[': {
      typename Tree::Array items;
      auto read = each_element([&]() -> Status {
        auto item = read_tree<Tree>();
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
        return {};
      });
      if (!read) return std::unexpected(read.error());
      return Tree(std::move(items));
    }
    case '{': {
      Held::Members members;
      std::string key;
      auto read = each_member([&] { return parse_key(key); },
                              [&]() -> Status {
                                auto item = read_tree<Tree>();
                                if (!item) return std::unexpected(item.error());
                                members.emplace_back(std::move(key), std::move(*item));
                                return {};
                              });
      if (!read) return std::unexpected(read.error());
      return Tree(std::move(members));
    }
    default:
      return std::unexpected(peek_error(msg::expected_value));
  }
}


// The value tree is built on two stacks the reader keeps between documents:
// each value read goes on top of the value stack, each key on the key stack,
// and a closing bracket takes its elements or members off the top into one
// allocation of the exact size, members sorted by key.
Status TextReader::push_value() {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(msg::eof_value));
  switch (*peek) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return s;
      values_.emplace_back(nullptr);
      return {};
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return s;
      values_.emplace_back(true);
      return {};
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return s;
      values_.emplace_back(false);
      return {};
    case '-': {
      eat();
      auto num = parse_number(false);
      if (!num) return std::unexpected(num.error());
      values_.push_back(number_tree<Value>(*num));
      return {};
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto num = parse_number(true);
      if (!num) return std::unexpected(num.error());
      values_.push_back(number_tree<Value>(*num));
      return {};
    }
    case '"': {
      eat();
      // Most strings hold no escape: they are made in one allocation of
      // their exact size (appending would round it up to twice the inline
      // room). Anything else, errors included, is read the careful way.
      bool ill_formed = false;
      const std::size_t end = plain_run_end(index_, ill_formed);
      if (!ill_formed && end < text_.size() && text_[end] == '"') {
        const std::string_view plain = text_.substr(index_, end - index_);
        index_ = end + 1;
        values_.emplace_back(arena(), plain);
        return {};
      }
      // The careful way reads into the scratch buffer (cleared when the
      // reader ends, as a value may be a secret), and the string is then
      // made at its exact size rather than grown by appending.
      if (auto s = parse_string(scratch_); !s) return s;
      values_.emplace_back(arena(), std::string_view(scratch_));
      return {};
    }
    case '[': {
      const std::size_t base = values_.size();
      if (auto read = each_element([this] { return push_value(); }); !read) return read;
      // The elements move to the arena byte for byte, and leave the stack
      // without being destroyed.
      const std::size_t count = values_.size() - base;
      Value* items = nullptr;
      if (count != 0) {
        items = static_cast<Value*>(arena().allocate(sizeof(Value) * count));
        std::memcpy(static_cast<void*>(items), static_cast<const void*>(values_.data() + base), sizeof(Value) * count);
        values_.slots_.size_ = static_cast<std::uint32_t>(base);
      }
      Value& array = values_.emplace_back(Array());
      if (count != 0) array.a_.slots_.adopt_tree_buffer(items, count);
      return {};
    }
    case '{': {
      const std::size_t base = values_.size(), key_base = keys_.size();
      // Keys are made straight from the text where they stand (most are
      // plain ASCII); the others are decoded through the key buffer.
      auto read = each_member(
          [this]() -> Status {
            auto key = parse_key_view(key_text_);
            if (!key) return std::unexpected(key.error());
            keys_.emplace_back([this](std::size_t n) { return arena().allocate(n); }, *key);
            return {};
          },
          [this] { return push_value(); });
      if (!read) return read;
      close_object(base, key_base);
      return {};
    }
    default:
      return std::unexpected(peek_error(msg::expected_value));
  }
}

namespace {

// The sorted order of a sequence of keys that each came once, kept for the
// few longer sequences a document repeats (its records, and the records in
// them): the first such object is sorted, the next ones with the same keys
// in the same order take that order after one comparison per key. The order
// is a function of the sequence alone, so every result stays what sorting
// gives.
struct KnownShape {
  std::vector<std::uint32_t> lengths;  // of each key, in arrival order
  std::string text;                     // the keys one after another
  std::vector<std::uint32_t> order;     // arrival indexes in key order
};
constexpr std::size_t kShapeMin = 8;
constexpr std::size_t kShapeMax = 64;
constexpr std::size_t kShapes = 4;
thread_local std::array<KnownShape, kShapes> known_shapes;

KnownShape& shape_slot(const Key* keys, std::size_t count) {
  const std::uint64_t mixed = (keys[0].leading_bytes() ^ count) * 0x9e3779b97f4a7c15ull;
  return known_shapes[mixed >> 62];
}

bool has_keys(const KnownShape& shape, const Key* keys, std::size_t count) {
  if (shape.lengths.size() != count) return false;
  const char* at = shape.text.data();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = keys[i].view();
    if (key.size() != shape.lengths[i] || std::memcmp(key.data(), at, key.size()) != 0) return false;
    at += key.size();
  }
  return true;
}

}  // namespace

void TextReader::close_object(std::size_t base, std::size_t key_base) {
  const std::size_t count = keys_.size() - key_base;
  const Key* keys = keys_.data_ + key_base;
  KnownShape* shape = count >= kShapeMin && count <= kShapeMax ? &shape_slot(keys, count) : nullptr;
  order_.resize(count);
  std::size_t kept = count;
  bool any_repeated = false;
  // A member is kept unless the next one in this order has the same key.
  const auto repeated = [&](std::size_t i) {
    return i + 1 < count && order_[i].prefix == order_[i + 1].prefix && keys[order_[i].index] == keys[order_[i + 1].index];
  };
  if (shape != nullptr && has_keys(*shape, keys, count)) {
    for (std::size_t i = 0; i < count; ++i) order_[i].index = shape->order[i];
  } else {
    // Arrival order, then stably sorted by key: equal keys stay in the order
    // they came, so the last of each run is the one that wins.
    for (std::size_t i = 0; i < count; ++i) order_[i] = {keys[i].leading_bytes(), static_cast<std::uint32_t>(i)};
    const auto by_key = [keys](const KeyOrder& a, const KeyOrder& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return keys[a.index] < keys[b.index];
    };
    if (count <= 16) {
      for (std::size_t i = 1; i < count; ++i) {
        const KeyOrder moving = order_[i];
        std::size_t hole = i;
        for (; hole > 0 && by_key(moving, order_[hole - 1]); --hole) order_[hole] = order_[hole - 1];
        order_[hole] = moving;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), by_key);
    }
    // Keys come once in almost every object: one pass finds whether any
    // came again, and only then is each member asked.
    kept = 0;
    for (std::size_t i = 0; i < count; ++i) kept += repeated(i) ? 0 : 1;
    any_repeated = kept != count;
    if (shape != nullptr && !any_repeated) {
      shape->lengths.resize(count);
      shape->text.clear();
      shape->order.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::string_view key = keys[i].view();
        shape->lengths[i] = static_cast<std::uint32_t>(key.size());
        shape->text.append(key);
        shape->order[i] = order_[i].index;
      }
    }
  }
  // Members are made in the arena: each key moved, each value moved byte
  // for byte off the stack; a value whose key came again is destroyed.
  Object::value_type* members = nullptr;
  if (kept != 0) members = static_cast<Object::value_type*>(arena().allocate(sizeof(Object::value_type) * kept));
  std::size_t made = 0;
  Value* const values = values_.slots_.data_ + base;
  Key* const stacked_keys = keys_.data_ + key_base;
  for (std::size_t i = 0; i < count; ++i) {
    Value& value = values[order_[i].index];
    if (any_repeated && repeated(i)) {
      value.~Value();
      continue;
    }
    auto* member = new (members + made++) Object::value_type();
    std::memcpy(static_cast<void*>(&member->first), static_cast<const void*>(stacked_keys + order_[i].index),
                sizeof(Key));
    std::memcpy(static_cast<void*>(&member->second), static_cast<const void*>(&value), sizeof(Value));
  }
  if (any_repeated) {
    for (std::size_t i = 0; i < count; ++i) {
      if (repeated(i)) stacked_keys[order_[i].index].~Key();
    }
  }
  keys_.size_ = static_cast<std::uint32_t>(key_base);
  values_.slots_.size_ = static_cast<std::uint32_t>(base);
  Value& object = values_.emplace_back(Object());
  if (kept != 0) object.o_.members_.adopt_tree_buffer(members, kept);
}

Read<Value> TextReader::read_value() {
  const std::size_t base = values_.size(), key_base = keys_.size();
  tree_start_ = index_;
  if (auto s = push_value(); !s) {
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end());
    keys_.erase(keys_.begin() + key_base, keys_.end());
    if (arena_ != nullptr) detail::Arena::release(std::exchange(arena_, nullptr));
    return std::unexpected(s.error());
  }
  Value& top = values_.back();
  // A container whose elements lie in the arena becomes the tree's root,
  // which owns the arena. Anything else is moved out (a string in the arena
  // is copied) and the arena, if one was begun, freed.
  const bool root_holds_arena =
      arena_ != nullptr && ((top.is_array() && top.a_.slots_.in_arena()) || (top.is_object() && top.o_.members_.in_arena()));
  if (!root_holds_arena) {
    Value out = std::move(top);
    values_.pop_back();
    if (arena_ != nullptr) detail::Arena::release(std::exchange(arena_, nullptr));
    return out;
  }
  Value out;
  std::memcpy(static_cast<void*>(&out), static_cast<const void*>(&top), sizeof(Value));
  values_.slots_.size_ -= 1;
  if (out.is_array()) {
    out.a_.slots_.take_root(std::exchange(arena_, nullptr));
  } else {
    out.o_.members_.take_root(std::exchange(arena_, nullptr));
  }
  return out;
}
Read<Held> TextReader::read_held() { return read_tree<Held>(); }

Status TextReader::skip_string() {
  // A string without an escape is checked where it lies, as reading it
  // would check it, with no copy made: most skipped values are such. Its
  // scan is the out-of-line one, whole: the block loop plain_run_end makes
  // in place is for the roads that keep what they read.
  bool ill_formed = false;
  const std::size_t stop = plain_run_rest(index_, ill_formed);
  if (stop < text_.size() && text_[stop] == '"') {
    index_ = stop + 1;
    if (ill_formed) return std::unexpected(error(msg::invalid_code_point));
    return {};
  }
  return parse_string(scratch_);
}

Status TextReader::skip_value() {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(msg::eof_value));
  switch (*peek) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': eat(); return skip_string();
    case '-': {
      eat();
      auto num = parse_number(false);
      if (!num) return std::unexpected(num.error());
      return {};
    }
    case '[': return each_element([this] { return skip_value(); });
    case '{':
      return each_member([this] { return parse_key(scratch_); }, [this] { return skip_value(); });
    default:
      if (is_digit(*peek)) {
        auto num = parse_number(true);
        if (!num) return std::unexpected(num.error());
        return {};
      }
      return std::unexpected(peek_error(msg::expected_value));
  }
}

Read<Value> parse(std::string_view text) {
  TextReader reader(text);
  auto v = reader.read_value();
  if (!v) return v;
  if (auto s = reader.end(); !s) return std::unexpected(s.error());
  return v;
}

}  // namespace quillmarsh::json
