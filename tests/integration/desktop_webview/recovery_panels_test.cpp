// Catastrophic recovery in the real window, after a person's first run on
// the development stack: the protected Actor takeover through the panel's
// own controls, against the stand-in actor's recovery service (the recovery
// fake of the command tests, which verifies every approval's signature with
// this computer's host key). The person prepares a recovery, reads the
// review and cancels it; prepares again and approves with the typed
// confirmation while the service is out, so the signed preparation is kept
// and the panel offers only its exact resumption; resumes it, which reaches
// the final review; approves the takeover while the service is out again,
// and retries the kept takeover, which completes without another signature.
// The service then holds two reviews asked for, one preparation and one
// takeover accepted. Then account redundancy: the person starts the
// protection, reviews the Actor's proposal for this computer's member and
// cancels the unsigned review, reviews it again and approves it with the
// typed confirmation; the service accepted that one signed consent.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/desktop_webview/keystead_window_steps.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/stand_ins/stand_in_recovery.hpp"
#include "tests/support/stand_ins/stand_in_recovery_promotion.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
using quillmarsh::services::HttpMethod;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::StandInRecovery;
using quillmarsh::test_support::StandInRecoveryPromotion;
using quillmarsh::test_support::stand_in_actor_request;
using quillmarsh::test_support::with_path;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::kViews;

// These are the steps the page runs. What it reports with `say` comes back in the expected list at
// the end of the test, so a changed, added or moved `say` needs the same change there. Helpers
// such as `panel` and `statusLine` are functions because the panel is redrawn between steps: each
// call looks the element up again. The phrase to type is read from the label, not written here:
// "Type AUTHORIZE PROTECTED ACTOR to continue" loses "Type " and " to continue", and "AUTHORIZE
// PROTECTED ACTOR" is typed. The marks between @ signs are filled in by the test.
constexpr const char* kRecoveryPanelsSteps = R"JS(
  const panel = () => byTestId("catastrophic-recovery");
  const shown = () => timesMarked(panel(), lines(panel()));
  const statusLine = () => byTestId("catastrophic-recovery-status");
  // The typed confirmation its field asks for, typed.
  const confirm = () => {
    const field = need(panel().querySelector("label.gate-field"), "confirmation-field");
    const asked = field.textContent.trim().replace(/^Type /, "");
    type(field.querySelector("input"), asked);
    return asked;
  };
  const waitButton = async (label, step) => need(await pressable(panel, label, 180000), step);

  await view("Recovery");
  need(await waitFor(() => panel()?.querySelector("h2"), 120000), "catastrophic-first-look");
  say("idle:" + shown());

  // A review, read and cancelled.
  (await waitButton("Prepare protected Actor recovery", "prepare-button")).click();
  need(await waitFor(() => panel()?.querySelector("dl.takeover-review"), 180000), "preparation-review");
  say("review:" + shown());
  say("review-look:" + style(panel().querySelector(".warning"), ["color"]) + "," +
      style(panel().querySelector("dl.takeover-review dt"), ["fontWeight"]));
  const approve = button(panel(), "Approve preparation with OS presence");
  say("approve-untyped:" + approve.disabled + "," + style(approve, ["opacity", "cursor"]));
  (await waitButton("Cancel preparation", "cancel-button")).click();
  need(await waitFor(() => (panel()?.querySelector("dl.takeover-review") ? null : button(panel(), "Prepare protected Actor recovery")), 60000),
       "cancelled");
  say("cancelled:" + shown());

  // The service goes out for the next approvals.
  say("recovery:outage");
  await handedOver(@OUTAGE@);

  // Prepared again and approved: the signed preparation is kept.
  (await waitButton("Prepare protected Actor recovery", "prepare-again")).click();
  need(await waitFor(() => panel()?.querySelector("dl.takeover-review"), 180000), "review-again");
  say("typed:" + confirm());
  (await waitButton("Approve preparation with OS presence", "approve-button")).click();
  await waitButton("Resume exact recovery preparation", "retained");
  say("retained:" + shown());
  say("retained-look:" + style(panel().querySelector(".warning"), ["color"]));

  // Resumed: the kept approval is delivered, and the final review follows.
  (await waitButton("Resume exact recovery preparation", "resume-button")).click();
  need(await waitFor(() => panel()?.querySelector(".eyebrow")?.textContent === "FINAL CATASTROPHIC RECOVERY APPROVAL", 180000),
       "final-review");
  say("final:" + shown());
  say("final-typed:" + confirm());
  const install = await waitButton("Install replacement with second OS presence", "install-button");
  say("install-look:" + style(install, ["display", "backgroundColor", "color"]));
  install.click();

  // The signed takeover is kept while the service is out, then retried.
  const retry = await waitButton("Retry retained takeover", "takeover-retained");
  say("takeover-retained:" + shown() + ":" + style(statusLine(), ["color"]));
  retry.click();
  need(await waitFor(() => statusLine()?.textContent.startsWith("The retained final takeover completed") ? statusLine() : null, 180000),
       "takeover-completed");
  say("completed:" + shown() + ":" + statusLine().getAttribute("role"));
  say("alerts:" + alertText());
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));

  // Account redundancy: the enrollment started, its proposal for this
  // computer's member reviewed and cancelled, reviewed again and approved.
  const redundancy = () => byTestId("account-redundancy");
  const redundancyStatus = () => byTestId("account-redundancy-status");
  const enrollmentReview = () => byTestId("enrollment-review");
  const pressWhenFree = async (root, label, step) => need(await pressable(root, label, 180000), step).click();
  redundancy().scrollIntoView();
  await pressWhenFree(redundancy, "Start or resume protection", "start-protection");
  need(await waitFor(() => redundancyStatus()?.textContent.startsWith("The enrollment was distributed") ? redundancyStatus() : null, 180000),
       "started:" + lines(redundancyStatus()));
  const requests = need(await waitFor(() => byTestId("enrollment-requests")?.querySelector("li"), 60000), "proposal-listed");
  say("started:" + lines(redundancyStatus()) + ":" + style(redundancyStatus(), ["color"]));
  say("proposal:" + timesMarked(requests, lines(requests)));
  const review = async (step) => {
    await pressWhenFree(() => byTestId("enrollment-requests"), "Review", step);
    return need(await waitFor(enrollmentReview, 180000), step + "-shown");
  };
  // Opening a review leaves the distribution's sentence above the list, so
  // the pressed Review stays where it was.
  const pressedReview = byTestId("enrollment-requests").querySelector("li button");
  const reviewTop = pressedReview.getBoundingClientRect().top;
  const first = await review("review-proposal");
  say("review-kept:" + lines(redundancyStatus()) + ":" + style(redundancyStatus(), ["display", "color"]) + ":" +
      Math.round(pressedReview.getBoundingClientRect().top - reviewTop));
  say("enrollment-review:" + timesMarked(first, lines(first)));
  say("enrollment-approve-untyped:" + button(first, "Approve with OS presence").disabled);
  await pressWhenFree(enrollmentReview, "Cancel unsigned review", "cancel-review");
  need(await waitFor(() => (enrollmentReview() === null ? redundancyStatus() : null), 60000), "review-cancelled");
  say("enrollment-cancelled:" + lines(redundancyStatus()));
  const second = await review("review-again");
  const asked = second.querySelector("label").textContent.trim().replace(/^Type /, "").replace(/ to continue$/, "");
  type(byTestId("enrollment-confirmation"), asked);
  say("enrollment-typed:" + asked);
  await pressWhenFree(enrollmentReview, "Approve with OS presence", "approve-enrollment");
  need(await waitFor(() => (enrollmentReview() === null && redundancyStatus()?.textContent.startsWith("This Actor member") ? redundancyStatus() : null), 180000),
       "enrollment-approved");
  say("enrollment-approved:" + lines(redundancyStatus()) + ":" + style(redundancyStatus(), ["color"]));
  say("enrollment-left:" + lines(byTestId("enrollment-requests")));
  say("alerts-after:" + alertText());

  // What no control of the page calls, asked of the desktop itself: an
  // authority transition prepared at a service that prepares none here, so
  // nothing waits to be approved or cancelled, and a source-absent
  // admission for a computer whose source is not absent.
  const noDigest = "sha256:" + "0".repeat(64);
  say("transition-prepare:" + await invoke("prepare_actor_authority_transition", { request: {
    contract: "quillmarsh.userauth.authority-transition-prepare-request.v1", transitionId: "transition-1",
    protectedAuthorityRealmId: "realm-main", newActorOrigin: "https://127.0.0.1:9", newActorRuntimeId: "runtime-2",
    newActorRegistrationId: "registration-2", configurationJson: "{}", promotionEvidenceJson: "{}",
    expiresAt: "2100-01-01T00:00:00Z" } }));
  say("transition-approve:" + await invoke("approve_actor_authority_transition",
    { handle: noDigest, confirmation: "MOVE TO https://127.0.0.1:9" }));
  say("transition-cancel:" + await invoke("cancel_actor_authority_transition", { handle: noDigest }));
  say("source-absent:" + await invoke("submit_source_absent_native_admission", {}));
  // Nor does any control lead to the replica approval, the exchange or the
  // reconstruction inventory on this system: the pairing and the journals
  // refuse first (the Recovery view's own run shows those refusals). Asked
  // of the desktop with well-formed requests, each gives its own refusal.
  const account = JSON.parse((await invoke("keystead_signer_status")).slice(3)).deviceAccountId;
  const scope = { role: "source", runtimeFamilyId: "chatterly", runtimeNetworkLaneId: "testnet" };
  say("replica-approval:" + await invoke("native_replica_approval",
    { request: { action: "list", scope }, expectedDeviceAccountId: account }));
  say("replica-exchange:" + await invoke("native_replica_exchange",
    { request: { action: "list_files", scope }, expectedDeviceAccountId: account }));
  const digest = "sha256:" + "e".repeat(64);
  say("replica-inventory:" + await invoke("native_replica_reconstruction_review", { selection: {
    expectedDeviceAccount: account, runtimeFamilyId: "chatterly", runtimeNetworkLaneId: "testnet", operation: digest,
    descriptorDigest: digest, manifestDigest: digest, throughSequence: 7 } }));
  say("recovery:settled");
  await handedOver(@SETTLED@);
)JS";

// Page and test take turns at two points. The page says `recovery:outage` and waits on the first
// file while the test arms the service's failures; later it says `recovery:settled` and waits on
// the second while the test reads the service's counts. Between these points the page works alone,
// so both failures must be armed in the one stop. What the person saw is compared at the end, in
// one list, once the window has closed.
TEST(RecoveryWindow, ATakeoverIsPreparedCancelledApprovedResumedAndRetriedAndAnEnrollmentReviewedCancelledAndApproved) {
  // Both skips come before the temporary folder and the window are made, so a computer that cannot
  // run the test leaves nothing to clean up and reports a skip with its reason, not a failure.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  // The effective user is what counts here, so a run through sudo passes this check.
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // An array and not a pointer to the literal, because mkdtemp writes the name it chose over the
  // six X characters in place. A new folder for each run also means that no hand-over file of an
  // earlier run can be there already and let the page go on too soon.
  char folder[] = "/tmp/quillmarsh-test-recovery-takeover-XXXXXX";
  // An ASSERT, since without the folder neither hand-over file could be written and the page would
  // wait at its first stop for nothing.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // Only a path so far: the file must not exist until the service has been told to fail. Its being
  // there is the signal, and the page has the path from the start through the @OUTAGE@ mark.
  const fs::path outage = fs::path(folder) / "outage";
  // The second signal, apart from the first so that the page stops again at the end of its steps
  // instead of running through on a file that is already there.
  const fs::path settled = fs::path(folder) / "settled";
  // The picture is looked for after the temporary folder has been removed, so it has to be kept
  // somewhere other than in that folder.
  const fs::path picture = artifact("recovery-takeover.png");
  // Each call fills in one mark, and all three must be filled: a mark left in place is not valid
  // JavaScript, and a script that does not parse runs none of its steps. The marks stand without
  // quotes in the script, so what replaces them has to be a whole string literal, not the bare
  // path.
  const std::string steps =
      with_path(with_path(with_path(kRecoveryPanelsSteps, "@OUTAGE@", outage), "@SETTLED@", settled), "@SNAPSHOT@",
                picture);
  // kViews is put ahead of the steps so that what it declares exists by the time they run; a
  // JavaScript `const` cannot be used before its declaration has been reached. The paths are
  // already in the text, because the script is handed over whole here.
  DevStackWindow run(QM_BIN_DIR, std::string(kViews) + steps);
  // One path serves two uses below: a POST arms failures and answers with the counts, a GET reads
  // the counts alone.
  const std::string control(StandInRecoveryPromotion::kControlPath);
  // The first run has a limit of its own, seven minutes, where the later waits keep the default.
  // Its `first-run:ready` line is also where the compared part of the report begins.
  ASSERT_TRUE(run.wait_for("first-run:ready", std::chrono::seconds(420))) << run.report();

  // By now the page has opened one preparation review and cancelled it, and it is held before it
  // asks for the second. That makes the counts in the next answer steady enough to compare
  // exactly.
  ASSERT_TRUE(run.wait_for("recovery:outage")) << run.report();
  // One failure of each kind, armed together. The first approval of the preparation uses up one,
  // so the panel keeps the signed preparation and the resumption gets through; the first delivery
  // of the takeover uses up the other, so the retry gets through. With 2 in the first place the
  // resumption would fail as well and the final review would not appear.
  const auto failing = stand_in_actor_request(run, HttpMethod::Post, control,
                                              R"({"preparationApprovalFailures":1,"takeoverApprovalFailures":1})");
  // The one request is the review that was cancelled; the zeros show that cancelling it delivered
  // no approval. The body is compared as text, so the order of its keys and the lack of spaces
  // count too.
  EXPECT_EQ(failing.body_text(),
            R"({"acceptedPreparations":0,"acceptedTakeovers":0,"preparationRequests":1,"takeoverRequests":0})");
  // Written after the failures are armed, and the order matters: let go earlier, the page could
  // approve while the service still accepts, and the wait for "Resume exact recovery preparation"
  // would run out.
  qt::write_file(outage, "out");

  // This one wait covers the rest of the page's work: the second preparation, the takeover and its
  // retry, the enrollment, and the commands asked of the desktop directly. The page then stays at
  // its second stop, so the stack is still up for the two reads below.
  ASSERT_TRUE(run.wait_for("recovery:settled")) << run.report();
  const auto held = stand_in_actor_request(run, HttpMethod::Get, control);
  // Two preparation requests are the cancelled review and the approved one. Resuming and retrying
  // add none: had the resumption prepared anew there would be 3, and had the retry asked for a new
  // final review there would be 2 takeover requests. The failed deliveries are not counted as
  // accepted.
  EXPECT_EQ(held.body_text(),
            R"({"acceptedPreparations":1,"acceptedTakeovers":1,"preparationRequests":2,"takeoverRequests":1})");
  // The enrollment keeps its counts at a control path of its own, so they are read apart from the
  // takeover's.
  const auto enrolled = stand_in_actor_request(run, HttpMethod::Get, std::string(StandInRecovery::kEnrollmentControlPath));
  // Two preparations because the proposal was opened for review twice; one accepted because the
  // first review was cancelled unsigned; one workflow start for the single press of "Start or
  // resume protection".
  EXPECT_EQ(enrolled.body_text(), R"({"accepted":1,"preparations":2,"workflowStarts":1})");
  // Lets the page finish. This stop is its last step, so anything to be asked of the service while
  // the window is open belongs above this line.
  qt::write_file(settled, "read");
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  // The exit code is only expected, not asserted, so that a bad one still leaves the comparison
  // below to show what the page reported.
  EXPECT_EQ(run.finish(), 0);
  // The page has passed both of its stops once `done` is said, so nothing waits on these files any
  // more.
  fs::remove_all(folder);

  // The whole report is compared in order, so an extra, missing or moved line fails.
  // `first-run:ready` is left out of the range and `done` is part of it. Texts of one element are
  // joined with " / ", and expiry times, which differ from run to run, stand as <time>. An empty
  // rest, as in `alerts:`, means that no alert was shown. The `:0` that ends `review-kept` is how
  // many pixels the pressed Review button moved when its review opened.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "idle:CATASTROPHIC RECOVERY / Protected Actor takeover / Prepare protected Actor recovery",
                "review:CATASTROPHIC RECOVERY / Prepare protected Actor recovery / Current writer / member-lost / "
                "Proposed writer / member-candidate / Proposed writer term / 4 / Durable data floor / Log position "
                "41 / Replicated closure / checkpoint-7: 12 objects, 4096 bytes / Preparation expiry / <time> / "
                "Durable promises may fence the current writer; a second approval is required to install the "
                "candidate. / Type PREPARE TAKEOVER AS member-candidate / Approve preparation with OS presence / "
                "Cancel preparation",
                "review-look:rgb(138, 75, 0),700",
                "approve-untyped:true,0.48,default",
                "cancelled:CATASTROPHIC RECOVERY / Protected Actor takeover / Prepare protected Actor recovery",
                "recovery:outage",
                "typed:PREPARE TAKEOVER AS member-candidate",
                "retained:CATASTROPHIC RECOVERY / Protected Actor takeover / Recovery promises may already have been "
                "consumed. This state cannot be cancelled as though it rolled them back. Resume or repair the exact "
                "retained preparation. / Resume exact recovery preparation / The retained preparation can no longer "
                "be finished",
                "retained-look:rgb(138, 75, 0)",
                "final:FINAL CATASTROPHIC RECOVERY APPROVAL / Replace the protected Actor writer / Writer being "
                "fenced / member-lost / Replacement writer / member-candidate / Writer term / 4 / Durable data floor "
                "/ Log position 41 / Replicated closure / checkpoint-7: 12 objects, 4096 bytes / Approval expiry / "
                "<time> / This approval is the installation boundary: the replacement writer is installed once it is "
                "delivered. Your recovery key signs only this exact authorization. Leaving this screen does not roll "
                "anything back. / Type TAKE OVER AS member-candidate / Install replacement with second OS presence",
                "final-typed:TAKE OVER AS member-candidate",
                "install-look:block,rgb(104, 88, 232),rgb(255, 255, 255)",
                "takeover-retained:CATASTROPHIC RECOVERY / Protected Actor takeover / Retry retained takeover / The "
                "exact signed takeover was retained after delivery did not complete. Retry it without preparing or "
                "signing again.:rgb(161, 25, 43)",
                "completed:CATASTROPHIC RECOVERY / Protected Actor takeover / Prepare protected Actor recovery / The "
                "retained final takeover completed without another signature.:status",
                "alerts:",
                "snapshot:true",
                "started:The enrollment was distributed. Approve the request on each listed Actor before the "
                "ceremony expires.:rgb(25, 45, 66)",
                "proposal:member-desktop · enr-desktop-1 · expires <time> / Review",
                "review-kept:The enrollment was distributed. Approve the request on each listed Actor before the "
                "ceremony expires.:block,rgb(25, 45, 66):0",
                "enrollment-review:Local member / member-desktop / Assigned role / voter / Approval expiry / <time> "
                "/ Enrollment ceremony expiry / <time> / Effect / Adds member-desktop as a voter of the protected "
                "profile. / Type AUTHORIZE PROTECTED ACTOR to continue / Approve with OS presence / Cancel unsigned "
                "review",
                "enrollment-approve-untyped:true",
                "enrollment-cancelled:The unsigned local review was cancelled. The Actor proposal remains available "
                "until it expires.",
                "enrollment-typed:AUTHORIZE PROTECTED ACTOR",
                "enrollment-approved:This Actor member now holds your protected local consent. Enrollment completes "
                "only after the writer collects all required consents and admits the replicated domain.:rgb(25, 45, "
                "66)",
                "enrollment-left:Actor approvals / No protected Actor enrollment requests are pending.",
                "alerts-after:",
                "transition-prepare:error:runtime rejected the request (404 Not Found): authority transition "
                "preparation rejected",
                "transition-approve:error:No authority transition is awaiting review.",
                "transition-cancel:error:The authority transition review changed or is unavailable.",
                "source-absent:error:No independently trusted recovery authority is installed.",
                "replica-approval:error:Native replica approval failed or was denied. Load the current ceremony "
                "before retrying; signing may already have been attempted.",
                "replica-exchange:error:Native replica exchange failed or was denied. Preparation may already be "
                "reserved or sent; load preparation status and refresh its receipt before another attempt.",
                "replica-inventory:error:Native replica journals are unavailable on this platform.",
                "recovery:settled",
                "done",

            }))
      << run.report();
  // `snapshot:true` is only the page's word for it; this looks for the picture on disk.
  EXPECT_TRUE(fs::exists(picture));
  // Asked after `finish`, when the window's programs should have ended. Comparing with an empty
  // list, not just testing for emptiness, makes a failure print the process ids that are left.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
