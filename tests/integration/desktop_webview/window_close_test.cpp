// The window closed in the ways a window is closed, in the real window under
// Xvfb with a window manager, inside the development stack: the desktop's
// own standard error stays empty from its start to its end, whatever the
// toolkit and the web engine were doing, and the whole stack ends with the
// window. The ways: the window manager's close (what its close button and
// Alt+F4 ask), and the window's surface destroyed by another program past
// the window manager (as a program that closes windows for the person does),
// each once on the gate just loaded and once in the connected shell after a
// person's first run (its approvals and panels).

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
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
};

void PrintTo(const Close& close, std::ostream* out) { *out << close.name; }

class WindowClose : public ::testing::TestWithParam<Close> {};

TEST_P(WindowClose, LeavesTheDesktopsStandardErrorEmpty) {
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
  EXPECT_EQ(run.finish(), 0) << run.report();
  EXPECT_EQ(qt::read_file_text(errors), "") << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowClose,
                         ::testing::Values(Close{"ByTheWindowManagerOnTheGate", "close", false},
                                           Close{"ByTheWindowManagerInTheShell", "close", true},
                                           Close{"PastTheWindowManagerOnTheGate", "destroy-surface", false},
                                           Close{"PastTheWindowManagerInTheShell", "destroy-surface", true}),
                         [](const ::testing::TestParamInfo<Close>& row) { return std::string(row.param.name); });

}  // namespace
