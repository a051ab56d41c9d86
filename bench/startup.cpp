// Start-up of the real desktop under Xvfb: from starting the process to the
// page's first paint (the moment the loading state gives way to the page),
// with a development installation around it whose programs are installed as
// the package installs them (stripped, their debug information apart), since
// the desktop's start hashes the installed programs. Two baselines are
// measured in the same run on the same display, each iteration starting all
// three in turn so that load from elsewhere falls on them alike: the same
// program refusing a malformed link on its command line (the cost of starting
// the process at all), and a bare WebKitGTK window showing the same page, the
// built UI served from its folder, with nothing of the program around it
// (what the web engine alone takes; this benchmark program is that window when
// started with --bare-window). It reports each road's median
// ("first_paint_ms", "bare_first_paint_ms", "process_start_ms"), the median
// of each desktop run over the bare window run of its iteration
// ("vs_bare_webview": floor, the bare web view's first paint; goal at most
// 1.0, printed beside it as "vs_bare_webview_goal"; with its least and
// greatest), and the desktop's median over the process start's
// ("vs_process_start", no goal: what starting at all is of the whole).
//
// Needs xvfb-run's X server (Xvfb), a built probe program
// (quillmarsh-desktop-probe, a test build) and the built UI; skipped
// without them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/interleaved.hpp"
#include "tests/support/desktop_installation.hpp"
#include "tests/support/installed_program.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillmarsh::bench::median;

// Ends the program once the page has told its first paint. The page tells
// it two frames after it sees content in its root element; this script
// sees that content at most one frame earlier, and ends the program a
// second after the third frame from then, so the page's message goes
// first. Counted in frames, not only in time: on a loaded machine two
// frames can take longer than a second, and a program ended before its
// paint was told never reports it.
constexpr const char* kScript =
    "const wait = () => { const root = document.getElementById('root');"
    " if (root !== null && root.childElementCount > 0)"
    "   requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() =>"
    "     setTimeout(() => window.webkit.messageHandlers.qmprobe.postMessage('done'), 1000))));"
    " else requestAnimationFrame(wait); }; wait();";

// The page's first paint, told the way the desktop's own page tells it: the
// root element has content, and two frames later it is on screen. The page
// calls the program through its bridge; here every call simply stays
// unanswered, so the page shows its first state as it does in the program.
constexpr const char* kBarePageScript = R"JS((() => {
  Object.defineProperty(window, "__QUILLMARSH_BRIDGE__", { value: Object.freeze({
    invoke: () => new Promise(() => {}), listen: () => Promise.resolve(0), unlisten: () => {} }) });
  const painted = window.webkit.messageHandlers.barePainted;
  const watch = () => {
    const root = document.getElementById("root");
    if (root === null || root.childElementCount > 0)
      requestAnimationFrame(() => requestAnimationFrame(() => painted.postMessage("")));
    else requestAnimationFrame(watch);
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch, { once: true });
  else watch();
})();)JS";

std::string media_type_of(const fs::path& file) {
  static const std::map<std::string, std::string> types{
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".json", "application/json"}, {".woff2", "font/woff2"}};
  const auto found = types.find(file.extension().string());
  return found == types.end() ? "application/octet-stream" : found->second;
}

// A bare WebKitGTK window on the built UI in `dist`: prints "bare: first-paint"
// once the page has painted, then ends.
int bare_window(const fs::path& dist) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "qmbare",
      [](WebKitURISchemeRequest* request, gpointer data) {
        const fs::path& root = *static_cast<const fs::path*>(data);
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        const fs::path file = root / path.substr(1);
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        GBytes* body = g_bytes_new(bytes.data(), bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()),
                                         media_type_of(file).c_str());
        g_object_unref(stream);
        g_bytes_unref(body);
      },
      const_cast<fs::path*>(&dist), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qmbare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qmbare");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kBarePageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::barePainted",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     std::printf("bare: first-paint\n");
                     std::fflush(stdout);
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "barePainted");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qmbare://app/index.html");
  gtk_main();
  return 0;
}

// The built UI: beside the benchmarks in the same build folder.
fs::path ui_dist_dir() {
  const char* given = std::getenv("QM_UI_DIST_DIR");
  return given != nullptr ? fs::path(given)
                          : fs::canonical("/proc/self/exe").parent_path().parent_path() / "desktop" / "ui" / "dist";
}

fs::path bin_dir() {
  const char* given = std::getenv("QM_BIN_DIR");
  return given != nullptr ? fs::path(given) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

// Standard output goes to `out_fd` (nowhere when negative), standard error to
// the file `err_file` (nowhere when empty), so a run that fails can say why.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd,
            const fs::path& err_file = {}) {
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
  if (err_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The programs the installation holds, installed from the build as the
// package installs them: the desktop (here the probe, which runs exactly as
// the desktop does), the plain desktop for the process-start baseline, the
// broker helper and the account service.
constexpr const char* kInstalledPrograms[] = {"quillmarsh-desktop-probe", "quillmarsh-desktop",
                                              "quillmarsh-keystead-broker-helper",
                                              "quillmarsh-desktop-account-service"};

// One X server and one development installation for the whole run.
struct Stage {
  fs::path home;
  fs::path programs;  // the installed programs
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
    programs = home / "programs";
    fs::create_directories(programs);
    for (const char* name : kInstalledPrograms) quillmarsh::testing::install_program(bin_dir() / name, programs / name);
    const int display = 3000 + getpid() % 1000;
    xvfb = spawn({"/usr/bin/Xvfb", ":" + std::to_string(display), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                 {"PATH=/usr/bin:/bin"}, -1);
    quillmarsh::testing::DesktopInstallationOptions options;
    options.desktop_program = programs / "quillmarsh-desktop-probe";
    const auto installation = quillmarsh::testing::write_desktop_installation(
        home / "installation", programs,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()),
        options);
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

// The last `limit` bytes of `text`, for a message.
std::string tail_of(const std::string& text, std::size_t limit) {
  return text.size() <= limit ? text : "..." + text.substr(text.size() - limit);
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "ended with exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was ended by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

// One start of a program: seconds from start to the first line `wanted` on
// its output (to its exit when `wanted` is empty), or, when that never came,
// why not, with the end of what the program wrote on both outputs.
struct Run {
  double seconds = -1;
  std::string failure;
};

Run time_until(const std::vector<std::string>& args, const std::string& wanted) {
  constexpr int kQuietLimitMs = 60000;
  Run run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, std::string("no pipe: ") + std::strerror(errno)};
  const fs::path err_file = stage().home / "program.err";
  const auto start = Clock::now();
  const pid_t pid = spawn(args, stage().env, fds[1], err_file);
  close(fds[1]);
  if (pid <= 0) run.failure = "could not start " + args[0];
  std::string buffer;
  while (pid > 0 && run.seconds < 0 && run.failure.empty()) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, kQuietLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      run.failure = "wrote nothing for " + std::to_string(kQuietLimitMs / 1000) + " s";
      break;
    }
    char chunk[1024];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (wanted.empty()) {
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      } else {
        run.failure = "closed its output";
      }
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (!wanted.empty() && buffer.find(wanted) != std::string::npos) {
      run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  // The program is let to end as it would: what it still writes is read
  // and dropped. Closing the pipe now would end it by SIGPIPE at its next
  // line, leaving its web engine's processes to die on their own beside
  // the next run's.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (bool open = pid > 0; open && Clock::now() < deadline;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[1024];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) open = false;
  }
  close(fds[0]);
  if (pid > 0) {
    int status = 0;
    bool ended = false;
    while (!ended) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended && Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (!run.failure.empty()) run.failure += "; it did not end within 30 s and was killed";
        break;
      }
      if (!ended) usleep(10000);
    }
    if (ended && !run.failure.empty()) run.failure += "; it " + describe_status(status);
  }
  if (!run.failure.empty()) {
    std::ifstream in(err_file, std::ios::binary);
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run.failure = fs::path(args[0]).filename().string() + " " + run.failure + " after " +
                  std::to_string(std::chrono::duration<double>(Clock::now() - start).count()) +
                  " s, before it said \"" + wanted + "\".\nIts output: " + tail_of(buffer, 600) +
                  "\nIts errors: " + tail_of(errors, 2000);
  }
  return run;
}

// Ends a benchmark with what went wrong and the program's own account of it.
void fail(benchmark::State& state, const char* message, const Run& run) {
  state.SkipWithError((std::string(message) + ": " + run.failure).c_str());
}

// Each iteration starts the three programs in turn: the desktop refusing a
// malformed link, the bare window, and the desktop up to its first paint.
// The iteration's time is the desktop's.
void FirstPaint(benchmark::State& state) {
  if (!stage().ready) return state.SkipWithError("Xvfb or the probe program is not available");
  if (!fs::exists(ui_dist_dir() / "index.html")) return state.SkipWithError("the built UI is not available");
  const fs::path& programs = stage().programs;
  std::vector<double> process_start, bare, desktop;
  for (auto _ : state) {
    const Run refused = time_until({(programs / "quillmarsh-desktop").string(), "quillmarsh://keystead/requests/a"}, "");
    if (refused.seconds < 0) return fail(state, "the program did not end", refused);
    const Run window = time_until(
        {fs::canonical("/proc/self/exe").string(), "--bare-window", ui_dist_dir().string()}, "bare: first-paint");
    if (window.seconds < 0) return fail(state, "the bare window never painted", window);
    const Run painted = time_until({(programs / "quillmarsh-desktop-probe").string(), (stage().home / "probe.js").string()},
                                   "probe: first-paint");
    if (painted.seconds < 0) return fail(state, "the page never painted", painted);
    process_start.push_back(refused.seconds);
    bare.push_back(window.seconds);
    desktop.push_back(painted.seconds);
    state.SetIterationTime(painted.seconds);
  }
  state.counters["first_paint_ms"] = median(desktop) * 1000;
  state.counters["bare_first_paint_ms"] = median(bare) * 1000;
  state.counters["process_start_ms"] = median(process_start) * 1000;
  // Each run over the bare window run beside it: load that comes and goes
  // falls on both of a pair alike.
  std::vector<double> paired;
  for (std::size_t i = 0; i < desktop.size(); ++i) paired.push_back(desktop[i] / bare[i]);
  state.counters["vs_bare_webview"] = median(paired);
  quillmarsh::bench::goal(state, "vs_bare_webview", 1.0);
  state.counters["vs_bare_webview_min"] = *std::min_element(paired.begin(), paired.end());
  state.counters["vs_bare_webview_max"] = *std::max_element(paired.begin(), paired.end());
  state.counters["vs_process_start"] = median(desktop) / median(process_start);
}

BENCHMARK(FirstPaint)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--bare-window") return bare_window(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
