// Reads arbitrary bytes as an RFC 3339 date-time. Whatever reads must write
// back, in each of the writers' forms, as text that reads as the same instant
// (the whole-second and millisecond forms cut the fraction, so they compare
// after the same cut), and the strict reader must agree with its definition.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time/rfc3339.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_rfc3339(text);
  const auto strict = parse_strict_utc_timestamp(text);
  if (!parsed) {
    check(!strict.has_value());
    return 0;
  }
  const UtcTime t = *parsed;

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

  if (strict) check(*strict == t && seconds_text == text);
  return 0;
}
