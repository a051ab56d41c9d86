#pragma once

// Injected clocks. Code that compares against "now" takes a Clock (wall time
// in UTC) or a MonotonicClock (elapsed time, immune to clock changes), so that
// every time window can be tested at its boundaries with a test clock.

#include <chrono>
#include <mutex>

#include "base/time/utc_time.hpp"

namespace quillmarsh {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

class MonotonicClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual TimePoint now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  UtcTime now() const override;
};

// The system's steady clock.
class SteadyClock final : public MonotonicClock {
 public:
  TimePoint now() const override;
};

// Process-wide production clocks, for wiring at program start.
const Clock& system_clock();
const MonotonicClock& steady_clock();

// A clock that stands still until told otherwise; safe to set from one
// thread while others read it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime start = {}) : now_(start) {}
  UtcTime now() const override;
  void set(UtcTime t);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  UtcTime now_;
};

class ManualMonotonicClock final : public MonotonicClock {
 public:
  explicit ManualMonotonicClock(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint now() const override;
  // Moves forward only: a monotonic clock never goes back.
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

}  // namespace quillmarsh
