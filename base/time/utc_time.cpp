#include "base/time/utc_time.hpp"

#include <limits>

namespace quillmarsh {
namespace {

__extension__ typedef __int128 i128;
constexpr std::int64_t kNs = UtcTime::kNanosPerSecond;
constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinNs = std::numeric_limits<std::int64_t>::min();

// Total nanoseconds since the epoch, a leap second folded into the next one.
i128 total_nanos(UtcTime t) { return i128{t.unix_seconds()} * kNs + t.nanos(); }

i128 floor_div(i128 a, std::int64_t b, std::int64_t& rem) {
  i128 q = a / b, r = a % b;
  if (r < 0) {
    r += b;
    --q;
  }
  rem = static_cast<std::int64_t>(r);
  return q;
}

std::int64_t saturate(i128 v) {
  if (v > kMaxNs) return kMaxNs;
  if (v < kMinNs) return kMinNs;
  return static_cast<std::int64_t>(v);
}

UtcTime from_total(i128 total) {
  // Keep whole seconds within int64 so that the result is always defined.
  constexpr i128 lo = i128{std::numeric_limits<std::int64_t>::min()} * kNs;
  constexpr i128 hi = i128{std::numeric_limits<std::int64_t>::max()} * kNs + (kNs - 1);
  if (total < lo) total = lo;
  if (total > hi) total = hi;
  std::int64_t rem = 0;
  auto seconds = static_cast<std::int64_t>(floor_div(total, kNs, rem));
  return *UtcTime::from_parts(seconds, static_cast<std::uint32_t>(rem));
}

}  // namespace

UtcTime UtcTime::from_unix_millis(std::int64_t millis) { return from_total(i128{millis} * 1'000'000); }
UtcTime UtcTime::from_unix_nanos(std::int64_t nanos) { return from_total(nanos); }

std::optional<UtcTime> UtcTime::from_parts(std::int64_t seconds, std::uint32_t nanos) {
  if (nanos >= 2 * kNanosPerSecond) return std::nullopt;
  return UtcTime(seconds, nanos);
}

std::int64_t UtcTime::unix_millis() const {
  std::int64_t rem = 0;
  return saturate(floor_div(total_nanos(*this), 1'000'000, rem));
}

std::optional<std::int64_t> UtcTime::unix_nanos() const {
  i128 total = total_nanos(*this);
  if (total > kMaxNs || total < kMinNs) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

UtcTime UtcTime::operator+(std::chrono::nanoseconds d) const { return from_total(total_nanos(*this) + d.count()); }
UtcTime UtcTime::operator-(std::chrono::nanoseconds d) const { return from_total(total_nanos(*this) - d.count()); }

std::chrono::nanoseconds operator-(UtcTime a, UtcTime b) {
  return std::chrono::nanoseconds(saturate(total_nanos(a) - total_nanos(b)));
}

CivilTime to_civil(UtcTime t) {
  std::int64_t secs = t.unix_seconds();
  std::int64_t sod = secs % 86400;
  std::int64_t days = secs / 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // civil_from_days
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2);

  CivilTime c{year, month, day, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
              static_cast<int>(sod % 60), t.nanos()};
  if (t.is_leap_second()) {
    c.second += 1;
    c.nanosecond -= UtcTime::kNanosPerSecond;
  }
  return c;
}

}  // namespace quillmarsh
