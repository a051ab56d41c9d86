/*
 * Checks reading and writing of RFC 3339 timestamps and the arithmetic of the UTC instants behind
 * them. The reader is tried on accepted texts, refused texts and single changed bytes; the writers
 * are compared with fixed texts and then read back through the reader, so a fault in either can
 * fail a writer test. An instant is a count of whole seconds plus nanoseconds, and a leap second
 * is held as nanoseconds of one billion or more on the second before it. Each test builds its own
 * values and depends on no other.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/time/rfc3339.hpp"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

// Unwraps the result unchecked, so it is meant for parts that from_parts accepts: nanos has to
// stay below twice kLeap.
UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return *UtcTime::from_parts(seconds, nanos); }
// Added to the nanoseconds of second 59 to name second 60: 23:59:60.25 is the second of 23:59:59
// with kLeap + 250000000.
constexpr std::uint32_t kLeap = UtcTime::kNanosPerSecond;

// Unix times computed independently of this code (the RFC's own examples
// among them).
TEST(Rfc3339, ReadsEveryFormTheGrammarAllows) {
  struct Case {
    std::string_view text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  // The offset is subtracted to reach UTC: 12:00:27.87+00:20 is 11:40:27.87Z. Seconds round toward
  // the past and the fraction is always added, so half a second before 1970 is -1 and 500000000,
  // not 0 and a negative half. Digits past the ninth are dropped without rounding.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1985-04-12T23:20:50.52Z", 482196050, 520000000},
      {"1996-12-19T16:39:57-08:00", 851042397, 0},
      {"1937-01-01T12:00:27.87+00:20", -1041337173, 870000000},
      {"2009-02-13T23:31:30Z", 1234567890, 0},
      {"2009-02-13t23:31:30z", 1234567890, 0},
      {"2009-02-13 23:31:30Z", 1234567890, 0},
      {"2009-02-14T00:31:30+01:00", 1234567890, 0},
      {"2009-02-13T23:31:30+00:00", 1234567890, 0},
      {"2009-02-13T23:31:30-00:00", 1234567890, 0},
      {"2009-02-13T00:01:30+23:30", 1234567890 - 86400 - 23 * 3600, 0},  // 2009-02-12T00:31:30Z
      {"2009-02-13T23:31:30.0Z", 1234567890, 0},
      {"2009-02-13T23:31:30.000000001Z", 1234567890, 1},
      {"2009-02-13T23:31:30.123456789Z", 1234567890, 123456789},
      {"2009-02-13T23:31:30.1234567899999Z", 1234567890, 123456789},  // beyond nanoseconds: cut off
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"2024-02-29T12:00:00Z", 1709208000, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"0000-02-29T00:00:00Z", -62167219200 + 59 * 86400, 0},  // year 0 is a leap year
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      // Leap seconds, from the RFC: the same instant in two offsets.
      {"1990-12-31T23:59:60Z", 662687999, kLeap},
      {"1990-12-31T15:59:60-08:00", 662687999, kLeap},
      {"1990-12-31T23:59:60.25Z", 662687999, kLeap + 250000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    // ASSERT ends the test at the first refused text, because the lines after it read the value.
    ASSERT_TRUE(t.has_value()) << sentence(t.error());
    EXPECT_EQ(t->unix_seconds(), c.seconds);
    EXPECT_EQ(t->nanos(), c.nanos);
  }
}

// Expects the particular error, not just a refusal. Shape comes first: a text with a wrong byte or
// length is malformed, and only a well-formed one is blamed on its date, time or offset.
// out_of_range is for texts whose fields are all valid but whose instant, once the offset is
// applied, is not.
TEST(Rfc3339, RefusesTextsThatAreNotDateTimes) {
  struct Case {
    std::string_view text;
    TimeError error;
  };
  const Case cases[] = {
      {"", TimeError::malformed},
      {"2009-02-13", TimeError::malformed},
      {"2009-02-13T23:31:30", TimeError::malformed},  // no offset
      {"2009-02-13T23:31Z", TimeError::malformed},    // no seconds
      {"2009-02-13X23:31:30Z", TimeError::malformed},
      {"2009-02-13T23:31:30.Z", TimeError::malformed},  // a point without digits
      {"2009-02-13T23:31:30,5Z", TimeError::malformed},
      {"2009-02-13T23:31:30+0100", TimeError::malformed},
      {"2009-02-13T23:31:30+01", TimeError::malformed},
      {"2009-02-13T23:31:30 +01:00", TimeError::malformed},
      {"2009-02-13T23:31:30Z ", TimeError::malformed},  // nothing may follow
      {" 2009-02-13T23:31:30Z", TimeError::malformed},
      {"2009-02-13T23:31:30ZZ", TimeError::malformed},
      {"2009-2-13T23:31:30Z", TimeError::malformed},
      {"209-02-13T23:31:30Z", TimeError::malformed},
      {"+2009-02-13T23:31:30Z", TimeError::malformed},
      {"20090-02-13T23:31:30Z", TimeError::malformed},
      {"2009-02-13T23:31:3aZ", TimeError::malformed},
      {"2009-02-13T23:31:30UTC", TimeError::malformed},
      {"\xef\xbc\x92" "009-02-13T23:31:30Z", TimeError::malformed},  // a full-width digit
      {"2009-00-13T23:31:30Z", TimeError::invalid_date},
      {"2009-13-13T23:31:30Z", TimeError::invalid_date},
      {"2009-02-00T23:31:30Z", TimeError::invalid_date},
      {"2009-02-29T23:31:30Z", TimeError::invalid_date},  // not a leap year
      {"1900-02-29T00:00:00Z", TimeError::invalid_date},  // divisible by 100
      {"2024-02-30T00:00:00Z", TimeError::invalid_date},
      {"2024-04-31T00:00:00Z", TimeError::invalid_date},
      {"2024-12-32T00:00:00Z", TimeError::invalid_date},
      {"2009-02-13T24:00:00Z", TimeError::invalid_time},
      {"2009-02-13T23:60:00Z", TimeError::invalid_time},
      {"2009-02-13T23:59:61Z", TimeError::invalid_time},
      {"2009-02-13T23:31:30+24:00", TimeError::invalid_offset},
      {"2009-02-13T23:31:30+01:60", TimeError::invalid_offset},
      // Valid texts whose UTC instant leaves the four-digit years.
      {"0000-01-01T00:00:00+00:01", TimeError::out_of_range},
      {"9999-12-31T23:59:59-00:01", TimeError::out_of_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.error);
    // Every error reached here must also have a text to show.
    EXPECT_FALSE(sentence(t.error()).empty());
  }
}

// The date and the time of day stand at fixed places: each place takes what
// the grammar puts there and refuses every other byte as malformed, whether
// the text ends there or goes on; a byte the grammar allows leaves the text
// well formed (a day that does not exist is another fault).
TEST(Rfc3339, EveryPlaceOfTheDateAndTimeTakesOnlyItsOwnBytes) {
  const std::string base = "2009-02-13T23:31:30Z";
  // States the grammar a second time, independently of the reader: separators at places 4, 7, 10,
  // 13 and 16, ASCII digits at the other fourteen.
  const auto fits = [](std::size_t place, unsigned char b) {
    if (place == 4 || place == 7) return b == '-';
    if (place == 10) return b == 'T' || b == 't' || b == ' ';
    if (place == 13 || place == 16) return b == ':';
    return b >= '0' && b <= '9';
  };
  // Stops before place 19, the "Z", where a fraction or an offset could stand as well.
  for (std::size_t place = 0; place < 19; ++place) {
    // Counts in an unsigned int because a byte would wrap from 255 to 0 and the loop would never
    // end.
    for (unsigned b = 0; b < 256; ++b) {
      std::string text = base;
      text[place] = static_cast<char>(b);
      SCOPED_TRACE(testing::Message() << "place " << place << ", byte " << b);
      auto t = parse_rfc3339(text);
      if (fits(place, static_cast<unsigned char>(b))) {
        // An allowed byte can still spell an impossible date: a 9 at place 5 makes the month 92,
        // which has to be reported as a bad date and not as malformed.
        EXPECT_TRUE(t || t.error() != TimeError::malformed);
      } else {
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), TimeError::malformed);
      }
    }
    // Cut off at this place.
    auto cut = parse_rfc3339(std::string_view(base).substr(0, place));
    // Place 0 leaves the empty text and place 18 lacks only the last digit of the seconds and the
    // "Z".
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), TimeError::malformed);
  }
}

TEST(Rfc3339, InstantsCompareAcrossOffsetsAndLeapSeconds) {
  // Unwraps without a check, so use it only with texts known to be valid.
  auto p = [](std::string_view s) { return *parse_rfc3339(s); };
  EXPECT_EQ(p("2025-03-01T10:20:30+02:00"), p("2025-03-01T08:20:30Z"));
  // 10:20:30+02:00 is 08:20:30Z and therefore earlier, although its text sorts later; comparison
  // goes by instant.
  EXPECT_LT(p("2025-03-01T10:20:30+02:00"), p("2025-03-01T09:20:30Z"));
  // The leap second sorts after all of second 59 and before the next minute, which follows from
  // its nanoseconds starting at one billion.
  EXPECT_LT(p("1990-12-31T23:59:59.999999999Z"), p("1990-12-31T23:59:60Z"));
  EXPECT_LT(p("1990-12-31T23:59:60.999999999Z"), p("1991-01-01T00:00:00Z"));
  EXPECT_EQ(p("2025-03-01T08:20:35Z") - p("2025-03-01T10:20:30+02:00"), 5s);
}

TEST(StrictUtcTimestamp, OnlyTheCanonicalFormPasses) {
  auto t = parse_strict_utc_timestamp("2026-01-05T07:08:09Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unix_seconds(), 1767596889);
  // Strict limits the spelling, not the instants: a leap second in the canonical form is accepted.
  auto leap = parse_strict_utc_timestamp("2016-12-31T23:59:60Z");
  ASSERT_TRUE(leap.has_value());
  EXPECT_TRUE(leap->is_leap_second());
  // Several of these are good RFC 3339 that parse_rfc3339 takes, such as the lowercase letters,
  // the space, "+00:00" and the fraction. They are refused here so that one instant has only one
  // accepted text.
  for (std::string_view refused : {
           "2026-01-05t07:08:09Z",
           "2026-01-05 07:08:09Z",
           "2026-01-05T07:08:09z",
           "2026-01-05T07:08:09+00:00",
           "2026-01-05T07:08:09.0Z",
           "2026-01-05T07:08:09.000Z",
           "2026-02-30T07:08:09Z",
           "2026-01-05T24:08:09Z",
           "2026-01-05T07:08:09",
           "2026-01-05T07:08:09ZZ",
           "",
       }) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_strict_utc_timestamp(refused).has_value());
  }
}

TEST(Rfc3339Writers, WriteTheThreeForms) {
  struct Case {
    UtcTime t;
    // The first form drops the fraction and the second always has three digits; both cut, so
    // 999999999 ns gives .999 and never carries into the next second. The third loses nothing: it
    // writes no fraction, or 3, 6 or 9 digits, whichever is the fewest that holds the value.
    // 5000000 ns gives .005, 120000 gives .000120 and 100 gives .000000100.
    std::string_view seconds, millis, utc_offset;
  };
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00+00:00"},
      {at(1234567890, 5000000), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.005Z",
       "2009-02-13T23:31:30.005+00:00"},
      {at(1234567890, 999999999), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.999Z",
       "2009-02-13T23:31:30.999999999+00:00"},
      {at(1234567890, 120000), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.000Z",
       "2009-02-13T23:31:30.000120+00:00"},
      {at(1234567890, 100), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.000Z",
       "2009-02-13T23:31:30.000000100+00:00"},
      {at(-1, 500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500+00:00"},
      {at(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00+00:00"},
      {at(-62167219200), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00+00:00"},
      {at(253402300799), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000Z", "9999-12-31T23:59:59+00:00"},
      {at(662687999, kLeap + 250000000), "1990-12-31T23:59:60Z", "1990-12-31T23:59:60.250Z",
       "1990-12-31T23:59:60.250+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_rfc3339_seconds(c.t), c.seconds);
    EXPECT_EQ(format_rfc3339_millis(c.t), c.millis);
    EXPECT_EQ(format_rfc3339_utc_offset(c.t), c.utc_offset);
    // What is written reads back as the same instant (less any cut fraction).
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc_offset(c.t)), c.t);
    // This form has no fraction, so only the seconds can be compared. That holds for the leap
    // second too, since :60 reads back to the same count as :59.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_seconds(c.t))->unix_seconds(), c.t.unix_seconds());
  }
}

// One second beyond each end of the readable range. The sign makes such a text unreadable to
// parse_rfc3339, so writing and reading back holds only for years 0000 to 9999.
TEST(Rfc3339Writers, InstantsOutsideTheFourDigitYearsGetASignedYear) {
  // Only instants built from counts get here; the reader never makes them.
  EXPECT_EQ(format_rfc3339_seconds(at(-62167219201)), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_seconds(at(253402300800)), "+10000-01-01T00:00:00Z");
  EXPECT_FALSE(parse_rfc3339(format_rfc3339_seconds(at(-62167219201))).has_value());
}

TEST(Rfc3339Writers, EveryDayOfAFourHundredYearCycleRoundTrips) {
  // A full Gregorian cycle covers every leap-year rule.
  const std::int64_t start = 946684800 + 43200;  // 2000-01-01T12:00:00Z
  // 400 years of 365 days plus 97 leap days make 146097.
  for (std::int64_t day = 0; day < 146097; ++day) {
    UtcTime t = at(start + day * 86400);
    auto back = parse_rfc3339(format_rfc3339_seconds(t));
    // ASSERT stops at the first bad day; EXPECT could report the same fault for thousands of them.
    ASSERT_TRUE(back.has_value()) << format_rfc3339_seconds(t);
    ASSERT_EQ(*back, t) << format_rfc3339_seconds(t);
  }
  // The LL matters: 146097 * 86400 is about 12.6 billion, more than a 32-bit int can hold.
  EXPECT_EQ(format_rfc3339_seconds(at(start + 146097LL * 86400)), "2400-01-01T12:00:00Z");
}

TEST(UtcTime, ConversionsFloorTowardThePast) {
  // One millisecond before 1970 is second -1 plus 999000000 ns. Rounding toward zero would give
  // second 0 and need a negative fraction.
  EXPECT_EQ(UtcTime::from_unix_millis(-1).unix_seconds(), -1);
  EXPECT_EQ(UtcTime::from_unix_millis(-1).nanos(), 999000000u);
  EXPECT_EQ(UtcTime::from_unix_millis(1500).unix_millis(), 1500);
  // Stored as second -1 and 999999999 ns, this has to come back as -1 ms; cutting toward zero
  // would give 0.
  EXPECT_EQ(UtcTime::from_unix_nanos(-1).unix_millis(), -1);
  EXPECT_EQ(UtcTime::from_unix_nanos(1'234'567'890'123'456'789).unix_seconds(), 1234567890);
  EXPECT_EQ(UtcTime::from_unix_nanos(1'234'567'890'123'456'789).unix_nanos(), 1'234'567'890'123'456'789);
  EXPECT_FALSE(at(253402300799).unix_nanos().has_value());  // beyond 2262
  EXPECT_EQ(at(253402300799).unix_millis(), 253402300799000);
  // The first value past the leap second's own range, which runs from kLeap up to just below twice
  // kLeap.
  EXPECT_FALSE(UtcTime::from_parts(0, 2 * kLeap).has_value());
  // A leap second counts as the start of the next second in arithmetic.
  EXPECT_EQ(at(662687999, kLeap) + 1s, at(662688001));
  // The same millisecond count as the start of the next second, although the two instants compare
  // as different. A leap second therefore does not survive a trip through milliseconds.
  EXPECT_EQ(at(662687999, kLeap).unix_millis(), 662688000000);
}

TEST(UtcTime, ArithmeticAtWindowBoundaries) {
  const UtcTime now = at(1700000000, 250);
  EXPECT_EQ(now + 300s - now, 300s);
  EXPECT_EQ(now - 60s, at(1699999940, 250));
  EXPECT_EQ(now + 1ns, at(1700000000, 251));
  // Needs a borrow: 250 - 251 is -1 ns, which becomes 999999999 in the second before.
  EXPECT_EQ(now - 251ns, at(1699999999, 999999999));
  EXPECT_LT(now, now + 1ns);
  // Differences beyond about 292 years saturate instead of wrapping.
  EXPECT_EQ(at(253402300799) - at(-62167219200), std::chrono::nanoseconds::max());
  // The span is about 316 billion seconds, while 64-bit nanoseconds hold about 9.2 billion, so
  // each direction stops at its own end and keeps its sign.
  EXPECT_EQ(at(-62167219200) - at(253402300799), std::chrono::nanoseconds::min());
}

}  // namespace
}  // namespace quillmarsh
