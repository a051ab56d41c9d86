#pragma once

// Instruction counts of CPU-bound roads, beside their times: the clock
// swings with the load on the machine, a count of the instructions a road
// runs does not. The benchmark program starts itself again under callgrind
// for one benchmark; that run makes each road once uncounted (warm), then
// once counted, and ends. The counts come back as counters
// "<road>_instructions" and, for every road after the first whose work is in
// user space, "<first>_instructions_vs_<road>" (the first road's count over
// that road's).
//
// Without valgrind on the machine no count is made and the counters are
// left out; the times are reported all the same.
//
// Callgrind counts each byte a `rep movsb` or `rep stosb` moves as one
// instruction, so a copy the C library makes that way would read as
// thousands of instructions for one: in the counting run the library is told
// to copy and fill with its vector loops instead, at every size
// (GLIBC_TUNABLES), and the counts are of instructions alone. The timed run
// keeps the library's own choice.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quillmarsh::bench {

struct Road {
  std::string name;
  std::function<void()> work;
  // Whether this road's work is in user space, where the count sees it. A
  // road whose work is mostly the kernel's (a durable write: the copy into
  // the page cache, the flush) gets its count, but no ratio is made against
  // it: the count leaves out what the road is.
  bool user_space = true;
};

namespace detail {

inline constexpr const char* kCountingVariable = "QM_BENCH_COUNTING";
inline constexpr const char* kValgrind = "/usr/bin/valgrind";
inline constexpr const char* kNoStringCopies =
    "glibc.cpu.x86_rep_movsb_threshold=0x7fffffffffffffff:glibc.cpu.x86_rep_stosb_threshold=0x7fffffffffffffff";

// The instructions callgrind counted into one dump file ("totals: N").
inline std::optional<double> read_totals(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"totals: ", "summary: "}) {
      if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size(), nullptr);
    }
  }
  return std::nullopt;
}

// This program again under callgrind, for the benchmarks whose names start
// with `filter`: the roads' counts in order, or none if that run failed.
inline std::optional<std::vector<double>> count_in_child(const std::string& filter, std::size_t roads) {
  char folder_template[] = "/tmp/quillmarsh-bench-counts-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return std::nullopt;
  const std::filesystem::path folder = folder_template;
  const std::string out = (folder / "callgrind.out").string();
  std::error_code no_path;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", no_path).string();
  if (no_path) return std::nullopt;
  std::vector<std::string> args = {kValgrind,
                                   "--tool=callgrind",
                                   "--quiet",
                                   "--collect-atstart=no",
                                   "--callgrind-out-file=" + out,
                                   self,
                                   "--benchmark_filter=^" + filter + "(/|$)",
                                   "--benchmark_min_time=0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back(std::string(kCountingVariable) + "=1");
  // No string instruction for a copy or a fill of any size (see the top).
  std::erase_if(env_text, [](const std::string& e) { return e.rfind("GLIBC_TUNABLES=", 0) == 0; });
  env_text.emplace_back(std::string("GLIBC_TUNABLES=") + kNoStringCopies);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The counting run's own benchmark report is not this run's; a run that
  // fails is named below.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, kValgrind, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  std::optional<std::vector<double>> counts;
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // Each road's counted run was dumped on its own: out.1, out.2, ...
    std::vector<double> found;
    for (std::size_t i = 1; i <= roads; ++i) {
      auto n = read_totals(out + "." + std::to_string(i));
      if (!n) break;
      found.push_back(*n);
    }
    if (found.size() == roads) counts = std::move(found);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!counts) std::fprintf(stderr, "the instruction count of %s was not made\n", filter.c_str());
  return counts;
}

}  // namespace detail

// Call at the top of a benchmark, before its timing: `name` is the start of
// its name as the report gives it ("Trees/30720"). In the counting run this
// makes and counts the roads and ends the program; in the timed run it sets
// the counters from a counting run made once for that name.
inline void count_instructions(benchmark::State& state, const std::string& name, const std::vector<Road>& roads) {
  if (RUNNING_ON_VALGRIND) {
    if (std::getenv(detail::kCountingVariable) == nullptr) return;
    for (const auto& road : roads) {
      road.work();
      CALLGRIND_TOGGLE_COLLECT;
      road.work();
      CALLGRIND_TOGGLE_COLLECT;
      CALLGRIND_DUMP_STATS_AT(road.name.c_str());
    }
    // An end as any other (not _Exit): the program's static fixtures go
    // with their temporary folders.
    std::exit(0);
  }
  if (::access(detail::kValgrind, X_OK) != 0) return;
  // The library calls a benchmark several times while it settles on the
  // iterations; one count serves them all.
  static std::map<std::string, std::optional<std::vector<double>>> made;
  auto [it, fresh] = made.try_emplace(name);
  if (fresh) it->second = detail::count_in_child(name, roads.size());
  if (!it->second) return;
  const auto& counts = *it->second;
  for (std::size_t i = 0; i < roads.size(); ++i) {
    state.counters[roads[i].name + "_instructions"] = counts[i];
    if (i > 0 && roads[i].user_space) {
      state.counters[roads[0].name + "_instructions_vs_" + roads[i].name] = counts[0] / counts[i];
    }
  }
}

}  // namespace quillmarsh::bench
