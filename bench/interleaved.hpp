#pragma once

// Side-by-side timing for the benchmarks: each iteration runs every road once,
// in turn, so that load from elsewhere on the machine falls on all of them
// alike, and the counters report each road's time over the baseline's. Every
// comparison warms up first and runs for a minimum time, since short runs
// without warm-up swing by a factor of two.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quillmarsh::bench {

inline constexpr double kWarmUpSeconds = 0.5;
inline constexpr double kMinSeconds = 2.0;

// The shared warm-up and minimum run time: BENCHMARK(X)->Apply(compared).
inline void compared(benchmark::internal::Benchmark* b) {
  b->MinWarmUpTime(kWarmUpSeconds)->MinTime(kMinSeconds)->Unit(benchmark::kMillisecond);
}

class Interleaved {
 public:
  using Clock = std::chrono::steady_clock;

  // Roads by name; the first is the baseline of every ratio.
  explicit Interleaved(std::vector<std::string> names)
      : names_(std::move(names)), totals_(names_.size()), cpu_totals_(names_.size()) {}

  // Times one run of road `i`, on the clock and in this thread's CPU time.
  template <class Work>
  void time(std::size_t i, Work&& work) {
    const double c0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    work();
    totals_[i] += Clock::now() - t0;
    cpu_totals_[i] += thread_cpu_seconds() - c0;
  }

  // "<road>_ms" per iteration for every road and "<road>_vs_<baseline>" for
  // every other road, on the clock. The same in CPU time ("<road>_cpu_ms",
  // "<road>_cpu_vs_<baseline>"): on a loaded machine the clock also counts
  // the time the thread waited for a processor, which falls unevenly on
  // roads that touch much memory; the CPU time leaves that out, and for
  // roads that wait on the disk it leaves the waiting out too.
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      state.counters[names_[i] + "_ms"] = seconds(i) * 1000 / n;
      state.counters[names_[i] + "_cpu_ms"] = cpu_totals_[i] * 1000 / n;
      if (i > 0) {
        state.counters[names_[i] + "_vs_" + names_[0]] = seconds(i) / seconds(0);
        state.counters[names_[i] + "_cpu_vs_" + names_[0]] = cpu_totals_[i] / cpu_totals_[0];
      }
    }
  }

  double seconds(std::size_t i) const { return std::chrono::duration<double>(totals_[i]).count(); }
  double cpu_seconds(std::size_t i) const { return cpu_totals_[i]; }

 private:
  static double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }

  std::vector<std::string> names_;
  std::vector<Clock::duration> totals_;
  std::vector<double> cpu_totals_;
};

// The middle of `values` (the mean of the two middle ones for an even count).
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The project's goal for a ratio already counted: "<name>_goal" beside it.
// The console lists a benchmark's counters by name, so `make bench` prints
// each goal next to its ratio; each goal is stated once, here in the call
// that sets it. A ratio not counted in this run (an instruction count made
// only under valgrind) gets no goal either.
inline void goal(benchmark::State& state, const std::string& ratio, double at_most) {
  if (state.counters.find(ratio) != state.counters.end()) state.counters[ratio + "_goal"] = at_most;
}

// Bytes the C library has handed out and not taken back, mapped blocks
// included: the difference across building a structure is what it holds.
inline std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace quillmarsh::bench
