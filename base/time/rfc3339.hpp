#pragma once

// RFC 3339 date-times: the general reader every record and request uses, the
// strict canonical reader, and the three written forms.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/utc_time.hpp"

namespace quillmarsh {

enum class TimeError {
  malformed,       // not the shape of an RFC 3339 date-time
  invalid_date,    // month 13, February 30, ...
  invalid_time,    // hour 24, minute 60, second 61, ...
  invalid_offset,  // offset hours above 23 or minutes above 59
  out_of_range,    // the instant in UTC falls outside the years 0000 to 9999
};

std::string_view sentence(TimeError error) noexcept;

// Reads an RFC 3339 date-time with its offset: four-digit year, '-', month,
// '-', day, then 'T', 't' or a blank, then hour ':' minute ':' second, an
// optional '.' and one or more fraction digits (kept to the nanosecond,
// further digits cut off), then 'Z', 'z' or '+'/'-' hours ':' minutes.
// Nothing may follow. A second of 60 is read as a leap second. The result is
// the instant in UTC; the offset is not kept.
Result<UtcTime, TimeError> parse_rfc3339(std::string_view text);

// Only the canonical form YYYY-MM-DDTHH:MM:SSZ passes: exactly 20 bytes that
// read as RFC 3339 and equal the instant written back with whole seconds.
// A leap second writes back as :60, so it passes.
std::optional<UtcTime> parse_strict_utc_timestamp(std::string_view text);

// Writers, always in UTC; a fraction is cut off, never rounded.
// 2025-03-01T10:20:30Z
std::string format_rfc3339_seconds(UtcTime t);
// 2026-01-31T08:15:00.000Z
std::string format_rfc3339_millis(UtcTime t);
// 2025-03-01T10:20:30+00:00, with a fraction only when it is not zero: 3, 6
// or 9 digits, the fewest that show it exactly.
std::string format_rfc3339_utc_offset(UtcTime t);

}  // namespace quillmarsh
