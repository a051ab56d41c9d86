// The window closed in the ways a window is closed, in the real window under
// Xvfb with a window manager, inside the development stack, each once on the
// gate just loaded and once in the connected shell after a person's first
// run (its approvals and panels). Closed by the window manager (what its
// close button and Alt+F4 ask), the desktop's own standard error stays empty
// from its start to its end and the whole stack ends with the window. With
// its surface destroyed by another program past the window manager (as a
// program that closes windows for the person does), the toolkit neither
// warns of the vanished surface nor fails its frame-clock and signal checks
// taking the window down, and nothing of the run outlives it. (A request the
// toolkit had already sent for the surface can still be refused by the X
// server before the toolkit reads of the destruction; the toolkit then ends
// the program with its own report of an X error, which is the toolkit's
// policy for every such error, and this row does not hold against it.)

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
using quillmarsh::test_support::DevStackWindow;

struct Close {
  const char* name;
  const char* request;  // the probe's request that closes the window
  bool first_run;
  bool by_window_manager;
};

// What the toolkit says taking down a window whose surface vanished.
const std::vector<std::string> kTeardownComplaints{"unexpectedly destroyed", "invalid (NULL) pointer instance",
                                                  "g_signal_handler_disconnect", "gdk_frame_clock_end_updating"};

void PrintTo(const Close& close, std::ostream* out) { *out << close.name; }

class WindowClose : public ::testing::TestWithParam<Close> {};

TEST_P(WindowClose, EndsTheDesktopWithoutAComplaint) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  const Close& close = GetParam();
  char folder[] = "/tmp/quillmarsh-test-close-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path errors = fs::path(folder) / "desktop-standard-error";
  DevStackWindow::Options options;
  options.window_manager = "/usr/bin/openbox";
  options.first_run = close.first_run;
  options.environment = {"QM_PROBE_STANDARD_ERROR=" + errors.string()};
  DevStackWindow run(QM_BIN_DIR, std::string(R"JS(
    need(await waitFor(() => byTestId(")JS") + (close.first_run ? "quillmarsh-product-shell" : "quillmarsh-account-gate") +
                                     R"JS("), 120000), "shown");
    say("closing");
    window.webkit.messageHandlers.qmprobe.postMessage("!)JS" + close.request + R"JS(");
    await sleep(120000);
  )JS", options);
  ASSERT_TRUE(run.wait_for("closing")) << run.report();
  // The window gone, the desktop ends, and the stack with it.
  const int ended = run.finish();
  const std::string said = qt::read_file_text(errors);
  if (close.by_window_manager) {
    EXPECT_EQ(ended, 0) << run.report();
    EXPECT_EQ(said, "") << run.report();
  } else {
    for (const auto& complaint : kTeardownComplaints) EXPECT_EQ(said.find(complaint), std::string::npos) << said;
  }
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
  fs::remove_all(folder);
}

// Closed while the stack's terminal asks the person to approve a key use
// (local approval's set-up, whose presence key the key guard holds): the
// stand-in authority answers the desktop's other calls meanwhile, so the
// desktop ends at once, and the question ends with the run, unanswered;
// after the question nothing more is printed, and nobody has to press
// Enter. The terminal's question once blocked the authority: the desktop
// waited out its agent's unregistration ("Error unregistering
// authentication agent: Timeout was reached") and the stack stayed at
// "Approve? [y/N]" until Enter.
TEST(WindowCloseWhileAsked, EndsTheRunAndSaysNothingMore) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  char folder[] = "/tmp/quillmarsh-test-close-asked-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path asked = fs::path(folder) / "asked";
  DevStackWindow::Options options;
  options.first_run = false;
  options.approvals = "ask";
  options.terminal = true;
  DevStackWindow run(QM_BIN_DIR, quillmarsh::test_support::with_path(R"JS(
    const offer = need(await waitFor(() => byTestId("gate-device-start"), 120000), "device-start-offer");
    need(button(offer, "Create private account"), "create-button").click();
    need(await waitFor(() => byTestId("gate-keystead-approval"), 180000), "account-made");
    const panel = need(await waitFor(() => byTestId("local-approval-panel"), 60000), "local-approval-panel");
    panel.querySelector('input[type="checkbox"]')?.click();
    need(await waitFor(() => {
      const found = byTestId("local-approval-panel")?.querySelector(".gate-actions button");
      return found && !found.disabled ? found : null;
    }, 10000), "local-approval-button").click();
    say("asking");
    need(await handedOver(@ASKED@), "asked");
    say("closing");
    window.webkit.messageHandlers.qmprobe.postMessage("!close");
    await sleep(120000);
  )JS", "@ASKED@", asked), options);
  ASSERT_TRUE(run.wait_for("asking")) << run.report();
  constexpr std::string_view kQuestion = "Approve? [y/N] ";
  std::string before;
  for (int i = 0; i < 3000 && (before = run.stack_output()).find(kQuestion) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(before.find(kQuestion), std::string::npos) << run.report();
  qt::write_file(asked, "asked");
  ASSERT_TRUE(run.wait_for("closing")) << run.report();
  EXPECT_EQ(run.finish(), 0) << run.report();
  const std::string after = run.stack_output();
  EXPECT_EQ(after.substr(std::min(after.size(), after.rfind(kQuestion) + kQuestion.size())), "") << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowClose,
                         ::testing::Values(Close{"ByTheWindowManagerOnTheGate", "close", false, true},
                                           Close{"ByTheWindowManagerInTheShell", "close", true, true},
                                           Close{"PastTheWindowManagerOnTheGate", "destroy-surface", false, false},
                                           Close{"PastTheWindowManagerInTheShell", "destroy-surface", true, false}),
                         [](const ::testing::TestParamInfo<Close>& row) { return std::string(row.param.name); });

}  // namespace
