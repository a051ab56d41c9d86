// The account-lifecycle sections of the product shell in the real window,
// after a person's first run on the development stack: how far this program
// is as a native Keystead host, the device-access closures and the security
// owners' evidence the stand-in actor reports, separating this identity,
// partitioning the connected view, and starting fresh on this computer. What
// the person sees in each section's first state is read from the page (texts
// and how the states are drawn: the attention mark, warnings, disabled
// buttons). The fresh start is then driven through its own controls: the
// typed confirmation enables the button only when exact, the press runs
// the cutover at the backend to its end, and the person then names the new
// identity's Persona and sees the shell under the new identity.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"

namespace {

namespace fs = std::filesystem;
using quillmarsh::test_support::DevStackWindow;

// These steps run as one straight script. Most say() calls become one line the test compares, so
// their order and wording must match `expected` and then `kFreshStartCompleted`. The first states
// are read before the start button is pressed, because that press replaces the identity they
// describe. Where a wait yields null or a control is absent, the steps mostly say so and return
// early, which leaves a shorter list and names the place that stopped. The snapshot marker stands
// in three places, but two of them are followed by a return, so a run takes at most one picture.
constexpr const char* kLifecycleSectionsSteps = R"JS(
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

  // Who the shell shows as connected before the start: the old identity's
  // device account beside the ready signer.
  const identity = () => document.querySelector(".identity-id")?.textContent.trim() ?? "<missing>";
  const before = identity();
  say("identity-before:" + before.replace(/^dacc_.+$/, "dacc_<old>"));

  // The press: busy while the backend begins, then the section shows what
  // the command answered until the full refresh after it reads the status
  // again. Both the busy label and the answer may last only a moment: each
  // look of the section is caught as it is drawn.
  let busy = "<not seen>";
  const looks = [];
  const watcher = new MutationObserver(() => {
    const now = section("fresh-identity");
    if (now === null) return;
    const pressed = button(now, "Preparing protected identity…");
    if (pressed !== null && busy === "<not seen>") busy = "disabled=" + pressed.disabled;
    if (looks.length === 0 || looks[looks.length - 1].status !== now.dataset.status) {
      looks.push({ status: now.dataset.status, text: timesMarked(now, lines(now)), warnings: warnings(now) });
    }
  });
  watcher.observe(fresh, { subtree: true, childList: true, characterData: true, attributes: true });
  start.click();
  // Done when the operation stopped where the section keeps it, or when it
  // completed and the page moved on to the new identity, which has no
  // Persona yet; or when the shell says why it did not begin.
  const outcome = await waitFor(() => {
    if (looks.some((l) => l.status === "needs_intervention" || l.status === "pending")) return "stopped";
    if (looks.some((l) => l.status === "completed") && byTestId("persona-form") !== null) return "completed";
    if (byTestId("shell-error") !== null && !button(section("fresh-identity") ?? document, "Preparing protected identity…")) return "error";
    return null;
  }, 120000);
  watcher.disconnect();
  say("start-busy:" + busy);
  say("outcome:" + (outcome ?? "timeout:" + alertText()));
  for (const look of looks) say("fresh-look:" + look.status + ":" + look.text + (look.warnings === "" ? "" : " | " + look.warnings));
  say("fresh-error:" + (byTestId("shell-error")?.textContent.trim() ?? ""));
  // The journal the command reports: gone once the operation completed.
  const answer = await invoke("fresh_identity_status", {});
  if (answer.startsWith("ok:") && answer !== "ok:null") {
    const journal = JSON.parse(answer.slice(3));
    say("journal:" + journal.status + "," + journal.checkpoint + "," + journal.attentionReason + ",window-days=" +
      (Date.parse(journal.expiresAt) - Date.parse(journal.startedAt)) / 86400000);
  } else {
    say("journal:" + answer);
  }
  if (outcome !== "completed") { say("snapshot:" + (await snapshot(@SNAPSHOT@))); return; }

  // The new identity is connected and asks for its own Persona: nothing of
  // the old one came along.
  const persona = byTestId("persona-form");
  say("gate:" + gateState() + ":" + persona.querySelector("h2").textContent.trim() + ":" +
    style(persona, ["display", "backgroundColor"]));
  say("connection:" + await invoke("desktop_connection_status"));
  type(persona.querySelector('input[type="text"]'), "Fresh start");
  const save = await waitFor(() => {
    const found = button(byTestId("persona-form") ?? document, "Continue to Quillmarsh");
    return found && !found.disabled ? found : null;
  }, 10000);
  if (save === null) { say("persona-save:missing:" + alertText()); return; }
  save.click();

  // The shell under the new identity once its refresh has read the signer
  // and the inventories: another device account, its own signer ready, its
  // Persona, and the fresh start offered again with no journal left.
  const back = await waitFor(() => byTestId("shell-error") ??
    (byTestId("signer-section")?.dataset.ready === "true" && section("security-readiness")?.querySelector("li")
      ? byTestId("quillmarsh-product-shell") : null), 120000);
  if (back === null || back.dataset.testid === "shell-error") {
    say("shell-after:" + (back === null ? "timeout:" + alertText() : back.textContent.trim()));
    say("snapshot:" + (await snapshot(@SNAPSHOT@)));
    return;
  }
  // The sidebar names the device account the refreshed signer reports.
  const after = (await waitFor(() => identity() !== before ? identity() : null, 30000)) ?? identity();
  say("identity-after:" + (after === before ? "unchanged:" + after + ":" + await invoke("keystead_signer_status")
    : after.replace(/^dacc_.+$/, "dacc_<new>")) + ":" + style(document.querySelector(".identity-id"), ["color", "fontWeight"]));
  const presentation = await invoke("desktop_persona_presentation");
  say("persona-after:" + (presentation.startsWith("ok:") ? JSON.parse(presentation.slice(3)).state : presentation));
  const signer = byTestId("signer-section");
  const signerMark = signer.querySelector(".signer-mark");
  say("signer:" + lines(signer) + ":" + signerMark.textContent + ":" + style(signerMark, ["backgroundColor", "color"]));
  say("shell-status:" + (byTestId("shell-status")?.textContent.trim() ?? "") + ":" + (byTestId("shell-error")?.textContent.trim() ?? ""));
  const final = section("fresh-identity");
  const again = button(final, "Start fresh without copying data");
  say("fresh-final:" + final.dataset.status + ":" + (again === null ? "<missing>" : again.disabled + ":" +
    style(again, ["opacity"])));
  signer.scrollIntoView();
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));
)JS";

// Turns the steps into runnable script by putting a quoted path where the marker stands. Unlike
// with_paths of the key views' header, which throws unless a name occurs exactly once, this
// accepts repeats, because the steps take their picture on whichever of several endings they
// reach. `steps` is taken by value, so the constant text stays as it is. The path goes in without
// escaping: it must hold no double quote, backslash or line break, or the JavaScript string around
// it would end early or read differently.
std::string with_lifecycle_snapshot(std::string steps, const fs::path& file) {
  // Each round searches again from the front, so the loop ends once no marker is left. That relies
  // on the inserted path not containing the marker text itself. With the three markers in the
  // steps above, the body runs three times and the fourth search gives npos.
  for (auto at = steps.find("@SNAPSHOT@"); at != std::string::npos; at = steps.find("@SNAPSHOT@")) {
    // The 10 is the length of "@SNAPSHOT@": eight letters and two at signs. Change it together
    // with the marker, or part of the marker stays in the script or the text after it is eaten.
    // The quotes are added here, so snapshot(@SNAPSHOT@) becomes
    // snapshot("/some/dir/lifecycle-sections.png"), and the steps must not put quotes around the
    // marker themselves.
    steps.replace(at, 10, "\"" + file.string() + "\"");
  }
  // Steps without a marker come back unchanged and without an error, so a misspelt marker shows up
  // only later, when the page runs the script.
  return steps;
}

// The fresh start run through at the stand-in services: the candidate is
// provisioned (its own device-native sign-in), its presence key enrolled
// and its Keystead host made ready while the account service still names
// the old identity active; the actor revokes the old device enrollment
// with a signed lifecycle receipt the account service takes to close the
// old access; and the candidate becomes the active identity. The section
// shows the command's answer, "completed", until the page moves on to the
// new identity, which has no Persona yet; once the person names it, the
// shell shows the new device account with its own ready signer, and the
// fresh start first look again, with no journal left.
const std::vector<std::string> kFreshStartCompleted = {
    "start-busy:disabled=true",
    "outcome:completed",
    "fresh-look:none:DEVICE LIFECYCLE / Start fresh on this computer / Create a new device-native principal and "
    "one-member Account Space, establish protected Keystead custody, then close this computer's old access. Nothing "
    "is merged, and no owned data or private key is copied. / This is a security cutover, not account unlinking. "
    "Other devices keep the old account and its data. This computer receives a genuinely new identity; the "
    "operation does not promise anonymity or erase old history and prior correlations. / Type START FRESH ON THIS "
    "DEVICE. / Fresh identity confirmation / Preparing protected identity…",
    "fresh-look:completed:DEVICE LIFECYCLE / Start fresh on this computer / Create a new device-native principal and "
    "one-member Account Space, establish protected Keystead custody, then close this computer's old access. Nothing "
    "is merged, and no owned data or private key is copied. / completed · active switched / The protected recovery "
    "journal expires <time>. It contains principal digests only, never sessions or private keys. / The candidate is "
    "active and the old local credential has been erased. Refreshing clears the completed recovery journal.",
    "fresh-error:",
    "journal:ok:null",
    "gate:connected:How should people see you?:block,rgb(255, 255, 255)",
    R"(connection:ok:{"state":"connected","accountLabel":"Unified Quillmarsh account","accountPosture":"keystead_host_approved"})",
    "identity-after:dacc_<new>:rgb(238, 244, 248),700",
    "persona-after:ready",
    "signer:✓ / Keystead signer is ready on this device / Verified account state is aligned. Keys stay inside "
    "Quillmarsh; other verified apps receive one-operation result references only.:✓:rgb(223, 243, 230),rgb(28, 107, "
    "58)",
    "shell-status::",
    "fresh-final:none:true:0.48",
    "snapshot:true",
    "done",
};

// One window run covers both halves, since the fresh start needs the same signed-in identity whose
// first states are read just before it. The page does the work and reports in text; this body
// waits for two markers, shuts the window down, and then judges the whole transcript at once. The
// two waits are ASSERTs, because without their markers there is no complete stretch to compare.
// The checks after them are EXPECTs, so one failed run can show a bad exit, a wrong line, an
// absent picture and a leftover process together.
TEST(LifecycleSectionsWindow, EachSectionsFirstLookAndAFreshStartRunToTheNewIdentity) {
  // Both skips stand before the window is built, because GTEST_SKIP returns from the test body and
  // nothing has been started yet that would need stopping. A machine without these programs
  // reports the test as skipped, not as failed, so a green run there says nothing about the
  // sections.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  // The effective user is what counts, since it decides who owns the files and folders this
  // process creates: a run raised through sudo has effective id 0 and goes on, while an ordinary
  // user's run is skipped here.
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // A picture an earlier run left proves nothing about this one.
  const fs::path picture = quillmarsh::test_support::window_artifact(QM_BIN_DIR, "lifecycle-sections.png");
  // Removing a file that does not exist is no error for this call, so a first run passes through;
  // a picture that exists and cannot be deleted throws and fails the test. It has to happen before
  // the window is built, because from then on the page may write the new picture to the same path.
  fs::remove(picture);
  // The same `picture` goes into the script here and into the existence check at the end, so both
  // speak of one file. The markers are filled in before the steps are handed over, as a bare
  // @SNAPSHOT@ would not parse as JavaScript and would stop the whole script, not just the
  // picture. `run` is a local object, so it is also destroyed when one of the ASSERTs below leaves
  // the body early.
  DevStackWindow run(QM_BIN_DIR, with_lifecycle_snapshot(kLifecycleSectionsSteps, picture));
  // This marker separates the person's first run from the steps above, and the transcript is later
  // cut at it. Waiting for it on its own tells a stack or first run that never got ready from a
  // section that misbehaved. The report is attached because a bare false would not show how far
  // the page came.
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  // A page that stopped answering ends the run with what it said so far.
  ASSERT_TRUE(run.wait_for("done", std::chrono::seconds(420))) << run.report();
  // The window is ended only after "done", so the steps have had their say, and before the
  // leftovers are looked for, so that processes which belong to a running window are not counted.
  // A nonzero exit is recorded but does not stop the comparison below, whose lines may explain it.
  EXPECT_EQ(run.finish(), 0);
  // The journal's times differ from run to run: the steps say each one the
  // section shows as "<time>", and check them against each other.
  const std::vector<std::string> said = run.said_between("first-run:ready", "done");

  // One element stands for one say() call, in script order. Neighbouring string literals join into
  // one element until a comma, so a forgotten comma merges two lines and shifts all that follow.
  // Some lines depend on each other: the six "area:" lines match the "6 native Keystead area(s)"
  // in the heading, and "sections:" lists five of the six names the steps filter for because the
  // device access closure is not on screen, as "closure-shown:false" says again. Lines with
  // nothing after the colon still count: "readiness-warnings:" means no warning was drawn. Colours
  // are the browser's computed rgb() values, so a change of style changes these texts.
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
      "identity-before:dacc_<old>",
  };
  // The second half follows directly: "identity-before:" is the last line said before the press
  // and "start-busy:" the first one after it. It ends with "done", so the cut transcript is
  // expected to include its closing marker although the steps themselves never say it. The vector
  // above is left non-const for this insertion.
  expected.insert(expected.end(), kFreshStartCompleted.begin(), kFreshStartCompleted.end());
  // Comparing whole vectors checks number, order and text together, so an extra line fails as
  // surely as a wrong one. If the start had stopped halfway, for example, "outcome:stopped" would
  // differ from "outcome:completed" and the list would break off after the journal and snapshot
  // lines. The device accounts can be compared although their ids are not fixed, because the steps
  // write them as dacc_<old> and dacc_<new>, and the second form appears only when the id really
  // changed.
  EXPECT_EQ(said, expected) << run.report();
  // This looks at the disk itself, beside the page's own "snapshot:true". A picture alone does not
  // mean success, since the steps also take one when the start stops or the shell does not come
  // back; only together with the transcript does it show the final shell.
  EXPECT_TRUE(fs::exists(picture));
  // Comparing with an empty list, not just asking whether it is empty, makes a failure print the
  // process ids that remained. It comes last, after finish() has ended the run, and covers what
  // the exit code cannot: a window may end with 0 while a process started for it lives on.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
