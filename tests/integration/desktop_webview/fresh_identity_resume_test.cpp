// A fresh start interrupted part-way and resumed from the page, in the real
// window, after a person's first run on the development stack: the stand-in
// actor is out while the cutover closes this computer's old access, so the
// operation stops at its last safe checkpoint and the section says so, with
// the shell's error; the person resumes that exact operation from the
// section, the old access is closed this time, and the page moves on to the
// new identity, which asks for its own Persona.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/desktop_webview/keystead_window_steps.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/stand_ins/stand_in_lifecycle.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
using quillmarsh::services::HttpMethod;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::StandInLifecycle;
using quillmarsh::test_support::stand_in_actor_request;
using quillmarsh::test_support::with_path;
using quillmarsh::test_support::keystead_window::artifact;

// The page half of the test. The two @...@ markers are filled with paths before the script runs.
// It pauses at handedOver until the test has set up the outage, so the click on start cannot
// overtake it. Each need label that reads the page is built after its wait has ended, so it
// reports the state the section was stuck in. The slice(3) cuts the "ok:" that invoke puts before
// its JSON, and timesKept compares the expiry on screen with the journal's own, because the
// "interrupted:" line carries only <time> in its place.
constexpr const char* kFreshIdentityResumeSteps = R"JS(
  const lines = (element) => element === null || element === undefined ? "<missing>"
    : element.innerText.split("\n").map((l) => l.trim()).filter((l) => l !== "").join(" / ");
  const fresh = () => byTestId("fresh-identity");
  need(await waitFor(fresh, 60000), "fresh-identity");
  type(need(fresh().querySelector("input"), "fresh-field"), "START FRESH ON THIS DEVICE");
  const start = need(await waitFor(() => { const b = button(fresh(), "Start fresh without copying data"); return b && !b.disabled ? b : null; }, 10000),
                     "start-button");

  // The actor goes out before the old access is closed.
  say("fresh:outage");
  await handedOver(@OUTAGE@);
  start.click();
  need(await waitFor(() => (fresh()?.dataset.status === "needs_intervention" || fresh()?.dataset.status === "pending")
    && !button(fresh(), "Preparing protected identity…") ? true : null, 180000), "interrupted:" + lines(fresh()) + ":" + alertText());
  say("interrupted:" + timesMarked(fresh(), lines(fresh())));
  say("interrupted-look:" + [...fresh().querySelectorAll(".error")].map((e) => style(e, ["color"])).join(","));
  say("shell-error:" + (byTestId("shell-error")?.textContent.trim() ?? ""));
  const journal = JSON.parse((await invoke("fresh_identity_status", {})).slice(3));
  say("journal:" + journal.status + "," + journal.checkpoint + "," + journal.attentionReason);
  // The expiry the person read is the journal's own.
  const kept = timesKept(fresh()).join(" ");
  say("journal-expiry-shown:" + (kept === journal.expiresAt ? "the journal's" : kept + " for " + journal.expiresAt));

  // Resumed from the section: the same operation runs on to the new identity.
  const resume = need(await waitFor(() => {
    const b = button(fresh(), "Resume protected cutover") ?? button(fresh(), "Continue protected cutover");
    return b && !b.disabled ? b : null;
  }, 10000), "resume-button");
  say("resume:" + resume.textContent + ":" + style(resume, ["display", "backgroundColor", "color", "cursor"]));
  resume.click();
  const persona = need(await waitFor(() => byTestId("persona-form"), 180000), "new-identity:" + lines(fresh()) + ":" + alertText());
  say("new-identity:" + gateState() + ":" + persona.querySelector("h2").textContent.trim());
  say("connection:" + await invoke("desktop_connection_status"));
  say("journal-after:" + await invoke("fresh_identity_status", {}));
  say("alerts:" + alertText());
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));
)JS";

// Test and page take turns: the page says "fresh:outage" and waits, the test arranges the failure
// and writes a file, and the page then runs on to "done" by itself. The lines it said are compared
// only once the window has finished.
TEST(FreshIdentityWindow, AStartInterruptedWhileClosingTheOldAccessIsResumedFromTheSectionToTheNewIdentity) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  // This looks at the effective user, since that is who will own the folders the run creates.
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char folder[] = "/tmp/quillmarsh-test-fresh-identity-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // Only the path is formed here. The file must not exist until the outage is in place, because
  // its appearance lets the page go on.
  const fs::path outage = fs::path(folder) / "outage";
  const fs::path picture = artifact("fresh-identity-resumed.png");
  // Each with_path call fills one marker, the inner one @OUTAGE@ and the outer one @SNAPSHOT@.
  DevStackWindow run(QM_BIN_DIR,
                     with_path(with_path(kFreshIdentityResumeSteps, "@OUTAGE@", outage), "@SNAPSHOT@", picture));
  const std::string control(StandInLifecycle::kRevocationOutagesPath);
  ASSERT_TRUE(run.wait_for("first-run:ready", std::chrono::seconds(420))) << run.report();
  ASSERT_TRUE(run.wait_for("fresh:outage")) << run.report();
  // The count of 1 covers the first attempt alone. No second request lifts the outage before the
  // resume, so the resumed closure succeeds only if that one refusal has been used up.
  EXPECT_EQ(stand_in_actor_request(run, HttpMethod::Post, control, R"({"count":1})").body_text(), R"({"count":1})");
  qt::write_file(outage, "out");
  // The page's own long waits after the handover add up to 180 + 10 + 180 = 370 seconds, so 420
  // lets its more precise failure message come first.
  ASSERT_TRUE(run.wait_for("done", std::chrono::seconds(420))) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // The page reads the outage file from this folder, so it goes only after the window has
  // finished.
  fs::remove_all(folder);
  // The opening marker is left out of the result and the closing one is kept, so the list starts
  // at "fresh:outage" and ends with "done". The match is exact: an extra or reordered line fails.
  // A single colour after "interrupted-look:" means a single error element,
  // "journal-after:ok:null" that no journal remains after the resume, and the bare "alerts:" that
  // no alert text is left.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "fresh:outage",
                "interrupted:DEVICE LIFECYCLE / Start fresh on this computer / Create a new device-native principal "
                "and one-member Account Space, establish protected Keystead custody, then close this computer's old "
                "access. Nothing is merged, and no owned data or private key is copied. / needs intervention · old "
                "access closure requested / The protected recovery journal expires <time>. It contains principal "
                "digests only, never sessions or private keys. / The last safe checkpoint was preserved (old access "
                "closure incomplete). Review the error above, keep the original device available when possible, and "
                "resume this exact operation. / Resume protected cutover",
                "interrupted-look:rgb(161, 25, 43)",
                R"(shell-error:fresh identity owner operation failed: actor-hub rejected the request (503 Service )"
                R"(Unavailable): {"error":"service_unavailable"})",
                "journal:needs_intervention,old_access_closure_requested,old_access_closure_incomplete",
                "journal-expiry-shown:the journal's",
                "resume:Resume protected cutover:inline-block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
                "new-identity:connected:How should people see you?",
                "connection:ok:{\"state\":\"connected\",\"accountLabel\":\"Unified Quillmarsh "
                "account\",\"accountPosture\":\"keystead_host_approved\"}",
                "journal-after:ok:null",
                "alerts:",
                "snapshot:true",
                "done",
            }))
      << run.report();
  // "snapshot:true" is only the page's word for it; this looks for the picture on disk.
  EXPECT_TRUE(fs::exists(picture));
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
