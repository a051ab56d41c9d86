// The account-lifecycle sections of the product shell in the real window,
// after a person's first run on the development stack: how far this program
// is as a native Keystead host, the device-access closures and the security
// owners' evidence the stand-in actor reports, separating this identity,
// partitioning the connected view, and starting fresh on this computer. What
// the person sees in each section's first state is read from the page (texts
// and how the states are drawn: the attention mark, warnings, disabled
// buttons). The fresh start is then driven through its own controls: the
// typed confirmation enables the button only when exact, the press begins
// the cutover at the backend, and the section shows where it stopped.

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dev_stack_window.hpp"

namespace {

namespace fs = std::filesystem;
using quillmarsh::test_support::DevStackWindow;

constexpr const char* kSteps = R"JS(
  const lines = (element) => element === null || element === undefined ? "<missing>"
    : element.innerText.split("\n").map((l) => l.trim()).filter((l) => l !== "").join(" / ");
  const section = (id) => byTestId(id);
  const warnings = (root) => [...root.querySelectorAll(".error")].map((e) => e.textContent.trim() + "=" + style(e, ["color"])).join(" | ");

  // The shell's refresh has read the inventories once the security owners
  // are listed; a refresh that stopped says why in the shell's error.
  const shell = await waitFor(() => byTestId("quillmarsh-product-shell"), 30000);
  if (shell === null) { say("shell:missing:" + alertText()); return; }
  const settled = await waitFor(() => section("security-readiness")?.querySelector("li") ?? byTestId("shell-error"), 120000);
  say("refresh:" + (settled === null ? "timeout" : settled.tagName === "LI" ? "loaded" : "stopped:" + settled.textContent.trim()));
  say("sections:" + [...document.querySelectorAll(".shell-section")].map((s) => s.dataset.section)
    .filter((id) => ["nativeCoverage", "deviceAccessClosure", "securityReadiness", "identitySeparation", "partition", "freshIdentity"].includes(id))
    .join(","));

  // Native coverage: the fixed data, not production-ready.
  const coverage = section("native-coverage");
  say("coverage:" + coverage.dataset.ready + ":" + coverage.querySelector(".eyebrow").textContent);
  const mark = coverage.querySelector(".signer-mark");
  say("coverage-mark:" + mark.textContent + ":" + style(mark, ["backgroundColor", "color"]));
  say("coverage-head:" + coverage.querySelector("h2").textContent + " / " + coverage.querySelector(".signer p").textContent);
  for (const area of coverage.querySelectorAll("li")) say("area:" + lines(area));
  say("coverage-warnings:" + warnings(coverage));
  say("coverage-fine:" + coverage.querySelector(".fine-print").textContent + ":" + style(coverage.querySelector(".fine-print"), ["opacity"]));

  // Device access closure: on screen only with entries; the stand-in actor
  // reports none for an account it never separated.
  say("closure-shown:" + (section("device-access-closure") !== null));
  say("closure-answer:" + await invoke("device_access_closure_operations", {}));

  // Security readiness: the stand-in's one owner with fresh complete evidence.
  const readiness = section("security-readiness");
  say("readiness:" + lines(readiness));
  say("readiness-warnings:" + warnings(readiness));

  // Identity separation, first state.
  const separation = section("identity-separation");
  say("separation:" + separation.dataset.state + ":" + lines(separation));
  const review = button(separation, "Review identity separation");
  say("separation-button:" + (review === null ? "<missing>" : review.disabled + ":" + style(review, ["backgroundColor", "color", "opacity"])));

  // Partition, first state: no carrier in the folder.
  const partition = section("partition");
  say("partition:" + partition.dataset.state + ":" + lines(partition));
  say("partition-warnings:" + warnings(partition));
  const carriers = button(partition, "Refresh carrier folder");
  say("carriers-button:" + (carriers === null ? "<missing>" : style(carriers, ["backgroundColor", "color"])));
  say("carriers-answer:" + await invoke("list_account_space_partition_carriers", {}));

  // Fresh identity, first state: the start is offered only for the exact
  // confirmation.
  const fresh = section("fresh-identity");
  say("fresh:" + fresh.dataset.status + ":" + lines(fresh));
  const field = fresh.querySelector("input");
  const start = button(fresh, "Start fresh without copying data");
  if (field === null || start === null) { say("fresh-controls:missing:" + alertText()); return; }
  say("fresh-label:" + field.closest("label").textContent.trim());
  say("start-empty:" + start.disabled + ":" + style(start, ["opacity", "cursor"]));
  for (const attempt of ["start fresh on this device", "START FRESH ON THIS DEVICE.", " START FRESH ON THIS DEVICE"]) {
    type(field, attempt);
    await sleep(50);
    say("start-typed:" + JSON.stringify(attempt) + ":" + start.disabled);
  }
  type(field, "START FRESH ON THIS DEVICE");
  const enabled = await waitFor(() => !start.disabled, 5000);
  say("start-exact:" + (enabled ? "enabled" : "disabled") + ":" + style(start, ["opacity", "cursor", "backgroundColor", "color"]));
  if (!enabled) return;

  // The press: busy while the backend begins, then the section shows where
  // the operation stands (or the shell says why it did not begin).
  // The busy label may last only a moment: it is caught as it is drawn.
  let busy = "<not seen>";
  const watcher = new MutationObserver(() => {
    const pressed = button(fresh, "Preparing protected identity…");
    if (pressed !== null && busy === "<not seen>") busy = "disabled=" + pressed.disabled;
  });
  watcher.observe(fresh, { subtree: true, childList: true, characterData: true, attributes: true });
  start.click();
  const after = await waitFor(() => section("fresh-identity")?.dataset.status !== "none" ? section("fresh-identity")
    : (byTestId("shell-error") !== null && !button(section("fresh-identity"), "Preparing protected identity…") ? byTestId("shell-error") : null), 300000);
  watcher.disconnect();
  say("start-busy:" + busy);
  if (after === null) { say("fresh-after:timeout:" + alertText()); say("snapshot:" + (await snapshot(@SNAPSHOT@))); return; }
  const now = section("fresh-identity");
  say("fresh-after:" + now.dataset.status + ":" + lines(now));
  say("fresh-after-warnings:" + warnings(now));
  say("fresh-field-cleared:" + (now.querySelector("input")?.value ?? "<none>"));
  say("fresh-error:" + (byTestId("shell-error")?.textContent.trim() ?? ""));
  // The journal the command reports: its window is seven days from the start.
  const answer = await invoke("fresh_identity_status", {});
  if (answer.startsWith("ok:") && answer !== "ok:null") {
    const journal = JSON.parse(answer.slice(3));
    say("journal:" + journal.status + "," + journal.checkpoint + "," + journal.attentionReason + ",window-days=" +
      (Date.parse(journal.expiresAt) - Date.parse(journal.startedAt)) / 86400000 + ",shown=" + lines(now).includes("expires " + journal.expiresAt + "."));
  } else {
    say("journal:" + answer);
  }
  now.scrollIntoView();
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));
)JS";

std::string with_snapshot(std::string steps, const fs::path& file) {
  for (auto at = steps.find("@SNAPSHOT@"); at != std::string::npos; at = steps.find("@SNAPSHOT@")) {
    steps.replace(at, 10, "\"" + file.string() + "\"");
  }
  return steps;
}

// Where the stand-in services let the fresh start go: the candidate is
// provisioned (its own device-native sign-in at the stand-in authentication
// service), its presence key is enrolled and its Keystead host activated
// and ready while the account service still names the old identity active,
// and the closure of the old access stops: the stand-in actor has no route
// that revokes the old device enrollment with a signed lifecycle receipt.
// The section keeps the last safe checkpoint and offers the resume.
const std::vector<std::string> kFreshStartStop = {
    "start-busy:disabled=true",
    "fresh-after:needs_intervention:DEVICE LIFECYCLE / Start fresh on this computer / Create a new device-native "
    "principal and one-member Account Space, establish protected Keystead custody, then close this computer's old "
    "access. Nothing is merged, and no owned data or private key is copied. / needs intervention · old access "
    "closure requested / The protected recovery journal expires <time>. It contains principal digests only, never "
    "sessions or private keys. / The last safe checkpoint was preserved (old access closure incomplete). Review the "
    "error above, keep the original device available when possible, and resume this exact operation. / Resume "
    "protected cutover",
    "fresh-after-warnings:The last safe checkpoint was preserved (old access closure incomplete). Review the error "
    "above, keep the original device available when possible, and resume this exact operation.=rgb(161, 25, 43)",
    "fresh-field-cleared:<none>",
    "fresh-error:fresh identity owner operation failed: actor-hub rejected the request (404 Not Found): "
    "{\"error\":\"no such route\"}",
    "journal:needs_intervention,old_access_closure_requested,old_access_closure_incomplete,window-days=7,shown=true",
    "snapshot:true",
    "done",
};

TEST(LifecycleSectionsWindow, EachSectionsFirstLookAndAFreshStartFromTheTypedConfirmation) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // A picture an earlier run left proves nothing about this one.
  const fs::path picture = quillmarsh::test_support::window_artifact(QM_BIN_DIR, "lifecycle-sections.png");
  fs::remove(picture);
  DevStackWindow run(QM_BIN_DIR, with_snapshot(kSteps, picture));
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // The journal's times differ from run to run; the steps check them
  // against each other.
  std::vector<std::string> said;
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
  for (const auto& line : run.said_between("first-run:ready", "done")) said.push_back(std::regex_replace(line, time, "<time>"));

  std::vector<std::string> expected = {
      "refresh:loaded",
      "sections:nativeCoverage,securityReadiness,identitySeparation,partition,freshIdentity",
      // Native coverage: the fixed data, drawn as needing attention.
      "coverage:false:NATIVE KEYSTEAD COVERAGE",
      "coverage-mark:!:rgb(253, 231, 181),rgb(122, 74, 0)",
      "coverage-head:Quillmarsh for Desktop is being built as the primary Keystead host. / 6 native Keystead area(s) "
      "still need verified production evidence.",
      "area:OS-credential Keystead signer / Protect this desktop with the OS credential store. / source complete · "
      "desktop primary",
      "area:Portable-key import, export, and merge-only transfer / Use the recipient-bound two-code ceremony on "
      "supported hosts. Windows current-user key transfer remains disabled; installed per-OS evidence is still "
      "required. / source complete · shared native",
      "area:Continuity, Backup, and restore / Use desktop for full local/offline backup review; phones use guided "
      "recovery. / source complete · desktop primary",
      "area:Runtime approvals and Chatterly sign-in / Approve exact Actor-issued requests for installed runtime apps. / "
      "source complete · runtime broker",
      "area:Sign in to a website with native Quillmarsh / Approve an origin-bound, one-use website request in native "
      "Quillmarsh. Installed certification is tracked separately. / source complete · shared native",
      "area:Activate Keystead without another trusted host / Use protected local approval to activate this fresh "
      "principal without requiring an external identity or another host. / source complete · desktop primary",
      "coverage-warnings:Still needed: macos windows linux custody evidence, windows current user sensitive custody "
      "disabled.=rgb(161, 25, 43)",
      "coverage-fine:Installed-device evidence is tracked separately from source-complete native custody, recovery, "
      "restore, and broker capabilities.:0.8",
      // Device access closure: none reported, so not on screen.
      "closure-shown:false",
      "closure-answer:ok:[]",
      // Security readiness: the stand-in's one owner, fresh and complete.
      "readiness:SECURITY READINESS / Security dependency readiness / Latest signed evidence from each configured data "
      "or security owner. Missing or expired evidence is unavailable, never evidence that an owner is empty. / Every "
      "configured owner supplied a fresh complete snapshot. / userauth · device-sessions / fresh complete / Reported: "
      "active credentials, active sessions. / Credentials: one. Sessions: one.",
      "readiness-warnings:",
      // Identity separation: idle, the review offered.
      "separation:idle:ACCOUNT LIFECYCLE / Separate this identity / Create a new one-member account view for this "
      "principal. Existing ownership, history, keys, recovery methods, and login methods do not move or transfer "
      "authority. / Review identity separation",
      "separation-button:false:rgb(104, 88, 232),rgb(255, 255, 255),1",
      // Partition: idle, its warning, no carrier yet.
      "partition:idle:ADVANCED ACCOUNT LIFECYCLE / Partition a connected view / Review a complete grouping and collect "
      "fresh approval from every affected identity. Owned data, keys, authorship, recovery, payments, and authority do "
      "not move. / Historical correlations and copies already held by another participant are not erased. Use "
      "“Separate this identity” when only this identity should leave. / Place a short-lived "
      "quillmarsh-account-partition-review-….json carrier in Quillmarsh Account Space Carriers. Native Quillmarsh "
      "validates the Actor realm and canonical digests; the webview receives counts only. / No review carrier is "
      "available. / Refresh carrier folder",
      "partition-warnings:Historical correlations and copies already held by another participant are not erased. Use "
      "“Separate this identity” when only this identity should leave.=rgb(161, 25, 43)",
      "carriers-button:rgb(255, 255, 255),rgb(25, 45, 66)",
      "carriers-answer:ok:[]",
      // Fresh identity: the typed confirmation, exact or nothing.
      "fresh:none:DEVICE LIFECYCLE / Start fresh on this computer / Create a new device-native principal and "
      "one-member Account Space, establish protected Keystead custody, then close this computer's old access. Nothing "
      "is merged, and no owned data or private key is copied. / This is a security cutover, not account unlinking. "
      "Other devices keep the old account and its data. This computer receives a genuinely new identity; the "
      "operation does not promise anonymity or erase old history and prior correlations. / Type START FRESH ON THIS "
      "DEVICE. / Fresh identity confirmation / Start fresh without copying data",
      "fresh-label:Fresh identity confirmation",
      "start-empty:true:0.48,default",
      "start-typed:\"start fresh on this device\":true",
      "start-typed:\"START FRESH ON THIS DEVICE.\":true",
      "start-typed:\" START FRESH ON THIS DEVICE\":true",
      "start-exact:enabled:1,pointer,rgb(104, 88, 232),rgb(255, 255, 255)",
  };
  expected.insert(expected.end(), kFreshStartStop.begin(), kFreshStartStop.end());
  EXPECT_EQ(said, expected) << run.report();
  EXPECT_TRUE(fs::exists(picture));
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
