#pragma once

// An instant in UTC: whole seconds since the Unix epoch (floored, so signed)
// and the nanoseconds into that second.
//
// A leap second (23:59:60 in the text) is held as the second before it with a
// nanosecond field of 1,000,000,000 or more, so it orders after :59 and before
// the next minute and writes back as :60. For arithmetic and millisecond or
// nanosecond counts it overlaps the following second, as POSIX time does.
//
// The seconds cover any year a text can name (0000 to 9999) and far beyond,
// which a plain 64-bit nanosecond count (1677 to 2262) would not.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace quillmarsh {

class UtcTime {
 public:
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  constexpr UtcTime() = default;  // the Unix epoch

  static constexpr UtcTime from_unix_seconds(std::int64_t seconds) { return UtcTime(seconds, 0); }
  static UtcTime from_unix_millis(std::int64_t millis);
  static UtcTime from_unix_nanos(std::int64_t nanos);
  // `nanos` below 2,000,000,000; 1,000,000,000 and above marks a leap second.
  static std::optional<UtcTime> from_parts(std::int64_t seconds, std::uint32_t nanos);

  // Whole seconds, fractions dropped toward the past.
  constexpr std::int64_t unix_seconds() const { return seconds_; }
  // Milliseconds since the epoch, fractions dropped toward the past.
  std::int64_t unix_millis() const;
  // Nanoseconds since the epoch; none outside the years 1677 to 2262.
  std::optional<std::int64_t> unix_nanos() const;
  // 0 to 1,999,999,999 (see the leap second above).
  constexpr std::uint32_t nanos() const { return nanos_; }
  constexpr bool is_leap_second() const { return nanos_ >= kNanosPerSecond; }

  // Saturating arithmetic with a nanosecond duration; a leap second counts as
  // the start of the second after it.
  UtcTime operator+(std::chrono::nanoseconds d) const;
  UtcTime operator-(std::chrono::nanoseconds d) const;
  // a - b, saturated to the range of std::chrono::nanoseconds (about 292 years).
  friend std::chrono::nanoseconds operator-(UtcTime a, UtcTime b);

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
  friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;

 private:
  constexpr UtcTime(std::int64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// The proleptic Gregorian calendar fields of an instant, in UTC. `second` is
// 60 only for a leap second.
struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
  std::uint32_t nanosecond;  // 0 to 999,999,999
};

CivilTime to_civil(UtcTime t);

// Days from 1970-01-01 to the given date (negative before it), and the
// calendar rules the readers need. Inline: every stored time of the vault
// is read with them at each open.
constexpr bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr int days_in_month(std::int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Howard Hinnant's days_from_civil, on 64-bit years.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace quillmarsh
