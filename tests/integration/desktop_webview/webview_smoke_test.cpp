// The real program under Xvfb, started with a provisioned test installation:
// the page loads from the embedded assets under its policy, the page's calls
// come back through the bridge, the gate refuses what is not listed, and a
// second start's link reaches the running instance as the activation event.
// A refused installation ends the program at set-up with its sentence. No
// test leaves a process behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/json/reader.hpp"
#include "core/services/http_client.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/installation/pipe_name.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/desktop_installation.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
namespace installation = quillmarsh::installation;
namespace platform = quillmarsh::platform;
using namespace std::chrono_literals;
using quillmarsh::test_support::kXvfbPainting;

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
  // The style sheet applies here exactly as in Chromium: its rules are read
  // and the gate is laid out by them.
  const gate = document.querySelector(".account-gate");
  say("stylesheet-rules:" + ([...document.styleSheets].some((sheet) => sheet.cssRules.length > 0) ? "present" : "none"));
  say("gate-display:" + (gate === null ? "missing" : getComputedStyle(gate).display));
  say("gate-background:" + (gate !== null && getComputedStyle(gate).backgroundImage.startsWith("linear-gradient") ? "gradient" : "none"));
  const brand = document.querySelector(".gate-brand");
  say("brand-radius:" + (brand === null ? "missing" : getComputedStyle(brand).borderTopLeftRadius));
  // A secondary click reaches the page, and no browser menu opens; going back
  // and reloading leave the one page as it is.
  let pageMenu = false;
  document.addEventListener("contextmenu", () => { pageMenu = true; });
  window.webkit.messageHandlers.qmprobe.postMessage("!right-click");
  for (let i = 0; i < 100 && !pageMenu; ++i) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 500));
  say("contextmenu-event:" + pageMenu);
  window.webkit.messageHandlers.qmprobe.postMessage("!count-menus");
  history.back();
  location.reload();
  await new Promise((r) => setTimeout(r, 300));
  say("still-here:" + (document.getElementById("root").childElementCount > 0));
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
  const saved = await new Promise((resolve) => {
    window.__qmprobeResume = resolve;
    window.webkit.messageHandlers.qmprobe.postMessage("!snapshot:@SNAPSHOT@");
  });
  say("snapshot:" + saved);
  say("done");
})().catch((e) => { window.webkit.messageHandlers.qmprobe.postMessage("probe-failed:" + e); });)JS";

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// The program's environment: its own home and runtime folder, the test
// installation, and accessibility switched off for this process tree (the
// toolkit would otherwise start an accessibility bus that outlives it).
std::vector<std::string> environment_for(const fs::path& home, const qt::DesktopInstallation& provisioned) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin",           "HOME=" + home.string(),
                               "XDG_RUNTIME_DIR=" + (home / "run").string(), "ASAN_OPTIONS=detect_leaks=0",
                               "NO_AT_BRIDGE=1",               "GTK_A11Y=none"};
  env.insert(env.end(), kXvfbPainting.begin(), kXvfbPainting.end());
  for (const auto& line : provisioned.environment()) env.push_back(line);
  // Which commands the window reaches, when the test run asks (see the probe).
  if (const char* log = std::getenv("QM_PROBE_COMMAND_LOG"); log != nullptr) {
    env.push_back(std::string("QM_PROBE_COMMAND_LOG=") + log);
  }
  return env;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A home folder with a runtime folder and a test installation.
struct TestHome {
  fs::path path;
  qt::DesktopInstallation installation;
};

// A session bus that offers no services to start: whatever the toolkit asks
// for on it (the accessibility bus above all) is simply not there, so nothing
// is started that could outlive the program.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

TestHome make_home() {
  char tmpl[] = "/tmp/qm-desktop-webview-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  TestHome home{tmpl, {}};
  fs::create_directories(home.path / "run");
  fs::permissions(home.path / "run", fs::perms::owner_all);
  std::ofstream(home.path / "session-bus.conf") << kBusConfig;
  home.installation = qt::write_desktop_installation(home.path / "installation", QM_BIN_DIR, unix_now());
  return home;
}

// The command line that runs a program on its own session bus and display.
// Display numbers are sought upwards from a base of this test process's own,
// so that starts running side by side (here and in other tests) do not race
// for the same free number.
std::vector<std::string> on_display(const fs::path& home, std::vector<std::string> program, int slot = 0) {
  const int base = 1000 + static_cast<int>(getpid() % 2000) * 16 + slot;
  std::vector<std::string> args{"/usr/bin/dbus-run-session", "--config-file=" + (home / "session-bus.conf").string(),
                                "--", "/usr/bin/xvfb-run", "-n", std::to_string(base), "-a",
                                // An authority file of our own: without one xvfb-run makes a temporary
                                // folder whose removal can fail under load, and then it exits 5 and
                                // leaves its X server running.
                                "-f", (home / "Xauthority").string(), "-s",
                                "-screen 0 1280x800x24"};
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

// Processes still running with this home (or one inside it) in their
// environment: whatever the program, the toolkit or the bus started for this
// test.
std::vector<pid_t> processes_of(const fs::path& home) { return quillmarsh::test_support::processes_with_home(home); }

// Waits a little for the tree to wind down, then reports and ends (by id)
// whatever of this test is still running.
std::vector<pid_t> leftovers_of(const fs::path& home) {
  std::vector<pid_t> left;
  for (int i = 0; i < 100; ++i) {
    left = processes_of(home);
    if (left.empty()) break;
    usleep(50000);
  }
  for (pid_t pid : left) kill(pid, SIGKILL);
  return left;
}

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int capture_fd) {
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
  const bool capture = capture_fd == 1 || capture_fd == 2;
  if (capture) {
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, fds[1], capture_fd);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
  }
  for (int fd : {1, 2}) {
    if (!capture || fd != capture_fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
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

// The whole output of a finished child.
std::string drain(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (text.compare(start, (end == std::string::npos ? text.size() : end) - start, line) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool display_tools_missing() {
  return access("/usr/bin/xvfb-run", X_OK) != 0 || access("/usr/bin/dbus-run-session", X_OK) != 0;
}

TEST(DesktopWebview, PageBridgeGateAndSecondStartUnderXvfb) {
  if (display_tools_missing()) GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  const TestHome test_home = make_home();
  const fs::path& home = test_home.path;
  // The window as the person sees it, kept beside the build for the README.
  const fs::path artifacts = fs::path(QM_BIN_DIR).parent_path() / "test-artifacts";
  fs::create_directories(artifacts);
  std::string script = kProbeScript;
  script.replace(script.find("@SNAPSHOT@"), 10, (artifacts / "desktop-window.png").string());
  std::ofstream(home / "probe.js") << script;
  const auto env = environment_for(home, test_home.installation);
  const std::string bin = QM_BIN_DIR;

  // A session bus of its own that starts no services, ended with the probe.
  Child probe = spawn(on_display(home, {bin + "/quillmarsh-desktop-probe", (home / "probe.js").string()}), env, 1);
  ASSERT_GT(probe.pid, 0);
  LineReader lines(probe.out);
  std::vector<std::string> seen;
  bool painted = false;
  // The first paint comes whenever the page paints, among the script's lines.
  const auto take = [&](const std::string& line) {
    if (line == "probe: first-paint") {
      painted = true;
      return false;
    }
    if (!line.starts_with("probe: ")) return false;  // the toolkit's own chatter
    seen.push_back(line.substr(7));
    return true;
  };
  bool listening = false;
  while (auto line = lines.next(90s)) {
    if (!take(*line)) continue;
    if (seen.back() == "listening") {
      listening = true;
      break;
    }
  }
  ASSERT_TRUE(listening) << "the page never got ready";

  // A malformed second start ends on its own command line; a good one hands
  // its link over and ends without a window.
  Child refused = spawn({bin + "/quillmarsh-desktop", "quillmarsh://keystead/requests/a"}, env, -1);
  EXPECT_EQ(wait_exit(refused.pid, 20s), 2);
  Child second = spawn({bin + "/quillmarsh-desktop", "quillmarsh://keystead/requests/req-smoke-1"}, env, -1);
  EXPECT_EQ(wait_exit(second.pid, 20s), 0);

  while (auto line = lines.next(30s)) {
    if (!take(*line)) continue;
    if (seen.back() == "done") break;
  }
  EXPECT_TRUE(painted) << "the loading state never gave way to the page";
  EXPECT_EQ(wait_exit(probe.pid, 30s), 0);
  close(probe.out);
  EXPECT_EQ(leftovers_of(home), std::vector<pid_t>{}) << "processes outlived the program";
  fs::remove_all(home);

  const std::vector<std::string> expected{
      "bridge:object",
      "inline-script:blocked",
      "fetch:blocked",
      "violations:connect-src,script-src-elem",
      "rendered:true",
      "stylesheet-rules:present",
      "gate-display:grid",
      "gate-background:gradient",
      "brand-radius:30px",
      "contextmenu-event:true",
      "popup-menus:0",
      "still-here:true",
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
      "snapshot:true",
      "done",
  };
  EXPECT_EQ(seen, expected);
}

// Each way the installation can be refused at set-up, against the real
// program: the sentence on standard error, exit code 101, nothing left
// running. The cases run side by side, each in its own home.
TEST(DesktopSetup, RefusedInstallationEndsTheProgramWithItsSentence) {
  if (display_tools_missing()) GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  using Bend = std::function<void(const TestHome&, std::vector<std::string>&)>;
  const auto rewrite_evidence = [](const TestHome& h, auto change) {
    auto evidence = installation::deserialize_broker_installation_evidence(
        qt::read_file_text(h.installation.broker_evidence));
    ASSERT_TRUE(evidence);
    change(*evidence);
    qt::write_file(h.installation.broker_evidence, installation::serialize_broker_installation_evidence(*evidence));
  };
  const struct {
    const char* what;
    Bend bend;
    std::string sentence;
  } cases[] = {
      {"evidence missing", [](const TestHome& h, auto&) { fs::remove(h.installation.broker_evidence); },
       "broker installation evidence is unavailable"},
      {"evidence not JSON", [](const TestHome& h, auto&) { qt::write_file(h.installation.broker_evidence, "{"); },
       "broker installation evidence is invalid"},
      {"evidence through a link",
       [](const TestHome& h, auto&) {
         const fs::path real = h.path / "elsewhere.json";
         fs::rename(h.installation.broker_evidence, real);
         fs::create_symlink(real, h.installation.broker_evidence);
       },
       "broker installation evidence identity is invalid"},
      {"evidence for another product",
       [&](const TestHome& h, auto&) { rewrite_evidence(h, [](auto& e) { e.productId = "com.example.other"; }); },
       "broker installation evidence does not match this product"},
      {"component digest tampered",
       [&](const TestHome& h, auto&) {
         rewrite_evidence(h, [](auto& e) { e.brokerHelper.sha256 = qt::sha256_hex("another helper"); });
       },
       "broker installed component digest does not match"},
      {"link handler substituted",
       [](const TestHome& h, auto&) {
         // Another program's entry for the scheme, which the person's own
         // choice of default makes the one a link starts.
         fs::create_directories(h.path / ".local/share/applications");
         fs::create_directories(h.path / ".config");
         qt::write_file(h.path / ".local/share/applications/other.desktop",
                        "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/true %u\n"
                        "MimeType=x-scheme-handler/quillmarsh;\n");
         qt::write_file(h.path / ".config/mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/quillmarsh=other.desktop;\n");
       },
       "Quillmarsh protocol registration is unavailable or substituted"},
      {"logon entry substituted",
       [](const TestHome& h, auto&) {
         qt::write_file(h.installation.autostart_entry,
                        "[Desktop Entry]\nType=Application\nName=Broker\nExec=/usr/bin/true --serve\n");
       },
       "Quillmarsh broker helper supervision is unavailable or substituted"},
      {"logon entry missing", [](const TestHome& h, auto&) { fs::remove(h.installation.autostart_entry); },
       "Quillmarsh broker registry evidence is unavailable"},
      {"local data folder not absolute",
       [](const TestHome&, std::vector<std::string>& env) {
         for (auto& line : env) {
           if (line.starts_with("LOCALAPPDATA=")) line = "LOCALAPPDATA=relative/folder";
         }
       },
       "Bootstrap installed locations must be absolute"},
  };

  struct Run {
    TestHome home;
    Child child;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    Run run{make_home(), {}};
    auto env = environment_for(run.home.path, run.home.installation);
    c.bend(run.home, env);
    const int slot = 1 + static_cast<int>(runs.size());
    run.child = spawn(on_display(run.home.path, {std::string(QM_BIN_DIR) + "/quillmarsh-desktop"}, slot), env, 2);
    ASSERT_GT(run.child.pid, 0) << c.what;
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(wait_exit(runs[i].child.pid, 60s), 101);
    const std::string err = drain(runs[i].child.out);
    EXPECT_TRUE(has_line(err, cases[i].sentence)) << err;
    EXPECT_EQ(leftovers_of(runs[i].home.path), std::vector<pid_t>{}) << "processes outlived the program";
    fs::remove_all(runs[i].home.path);
  }
}

// The development stack started the way `make run` starts it, with the probe
// in place of the desktop: every stand-in service answers over TLS pinned to
// the certificate the installation names, a second start reaches the window,
// and when the window closes nothing of the run is left.
constexpr const char* kStackProbeScript = R"JS((async () => {
  const say = (s) => window.webkit.messageHandlers.qmprobe.postMessage(String(s));
  const b = window.__QUILLMARSH_BRIDGE__;
  const heard = new Promise((resolve) => b.listen("quillmarsh://keystead-broker-activation", (p) => resolve(p)));
  await new Promise((r) => setTimeout(r, 100));
  say("listening");
  say("event:" + JSON.stringify(await heard));
  say("done");
})().catch((e) => { window.webkit.messageHandlers.qmprobe.postMessage("probe-failed:" + e); });)JS";

// The stack's folders: a home with its runtime folder, the installation.
struct StackHome {
  fs::path home;
  fs::path installation;
  std::vector<std::string> env;
};

StackHome make_stack_home() {
  char tmpl[] = "/tmp/qm-dev-stack-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  StackHome made{tmpl, fs::path(tmpl) / "dev-installation", {}};
  fs::create_directories(made.home / "run");
  fs::permissions(made.home / "run", fs::perms::owner_all);
  std::ofstream(made.home / "probe.js") << kStackProbeScript;
  made.env = {"PATH=/usr/bin:/bin", "HOME=" + made.home.string(), "XDG_RUNTIME_DIR=" + (made.home / "run").string(),
              "ASAN_OPTIONS=detect_leaks=0", "QM_DEV_DESKTOP=" + std::string(QM_BIN_DIR) + "/quillmarsh-desktop-probe"};
  made.env.insert(made.env.end(), kXvfbPainting.begin(), kXvfbPainting.end());
  if (const char* log = std::getenv("QM_PROBE_COMMAND_LOG"); log != nullptr) {
    made.env.push_back(std::string("QM_PROBE_COMMAND_LOG=") + log);
  }
  return made;
}

// With `standard_error`, what the stack (and the display's runner) writes
// on its standard error goes to that file.
Child start_stack(const StackHome& stack, int slot, const fs::path& standard_error = {}) {
  const int display = 1000 + static_cast<int>(getpid() % 2000) * 16 + slot;
  std::vector<std::string> args{"/usr/bin/xvfb-run", "-n", std::to_string(display), "-a", "-f",
                                (stack.home / "Xauthority").string(), "-s", "-screen 0 1280x800x24",
                                std::string(QM_BIN_DIR) + "/quillmarsh-dev-stack", stack.installation.string(),
                                QM_BIN_DIR, (stack.home / "probe.js").string()};
  if (!standard_error.empty()) {
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", standard_error.string()});
  }
  return spawn(args, stack.env, 1);
}

// Waits for the probe's line, keeping what came before it.
bool wait_for_line(LineReader& lines, const std::string& wanted, std::vector<std::string>& seen,
                   std::chrono::seconds limit) {
  while (auto line = lines.next(limit)) {
    // The first paint comes whenever the page paints.
    if (!line->starts_with("probe: ") || *line == "probe: first-paint") continue;
    seen.push_back(line->substr(7));
    if (seen.back() == wanted) return true;
  }
  return false;
}

TEST(DevelopmentStack, ServesPinnedStandInsAndLeavesNothingWhenTheWindowCloses) {
  if (display_tools_missing() || access("/usr/bin/swtpm", X_OK) != 0 ||
      access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run, swtpm or gnome-keyring is not installed";
  }
  const StackHome stack = make_stack_home();
  Child run = start_stack(stack, 40);
  ASSERT_GT(run.pid, 0);
  LineReader lines(run.out);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_line(lines, "listening", seen, 120s)) << "the window never got ready";

  // The stack's programs (the desktop's single instance and presence relay,
  // the account service, the broker helper) listen in a runtime folder of their own
  // under the installation, none in the one the stack was started with (the
  // person's): a link meant for an installed program never reaches this
  // window.
  const auto sockets_in = [](const fs::path& runtime) {
    int sockets = 0;
    std::error_code error;
    for (const auto& file : fs::directory_iterator(runtime / "quillmarsh" / "pipes", error)) sockets += file.is_socket();
    return sockets;
  };
  // The broker helper is started as the log-in start starts it, without
  // waiting for it to listen: on a busy machine its socket may come after
  // the window's line.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       sockets_in(stack.installation / "run") < 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sockets_in(stack.installation / "run"), 4);
  EXPECT_EQ(sockets_in(stack.home / "run"), 0);

  // Each stand-in origin answers over TLS pinned to the installation's
  // certificate, with the signed document the installation carries.
  const fs::path services = stack.installation / "stand-in-services";
  const std::string certificate = qt::read_file_text(services / "development-certificate.pem");
  EXPECT_EQ(qt::read_file_text(services / "development-certificate.sha256"), qt::sha256_hex(certificate) + "\n");
  auto origins = quillmarsh::json::parse(qt::read_file_text(services / "origins.json"));
  ASSERT_TRUE(origins);
  const std::string document =
      qt::read_file_text(stack.installation / "network-bootstrap" / "network-bootstrap.json");
  for (const char* service : {"userauth", "actor"}) {
    SCOPED_TRACE(service);
    const auto* origin = origins->find(service);
    ASSERT_TRUE(origin != nullptr && origin->is_string());
    auto settings = quillmarsh::services::default_http_client_settings(10s);
    settings.pin = quillmarsh::services::AuthorityPin{origin->as_string(),
                                                     std::vector<std::uint8_t>(certificate.begin(), certificate.end())};
    quillmarsh::services::HttpRequest request;
    request.url = origin->as_string() + std::string(qt::kBootstrapMirrorPath);
    auto answer = quillmarsh::services::HttpClient(settings).send(request);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body_text(), document);
  }

  // A second start, as a second `make run` with a link makes it, reaches the
  // running window and ends.
  std::vector<std::string> second_env = stack.env;
  second_env.back() = "QM_DEV_DESKTOP=" + std::string(QM_BIN_DIR) + "/quillmarsh-desktop";
  Child second = spawn({std::string(QM_BIN_DIR) + "/quillmarsh-dev-stack", stack.installation.string(), QM_BIN_DIR,
                        "quillmarsh://keystead/requests/req-stack-1"},
                       second_env, -1);
  EXPECT_EQ(wait_exit(second.pid, 30s), 0);
  EXPECT_TRUE(wait_for_line(lines, "done", seen, 60s));
  // The window has closed: the whole stack ends with it.
  EXPECT_EQ(wait_exit(run.pid, 60s), 0);
  close(run.out);
  EXPECT_EQ(seen, (std::vector<std::string>{"listening", "event:null", "done"}));
  EXPECT_EQ(leftovers_of(stack.home), std::vector<pid_t>{}) << "processes outlived the window";
  fs::remove_all(stack.home);
}

// The process of the stack's desktop: the child of the stack that runs
// the desktop's program (the probe, installed under the desktop's name).
pid_t stack_desktop(const fs::path& home) {
  for (pid_t pid : processes_of(home)) {
    std::error_code error;
    const std::string image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const auto after_name = fields.rfind(')');
    if (error || (image != "quillmarsh-desktop" && image != "quillmarsh-desktop-probe") ||
        after_name == std::string::npos)
      continue;
    std::istringstream rest(fields.substr(after_name + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    const std::string parent_image =
        fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", error).filename().string();
    if (!error && parent_image == "quillmarsh-dev-stack") return pid;
  }
  return -1;
}

// Ctrl+C in `make run`'s terminal ends everything and says nothing of a
// crash: the interrupt reaching the whole group, and the desktop ended by
// it before the stack has had its own (the race, made certain: the
// desktop alone is interrupted, so its end comes first).
TEST(DevelopmentStack, EndsEverythingOnAnInterrupt) {
  if (display_tools_missing() || access("/usr/bin/swtpm", X_OK) != 0 ||
      access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run, swtpm or gnome-keyring is not installed";
  }
  for (const bool whole_group : {true, false}) {
    SCOPED_TRACE(whole_group ? "the whole group interrupted" : "the desktop's end first");
    const StackHome stack = make_stack_home();
    Child run = start_stack(stack, whole_group ? 41 : 44, stack.home / "stack-errors");
    ASSERT_GT(run.pid, 0);
    LineReader lines(run.out);
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_for_line(lines, "listening", seen, 120s)) << "the window never got ready";
    if (whole_group) {
      // Ctrl+C reaches every process of the terminal's foreground group.
      kill(-run.pid, SIGINT);
      EXPECT_NE(wait_exit(run.pid, 60s), -1);
    } else {
      const pid_t desktop = stack_desktop(stack.home);
      ASSERT_GT(desktop, 0) << "no desktop of the stack";
      kill(desktop, SIGINT);
      // The stack ends as on its own interrupt.
      EXPECT_EQ(wait_exit(run.pid, 60s), 128 + SIGINT);
    }
    close(run.out);
    const std::string said = qt::read_file_text(stack.home / "stack-errors");
    EXPECT_EQ(said.find("crashed"), std::string::npos) << said;
    EXPECT_EQ(leftovers_of(stack.home), std::vector<pid_t>{}) << "processes outlived the interrupt";
    fs::remove_all(stack.home);
  }
}

// The desktop in the development stack reaches the stand-in services through
// the pins its installation settings name, keeps its keys in the stack's
// software TPM, and after a restart of the whole stack the account made in
// the first run is still there, on both sides. A damaged stand-in state stops
// the stack with a sentence naming the file, which is kept as it was.
constexpr const char* kStackCommandsScript = R"JS((async () => {
  const say = (s) => window.webkit.messageHandlers.qmprobe.postMessage(String(s));
  const b = window.__QUILLMARSH_BRIDGE__;
  const report = async (label, name, args) => {
    try { say(label + ":ok:" + JSON.stringify(await b.invoke(name, args))); }
    catch (e) { say(label + ":error:" + (typeof e === "string" ? e : "non-string " + e)); }
  };
  for (const [label, name] of @COMMANDS@) await report(label, name, {});
  say("done");
})().catch((e) => { window.webkit.messageHandlers.qmprobe.postMessage("probe-failed:" + e); });)JS";

Child start_stack_running(const StackHome& stack, int slot, const std::string& script) {
  std::ofstream(stack.home / "probe.js", std::ios::trunc) << script;
  return start_stack(stack, slot);
}

Child start_stack_with(const StackHome& stack, int slot, const std::string& commands) {
  std::string script = kStackCommandsScript;
  script.replace(script.find("@COMMANDS@"), 10, commands);
  return start_stack_running(stack, slot, script);
}

std::vector<std::string> probe_lines_until_done(Child& run) {
  LineReader lines(run.out);
  std::vector<std::string> seen;
  wait_for_line(lines, "done", seen, 180s);
  return seen;
}

TEST(DevelopmentStack, TheDesktopReachesTheStandInsThroughItsPinsAndARestartKeepsTheAccount) {
  if (display_tools_missing() || access("/usr/bin/swtpm", X_OK) != 0 ||
      access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run, swtpm or gnome-keyring is not installed";
  }
  const StackHome stack = make_stack_home();
  const std::string connected =
      R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account","accountPosture":"protected_on_this_computer"})";

  // First run: a private account made on this computer, which takes the
  // authentication service (pinned TLS) and the desktop's key in the TPM.
  Child first = start_stack_with(stack, 42, R"([["start", "start_device_native_account"]])");
  ASSERT_GT(first.pid, 0);
  EXPECT_EQ(probe_lines_until_done(first), (std::vector<std::string>{"start:ok:" + connected, "done"}));
  EXPECT_EQ(wait_exit(first.pid, 60s), 0);
  close(first.out);
  // The stack's key guard holds the TPM keys of every program, per user.
  // The stack's programs run as uid 0: root, or, for a normal user, the
  // administrator of the stack's own user namespace.
  const fs::path desktop_keys = stack.installation / "key-guard-state" / "users" / "0" / "tpm";
  EXPECT_TRUE(fs::exists(desktop_keys) && !fs::is_empty(desktop_keys)) << "the desktop's key is not in the TPM";
  const fs::path program = stack.installation / "local" / "Programs" / "Quillmarsh";
  auto settings = quillmarsh::json::parse(qt::read_file_text(program / "installation-settings.json"));
  ASSERT_TRUE(settings && settings->find("tpmTcti") != nullptr);
  EXPECT_TRUE(settings->find("tpmTcti")->as_string().starts_with("swtpm:path=/"));

  // Second run: the account and its session are still there, and the
  // authentication service still knows the session's token.
  Child second = start_stack_with(
      stack, 43, R"([["status", "desktop_connection_status"], ["persona", "desktop_persona_presentation"]])");
  ASSERT_GT(second.pid, 0);
  const auto seen = probe_lines_until_done(second);
  EXPECT_EQ(wait_exit(second.pid, 60s), 0);
  close(second.out);
  ASSERT_EQ(seen.size(), 3U) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "status:ok:" + connected);
  EXPECT_TRUE(seen[1].starts_with(R"(persona:ok:{"contract":"quillmarsh.userauth.persona-presentation-suggestions.v1","state":"setup_required")"))
      << seen[1];

  // A damaged state: the stack stops with the file's name, and keeps it.
  const fs::path state = stack.installation / "stand-in-services" / "state.json";
  qt::write_file(state, "{\"contract\":");
  Child damaged = spawn({std::string(QM_BIN_DIR) + "/quillmarsh-dev-stack", stack.installation.string(), QM_BIN_DIR},
                        stack.env, 2);
  ASSERT_GT(damaged.pid, 0);
  EXPECT_EQ(wait_exit(damaged.pid, 60s), 1);
  const std::string err = drain(damaged.out);
  EXPECT_NE(err.find("the stand-in services' state file " + state.string() + " cannot be read"), std::string::npos)
      << err;
  EXPECT_EQ(qt::read_file_text(state), "{\"contract\":");
  EXPECT_EQ(leftovers_of(stack.home), std::vector<pid_t>{}) << "processes outlived the runs";
  fs::remove_all(stack.home);
}

// The protected P-256 helper of the development stack is the one it
// installs beside the desktop and names in the installation's custody
// policy: the custody helper, or the test helper where a sanitizer build's
// custody helper is too large for one. The desktop started by the stack runs
// that very file and reports the helper's own answer (no host key yet), not
// a missing policy.
TEST(DevelopmentStack, TheDesktopRunsTheProtectedHelperTheStackInstalls) {
  if (display_tools_missing() || access("/usr/bin/swtpm", X_OK) != 0 ||
      access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run, swtpm or gnome-keyring is not installed";
  }
  const StackHome stack = make_stack_home();
  Child run = start_stack_with(stack, 45,
                               R"([["start", "start_device_native_account"], ["signer", "keystead_signer_status"]])");
  ASSERT_GT(run.pid, 0);
  const auto seen = probe_lines_until_done(run);
  EXPECT_EQ(wait_exit(run.pid, 60s), 0);
  close(run.out);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(start:ok:{"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account","accountPosture":"protected_on_this_computer"})",
                      "signer:error:protected_presence_unavailable", "done"}));
  const fs::path program = stack.installation / "local" / "Programs" / "Quillmarsh";
  auto policy = quillmarsh::json::parse(qt::read_file_text(program / "windows-custody-policy.json"));
  ASSERT_TRUE(policy && policy->find("components") != nullptr);
  std::vector<std::string> roles;
  for (const auto& component : policy->find("components")->as_array()) {
    roles.push_back(component.find("role")->as_string());
    if (roles.back() != "custody_helper") continue;
    const fs::path helper = component.find("path")->as_string().str();
    const bool custody_helper = fs::exists(program / "quillmarsh-keystead-custody-helper");
    EXPECT_EQ(helper, program / (custody_helper ? "quillmarsh-keystead-custody-helper" : "quillmarsh-test-p256-helper"));
    EXPECT_EQ(component.find("sha256")->as_string(), qt::sha256_hex(qt::read_file_text(helper)));
    if (!custody_helper) {
      EXPECT_TRUE(fs::exists(stack.installation / "test-helper-keys" / "tpm")) << "the test helper never ran";
    }
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"foreground", "custody_helper"}));
  EXPECT_EQ(leftovers_of(stack.home), std::vector<pid_t>{}) << "processes outlived the window";
  fs::remove_all(stack.home);
}


// The broker helper hands a request to the running window through the real
// desktop program. The installation's helper serves its pipe; the client it
// verifies is a process of the installed desktop image itself (a small
// preloaded sender speaks for it before its own start), and the program the
// helper then starts with the request's link is the real desktop, whose
// second start passes the link to the first window: the page hears the
// activation event and the request is the one waiting to be claimed.
constexpr const char* kBrokerHandoffScript = R"JS((async () => {
  const say = (s) => window.webkit.messageHandlers.qmprobe.postMessage(String(s));
  const b = window.__QUILLMARSH_BRIDGE__;
  const report = async (label, name, args) => {
    try { say(label + ":ok:" + JSON.stringify(await b.invoke(name, args))); }
    catch (e) { say(label + ":error:" + (typeof e === "string" ? e : "non-string " + e)); }
  };
  await report("claim-before", "claim_home_native_operation_activation", {});
  const heard = new Promise((resolve) => b.listen("quillmarsh://keystead-broker-activation", (p) => resolve(p)));
  await new Promise((r) => setTimeout(r, 100));
  say("listening");
  say("event:" + JSON.stringify(await heard));
  await report("claim-after", "claim_home_native_operation_activation", {});
  say("done");
})().catch((e) => { window.webkit.messageHandlers.qmprobe.postMessage("probe-failed:" + e); });)JS";

TEST(DesktopWebview, TheBrokerHelperHandsARequestToTheRunningDesktop) {
  if (display_tools_missing()) GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  const TestHome test_home = make_home();
  const fs::path& home = test_home.path;
  const std::string bin = QM_BIN_DIR;
  const fs::path shim = fs::path(bin) / "quillmarsh-broker-send-shim.so";
  ASSERT_TRUE(fs::exists(shim)) << shim;
  std::ofstream(home / "probe.js") << kBrokerHandoffScript;
  const auto env = environment_for(home, test_home.installation);

  Child probe = spawn(on_display(home, {bin + "/quillmarsh-desktop-probe", (home / "probe.js").string()}), env, 1);
  ASSERT_GT(probe.pid, 0);
  LineReader lines(probe.out);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_line(lines, "listening", seen, 90s)) << ::testing::PrintToString(seen);

  // The helper as the logon entry starts it, over the installation.
  Child helper = spawn({bin + "/quillmarsh-keystead-broker-helper", "--serve"}, env, 2);
  ASSERT_GT(helper.pid, 0);
  auto evidence = installation::read_broker_installation_evidence(test_home.installation.broker_evidence.string(),
                                                                  "windows");
  ASSERT_TRUE(evidence) << evidence.error().message;
  auto pipe = installation::derive_custody_pipe_name(platform::current_user_identity(),
                                                     evidence->installationIdentity, evidence->installationNonce,
                                                     installation::kBrokerPipePurpose);
  ASSERT_TRUE(pipe);
  // The socket lies in the programs' runtime folder, not this process's.
  const char* own_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string kept_runtime = own_runtime == nullptr ? "" : own_runtime;
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  auto socket = platform::pipe_socket_path(*pipe);
  if (kept_runtime.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", kept_runtime.c_str(), 1);
  }
  ASSERT_TRUE(socket);
  for (int i = 0; i < 1200 && !fs::exists(*socket); ++i) usleep(100000);
  ASSERT_TRUE(fs::exists(*socket)) << "the helper did not start serving";

  // The verified client: the installed desktop program, speaking one frame.
  const std::string frame =
      R"({"contract":"quillmarsh.desktop.keystead-broker-helper.v1","protocolVersion":1,"operation":"activate_broker_request","deliveryId":"delivery_00000001","requestId":"req-handoff-1"})";
  std::vector<std::string> client_env;
  for (const auto& line : env) {
    if (!line.starts_with("ASAN_OPTIONS=")) client_env.push_back(line);
  }
  client_env.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
  client_env.push_back("LD_PRELOAD=" + shim.string());
  client_env.push_back("QM_BROKER_SHIM_SOCKET=" + *socket);
  client_env.push_back("QM_BROKER_SHIM_FRAME=" + frame);
  client_env.push_back("QM_BROKER_SHIM_REPLY=" + (home / "reply.json").string());
  Child client = spawn({bin + "/quillmarsh-desktop"}, client_env, -1);
  ASSERT_GT(client.pid, 0);
  EXPECT_EQ(wait_exit(client.pid, 60s), 0);
  EXPECT_EQ(qt::read_file_text(home / "reply.json"),
            R"({"contract":"quillmarsh.desktop.keystead-broker-helper.v1","protocolVersion":1,"deliveryId":"delivery_00000001","requestId":"req-handoff-1","state":"foreground_activation_requested"})");

  const bool finished = wait_for_line(lines, "done", seen, 90s);
  kill(helper.pid, SIGTERM);
  wait_exit(helper.pid, 30s);
  const std::string helper_said = drain(helper.out);
  EXPECT_TRUE(finished) << ::testing::PrintToString(seen);
  EXPECT_EQ(wait_exit(probe.pid, 30s), 0);
  close(probe.out);
  EXPECT_EQ(helper_said.find("rejected a local request"), std::string::npos) << helper_said;
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "claim-before:ok:null",
                      "listening",
                      "event:null",
                      // The queued request is taken up: the claim goes on to
                      // the host context, which this home has no account
                      // service for.
                      "claim-after:error:desktop account service request failed: account-service named pipe is "
                      "unavailable",
                      "done",
                  }));
  EXPECT_EQ(leftovers_of(home), std::vector<pid_t>{}) << "processes outlived the program";
  fs::remove_all(home);
}

// Where the session has no authentication agent of its own (a bare X server,
// as here), the running desktop is one: registered with the authorization
// authority on its system bus for its own process while the window is open.
TEST(DesktopWebview, TheRunningDesktopIsTheAuthenticationAgentOfASessionWithoutOne) {
  if (display_tools_missing()) GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  const TestHome test_home = make_home();
  auto authority = qt::TestPolkitAuthority::start(test_home.path / "system-bus");
  ASSERT_TRUE(authority) << "private system bus or stand-in authority did not start";
  auto env = environment_for(test_home.path, test_home.installation);
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + authority->bus_address());
  Child desktop = spawn(on_display(test_home.path, {std::string(QM_BIN_DIR) + "/quillmarsh-desktop"}, 9), env, -1);
  ASSERT_GT(desktop.pid, 0);

  std::vector<qt::TestPolkitAuthority::Agent> agents;
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  while ((agents = authority->agents()).empty() && std::chrono::steady_clock::now() < give_up) usleep(100000);
  EXPECT_EQ(agents.size(), 1u) << "the desktop registered no authentication agent";
  if (!agents.empty()) {
    EXPECT_EQ(agents[0].subject_kind, "unix-process");
    std::error_code ec;
    const fs::path image = fs::read_symlink("/proc/" + std::to_string(agents[0].pid) + "/exe", ec);
    EXPECT_EQ(image.filename(), "quillmarsh-desktop") << "the agent is registered for another process";
  }
  // Nothing of this run may outlive it: a desktop left running would hold
  // the single-instance channel for the next test's start.
  kill(-desktop.pid, SIGTERM);
  wait_exit(desktop.pid, 60s);
  EXPECT_EQ(leftovers_of(test_home.path), std::vector<pid_t>{}) << "processes outlived the program";
  fs::remove_all(test_home.path);
}

// The account service stopped as it started (here its vault's folder is open
// to others): the window's gate says so once, in the page's error style,
// with the service's own reason and when it stopped, where it would
// otherwise say only that the service's pipe is not there.
constexpr const char* kStoppedServiceScript = R"JS((async () => {
  const say = (s) => window.webkit.messageHandlers.qmprobe.postMessage(String(s));
  let error = null;
  for (let i = 0; i < 900 && error === null; i++) {
    const shown = document.querySelector('[data-testid="shell-error"]');
    if (shown !== null && shown.textContent.trim() !== "") error = shown;
    else await new Promise((r) => setTimeout(r, 100));
  }
  say("error:" + (error === null ? "none" : error.textContent.trim()));
  if (error !== null) {
    const style = getComputedStyle(error);
    const box = error.getBoundingClientRect();
    say("style:" + [style.display, style.visibility, style.color, style.fontWeight].join(",") + ":" +
        (box.width > 0 && box.height > 0 ? "laid-out" : "no-box"));
  }
  const told = [...document.querySelectorAll('[role="alert"]')].filter((e) => e.textContent.includes("stopped as it started"));
  say("alerts:" + told.length);
  say("done");
})().catch((e) => { window.webkit.messageHandlers.qmprobe.postMessage("probe-failed:" + e); });)JS";

TEST(DesktopWebview, AnAccountServiceThatStoppedAsItStartedIsShownWithItsReason) {
  if (display_tools_missing()) GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  const TestHome test_home = make_home();
  const fs::path& home = test_home.path;
  const auto env = environment_for(home, test_home.installation);
  const fs::path vault = test_home.installation.local_app_data / "Quillmarsh" / "AccountServiceState";
  fs::create_directories(vault);
  fs::permissions(vault, fs::perms::all, fs::perm_options::replace);
  // The service's start as its unit runs it, in the person's environment.
  Child service = spawn({test_home.installation.account_service.string(), "--serve-installed"}, env, 2);
  ASSERT_GT(service.pid, 0);
  EXPECT_EQ(wait_exit(service.pid, 60s), 1);
  EXPECT_EQ(drain(service.out), "quillmarsh desktop account service failed: vault state initialization failed: vault "
                                "folder grants untrusted write access\n");
  const std::string log = qt::read_file_text(test_home.installation.local_app_data / "Quillmarsh" / "InstallerLogs" /
                                             "account-service-startup.log");
  ASSERT_EQ(log.rfind("[", 0), 0u) << log;
  const std::string stopped_at = log.substr(1, log.find(']') - 1);

  std::ofstream(home / "probe.js") << kStoppedServiceScript;
  Child probe = spawn(
      on_display(home, {std::string(QM_BIN_DIR) + "/quillmarsh-desktop-probe", (home / "probe.js").string()}, 11), env,
      1);
  ASSERT_GT(probe.pid, 0);
  const std::vector<std::string> seen = probe_lines_until_done(probe);
  EXPECT_EQ(wait_exit(probe.pid, 30s), 0);
  close(probe.out);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "error:desktop account service request failed: the account service stopped as it started, at " +
                          stopped_at + ": vault state initialization failed: vault folder grants untrusted write access",
                      "style:block,visible,rgb(161, 25, 43),600:laid-out",
                      "alerts:1",
                      "done",
                  }));
  EXPECT_EQ(leftovers_of(home), std::vector<pid_t>{}) << "processes outlived the program";
  fs::remove_all(home);
}

// A window left open across an upgrade: once another program file is put
// where it was started from (as the package manager renames its new file
// over the old), what fails says Quillmarsh was upgraded and is to be
// started again, in place of the failure's own sentence; before, the
// failure says its own. The page reads again as a link arrives (a link the
// person opens after the upgrade, which the new program hands to the window
// still open).
constexpr const char* kUpgradedWindowScript = R"JS((async () => {
  const say = (s) => window.webkit.messageHandlers.qmprobe.postMessage(String(s));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const error = () => document.querySelector('[data-testid="shell-error"]')?.textContent.trim() ?? "";
  for (let i = 0; i < 900 && error() === ""; i++) await sleep(100);
  say("before:" + error());
  say("ready");
  for (let i = 0; i < 1500 && !error().startsWith("Quillmarsh was upgraded"); i++) await sleep(100);
  say("after:" + error());
  const shown = document.querySelector('[data-testid="shell-error"]');
  if (shown !== null) {
    const style = getComputedStyle(shown);
    say("style:" + [style.display, style.visibility, style.color].join(","));
  }
  say("done");
})().catch((e) => { window.webkit.messageHandlers.qmprobe.postMessage("probe-failed:" + e); });)JS";

TEST(DesktopWebview, AWindowLeftOpenAcrossAnUpgradeSaysToStartQuillmarshAgain) {
  if (display_tools_missing()) GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
  const TestHome test_home = make_home();
  const fs::path& home = test_home.path;
  const auto env = environment_for(home, test_home.installation);
  // The window's program, a file of its own that the upgrade replaces.
  const fs::path programs = home / "programs";
  fs::create_directories(programs);
  const fs::path program = programs / "quillmarsh-desktop-probe";
  fs::copy_file(fs::path(QM_BIN_DIR) / "quillmarsh-desktop-probe", program);
  std::ofstream(home / "probe.js") << kUpgradedWindowScript;
  Child probe = spawn(on_display(home, {program.string(), (home / "probe.js").string()}, 13), env, 1);
  ASSERT_GT(probe.pid, 0);
  LineReader lines(probe.out);
  std::vector<std::string> seen;
  if (wait_for_line(lines, "ready", seen, 150s)) {
    // The upgrade: the new file written beside the old, then renamed over it.
    fs::copy_file(fs::path(QM_BIN_DIR) / "quillmarsh-desktop-probe", programs / ".new-probe");
    fs::rename(programs / ".new-probe", program);
    // The new program, started for the link, hands it to the window.
    Child link = spawn({program.string(), "quillmarsh://keystead/requests/req-upgraded-1"}, env, 2);
    EXPECT_EQ(wait_exit(link.pid, 30s), 0) << "the link did not reach the window: " << drain(link.out);
    wait_for_line(lines, "done", seen, 150s);
  }
  EXPECT_EQ(wait_exit(probe.pid, 30s), 0);
  close(probe.out);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "before:desktop account service request failed: account-service named pipe is unavailable",
                      "ready",
                      "after:Quillmarsh was upgraded while this window was open: close this window and start "
                      "Quillmarsh again.",
                      "style:block,visible,rgb(161, 25, 43)",
                      "done",
                  }));
  EXPECT_EQ(leftovers_of(home), std::vector<pid_t>{}) << "processes outlived the program";
  fs::remove_all(home);
}

}  // namespace
