#include "base/time/rfc3339.hpp"

#include <cstdio>

namespace quillmarsh {
namespace {

// A cursor over the text; every read either consumes what it expects or fails.
class Cursor {
 public:
  Cursor(std::string_view s, std::size_t at) : s_(s), i_(at) {}
  bool at_end() const { return i_ == s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool is_digit() const { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool take(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }
  bool digits(int count, int& out) {
    out = 0;
    for (int k = 0; k < count; ++k) {
      if (!is_digit()) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }
  char next() { return s_[i_++]; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The value of two ASCII digits at `at`, or -1 when either is not a digit.
int two_digits(std::string_view s, std::size_t at) noexcept {
  const unsigned hi = static_cast<unsigned char>(s[at]) - unsigned{'0'};
  const unsigned lo = static_cast<unsigned char>(s[at + 1]) - unsigned{'0'};
  return hi <= 9 && lo <= 9 ? static_cast<int>(hi * 10 + lo) : -1;
}

constexpr std::int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kEndSecond = 253402300800;    // 10000-01-01T00:00:00Z

std::string two(int v) { return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; }

std::string date_and_time(const CivilTime& c) {
  std::string out;
  if (c.year >= 0 && c.year <= 9999) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(c.year));
    out = buf;
  } else {
    // Only instants built from counts reach here; no reader accepts them.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(c.year));
    out = buf;
  }
  out += '-' + two(c.month) + '-' + two(c.day) + 'T' + two(c.hour) + ':' + two(c.minute) + ':' + two(c.second);
  return out;
}

std::string fraction(std::uint32_t nanos, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(nanos));
  return "." + std::string(buf, static_cast<std::size_t>(digits));
}

}  // namespace

std::string_view sentence(TimeError error) noexcept {
  switch (error) {
    case TimeError::malformed: return "date-time is not in RFC 3339 form";
    case TimeError::invalid_date: return "date-time names a day that does not exist";
    case TimeError::invalid_time: return "date-time names a time of day that does not exist";
    case TimeError::invalid_offset: return "date-time has an impossible UTC offset";
    case TimeError::out_of_range: return "date-time lies outside the years 0000 to 9999";
  }
  return "date-time is invalid";
}

Result<UtcTime, TimeError> parse_rfc3339(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" has fixed places, read at once: every stored time
  // of the vault is read on each open, and a text that differs from that
  // shape anywhere in it is malformed whichever place differs.
  if (text.size() < 19) return unexpected(TimeError::malformed);
  const int century = two_digits(text, 0), years = two_digits(text, 2), month = two_digits(text, 5),
            day = two_digits(text, 8), hour = two_digits(text, 11), minute = two_digits(text, 14),
            second = two_digits(text, 17);
  const char t = text[10];
  if ((century | years | month | day | hour | minute | second) < 0 || text[4] != '-' || text[7] != '-' ||
      (t != 'T' && t != 't' && t != ' ') || text[13] != ':' || text[16] != ':') {
    return unexpected(TimeError::malformed);
  }
  const int year = century * 100 + years;
  Cursor c(text, 19);
  std::uint32_t nanos = 0;
  if (c.take('.')) {
    if (!c.is_digit()) return unexpected(TimeError::malformed);
    int kept = 0;
    while (c.is_digit()) {
      char d = c.next();
      if (kept < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(d - '0');
        ++kept;
      }
    }
    for (; kept < 9; ++kept) nanos *= 10;
  }
  int offset_seconds = 0;
  if (const char z = c.peek(); z == 'Z' || z == 'z') {
    c.next();
  } else {
    int sign = c.take('+') ? 1 : c.take('-') ? -1 : 0;
    int oh = 0, om = 0;
    if (sign == 0 || !c.digits(2, oh) || !c.take(':') || !c.digits(2, om)) return unexpected(TimeError::malformed);
    if (oh > 23 || om > 59) return unexpected(TimeError::invalid_offset);
    offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (!c.at_end()) return unexpected(TimeError::malformed);

  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return unexpected(TimeError::invalid_date);
  }
  if (hour > 23 || minute > 59 || second > 60) return unexpected(TimeError::invalid_time);

  const bool leap = second == 60;
  std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + (leap ? 59 : second);
  std::int64_t utc = local - offset_seconds;
  if (utc < kFirstSecond || utc >= kEndSecond) return unexpected(TimeError::out_of_range);
  return *UtcTime::from_parts(utc, nanos + (leap ? UtcTime::kNanosPerSecond : 0));
}

std::optional<UtcTime> parse_strict_utc_timestamp(std::string_view text) {
  if (text.size() != 20 || text.back() != 'Z') return std::nullopt;
  auto t = parse_rfc3339(text);
  if (!t || format_rfc3339_seconds(*t) != text) return std::nullopt;
  return *t;
}

std::string format_rfc3339_seconds(UtcTime t) { return date_and_time(to_civil(t)) + 'Z'; }

std::string format_rfc3339_millis(UtcTime t) {
  CivilTime c = to_civil(t);
  return date_and_time(c) + fraction(c.nanosecond, 3) + 'Z';
}

std::string format_rfc3339_utc_offset(UtcTime t) {
  CivilTime c = to_civil(t);
  std::string out = date_and_time(c);
  if (c.nanosecond != 0) {
    int digits = c.nanosecond % 1'000'000 == 0 ? 3 : c.nanosecond % 1'000 == 0 ? 6 : 9;
    out += fraction(c.nanosecond, digits);
  }
  return out + "+00:00";
}

}  // namespace quillmarsh
