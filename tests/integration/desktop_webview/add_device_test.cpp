// "Add another device" in the real window, against the development stack
// of `make run`: after a person's first run the connected shell shows the
// section in its card look, and its button opens a protected browser
// hand-off for this account in the person's browser (through the system's
// own opener), on the stand-in authentication service's hand-off page with
// the device-enrollment destination added. The setup QR and the invitation
// are the service's page; what the desktop shows is this section.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
using quillmarsh::test_support::DevStackWindow;

std::string userauth_origin(const DevStackWindow& run) {
  auto origins = quillmarsh::json::parse(qt::read_file_text(run.installation() / "stand-in-services" / "origins.json"));
  return origins && origins->find("userauth") != nullptr ? origins->find("userauth")->as_string().str() : "";
}

TEST(AddDevice, TheShellsSectionOpensTheDeviceEnrollmentHandoffInThePersonsBrowser) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  if (::access("/usr/bin/xdg-open", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "xdg-open or curl is not installed";
  }
  const fs::path picture = quillmarsh::test_support::window_artifact(QM_BIN_DIR, "add-device.png");
  DevStackWindow::Options options;
  options.browser = fs::path(QM_SOURCE_DIR) / "tests" / "programs" / "stand-in-browser.sh";
  std::string steps = R"JS(
    const section = await waitFor(() => byTestId("add-device"), 60000);
    if (section === null) { say("add-device:missing:" + alertText()); return; }
    say("add-device:" + section.querySelector("h2").textContent.trim());
    say("add-device-text:" + section.querySelector("p").textContent.replace(/\s+/g, " ").trim());
    const open = button(section, "Add another device");
    say("add-device-style:" + style(section, ["display", "backgroundColor", "borderTopLeftRadius"]) + "," +
        style(open, ["display", "backgroundColor", "color", "cursor"]));
    // Disabled while the hand-off is asked for and the browser started,
    // however short that is.
    let busy = false;
    const watch = new MutationObserver(() => { if (open.disabled) busy = true; });
    watch.observe(open, { attributes: true, attributeFilter: ["disabled"] });
    open.click();
    const settled = await waitFor(() => (busy && !open.disabled ? open : null), 120000);
    watch.disconnect();
    say("add-device-busy:" + busy);
    if (settled === null) { say("add-device-outcome:" + (open.disabled ? "still-busy" : "never-busy")); return; }
    const failure = section.querySelector('[role="alert"]');
    say("add-device-outcome:" + (failure === null ? "opened" : failure.textContent.trim() + "," +
        style(failure, ["color"])));
    say("snapshot:" + await snapshot(@SNAPSHOT@));
  )JS";
  steps.replace(steps.find("@SNAPSHOT@"), 10, "\"" + picture.string() + "\"");
  DevStackWindow run(QM_BIN_DIR, steps, options);
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  const auto said = run.said_between("first-run:ready", "done");
  const std::vector<std::string> expected = {
      "add-device:Add another device",
      "add-device-text:Open a protected browser handoff for this account. Scan its setup QR on a new phone or enter "
      "its invitation on another computer. Approve the matching code on both screens. Private keys are not copied.",
      "add-device-style:block,rgb(255, 255, 255),14px,inline-block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
      "add-device-busy:true",
      "add-device-outcome:opened",
  };
  ASSERT_GE(said.size(), expected.size()) << run.report();
  EXPECT_EQ(std::vector<std::string>(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected)
      << run.report();
  // The browser was opened once, on the hand-off page of this account's
  // session at the stand-in service, for device enrollment. The system's
  // opener started it detached, so its second line may come after the
  // window has closed.
  const std::string browser = quillmarsh::test_support::wait_for_lines(run.desktop_home() / "stand-in-browser.log", 2);
  const std::string opened = "opened:" + userauth_origin(run) +
                             "/api/account/sign-in-methods/installed-handoff/stand-in?destination=device-enrollment\n";
  EXPECT_TRUE(browser.starts_with(opened)) << browser;
  EXPECT_EQ(std::count(browser.begin(), browser.end(), '\n'), 2) << browser;
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
