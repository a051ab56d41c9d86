// Reads arbitrary bytes as an RFC 3339 date-time. What the reader takes is
// judged by its rules, read and counted here on their own: four digits of
// year, "-", month, "-", day, "T", "t" or a blank, hour ":" minute ":"
// second, an optional "." and one or more digits, then "Z", "z" or a sign
// with hours ":" minutes, and nothing after; the month 1 to 12, the day
// within its month (February 29 only in a leap year: every fourth year,
// not a hundredth unless a four-hundredth), the hour up to 23, the minute
// up to 59, the second up to 60 (a leap second), the offset up to 23:59,
// and the instant in UTC within the years 0000 to 9999. The reader takes a
// text exactly when those rules do, and gives the instant the fields name:
// the seconds counted here from the calendar, the fraction's first nine
// digits, a second of 60 as the leap second after :59. Whatever reads also
// writes back, in each of the writers' forms, as text that reads as the
// same instant (the whole-second and millisecond forms cut the fraction, so
// they compare after the same cut), and the strict reader takes exactly the
// canonical UTC text of whole seconds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/rfc3339.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The fields of a text of the date-time's shape, as they are written.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int offset_minutes = 0;
  bool offset_sign_or_z = false;
};

bool digits_at(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t k = at; k < at + count; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    out = out * 10 + (text[k] - '0');
  }
  return true;
}

// The shape alone: every field where it must be, whatever its value.
std::optional<Fields> scan(std::string_view text) {
  Fields f;
  if (!(digits_at(text, 0, 4, f.year) && text.size() > 19 && text[4] == '-' && digits_at(text, 5, 2, f.month) &&
        text[7] == '-' && digits_at(text, 8, 2, f.day) &&
        (text[10] == 'T' || text[10] == 't' || text[10] == ' ') && digits_at(text, 11, 2, f.hour) &&
        text[13] == ':' && digits_at(text, 14, 2, f.minute) && text[16] == ':' && digits_at(text, 17, 2, f.second))) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::nullopt;
    // Nanoseconds: the first nine digits, padded with zeros.
    for (std::size_t k = 0; k < 9; ++k) {
      f.nanos = f.nanos * 10 + (first + k < at ? static_cast<std::uint32_t>(text[first + k] - '0') : 0);
    }
  }
  if (at >= text.size()) return std::nullopt;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int hours = 0, minutes = 0;
    if (!(digits_at(text, at + 1, 2, hours) && at + 3 < text.size() && text[at + 3] == ':' &&
          digits_at(text, at + 4, 2, minutes))) {
      return std::nullopt;
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    f.offset_minutes = (text[at] == '-' ? -1 : 1) * (hours * 60 + minutes);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return f;
}

bool leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int month_length(int year, int month) {
  constexpr std::array<int, 12> kLengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kLengths[static_cast<std::size_t>(month - 1)];
}

// Days from 0000-01-01 to the date: whole years, each 365 days and one more
// for each leap year before it (year 0 is one), then the months before it.
std::int64_t days_since_year_zero(int year, int month, int day) {
  const std::int64_t y = year;
  std::int64_t days = 365 * y + (y + 3) / 4 - (y + 99) / 100 + (y + 399) / 400;
  for (int m = 1; m < month; ++m) days += month_length(year, m);
  return days + day - 1;
}

// 1970-01-01 lies 719,528 days after 0000-01-01; 10000-01-01 lies
// 3,652,425 days after it.
constexpr std::int64_t kEpochDay = 719'528;
constexpr std::int64_t kEndDay = 3'652'425;

struct Expected {
  std::int64_t unix_seconds;
  std::uint32_t nanos;
};

// What the rules give for a text: the instant, or nothing for a text they
// refuse.
std::optional<Expected> expected_instant(std::string_view text) {
  const auto f = scan(text);
  if (!f) return std::nullopt;
  if (f->month < 1 || f->month > 12 || f->day < 1 || f->day > month_length(f->year, f->month)) return std::nullopt;
  if (f->hour > 23 || f->minute > 59 || f->second > 60) return std::nullopt;
  const bool leap_second = f->second == 60;
  const std::int64_t local = days_since_year_zero(f->year, f->month, f->day) * 86'400 + f->hour * 3'600 +
                             f->minute * 60 + (leap_second ? 59 : f->second);
  const std::int64_t utc = local - std::int64_t{f->offset_minutes} * 60;
  if (utc < 0 || utc >= kEndDay * 86'400) return std::nullopt;
  return Expected{utc - kEpochDay * 86'400, f->nanos + (leap_second ? 1'000'000'000u : 0u)};
}

std::string two(int v) { return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; }

// The canonical UTC text of whole seconds the fields of a text at offset
// zero name.
std::string canonical_seconds(const Fields& f) {
  std::string year = std::to_string(f.year);
  year.insert(0, 4 - year.size(), '0');
  return year + '-' + two(f.month) + '-' + two(f.day) + 'T' + two(f.hour) + ':' + two(f.minute) + ':' +
         two(f.second) + 'Z';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_rfc3339(text);
  const auto strict = parse_strict_utc_timestamp(text);
  const auto expected = expected_instant(text);
  check(parsed.has_value() == expected.has_value());
  if (!parsed) {
    check(!strict.has_value());
    return 0;
  }
  const UtcTime t = *parsed;
  check(t.unix_seconds() == expected->unix_seconds && t.nanos() == expected->nanos);
  // At offset zero the instant writes back as the very fields it was read
  // from.
  const Fields f = *scan(text);
  if (f.offset_minutes == 0) check(format_rfc3339_seconds(t) == canonical_seconds(f));

  const auto full = parse_rfc3339(format_rfc3339_utc_offset(t));
  check(full.has_value() && *full == t);

  const auto millis_text = format_rfc3339_millis(t);
  const auto millis = parse_rfc3339(millis_text);
  check(millis.has_value() && millis->unix_seconds() == t.unix_seconds() &&
        millis->nanos() == t.nanos() / 1'000'000 * 1'000'000);

  const auto seconds_text = format_rfc3339_seconds(t);
  const auto seconds = parse_strict_utc_timestamp(seconds_text);
  check(seconds.has_value() && seconds->unix_seconds() == t.unix_seconds() &&
        seconds->is_leap_second() == t.is_leap_second());

  // The strict reader: exactly the 20 bytes of the canonical text.
  check(strict.has_value() == (canonical_seconds(f) == text));
  if (strict) check(*strict == t);
  return 0;
}
