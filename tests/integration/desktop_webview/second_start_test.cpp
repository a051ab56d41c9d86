// `make run` started again on the same development installation, as a
// person does the next day: the first start makes a portable key and backs
// it up; the second start finds the account connected, the key listed and
// usable (renamed through the page, which unwraps the vault again), and the
// backup file listed for restore. Nothing of the first start's keys or
// services is made anew.
//
// And the next day after the actor service forgot this computer's host and
// this computer lost its host key: the gate asks for protected activation
// again, which makes a new host key. The portable key vault is bound to the
// installation's custody policy (its identity, nonce, container and state
// root), not to the host key, so the keys are listed as before and the
// backup made under the old host still restores.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/integration/desktop_webview/keystead_window_steps.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::has_custody_helper;
using quillmarsh::test_support::keystead_window::kCountAndStatus;
using quillmarsh::test_support::keystead_window::kViewHelpers;
using quillmarsh::test_support::keystead_window::kViews;

constexpr const char* kFirstStart = R"JS(
  const made = await generateKey();
  if (made === null) { say("created:timeout:" + alertText()); return; }
  say("created:" + made.keyRef);
  const { saved } = await backUp("a long backup passphrase");
  say("saved:" + (saved.startsWith("Saved 1 key(s) to ") ? "yes" : saved));
  say("host:" + (JSON.parse((await invoke("keystead_signer_status", {})).slice(3) || "{}").keyRef ?? "none"));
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
  file?.scrollIntoView({ block: "center" });
  say("snapshot:" + (await snapshot(@PICTURE@)));
)JS";

std::vector<std::string> between(const DevStackWindow& run, const char* from) {
  auto said = run.said_between(from, "done");
  if (!said.empty() && said.back() == "done") said.pop_back();
  return said;
}

// What the first start left for the next: its home, the key it made and
// this computer's host key.
struct FirstStart {
  fs::path home;
  std::string key_ref;
  std::string host_ref;
};

// The first start: a fresh stack, the first run, a key made and backed up.
// Skips the test where the stack has no custody helper (a sanitizer build).
void start_first(FirstStart& out) {
  DevStackWindow first(QM_BIN_DIR, std::string(kViews) + kCountAndStatus + kFirstStart);
  first.keep_home();
  out.home = first.home();
  ASSERT_TRUE(first.wait_for("first-run:ready")) << first.report();
  ASSERT_TRUE(first.wait_for("done", 600s)) << first.report();
  EXPECT_EQ(first.finish(), 0);
  if (!has_custody_helper(first)) {
    fs::remove_all(out.home);
    GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
  }
  const auto said = between(first, "first-run:ready");
  ASSERT_EQ(said.size(), 3u) << first.report();
  ASSERT_TRUE(said[0].starts_with("created:")) << first.report();
  out.key_ref = said[0].substr(8);
  ASSERT_EQ(said[1], "saved:yes") << first.report();
  ASSERT_TRUE(said[2].starts_with("host:pk_desktop_")) << first.report();
  out.host_ref = said[2].substr(5);
}

TEST(SecondStartWindow, TheKeysAndTheirBackupOutlastARestartOfTheStack) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  FirstStart made;
  start_first(made);
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path home = made.home;
  const std::string key_ref = made.key_ref;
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

// The next start after the host was replaced: the gate asks for protected
// activation again (local approval and the session are still good), the
// activation goes through with a new host key, and the shell lists the key
// of the vault as before. The key is then removed and restored from the
// backup made under the old host, which brings back the very same key.
constexpr const char* kAfterHostReplaced = R"JS(
  const approval = await waitFor(() => byTestId("gate-keystead-approval"), 300000);
  if (approval === null) { say("gate:" + gateState() + ":" + alertText()); return; }
  say("gate:" + gateState());
  say("panels:" + [...approval.querySelectorAll(".gate-panel h3")].map((h) => h.textContent.trim()).join(" | "));
  await runPanel("protected-activation-panel", 900000, () => byTestId("quillmarsh-product-shell") !== null);
  const shell = await waitFor(() => byTestId("quillmarsh-product-shell"), 180000);
  if (shell === null) { say("shell:timeout:" + gateState() + ":" + alertText()); return; }
  say("shell:shown");
  say("host:" + (JSON.parse((await invoke("keystead_signer_status", {})).slice(3) || "{}").keyRef ?? "none"));
  await view("Keystead");
  const keys = await waitFor(() => byTestId("portable-keys"), 30000);
  say("keys:" + ((await count("portable-key-count", 1, 120000)) ? "1" : text("portable-key-count") + ":" + alertText()));
  const held = JSON.parse((await invoke("portable_key_inventory", {})).slice(3) || "[]");
  say("key:" + (held[0]?.keyRef ?? "none"));
  const chooser = keys.querySelector(".key-subsection select");
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(chooser, held[0]?.keyRef ?? "");
  chooser.dispatchEvent(new Event("change", { bubbles: true }));
  const editor = await waitFor(() => byTestId("portable-key-editor"), 10000);
  if (editor === null) { say("editor:timeout"); return; }
  type(editor.querySelector('input[autocomplete="off"]'), "REMOVE " + (held[0]?.keyRef ?? ""));
  await pressed(editor, "Remove key permanently");
  say("removed:" + ((await count("portable-key-count", 0, 180000)) ? "0" : "timeout:" + alertText()));
  await view("Recovery");
  const file = await waitFor(() => document.querySelector(".backup-file"), 30000);
  say("backup-listed:" + (file !== null ? "yes" : lines(byTestId("restore-task"))));
  const review = await reviewRestore("a long backup passphrase");
  if (review === null) { say("preview:timeout:" + alertText()); return; }
  await pressed(review.preview, "Restore merge-only");
  const restored = await status("Restored ", 180000);
  say("restored:" + (restored.startsWith("Restored ") ? "yes" : restored));
  const back = JSON.parse((await invoke("portable_key_inventory", {})).slice(3) || "[]");
  say("same-key:" + (back.length === 1 && back[0].publicKeyCompressed === held[0]?.publicKeyCompressed));
  say("snapshot:" + (await snapshot(@PICTURE@)));
)JS";

// The actor service forgets this computer's host: the stand-in's state
// keeps no Keystead host any more.
void forget_hosts(const fs::path& installation) {
  namespace json = quillmarsh::json;
  const fs::path file = installation / "stand-in-services" / "state.json";
  std::ifstream in(file, std::ios::binary);
  auto state = json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(state && state->is_object()) << file;
  auto members = state->as_object();
  ASSERT_TRUE(members.contains("keysteadHosts")) << file;
  members["keysteadHosts"] = json::Value(json::Value::Array{});
  std::ofstream(file, std::ios::binary | std::ios::trunc) << json::write_compact(json::Value(std::move(members)));
}

// This computer loses its host key: the key guard holds it no more. The
// host keys are the guard's P-256 keys of the custody helper ("cng-p256").
int lose_host_keys(const fs::path& installation) {
  int lost = 0;
  for (const auto& entry : fs::recursive_directory_iterator(installation / "key-guard-state")) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with("quillmarsh-cng-p256-")) {
      fs::remove(entry.path());
      ++lost;
    }
  }
  return lost;
}

TEST(SecondStartWindow, AfterTheHostIsReplacedTheKeysAreListedAndTheBackupRestores) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  FirstStart made;
  start_first(made);
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path installation = made.home / "dev-installation";
  forget_hosts(installation);
  EXPECT_EQ(lose_host_keys(installation), 1);
  if (HasFatalFailure()) {
    fs::remove_all(made.home);
    return;
  }
  const fs::path picture = artifact("host-replaced-restore.png");
  DevStackWindow::Options again;
  again.first_run = false;
  again.home = made.home;
  std::string steps = std::string(kViewHelpers) + kCountAndStatus + kAfterHostReplaced;
  steps.replace(steps.find("@PICTURE@"), 9, "\"" + picture.string() + "\"");
  DevStackWindow second(QM_BIN_DIR, steps, again);
  const bool done = second.wait_for("done", 900s);
  const int code = second.finish();
  const std::string report = second.report();
  std::vector<std::string> said = between(second, "");
  fs::remove_all(made.home);
  ASSERT_TRUE(done) << report;
  EXPECT_EQ(code, 0);
  // The new host key is this computer's, and not the one it lost.
  ASSERT_GE(said.size(), 6u) << report;
  const std::string new_host = said[5];
  EXPECT_TRUE(new_host.starts_with("host:pk_desktop_")) << report;
  EXPECT_NE(new_host, "host:" + made.host_ref) << report;
  said[5] = "host:<new>";
  EXPECT_EQ(said, (std::vector<std::string>{
                      "gate:keystead_approval_required",
                      "panels:Set up local approval | Refresh this account | Activate protected Keystead",
                      "protected-activation-panel:Activate protected Keystead",
                      "protected-activation-panel-outcome:done:Actor confirmed this protected signer and synchronized "
                      "the account. Future signing still requires local approval and a current, unrevoked host.",
                      "shell:shown",
                      "host:<new>",
                      "keys:1",
                      "key:" + made.key_ref,
                      "removed:0",
                      "backup-listed:yes",
                      "restored:yes",
                      "same-key:true",
                      "snapshot:true",
                  }))
      << report;
}

}  // namespace
