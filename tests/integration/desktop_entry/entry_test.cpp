// The real quillmarsh-desktop started with command lines that must end before
// any window exists: the exit code and the exact lines on both streams, and,
// for a start from the desktop environment, the same sentence as a
// notification to the person.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/build_paths.hpp"
#include "tests/support/swtpm_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Ran {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the program with its outputs in files, and no display: a command line
// that wrongly reached the window would fail instead of hanging.
// toolkit_reached: the run goes on into the window toolkit, whose own
// allocations at a failed start are not this program's to free.
// program: the desktop to start (the build's, unless given); wrapper: a
// program that starts it, given the desktop as its last argument (a display
// of its own, say).
Ran run_desktop(const std::vector<std::string>& args, const fs::path& scratch, bool toolkit_reached = false,
                const std::vector<std::string>& more_env = {}, const fs::path& desktop = {},
                const std::vector<std::string>& wrapper = {}) {
  const std::string started = desktop.empty() ? std::string(QM_BIN_DIR) + "/quillmarsh-desktop" : desktop.string();
  const std::string program = wrapper.empty() ? started : wrapper.front();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::size_t i = 1; i < wrapper.size(); ++i) argv.push_back(const_cast<char*>(wrapper[i].c_str()));
  if (!wrapper.empty()) argv.push_back(const_cast<char*>(started.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "HOME=" + scratch.string(),
                                    "XDG_RUNTIME_DIR=" + scratch.string()};
  if (toolkit_reached) env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
  env_text.insert(env_text.end(), more_env.begin(), more_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const fs::path out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Ran ran;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ran.out = slurp(out);
  ran.err = slurp(err);
  return ran;
}

class DesktopEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-desktop-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    carriers_ = dir_ / "carriers";
    fs::create_directory(carriers_);
    write(carriers_ / "a.quillmarsh-private-object", std::string(64, 'c'));
    write(carriers_ / "b.quillmarsh-private-object", std::string(64, 'c'));
    write(carriers_ / "empty.quillmarsh-private-object", "");
    fs::create_directory(carriers_ / "folder.quillmarsh-private-object");
    fs::create_symlink(carriers_ / "a.quillmarsh-private-object", carriers_ / "link.quillmarsh-private-object");
    write(carriers_ / "big.quillmarsh-private-object", "");
    fs::resize_file(carriers_ / "big.quillmarsh-private-object", 22'020'097);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string carrier(const std::string& name) const { return (carriers_ / name).string(); }

  fs::path dir_;
  fs::path carriers_;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the one line on standard error, without its line break
};

const std::string kWebSignin = "Quillmarsh native web sign-in activation failed: ";
const std::string kBroker = "Quillmarsh Keystead activation failed: ";
const std::string kDirect = "Quillmarsh direct navigation failed: ";
const std::string kCarrier = "Quillmarsh private object activation failed: ";
const std::string kVerify = "Quillmarsh manual update verification failed: ";
const std::string kVerifyArgs = kVerify + "Quillmarsh manual update verification arguments are invalid.";
const std::string kId28 = "nws_" + std::string(24, 'a');

TEST_F(DesktopEntry, RefusedCommandLinesEndWithTheirPhaseLineAndCodeTwo) {
  const std::vector<Case> cases{
      {"switch with three values", {"--verify-manual-update", "a", "b", "c"}, kVerifyArgs},
      {"switch with five values", {"--verify-manual-update", "a", "b", "c", "d", "e"}, kVerifyArgs},
      {"switch at position two", {"a", "--verify-manual-update", "b", "c", "d"}, kVerifyArgs},
      {"switch twice", {"--verify-manual-update", "--verify-manual-update", "b", "c", "d"}, kVerifyArgs},
      {"switch after a link", {"quillmarsh://keystead", "--verify-manual-update"}, kVerifyArgs},
      {"web sign-in id of 27 bytes",
       {"quillmarsh://web-signin/nws_" + std::string(23, 'a'), "quillmarsh://keystead/requests/req-1"},
       kWebSignin + "Native web sign-in request is invalid."},
      {"web sign-in id of 129 bytes",
       {"quillmarsh://web-signin/nws_" + std::string(125, 'a')},
       kWebSignin + "Native web sign-in request is invalid."},
      {"web sign-in with a query", {"quillmarsh://web-signin/" + kId28 + "?"}, kWebSignin + "Native web sign-in request is invalid."},
      {"web sign-in with a fragment", {"quillmarsh://web-signin/" + kId28 + "#x"}, kWebSignin + "Native web sign-in request is invalid."},
      {"web sign-in with a trailing slash", {"quillmarsh://web-signin/" + kId28 + "/"}, kWebSignin + "Native web sign-in request is invalid."},
      {"web sign-in prefix in capitals", {"quillmarsh://web-signin/NWS_" + std::string(24, 'a')}, kWebSignin + "Native web sign-in request is invalid."},
      {"web sign-in with a percent byte", {"quillmarsh://web-signin/" + kId28 + "%41"}, kWebSignin + "Native web sign-in request is invalid."},
      {"two identical web sign-ins",
       {"quillmarsh://web-signin/" + kId28, "quillmarsh://web-signin/" + kId28},
       kWebSignin + "Several native web sign-in requests were supplied."},
      {"broker link beside a copy of itself",
       {"quillmarsh://keystead/requests/req-1", "quillmarsh://keystead/requests/req-1"},
       kBroker + "Quillmarsh broker activation arguments are invalid."},
      {"broker link beside another argument", {"quillmarsh://keystead/requests/req-1", "--x"}, kBroker + "Quillmarsh broker activation arguments are invalid."},
      {"broker link with a short id", {"quillmarsh://keystead/requests/ab"}, kBroker + "Quillmarsh broker activation is invalid."},
      {"broker link with a third segment", {"quillmarsh://keystead/requests/req-1/x"}, kBroker + "Quillmarsh broker activation is invalid."},
      {"broker link with a query", {"quillmarsh://keystead/requests/req-1?a=b"}, kBroker + "Quillmarsh broker activation is invalid."},
      {"broker id starting with a dash", {"quillmarsh://keystead/requests/-req"}, kBroker + "Quillmarsh broker activation is invalid."},
      {"destination twice", {"quillmarsh://keystead", "quillmarsh://keystead"}, kDirect + "Several direct Quillmarsh destinations were supplied."},
      {"backup and recovery", {"quillmarsh://backup", "quillmarsh://recovery"}, kDirect + "Several direct Quillmarsh destinations were supplied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = run_desktop(c.args, dir_);
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err + "\n");
  }
}

TEST_F(DesktopEntry, CarrierFilesAreCheckedWithoutReadingAndOnlyOnce) {
  const std::vector<Case> cases{
      {"two carriers, the second missing",
       {carrier("a.quillmarsh-private-object"), carrier("missing.quillmarsh-private-object")},
       kCarrier + "Several private-object carriers were supplied"},
      {"relative carrier path", {"a.quillmarsh-private-object"}, kCarrier + "private-object carrier path is invalid"},
      {"missing carrier", {carrier("missing.quillmarsh-private-object")}, kCarrier + "private-object carrier is unavailable"},
      {"empty carrier", {carrier("empty.quillmarsh-private-object")}, kCarrier + "private-object carrier file is invalid"},
      {"carrier one byte over the bound", {carrier("big.quillmarsh-private-object")}, kCarrier + "private-object carrier file is invalid"},
      {"carrier that is a folder", {carrier("folder.quillmarsh-private-object")}, kCarrier + "private-object carrier file is invalid"},
      {"carrier that is a link", {carrier("link.quillmarsh-private-object")}, kCarrier + "private-object carrier file is invalid"},
      {"web sign-in fault reported before a carrier fault",
       {carrier("empty.quillmarsh-private-object"), "quillmarsh://web-signin/x"},
       kWebSignin + "Native web sign-in request is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = run_desktop(c.args, dir_);
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err + "\n");
  }
}

TEST_F(DesktopEntry, VerificationModeTakesLinksAsPathsAndNeverStartsTheApplication) {
  Ran ran = run_desktop({"--verify-manual-update", "quillmarsh://keystead", "b", "c", "d"}, dir_);
  EXPECT_EQ(ran.exit_code, 2);
  EXPECT_EQ(ran.out, "");
  ASSERT_TRUE(ran.err.starts_with(kVerify)) << ran.err;
  EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1);
}

// Accepted command lines reach the application; without a display to open
// the window on, it ends as a runtime failure, never as a command-line one.
TEST_F(DesktopEntry, AcceptedCommandLinesReachTheApplication) {
  const std::vector<std::vector<std::string>> lines{
      {},
      {"--unknown", "option"},
      {"quillmarsh://web-signin/" + kId28, "quillmarsh://backup", carrier("a.quillmarsh-private-object")},
      {"quillmarsh://keystead/requests/req-1"},
      {"quillmarsh://keystead/"},
  };
  for (const auto& args : lines) {
    Ran ran = run_desktop(args, dir_, true);
    EXPECT_EQ(ran.exit_code, 101);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("Quillmarsh desktop runtime failed")) << ran.err;
  }
}

// The session's notification server, on a private bus of the test's own:
// every Notify call it receives, answered as a server answers it.
class NotificationServer {
 public:
  NotificationServer() : socket_(folder_.path() / "session-bus") {
    // The bus prints its address once it listens; its socket file appears
    // earlier, at bind, when a connection could still be refused. The line
    // is waited for, not used: the bus listens at the address it was given.
    daemon_ = quillmarsh::testing::spawn_printing_daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                          "--address=unix:path=" + socket_.string(),
                                                          "--print-address=1"})
                  .pid;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        ("unix:path=" + socket_.string()).c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ != nullptr) {
      static const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
        <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
        <arg type="u" direction="out"/></method></interface></node>)";
      node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &error);
      if (owned != nullptr) g_variant_unref(owned);
    }
    g_clear_error(&error);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~NotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_ != nullptr) g_object_unref(bus_);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }
  std::string address() const { return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_.string(); }
  bool ready() const { return bus_ != nullptr; }
  // "<summary>|<body>" of each notification, in the order they came.
  std::vector<std::string> received() {
    std::lock_guard hold(lock_);
    return received_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const gchar *summary = nullptr, *body = nullptr;
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    {
      std::lock_guard hold(self->lock_);
      self->received_.push_back(std::string(summary) + "|" + body);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  }

  quillmarsh::testing::SocketFolder folder_{"qm-notify-"};
  fs::path socket_;
  pid_t daemon_ = -1;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> received_;
};

// Started as the desktop environment starts it (its streams not a
// terminal, the session's bus at hand), a start that ends before its window
// tells the person its sentence as a notification, not only on standard
// error: a refused link and a runtime failure alike.
TEST_F(DesktopEntry, AStartThatEndsBeforeItsWindowTellsThePerson) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  NotificationServer server;
  ASSERT_TRUE(server.ready());
  Ran refused = run_desktop({"quillmarsh://keystead/requests/-bad"}, dir_, false, {server.address()});
  EXPECT_EQ(refused.exit_code, 2);
  Ran failed = run_desktop({}, dir_, true, {server.address()});
  EXPECT_EQ(failed.exit_code, 101);
  ASSERT_TRUE(refused.err.ends_with("\n") && failed.err.ends_with("\n")) << refused.err << failed.err;
  EXPECT_EQ(server.received(),
            (std::vector<std::string>{"Quillmarsh could not start|" + refused.err.substr(0, refused.err.size() - 1),
                                      "Quillmarsh could not start|" + failed.err.substr(0, failed.err.size() - 1)}));
}

// Installation settings beside the program that it cannot read stop the
// start before anything else, in the settings' own sentence with the file
// and what is wrong in it; read, the start goes on (here to the display it
// lacks). A file without `tpmTcti` once left the pins and the credential
// store unregistered without a word, and one that began with a blank line
// was called "not a JSON object".
TEST_F(DesktopEntry, InstallationSettingsItCannotReadStopTheStartNamingTheFileAndWhatIsWrong) {
  const std::string contract = R"("contract":"quillmarsh.desktop.account-service.installation-settings.v1")";
  const std::string invalid = "Quillmarsh desktop runtime failed: Windows Account Service installation settings are invalid: ";
  const std::string required = " (the required members are `contract` and `tpmTcti`)";
  struct Settings {
    const char* name;
    std::string text;
    std::string fault;  // after the file's path; empty: the start reaches the toolkit
  };
  const Settings cases[] = {
      {"without tpmTcti", "{" + contract + "}", "it lacks the required member `tpmTcti`" + required},
      {"without contract", R"({"tpmTcti":"device:/dev/tpmrm0"})", "it lacks the required member `contract`" + required},
      {"a TPM elsewhere", "{" + contract + R"(,"tpmTcti":"swtpm:host=192.0.2.1"})",
       "its `tpmTcti` names no TPM the programs may reach"},
      {"a key guard user that is no user name", "{" + contract + R"(,"tpmTcti":"device:/dev/tpmrm0","keyGuardUser":"a b"})",
       "its `keyGuardUser` is not a user name"},
      {"not an object", "tpmTcti=device:/dev/tpmrm0", "it is not a JSON object"},
      {"white space alone", " \n\t\r\n", "it is not a JSON object"},
      {"an array", "[{" + contract + R"(,"tpmTcti":"device:/dev/tpmrm0"}])", "it is not a JSON object"},
      {"a byte-order mark before the object", "\xEF\xBB\xBF{" + contract + R"(,"tpmTcti":"device:/dev/tpmrm0"})",
       "it begins with a byte-order mark, which JSON does not allow (save it as UTF-8 without one)"},
      {"read", "{" + contract + R"(,"tpmTcti":"device:/dev/tpmrm0"})", ""},
      // JSON's white space before and after the object: what an editor that
      // begins with a blank line or indents the file writes.
      {"read after a blank line", "\n{" + contract + R"(,"tpmTcti":"device:/dev/tpmrm0"})" + "\n", ""},
      {"read after spaces, tabs and a carriage return", " \t\r\n  {" + contract + R"(,"tpmTcti":"device:/dev/tpmrm0"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "installation";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path desktop = folder / "quillmarsh-desktop";
    std::error_code linked;
    fs::create_hard_link(fs::path(QM_BIN_DIR) / "quillmarsh-desktop", desktop, linked);
    if (linked) fs::copy_file(fs::path(QM_BIN_DIR) / "quillmarsh-desktop", desktop);
    write(folder / "installation-settings.json", c.text);
    Ran ran = run_desktop({}, dir_, c.fault.empty(), {}, desktop);
    EXPECT_EQ(ran.exit_code, 101);
    EXPECT_EQ(ran.out, "");
    if (c.fault.empty()) {
      EXPECT_EQ(ran.err.find("installation settings"), std::string::npos) << ran.err;
      EXPECT_TRUE(ran.err.starts_with("Quillmarsh desktop runtime failed")) << ran.err;
    } else {
      EXPECT_EQ(ran.err, invalid + (folder / "installation-settings.json").string() + ": " + c.fault + "\n");
    }
  }
}

// Started by its path from a session that does not set LOCALAPPDATA, the
// desktop stops before its window with the broker check's sentence, and goes
// on with the program that was started and what gives it the variable: the
// launcher beside it, where the installation has one (the package's), else
// the variable itself.
TEST_F(DesktopEntry, AStartWithoutLocalAppDataNamesTheProgramAndWhatGivesTheVariable) {
  if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string required = "LOCALAPPDATA is required for the Quillmarsh broker helper. This program, ";
  for (const bool launcher : {false, true}) {
    SCOPED_TRACE(launcher ? "with the launcher" : "without a launcher");
    const fs::path folder = dir_ / (launcher ? "with-launcher" : "alone");
    fs::create_directory(folder);
    const fs::path desktop = folder / "quillmarsh-desktop";
    std::error_code linked;
    fs::create_hard_link(fs::path(QM_BIN_DIR) / "quillmarsh-desktop", desktop, linked);
    if (linked) fs::copy_file(fs::path(QM_BIN_DIR) / "quillmarsh-desktop", desktop);
    if (launcher) fs::copy_file(fs::path(QM_SOURCE_DIR) / "packaging" / "quillmarsh-launch", folder / "quillmarsh-launch");
    Ran ran = run_desktop({}, dir_, true, {}, desktop, {"/usr/bin/xvfb-run", "-a"});
    EXPECT_EQ(ran.exit_code, 101);
    const std::string expected =
        launcher ? required + desktop.string() +
                       ", was started without it: start Quillmarsh from the applications menu or a quillmarsh:// "
                       "link, or through its launcher, " + (folder / "quillmarsh-launch").string() + " " +
                       desktop.string() + ", which sets LOCALAPPDATA to your XDG data folder.\n"
                 : required + desktop.string() +
                       ", was started without it: set LOCALAPPDATA to your local application data folder (normally "
                       "~/.local/share) and start it again.\n";
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n') + 1), expected) << ran.err;
  }
}

}  // namespace
