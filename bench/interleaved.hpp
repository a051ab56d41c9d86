#pragma once

// Side-by-side timing for the benchmarks: each iteration runs every road once,
// in turn, so that load from elsewhere on the machine falls on all of them
// alike, and the counters report each road's time over the baseline's. Every
// comparison warms up first and runs for a minimum time, since short runs
// without warm-up swing by a factor of two.

#include <benchmark/benchmark.h>
#include <malloc.h>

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
  explicit Interleaved(std::vector<std::string> names) : names_(std::move(names)), totals_(names_.size()) {}

  // Times one run of road `i`.
  template <class Work>
  void time(std::size_t i, Work&& work) {
    const auto t0 = Clock::now();
    work();
    totals_[i] += Clock::now() - t0;
  }

  // "<road>_ms" per iteration for every road and "<road>_vs_<baseline>" for
  // every other road.
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      state.counters[names_[i] + "_ms"] = seconds(i) * 1000 / n;
      if (i > 0) state.counters[names_[i] + "_vs_" + names_[0]] = seconds(i) / seconds(0);
    }
  }

  double seconds(std::size_t i) const { return std::chrono::duration<double>(totals_[i]).count(); }

 private:
  std::vector<std::string> names_;
  std::vector<Clock::duration> totals_;
};

// Bytes the C library has handed out and not taken back, mapped blocks
// included: the difference across building a structure is what it holds.
inline std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace quillmarsh::bench
