// Start-up of the real desktop under Xvfb: from starting the process to the
// page's first paint (the moment the loading state gives way to the page),
// with a development installation around it. The baseline, measured in the
// same run on the same display, is the same program refusing a malformed
// link on its command line: the cost of starting the process at all. Each
// start reports "first_paint_ms" and "vs_process_start" (its time over the
// baseline's).
//
// Needs xvfb-run's X server (Xvfb) and a built probe program
// (quillmarsh-desktop-probe, a test build); skipped without them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/desktop_installation.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kScript =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.qmprobe.postMessage('done')));";

fs::path bin_dir() {
  const char* given = std::getenv("QM_BIN_DIR");
  return given != nullptr ? fs::path(given) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One X server and one development installation for the whole run.
struct Stage {
  fs::path home;
  pid_t xvfb = -1;
  std::vector<std::string> env;
  bool ready = false;

  Stage() {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || !fs::exists(bin_dir() / "quillmarsh-desktop-probe")) return;
    char tmpl[] = "/tmp/qm-bench-startup-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    home = tmpl;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::ofstream(home / "probe.js") << kScript;
    const int display = 3000 + getpid() % 1000;
    xvfb = spawn({"/usr/bin/Xvfb", ":" + std::to_string(display), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                 {"PATH=/usr/bin:/bin"}, -1);
    const auto installation = quillmarsh::testing::write_desktop_installation(
        home / "installation", bin_dir(),
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
    env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
           "DISPLAY=:" + std::to_string(display), "NO_AT_BRIDGE=1", "GTK_A11Y=none",
           // No session bus: nothing may be started on one that outlives the run.
           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()};
    for (const auto& line : installation.environment()) env.push_back(line);
    // The server is up once a client can reach it.
    for (int i = 0; i < 200 && !ready; ++i) {
      ready = fs::exists("/tmp/.X11-unix/X" + std::to_string(display));
      if (!ready) usleep(25000);
    }
  }
  ~Stage() {
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    if (!home.empty()) fs::remove_all(home);
  }
};

Stage& stage() {
  static Stage made;
  return made;
}

// Seconds from start to the first line `wanted` on the program's output
// (to its exit when `wanted` is empty); negative when it never came.
double time_until(const std::vector<std::string>& args, const std::string& wanted) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const auto start = Clock::now();
  const pid_t pid = spawn(args, stage().env, fds[1]);
  close(fds[1]);
  double seconds = -1;
  std::string buffer;
  while (pid > 0 && seconds < 0) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    char chunk[1024];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) {
      if (wanted.empty()) seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (!wanted.empty() && buffer.find(wanted) != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  close(fds[0]);
  if (pid > 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, nullptr, WNOHANG) != pid) {
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      usleep(10000);
    }
  }
  return seconds;
}

double g_baseline = 0;

void ProcessStart(benchmark::State& state) {
  if (!stage().ready) return state.SkipWithError("Xvfb or the probe program is not available");
  for (auto _ : state) {
    const double seconds = time_until({(bin_dir() / "quillmarsh-desktop").string(), "quillmarsh://keystead/requests/a"}, "");
    if (seconds < 0) return state.SkipWithError("the program did not end");
    state.SetIterationTime(seconds);
    g_baseline = seconds;
  }
}

void FirstPaint(benchmark::State& state) {
  if (!stage().ready) return state.SkipWithError("Xvfb or the probe program is not available");
  double total = 0;
  for (auto _ : state) {
    const double seconds =
        time_until({(bin_dir() / "quillmarsh-desktop-probe").string(), (stage().home / "probe.js").string()},
                   "probe: first-paint");
    if (seconds < 0) return state.SkipWithError("the page never painted");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["first_paint_ms"] = mean * 1000;
  if (g_baseline > 0) state.counters["vs_process_start"] = mean / g_baseline;
}

BENCHMARK(ProcessStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
