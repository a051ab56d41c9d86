// A signing request rejected in the real window, and what a person does
// next: nothing more, Refresh, a website's sign-in link, or nothing for a
// while. The window died on its own after such a rejection, the web
// engine's allocator finding a free of memory it did not hold; each row ends
// with the desktop alive (its backend answers the page, and it ends with
// the page's "done" and code 0), with nothing on its standard error.
//
// The engine collects its JavaScript heaps continuously in these runs
// (JSC_collectContinuously): the fault came whenever a collection met what
// the window had done to the engine, which on an idle window took minutes,
// and with the collector always at work shows within the row.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
namespace json = quillmarsh::json;
using quillmarsh::services::HttpMethod;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::start_program;
using quillmarsh::test_support::wait_exit;
using namespace std::chrono_literals;

constexpr const char* kRejected = "brq-window-rejected";
constexpr const char* kAfterRefresh = "brq-window-after-refresh";
constexpr const char* kWebSignin = "nws_window_0000000000000000000009";

// A second start of the installed desktop with `link`, as the system starts
// it for a link the person opened: it hands the link over and ends.
int open_link(const DevStackWindow& run, const std::string& link, const fs::path& log) {
  std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0"};
  const auto own = run.program_environment();
  env.insert(env.end(), own.begin(), own.end());
  const pid_t second = start_program({(run.installed_programs() / "quillmarsh-desktop").string(), link}, env, log);
  return second > 0 ? wait_exit(second, 60s) : -1;
}

// The request's link arrives; it is listed, and the person rejects it. Then
// the row's next step, each waiting for what it brings; last, the backend
// still answers.
constexpr const char* kSteps = R"JS(
    const approvals = () => byTestId("pending-approvals");
    const listedAs = (id) => approvals()?.querySelector(`[data-request="${id}"]`) ?? null;
    // Three in turn, each by its own link: the fault came most readily as a
    // rejection's answer and a link's arrival met.
    for (const id of ["brq-window-rejected-1", "brq-window-rejected-2", "brq-window-rejected-3"]) {
      say("request:queue:" + id);
      const listed = need(await waitFor(() => listedAs(id), 120000), "request-listed:" + id);
      need(button(listed, "Reject"), "reject-button").click();
      const gone = await waitFor(() => (listedAs(id) ? null : "gone"), 120000);
      say("rejected:" + (gone ?? "still-shown:" + alertText()) + ":" + (byTestId("approval-done")?.textContent.trim() ?? ""));
    }
    const then = @THEN@;
    if (then === "refresh") {
      // A request the actor holds from now on, which only Refresh lists.
      say("refresh:queue");
      need(await handedOver(@HELD@), "second-request-held");
      need(button(byTestId("quillmarsh-product-shell"), "Refresh"), "refresh-button").click();
      const after = await waitFor(() => listedAs("brq-window-after-refresh"), 120000);
      say("refreshed:" + (after ? "listed" : "not listed:" + alertText()));
    } else if (then === "web-signin") {
      say("web-signin:queue");
      const signin = await waitFor(() => byTestId("web-signin-request"), 120000);
      say("web-signin:" + (signin ? signin.querySelector("h2").textContent.trim() : "not shown:" + alertText()));
    } else if (then === "idle") {
      // No call and no message at all: the toolkit lets go of the context
      // its page messages arrive in after ten seconds without one, and the
      // collector meets whatever the rejection left behind.
      await sleep(15000);
      say("idle:over");
    }
    // The backend answers call after call, each waited for.
    let answered = 0;
    for (let i = 0; i < 20; i++) if ((await invoke("pending_approvals")).startsWith("ok:")) answered++;
    say("alive:" + answered);
)JS";

struct Row {
  const char* name;
  // What the person does after the rejection: "nothing", "refresh",
  // "web-signin" or "idle".
  const char* then;
  std::vector<std::string> said;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class RejectedSigningRequest : public ::testing::TestWithParam<Row> {};

TEST_P(RejectedSigningRequest, LeavesTheWindowAliveAndQuiet) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  const Row& row = GetParam();
  std::string steps = kSteps;
  steps.replace(steps.find("@THEN@"), 6, "\"" + std::string(row.then) + "\"");
  DevStackWindow::Options options;
  options.environment.push_back("JSC_collectContinuously=true");
  // The run makes its home as it starts, after the steps are written: the
  // hand-over file lies in a folder of the test's own.
  char folder[] = "/tmp/qm-reject-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  struct RemovedAtEnd {
    fs::path folder;
    ~RemovedAtEnd() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } const removed{folder};
  const fs::path handover = fs::path(folder) / "held-after-refresh.txt";
  steps = quillmarsh::test_support::with_path(steps, "@HELD@", handover);
  DevStackWindow run(QM_BIN_DIR, steps, options);
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  // From here on the desktop writes nothing: every line is the stack's own
  // record of a protected key's use.
  const std::size_t quiet_from = run.stack_output().size();

  for (int i = 1; i <= 3; ++i) {
    const std::string id = std::string(kRejected) + "-" + std::to_string(i);
    ASSERT_TRUE(run.wait_for("request:queue:" + id)) << run.report();
    ASSERT_EQ(quillmarsh::test_support::stand_in_actor_request(run, HttpMethod::Post,
                                                               "/stand-in/keystead/broker-requests",
                                                               R"({"requestId":")" + id + "\"}")
                  .status,
              201)
        << run.report();
    ASSERT_EQ(open_link(run, "quillmarsh://keystead/requests/" + id, run.home() / (id + ".log")), 0)
        << qt::read_file_text(run.home() / (id + ".log"));
  }

  const std::string then = row.then;
  if (then == "refresh") {
    ASSERT_TRUE(run.wait_for("refresh:queue")) << run.report();
    ASSERT_EQ(quillmarsh::test_support::stand_in_actor_request(
                  run, HttpMethod::Post, "/stand-in/keystead/broker-requests",
                  std::string(R"({"requestId":")") + kAfterRefresh + "\"}")
                  .status,
              201)
        << run.report();
    qt::write_file(handover, "held");
  } else if (then == "web-signin") {
    ASSERT_TRUE(run.wait_for("web-signin:queue")) << run.report();
    auto parked = quillmarsh::test_support::stand_in_request(run, "userauth", HttpMethod::Post,
                                                             "/stand-in/userauth/native-web-signin",
                                                             std::string(R"({"requestId":")") + kWebSignin + "\"}");
    auto record = json::parse(parked.body_text());
    ASSERT_TRUE(parked.status == 201 && record && record->find("link") != nullptr) << parked.body_text();
    ASSERT_EQ(open_link(run, record->find("link")->as_string(), run.home() / "signin.log"), 0)
        << qt::read_file_text(run.home() / "signin.log");
  }

  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0) << run.report();
  EXPECT_EQ(run.said_between("first-run:ready", "done"), row.said) << run.report();
  std::string desktop_wrote;
  const std::string after = run.stack_output().substr(quiet_from);
  for (std::size_t at = 0; at < after.size();) {
    auto end = after.find('\n', at);
    if (end == std::string::npos) end = after.size();
    const std::string line = after.substr(at, end - at);
    if (!line.empty() && !line.starts_with("quillmarsh-dev-stack: approved the use of key ")) desktop_wrote += line + "\n";
    at = end + 1;
  }
  EXPECT_EQ(desktop_wrote, "") << run.report();
}

// The three rejections, then the row's own lines.
std::vector<std::string> said(std::vector<std::string> then) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 3; ++i) {
    lines.push_back("request:queue:" + std::string(kRejected) + "-" + std::to_string(i));
    lines.push_back("rejected:gone:Rejected “Sign in to Chatterly” from Chatterly.");
  }
  lines.insert(lines.end(), then.begin(), then.end());
  lines.push_back("alive:20");
  lines.push_back("done");
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RejectedSigningRequest,
    ::testing::Values(Row{"Rejected", "nothing", said({})},
                      Row{"ThenRefresh", "refresh", said({"refresh:queue", "refreshed:listed"})},
                      Row{"ThenWebSignin", "web-signin",
                          said({"web-signin:queue", "web-signin:Sign in to https://forum.example.org?"})},
                      Row{"ThenIdle", "idle", said({"idle:over"})}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
