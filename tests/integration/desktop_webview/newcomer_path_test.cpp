// A newcomer's first three days with `make run`, in the real window: the
// first start makes the private account, a portable key and its encrypted
// backup, and refreshes; the second start finds them and renames the key;
// the third removes the key and restores it from the backup of the first
// day. Each step counts the protected key uses the person was asked to
// approve (the stack's stand-in authority says each one), by key: the
// portable vault's root key, this computer's host key, the account
// service's presence key. Every count is what the step's own operations
// need: one unwrap of the vault for each operation on it (and its listing
// after), a second one only where an operation gives keys out or destroys
// them; nothing more. A picture of the window is kept at the end of each day.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// uses(step) says "uses:<step>:<key>=<n>,..." for the approvals given since
// the last count (or "uses:<step>:none"), read from the stack's own lines.
constexpr const char* kUses = R"JS(
  const approvals = async () => {
    const kinds = { "quillmarsh-cng-portable-vault-root-": "vault", "quillmarsh-cng-p256-": "host",
                    "quillmarsh-account-presence-": "presence" };
    const found = [];
    for (const match of (await readText(@STACKLOG@)).matchAll(/approved the use of key (\S+) by process/g)) {
      const kind = Object.entries(kinds).find(([prefix]) => match[1].startsWith(prefix));
      found.push(kind ? kind[1] : match[1]);
    }
    return found;
  };
  // The stack starts its lines afresh with every start.
  let counted = 0;
  const uses = async (step) => {
    const all = await approvals();
    const tally = {};
    for (const kind of all.slice(counted)) tally[kind] = (tally[kind] ?? 0) + 1;
    counted = all.length;
    const parts = Object.keys(tally).sort().map((kind) => kind + "=" + tally[kind]);
    say("uses:" + step + ":" + (parts.length === 0 ? "none" : parts.join(",")));
  };
  const shellLoaded = () => waitFor(() => byTestId("quillmarsh-product-shell")?.dataset.loaded === "true", 180000);
  // Presses the shell's Refresh and waits for that refresh to end.
  const refreshed = () => new Promise((resolve) => {
    let started = false;
    const watch = new MutationObserver(() => {
      const loaded = byTestId("quillmarsh-product-shell")?.dataset.loaded;
      if (loaded === "false") started = true;
      if (started && loaded === "true") { watch.disconnect(); resolve(true); }
    });
    watch.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-loaded"] });
    button(document.querySelector(".header"), "Refresh").click();
  });
  const chooseKey = async (keyRef) => {
    const chooser = byTestId("portable-keys").querySelector(".key-subsection select");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(chooser, keyRef);
    chooser.dispatchEvent(new Event("change", { bubbles: true }));
    return await waitFor(() => byTestId("portable-key-editor"), 10000);
  };
  const keyOption = (label) => waitFor(() => [...byTestId("portable-keys").querySelectorAll("option")]
    .find((o) => o.textContent.startsWith(label + " ")), 120000);
)JS";

constexpr const char* kFirstDay = R"JS(
  await shellLoaded();
  await uses("first-run");
  const made = await generateKey();
  if (made === null) { say("created:timeout:" + alertText()); return; }
  await shellLoaded();
  await uses("generate");
  say("key:" + made.keyRef);
  const { saved } = await backUp("a long backup passphrase");
  say("saved:" + (saved.startsWith("Saved 1 key(s) to ") ? "yes" : saved));
  await shellLoaded();
  await uses("backup");
  await refreshed();
  await uses("refresh");
  await view("Keystead");
  say("snapshot:" + (await snapshot(@PICTURE@)));
)JS";

constexpr const char* kSecondDay = R"JS(
  const shell = await waitFor(() => byTestId("quillmarsh-product-shell"), 300000);
  if (shell === null) { say("shell:" + gateState() + ":" + alertText()); return; }
  await shellLoaded();
  await uses("start");
  await view("Keystead");
  say("keys:" + ((await count("portable-key-count", 1, 120000)) ? "1" : text("portable-key-count")));
  const option = byTestId("portable-keys").querySelector(".key-subsection select option:not([value=''])");
  const editor = await chooseKey(option?.value ?? "");
  if (editor === null) { say("editor:timeout"); return; }
  type(editor.querySelector(".key-form input"), "Second day key");
  await pressed(editor, "Save label");
  say("renamed:" + ((await keyOption("Second day key")) !== null ? "yes" : "timeout:" + alertText()));
  await shellLoaded();
  await uses("save-label");
  byTestId("portable-keys").scrollIntoView({ block: "start" });
  say("snapshot:" + (await snapshot(@PICTURE@)));
)JS";

constexpr const char* kThirdDay = R"JS(
  const shell = await waitFor(() => byTestId("quillmarsh-product-shell"), 300000);
  if (shell === null) { say("shell:" + gateState() + ":" + alertText()); return; }
  await shellLoaded();
  await uses("start");
  await view("Keystead");
  const option = await keyOption("Second day key");
  say("label-kept:" + (option !== null));
  if (option === null) return;
  const editor = await chooseKey(option.value);
  if (editor === null) { say("editor:timeout"); return; }
  type(editor.querySelector('input[autocomplete="off"]'), "REMOVE " + option.value);
  await pressed(editor, "Remove key permanently");
  say("removed:" + ((await count("portable-key-count", 0, 180000)) ? "0" : "timeout:" + alertText()));
  await shellLoaded();
  await uses("remove");
  await view("Recovery");
  const file = await waitFor(() => document.querySelector(".backup-file"), 30000);
  say("backup-listed:" + (file !== null));
  const review = await reviewRestore("a long backup passphrase");
  if (review === null) { say("preview:timeout:" + alertText()); return; }
  say("preview:" + review.summary);
  await uses("restore-review");
  await pressed(review.preview, "Restore merge-only");
  const restored = await status("Restored ", 180000);
  say("restored:" + (restored.startsWith("Restored 1 key(s); skipped 0.") ? "yes" : restored));
  await view("Keystead");
  say("keys:" + ((await count("portable-key-count", 1, 120000)) ? "1" : text("portable-key-count")));
  await shellLoaded();
  await uses("restore");
  say("snapshot:" + (await snapshot(@PICTURE@)));
)JS";

std::string day(const char* steps, const fs::path& home, const fs::path& picture) {
  std::string script = std::string(kViewHelpers) + kCountAndStatus + kUses + steps;
  const fs::path log = home / "stack.log";
  script.replace(script.find("@STACKLOG@"), 10, "\"" + log.string() + "\"");
  script.replace(script.find("@PICTURE@"), 9, "\"" + picture.string() + "\"");
  return script;
}

// The lines of one day's steps, without the first run's and the closing "done".
std::vector<std::string> steps_of(const DevStackWindow& run, bool first_run) {
  auto said = run.said_between(first_run ? "first-run:ready" : "", "done");
  if (!said.empty() && said.back() == "done") said.pop_back();
  return said;
}

TEST(NewcomerPathWindow, AKeyMadeBackedUpAndUsedAcrossThreeStartsAsksOnlyForTheApprovalsItsStepsNeed) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // The stack writes its lines to the run's own home, which each day's run
  // names before it starts: the first day's is made here.
  char folder[] = "/tmp/qm-newcomer-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path home = folder;
  DevStackWindow::Options options;
  options.home = home;
  std::string key_ref;
  {
    DevStackWindow first(QM_BIN_DIR, day(kFirstDay, home, artifact("newcomer-day-1.png")), options);
    ASSERT_TRUE(first.wait_for("first-run:ready")) << first.report();
    ASSERT_TRUE(first.wait_for("done", 600s)) << first.report();
    EXPECT_EQ(first.finish(), 0);
    if (!has_custody_helper(first)) {
      fs::remove_all(home);
      GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
    }
    auto said = steps_of(first, true);
    ASSERT_GE(said.size(), 3u) << first.report();
    key_ref = said[2].substr(4);
    said[2] = "key:<made>";
    EXPECT_EQ(said, (std::vector<std::string>{
                        "uses:first-run:host=2,presence=2",
                        "uses:generate:vault=2",
                        "key:<made>",
                        "saved:yes",
                        "uses:backup:vault=1",
                        "uses:refresh:vault=1",
                        "snapshot:true",
                    }))
        << first.report();
  }
  options.first_run = false;
  {
    DevStackWindow second(QM_BIN_DIR, day(kSecondDay, home, artifact("newcomer-day-2.png")), options);
    ASSERT_TRUE(second.wait_for("done", 600s)) << second.report();
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(steps_of(second, false), (std::vector<std::string>{
                                           "uses:start:vault=1",
                                           "keys:1",
                                           "renamed:yes",
                                           "uses:save-label:vault=2",
                                           "snapshot:true",
                                       }))
        << second.report();
  }
  {
    DevStackWindow third(QM_BIN_DIR, day(kThirdDay, home, artifact("newcomer-day-3.png")), options);
    const bool done = third.wait_for("done", 600s);
    const int code = third.finish();
    const std::string report = third.report();
    const auto said = steps_of(third, false);
    fs::remove_all(home);
    ASSERT_TRUE(done) << report;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "uses:start:vault=1",
                        "label-kept:true",
                        "removed:0",
                        "uses:remove:vault=2",
                        "backup-listed:true",
                        "preview:1 add, 0 already present, 0 conflict.",
                        "uses:restore-review:vault=1",
                        "restored:yes",
                        "keys:1",
                        "uses:restore:vault=2",
                        "snapshot:true",
                    }))
        << report;
  }
}

}  // namespace
