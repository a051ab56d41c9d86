// `make run` started again on the same development installation, as a
// person does the next day: the first start makes a portable key and backs
// it up; the second start finds the account connected, the key listed and
// usable (renamed through the page, which unwraps the vault again), and the
// backup file listed for restore. Nothing of the first start's keys or
// services is made anew.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/desktop_webview/keystead_window_steps.hpp"
#include "tests/support/dev_stack_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::has_custody_helper;
using quillmarsh::test_support::keystead_window::kCountAndStatus;
using quillmarsh::test_support::keystead_window::kViews;

constexpr const char* kFirstStart = R"JS(
  const made = await generateKey();
  if (made === null) { say("created:timeout:" + alertText()); return; }
  say("created:" + made.keyRef);
  const { saved } = await backUp("a long backup passphrase");
  say("saved:" + (saved.startsWith("Saved 1 key(s) to ") ? "yes" : saved));
)JS";

// The second start: no first run, the page as it comes up. The gate shows
// first while the connection is read ("unknown"), and again for a moment
// once it is connected and the Persona is being read: only the shell, or
// the limit, ends the wait; the gate's state is then said with the alerts.
constexpr const char* kSecondStart = R"JS(
  const shell = await waitFor(() => byTestId("quillmarsh-product-shell"), 300000);
  if (shell === null) {
    say("shell:" + (byTestId("quillmarsh-account-gate")?.dataset.connectionState ?? "timeout") + ":" + alertText());
    return;
  }
  say("shell:shown");
  await view("Keystead");
  const keys = await waitFor(() => byTestId("portable-keys"), 30000);
  say("keys:" + ((await count("portable-key-count", 1, 120000)) ? "1" : text("portable-key-count") + ":" + alertText()));
  const held = JSON.parse((await invoke("portable_key_inventory", {})).slice(3) || "[]");
  say("key:" + (held[0]?.keyRef ?? "none"));
  // Used: chosen and renamed, which opens the vault and writes it again.
  const chooser = keys.querySelector(".key-subsection select");
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(chooser, held[0]?.keyRef ?? "");
  chooser.dispatchEvent(new Event("change", { bubbles: true }));
  const editor = await waitFor(() => byTestId("portable-key-editor"), 10000);
  if (editor === null) { say("editor:timeout"); return; }
  type(editor.querySelector(".key-form input"), "Renamed next day");
  await pressed(editor, "Save label");
  let renamed = "timeout";
  for (let t = 0; t < 120000 && renamed === "timeout"; t += 500) {
    await sleep(500);
    const now = JSON.parse((await invoke("portable_key_inventory", {})).slice(3) || "[]");
    if (now[0]?.label === "Renamed next day") renamed = "yes";
    else if (alertText() !== "") renamed = "error:" + alertText();
  }
  say("renamed:" + renamed);
  await view("Recovery");
  const file = await waitFor(() => document.querySelector(".backup-file"), 30000);
  say("backup-listed:" + (file !== null ? "yes" : byTestId("restore-task")?.innerText.split("\n").join(" / ")));
  say("snapshot:" + (await snapshot(@PICTURE@)));
)JS";

std::vector<std::string> between(const DevStackWindow& run, const char* from) {
  auto said = run.said_between(from, "done");
  if (!said.empty() && said.back() == "done") said.pop_back();
  return said;
}

TEST(SecondStartWindow, TheKeysAndTheirBackupOutlastARestartOfTheStack) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  fs::path home;
  std::string key_ref;
  {
    DevStackWindow first(QM_BIN_DIR, std::string(kViews) + kCountAndStatus + kFirstStart);
    first.keep_home();
    home = first.home();
    ASSERT_TRUE(first.wait_for("first-run:ready")) << first.report();
    ASSERT_TRUE(first.wait_for("done", 600s)) << first.report();
    EXPECT_EQ(first.finish(), 0);
    if (!has_custody_helper(first)) {
      fs::remove_all(home);
      GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
    }
    const auto said = between(first, "first-run:ready");
    ASSERT_EQ(said.size(), 2u) << first.report();
    ASSERT_TRUE(said[0].starts_with("created:")) << first.report();
    key_ref = said[0].substr(8);
    ASSERT_EQ(said[1], "saved:yes") << first.report();
  }
  const fs::path picture = artifact("second-start-keys.png");
  DevStackWindow::Options again;
  again.first_run = false;
  again.home = home;
  std::string steps = std::string(kViews) + kCountAndStatus + kSecondStart;
  steps.replace(steps.find("@PICTURE@"), 9, "\"" + picture.string() + "\"");
  {
    DevStackWindow second(QM_BIN_DIR, steps, again);
    const bool done = second.wait_for("done", 600s);
    const int code = second.finish();
    const std::string report = second.report();
    auto said = second.said();
    fs::remove_all(home);
    ASSERT_TRUE(done) << report;
    EXPECT_EQ(code, 0);
    std::vector<std::string> expected{"shell:shown", "keys:1", "key:" + key_ref, "renamed:yes", "backup-listed:yes",
                                      "snapshot:true"};
    std::vector<std::string> got;
    for (const auto& line : said) {
      if (line == "done") break;
      if (line.starts_with("shell:") || !got.empty() || line.starts_with("portable-keys:")) got.push_back(line);
    }
    EXPECT_EQ(got, expected) << report;
  }
}

}  // namespace
