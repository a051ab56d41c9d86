#include "base/time/clock.hpp"

namespace quillmarsh {

UtcTime SystemClock::now() const {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return UtcTime::from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

MonotonicClock::TimePoint SteadyClock::now() const { return std::chrono::steady_clock::now(); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

const MonotonicClock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

UtcTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(UtcTime t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  now_ = now_ + d;
}

MonotonicClock::TimePoint ManualMonotonicClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualMonotonicClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  if (d.count() > 0) now_ += d;
}

}  // namespace quillmarsh
