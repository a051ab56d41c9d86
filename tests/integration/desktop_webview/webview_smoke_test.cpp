// The real program under Xvfb: the page loads from the embedded assets under
// its policy, the page's calls come back through the bridge, the gate refuses
// what is not listed, and a second start's link reaches the running instance
// as the activation event.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the probe runs inside the page once it has loaded.
constexpr const char* kProbeScript = R"JS((async () => {
  const say = (s) => window.webkit.messageHandlers.qmprobe.postMessage(String(s));
  const b = window.__QUILLMARSH_BRIDGE__;
  say("bridge:" + typeof b);
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
  const inline = document.createElement("script");
  inline.textContent = "window.__inlineRan = true;";
  document.head.appendChild(inline);
  await new Promise((r) => setTimeout(r, 300));
  say("inline-script:" + (window.__inlineRan === true ? "ran" : "blocked"));
  try { await fetch("/index.html"); say("fetch:allowed"); } catch (e) { say("fetch:blocked"); }
  await new Promise((r) => setTimeout(r, 100));
  say("violations:" + [...new Set(violations)].sort().join(","));
  say("rendered:" + (document.getElementById("root").childElementCount > 0));
  const report = async (label, name, args) => {
    try { say(label + ":ok:" + JSON.stringify(await b.invoke(name, args))); }
    catch (e) { say(label + ":error:" + (typeof e === "string" ? e : "non-string " + e)); }
  };
  await report("badge", "set_app_badge", { count: 5 });
  await report("badge-bound", "set_app_badge", { count: 1000 });
  await report("badge-args", "set_app_badge", { count: -1 });
  await report("title", "plugin:window|title", {});
  await report("inner-size", "plugin:window|inner_size", {});
  await report("resizable", "plugin:window|is_resizable", {});
  await report("close", "plugin:window|close", {});
  await report("deep-link", "plugin:deep-link|get_current", {});
  await report("unknown", "no_such_command", {});
  await report("unknown-plugin", "plugin:nothing|here", {});
  const heard = new Promise((resolve) => b.listen("quillmarsh://keystead-broker-activation", (p) => resolve(p)));
  await new Promise((r) => setTimeout(r, 100));
  say("listening");
  const payload = await heard;
  say("event:" + JSON.stringify(payload));
  say("done");
})().catch((e) => { window.webkit.messageHandlers.qmprobe.postMessage("probe-failed:" + e); });)JS";

struct Child {
  pid_t pid = -1;
  int out = -1;
};

std::vector<std::string> environment_for(const fs::path& home) {
  return {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
          "LOCALAPPDATA=" + (home / "local").string(), "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=1"};
}

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool capture) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  Child child;
  if (posix_spawn(&child.pid, args[0].c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (capture) {
    close(fds[1]);
    child.out = fds[0];
  }
  return child;
}

int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    usleep(20000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Lines of the probe's output, read as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

TEST(DesktopWebview, PageBridgeGateAndSecondStartUnderXvfb) {
  if (access("/usr/bin/xvfb-run", X_OK) != 0 || access("/usr/bin/dbus-run-session", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  }
  char tmpl[] = "/tmp/qm-desktop-webview-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  fs::create_directories(home / "local");
  std::ofstream(home / "probe.js") << kProbeScript;
  const auto env = environment_for(home);
  const std::string bin = QM_BIN_DIR;

  // A session bus of its own, ended with the probe, so that nothing the
  // toolkit starts on the bus outlives the test.
  Child probe = spawn({"/usr/bin/dbus-run-session", "--", "/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24", bin + "/quillmarsh-desktop-probe",
                       (home / "probe.js").string()},
                      env, true);
  ASSERT_GT(probe.pid, 0);
  LineReader lines(probe.out);
  std::vector<std::string> seen;
  bool listening = false;
  while (auto line = lines.next(90s)) {
    if (!line->starts_with("probe: ")) continue;  // the toolkit's own chatter
    seen.push_back(line->substr(7));
    if (seen.back() == "listening") {
      listening = true;
      break;
    }
  }
  ASSERT_TRUE(listening) << "the page never got ready";

  // A malformed second start ends on its own command line; a good one hands
  // its link over and ends without a window.
  Child refused = spawn({bin + "/quillmarsh-desktop", "quillmarsh://keystead/requests/a"}, env, false);
  EXPECT_EQ(wait_exit(refused.pid, 20s), 2);
  Child second = spawn({bin + "/quillmarsh-desktop", "quillmarsh://keystead/requests/req-smoke-1"}, env, false);
  EXPECT_EQ(wait_exit(second.pid, 20s), 0);

  while (auto line = lines.next(30s)) {
    if (!line->starts_with("probe: ")) continue;
    seen.push_back(line->substr(7));
    if (seen.back() == "done") break;
  }
  EXPECT_EQ(wait_exit(probe.pid, 30s), 0);
  close(probe.out);
  fs::remove_all(home);

  const std::vector<std::string> expected{
      "bridge:object",
      "inline-script:blocked",
      "fetch:blocked",
      "violations:connect-src,script-src-elem",
      "rendered:true",
      "badge:ok:null",
      "badge-bound:error:desktop badge count exceeds the supported bound",
      "badge-args:error:invalid args `count` for command `set_app_badge`: invalid value: integer `-1`, expected u32",
      "title:ok:\"Quillmarsh\"",
      "inner-size:ok:{\"height\":640,\"width\":960}",
      "resizable:ok:true",
      "close:error:Command plugin:window|close not allowed by ACL",
      "deep-link:error:Command plugin:deep-link|get_current not allowed by ACL",
      "unknown:error:Command no_such_command not found",
      "unknown-plugin:error:Command plugin:nothing|here not allowed by ACL",
      "listening",
      "event:null",
      "done",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
