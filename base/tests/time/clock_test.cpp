/*
 * Compares the real clocks with readings taken around them and steps the manual clocks by hand, so
 * no test has to sleep.
 */
#include <gtest/gtest.h>

#include "base/time/clock.hpp"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

TEST(Clock, SystemClockTellsTheCurrentUtcTime) {
  // Rounds down to whole seconds, as unix_seconds() carries no fraction; otherwise a reading in
  // the same second could seem earlier than `before`.
  const auto to_seconds = [](auto tp) {
    return std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
  };
  const auto before = std::chrono::system_clock::now();
  const UtcTime now = system_clock().now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(now.unix_seconds(), to_seconds(before));
  EXPECT_LE(now.unix_seconds(), to_seconds(after));
}

TEST(Clock, SteadyClockNeverGoesBack) {
  auto a = steady_clock().now();
  auto b = steady_clock().now();
  // Two readings may fall on the same tick, so equality is allowed.
  EXPECT_LE(a, b);
}

TEST(Clock, ManualClocksMoveOnlyWhenTold) {
  ManualClock clock(UtcTime::from_unix_seconds(1700000000));
  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.now(), UtcTime::from_unix_seconds(1700000000));
  clock.advance(1500ms);
  EXPECT_EQ(as_clock.now(), UtcTime::from_unix_millis(1700000001500));
  // Unlike the monotonic clock below, this one may be set back.
  clock.set(UtcTime::from_unix_seconds(5));
  EXPECT_EQ(as_clock.now(), UtcTime::from_unix_seconds(5));

  ManualMonotonicClock mono;
  const auto start = mono.now();
  mono.advance(2s);
  EXPECT_EQ(mono.now() - start, 2s);
  mono.advance(-1s);  // a monotonic clock does not go back
  EXPECT_EQ(mono.now() - start, 2s);
}

}  // namespace
}  // namespace quillmarsh
