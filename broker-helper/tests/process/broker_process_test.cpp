// The broker helper as the installation runs it: provisioned by its own
// "--provision", then serving its pipe as a real process, with a stand-in
// for the installed desktop as the only client it admits and as the program
// it starts with a request's link.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "core/installation/broker_evidence.hpp"
#include "core/installation/broker_registration.hpp"
#include "core/installation/pipe_name.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ids go into the JSON without escaping, so callers must pass ids that need none. A slash, as
// in "a/b", is fine in a JSON string.
std::string request(std::string_view delivery, std::string_view id) {
  return R"({"contract":"quillmarsh.desktop.keystead-broker-helper.v1","protocolVersion":1,"operation":"activate_broker_request","deliveryId":")" +
         std::string(delivery) + R"(","requestId":")" + std::string(id) + "\"}";
}

// Compared with the client's output as text, so field order and spacing must match what the helper
// writes. Both ids are those of the request being answered, even when it repeats an earlier one.
std::string reply(std::string_view delivery, std::string_view id, std::string_view state) {
  return R"({"contract":"quillmarsh.desktop.keystead-broker-helper.v1","protocolVersion":1,"deliveryId":")" +
         std::string(delivery) + R"(","requestId":")" + std::string(id) + R"(","state":")" + std::string(state) +
         "\"}";
}

// A file that does not exist reads as an empty string, not as an error. `wait_for_links` needs
// this, as it may look before the first link has been recorded.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own installation, environment and log. The order is fixed: `SetUp` places
// the programs and the environment, `provision_and_register` writes the evidence and learns the
// pipe's name, and `start_serving` needs both. The environment is set in the test process itself,
// and the programs it runs inherit it.
class BrokerHelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.path() / "install";
    for (const auto& d : {install_, dir_.path() / "run", dir_.path() / "local", dir_.path() / "other"}) {
      fs::create_directories(d);
      // `create_directories` leaves the mode to the umask, so the owner-only mode is set
      // explicitly.
      fs::permissions(d, fs::perms(0700));
    }
    const fs::path bin = QM_BIN_DIR;
    helper_ = install_ / "quillmarsh-keystead-broker-helper";
    desktop_ = install_ / "quillmarsh-desktop";
    // The programs are copied because the evidence binds paths and digests, and one test alters
    // the desktop program. The build's own files stay as they were.
    fs::copy_file(bin / "quillmarsh-keystead-broker-helper", helper_);
    fs::copy_file(bin / "quillmarsh-broker-test-caller", desktop_);
    links_ = dir_.path() / "links.txt";
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_.path() / "local").c_str(), 1);
    ::setenv("QM_BROKER_TEST_LINKS", links_.c_str(), 1);
    // The desktop environment's registrations of this test's user alone.
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir_.path() / "system-config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_.path() / "system-data").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // This has to be the place below LOCALAPPDATA where "--serve" looks, since that mode is given
    // no path. Provisioning gets the same path as an argument.
    evidence_ = dir_.path() / "local" / "Quillmarsh" / "Broker" / "broker-installation.json";
  }

  void TearDown() override {
    // Empty in tests that never start a server, and in those where starting it failed.
    if (server_) {
      (void)server_->kill();
      (void)server_->wait(30s);
    }
  }

  static void write_entry(const fs::path& path, const std::string& lines) {
    fs::create_directories(path.parent_path());
    // Opening the stream truncates, so writing to an existing entry replaces it whole. The
    // registration test relies on this to swap the program in the autostart entry.
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Entry\n" << lines;
  }

  fs::path autostart_entry() const {
    // Lies under XDG_CONFIG_DIRS, the system's side. A file of the same name under XDG_CONFIG_HOME
    // takes precedence over it.
    return dir_.path() / "system-config/autostart/quillmarsh-keystead-broker.desktop";
  }

  // Runs a program to its end. If it cannot be run, the failure is recorded and an empty result
  // returned, so the caller's own comparisons still execute. Not suited to a helper that goes on
  // serving; that is what `start_serving` is for.
  platform::CapturedRun run(const fs::path& program, const std::vector<std::string>& args) {
    auto ran = platform::run_and_capture(program.string(), args, 1 << 20, 120s);
    EXPECT_TRUE(ran) << program;
    return ran ? std::move(*ran) : platform::CapturedRun{};
  }

  // The ASSERTs leave this helper alone, so after a failure the test goes on with `pipe_` still
  // empty.
  void provision_and_register() {
    auto provisioned = run(helper_, {"--provision", desktop_.string(), helper_.string(), evidence_.string()});
    ASSERT_TRUE(provisioned.status.success()) << provisioned.error_output;
    // Success must also be silent: a warning on standard error fails the test even with a good
    // exit status.
    ASSERT_EQ(provisioned.error_output, "");
    // As the package registers them: the scheme's handler among the
    // system's applications, the helper's start among the system's
    // autostart entries.
    write_entry(dir_.path() / "system-data/applications/quillmarsh-desktop.desktop",
                "Exec=" + desktop_.string() + " %u\nMimeType=x-scheme-handler/quillmarsh;\n");
    std::ofstream(dir_.path() / "system-data/applications/mimeinfo.cache")
        << "[MIME Cache]\nx-scheme-handler/quillmarsh=quillmarsh-desktop.desktop;\n";
    // The Exec line names the helper at its installed path with "--serve". Another program here
    // makes the helper refuse to serve, as a later test shows.
    write_entry(autostart_entry(), "Exec=" + helper_.string() + " --serve\n");
    auto evidence = installation::read_broker_installation_evidence(evidence_.string(), "windows");
    ASSERT_TRUE(evidence) << evidence.error().message;
    // The name cannot be a constant in the test. It depends on the nonce, which is new with each
    // provisioning, so it is derived from the evidence just written and from the user running the
    // test.
    auto name = installation::derive_custody_pipe_name(platform::current_user_identity(),
                                                       evidence->installationIdentity, evidence->installationNonce,
                                                       installation::kBrokerPipePurpose);
    ASSERT_TRUE(name);
    pipe_ = *name;
  }

  void start_serving() {
    platform::SpawnRequest spawn(helper_.string(), {"--serve"});
    // Standard error is piped because `expect_line` reads the helper's refusals from it while the
    // helper runs.
    spawn.stderr_mode = platform::ChildStdio::pipe;
    spawn.timeouts = {120s, 120s};
    auto child = platform::spawn_process(spawn);
    ASSERT_TRUE(child);
    // Stored before the wait below, so that `TearDown` ends the process even when it never begins
    // to serve.
    server_.emplace(std::move(*child));
    // Serving begins once the helper has checked both installed programs.
    auto socket = platform::pipe_socket_path(pipe_);
    ASSERT_TRUE(socket);
    // Waits up to 1200 times 100 ms, which is two minutes. The socket file appearing is taken as
    // the sign that clients can connect.
    for (int i = 0; i < 1200 && !fs::exists(*socket); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(*socket)) << "the helper did not start serving";
  }

  // Reads the helper's standard error until it holds `line`.
  void expect_line(const std::string& line) {
    std::array<std::uint8_t, 4096> buffer{};
    // Searches all that was read so far, so a line split over two reads is found. Nothing is
    // removed from `log_`, so a line that came earlier matches at once; waiting for the same
    // sentence a second time would prove nothing.
    while (log_.find(line) == std::string::npos) {
      auto n = server_->error_output().read_some(buffer);
      // A failed read or the end of the stream stops the loop. Without this check, a helper that
      // had exited would keep it spinning.
      ASSERT_TRUE(n && *n > 0) << "the helper said only: " << log_;
      log_.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
  }

  // The links the started stand-in recorded, once there are `count`.
  std::string wait_for_links(std::size_t count) {
    // The started program runs on its own, so its link may be recorded after the reply has
    // arrived. The wait lasts up to 600 times 100 ms, one minute.
    for (int i = 0; i < 600; ++i) {
      const std::string text = read_text(links_);
      // Counting line ends, not bytes, keeps a half-written link from passing as a whole one. More
      // links than asked for are returned as well, and the caller's exact comparison then fails on
      // them.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
      std::this_thread::sleep_for(100ms);
    }
    // Out of time: the caller compares what there is, so the failure shows which links did arrive.
    return read_text(links_);
  }

  // Declared first and so destroyed last, after the process object that works inside the folder.
  quillmarsh::testing::TempDir dir_;
  fs::path install_, helper_, desktop_, links_, evidence_;
  std::string pipe_;
  std::optional<platform::ChildProcess> server_;
  // Standard error of the serving helper, as far as `expect_line` has read it; a line the helper
  // wrote since then is not in it yet.
  std::string log_;
};

TEST_F(BrokerHelperProcess, ModesAndTheirFailures) {
  const std::string missing = (dir_.path() / "nowhere" / "helper").string();
  // The same bytes at another path. The running helper must refuse to provision it, so the path
  // decides and not the content.
  const fs::path copy = dir_.path() / "other" / "quillmarsh-keystead-broker-helper";
  fs::copy_file(helper_, copy);
  const std::string provision_other = evidence_.string();
  // "--provision" decides which complaint is made wherever it stands: after "--serve" or after "x"
  // the arguments are invalid as provisioning arguments, not as a missing mode.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "Quillmarsh broker helper mode is required"},
      {{"--serve", "--serve"}, "Quillmarsh broker helper mode is required"},
      {{"--serve", "--provision"}, "Quillmarsh broker provisioning arguments are invalid"},
      {{"--provision", "a", "b", "c", "d"}, "Quillmarsh broker provisioning arguments are invalid"},
      {{"x", "--provision", desktop_.string(), helper_.string()}, "Quillmarsh broker provisioning arguments are invalid"},
      {{"--provision", desktop_.string(), copy.string(), provision_other},
       "Quillmarsh broker helper cannot provision another executable"},
      {{"--provision", desktop_.string(), missing, provision_other},
       "Quillmarsh broker helper cannot provision another executable"},
  };
  for (const auto& c : cases) {
    auto ran = run(helper_, c.args);
    EXPECT_EQ(ran.status, (platform::ExitStatus{true, 1, 0})) << c.line;
    EXPECT_EQ(ran.error_output, "Quillmarsh broker helper failed: " + c.line + "\n");
  }
  // None of the refused calls may leave evidence behind. The last row of the table below also
  // depends on its absence.
  EXPECT_FALSE(fs::exists(evidence_));

  // `nullopt` stands for a variable that is not set at all. The last row has a good folder and so
  // gets past the checks of the variable, to fail on the evidence that was never written.
  const struct {
    std::optional<std::string> local;
    std::string line;
  } environments[] = {
      {std::nullopt, "LOCALAPPDATA is required for the Quillmarsh broker helper"},
      {"", "LOCALAPPDATA is required for the Quillmarsh broker helper"},
      {"relative/local", "LOCALAPPDATA must be an absolute directory"},
      {(dir_.path() / "local").string(), "broker installation evidence is unavailable"},
  };
  for (const auto& e : environments) {
    if (e.local) {
      ::setenv("LOCALAPPDATA", e.local->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
    auto ran = run(helper_, {"--serve"});
    EXPECT_EQ(ran.status.code, 1);
    EXPECT_EQ(ran.error_output, "Quillmarsh broker helper failed: " + e.line + "\n");
  }
}

TEST_F(BrokerHelperProcess, AdmitsTheInstalledDesktopAndStartsItWithTheLink) {
  provision_and_register();
  start_serving();

  auto first = run(desktop_, {"send", pipe_, request("delivery_00000001", "req-one")});
  EXPECT_TRUE(first.status.success()) << log_;
  // The reply gives both ids back, so the client can match it to its request.
  EXPECT_EQ(first.output, reply("delivery_00000001", "req-one", "foreground_activation_requested"));
  // The link carries the request id and not the delivery id.
  EXPECT_EQ(wait_for_links(1), "quillmarsh://keystead/requests/req-one\n");

  // Repeats start nothing, by either id.
  EXPECT_EQ(run(desktop_, {"send", pipe_, request("delivery_00000001", "req-two")}).output,
            reply("delivery_00000001", "req-two", "already_delivered"));
  // The mirror of the case above: a new delivery id does not help when the request id has been
  // seen.
  EXPECT_EQ(run(desktop_, {"send", pipe_, request("delivery_00000002", "req-one")}).output,
            reply("delivery_00000002", "req-one", "already_delivered"));

  // A request that fails its checks gets no reply and starts nothing.
  EXPECT_EQ(run(desktop_, {"send", pipe_, request("delivery_00000003", "a/b")}).status.code, 3);
  // The reason goes to the helper's own log, while the client gets no sentence at all.
  expect_line("Quillmarsh broker helper rejected a local request: activation must contain one opaque broker request id "
              "and no other data\n");

  // "req-two" already appeared above, in a request answered "already_delivered". It is accepted
  // here, so a repeat does not cause its other id to be remembered. It also shows that the helper
  // still serves after refusing a request.
  auto second = run(desktop_, {"send", pipe_, request("delivery_00000004", "req-two")});
  EXPECT_EQ(second.output, reply("delivery_00000004", "req-two", "foreground_activation_requested"));
  // Exactly two lines after five requests: neither the repeats nor the refused one started the
  // desktop.
  EXPECT_EQ(wait_for_links(2), "quillmarsh://keystead/requests/req-one\nquillmarsh://keystead/requests/req-two\n");

  // A second serving helper of this installation cannot take the pipe.
  auto again = run(helper_, {"--serve"});
  // It reads the same evidence and so arrives at the same pipe name, which the first helper still
  // holds.
  EXPECT_EQ(again.status.code, 1);
  EXPECT_EQ(again.error_output, "Quillmarsh broker helper failed: Quillmarsh broker Windows handle is unavailable\n");
}

// The helper serves only while the desktop environment starts it at log-in
// and hands links to the recorded desktop.
TEST_F(BrokerHelperProcess, ServesOnlyUnderTheRegistrationsItsEvidenceRecords) {
  provision_and_register();
  // The changes are not undone between rows, so their order counts. When the last row runs, the
  // log-in start is still turned off, yet the sentence is about the links: that registration is
  // checked before the log-in start. Moving the links row up would break the rows after it.
  const struct {
    const char* what;
    std::function<void()> change;
    std::string sentence;
  } cases[] = {
      {"log-in start by another program",
       [&] { write_entry(autostart_entry(), "Exec=/usr/bin/true --serve\n"); },
       "Quillmarsh broker helper supervision is unavailable or substituted"},
      {"log-in start turned off by the person",
       [&] {
         // The person's entry has the same file name and so stands in for the system's. Its Exec
         // line is correct, which leaves "Hidden=true" as the reason for the refusal.
         write_entry(dir_.path() / "config/autostart/quillmarsh-keystead-broker.desktop",
                     "Exec=" + helper_.string() + " --serve\nHidden=true\n");
       },
       "Quillmarsh broker registry evidence is unavailable"},
      {"links handed to another program",
       [&] {
         // Declaring the handler and choosing it as the default are two files; the person's
         // default outranks the system's cache, which still names the recorded desktop.
         write_entry(dir_.path() / "data/applications/other.desktop",
                     "Exec=/usr/bin/true %u\nMimeType=x-scheme-handler/quillmarsh;\n");
         std::ofstream(dir_.path() / "config/mimeapps.list")
             << "[Default Applications]\nx-scheme-handler/quillmarsh=other.desktop;\n";
       },
       "Quillmarsh protocol registration is unavailable or substituted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // The helper has to end by itself here. One that began to serve would run into the time limit
    // of `run`.
    auto ran = run(helper_, {"--serve"});
    EXPECT_EQ(ran.status.code, 1);
    EXPECT_EQ(ran.error_output, "Quillmarsh broker helper failed: " + c.sentence + "\n");
  }
}

TEST_F(BrokerHelperProcess, RefusesOtherProgramsAndCutsOffASilentClient) {
  provision_and_register();
  start_serving();

  // The same program at another path is not the installed client.
  const fs::path copy = dir_.path() / "other" / "quillmarsh-desktop";
  // Byte for byte the installed desktop, so a check of the digest alone would let it in.
  fs::copy_file(desktop_, copy);
  EXPECT_EQ(run(copy, {"send", pipe_, request("delivery_00000001", "req-one")}).status.code, 3);
  expect_line("Quillmarsh broker helper rejected a local request: Quillmarsh broker helper peer is not an installed "
              "client\n");

  // A client that says nothing is cut off at the read deadline; the next
  // one is served.
  EXPECT_TRUE(run(desktop_, {"silent", pipe_}).status.success());
  // The silent client sent not even a length, so the failure is the same one as for an empty
  // frame.
  expect_line("Quillmarsh broker helper rejected a local request: broker helper frame length is unavailable\n");
  // The ids are those the copied program sent in vain. They count as new, so a request from a
  // refused peer is not remembered.
  EXPECT_EQ(run(desktop_, {"send", pipe_, request("delivery_00000001", "req-one")}).output,
            reply("delivery_00000001", "req-one", "foreground_activation_requested"));
  EXPECT_EQ(wait_for_links(1), "quillmarsh://keystead/requests/req-one\n");

  // A desktop replaced after provisioning fails every connection; the
  // helper keeps serving.
  fs::remove(desktop_);
  fs::copy_file(copy, desktop_);
  { std::ofstream(desktop_, std::ios::app) << "changed"; }
  // Must stay executable, as it is run next. Bytes added behind the end of an executable do not
  // keep it from running, so it does connect, and the digest is what differs.
  fs::permissions(desktop_, fs::perms(0700));
  EXPECT_EQ(run(desktop_, {"send", pipe_, request("delivery_00000002", "req-two")}).status.code, 3);
  // The helper was serving before the file changed, so it cannot be relying on a digest taken when
  // it started.
  expect_line("Quillmarsh broker helper rejected a local request: broker installed component digest does not match\n");
}

}  // namespace
}  // namespace quillmarsh::broker
