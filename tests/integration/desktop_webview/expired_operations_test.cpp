// Two operations left until they can no longer be finished, cleared by the
// person from their sections in the real window, after a first run on the
// development stack.
//
// A recovery preparation approved while the stand-in actor is out is kept
// signed on this computer. Its authorization lasts half a minute: while it
// lasts, the discard the panel offers is refused and the preparation stays;
// once it has expired, the typed discard removes it and the panel can
// prepare anew. The service never received the approval.
//
// A fresh start interrupted while it closes this computer's old access waits
// for the person. The person leaves it for eight days (its journal's times
// moved back through the desktop's own credential store), comes back and
// refreshes: the section no longer offers the resume, only the abandonment,
// and the typed abandonment asks the account service, removes the operation
// and keeps the old identity connected.

#include <unistd.h>

#include <algorithm>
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
#include "tests/support/document_recipes.hpp"
#include "tests/support/stand_ins/stand_in_lifecycle.hpp"
#include "tests/support/stand_ins/stand_in_recovery_promotion.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
using namespace std::chrono_literals;
using quillmarsh::services::HttpMethod;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::StandInLifecycle;
using quillmarsh::test_support::StandInRecoveryPromotion;
using quillmarsh::test_support::stand_in_actor_request;
using quillmarsh::test_support::with_path;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::kViews;

// The page works in two halves, and before each failure it needs it stops at a mark while the test
// arranges it. panel and fresh are functions because both sections are redrawn with each state.
// The expiry is read from the review itself, so the page knows when a discard has to be refused
// and waits until 1.5 seconds past it to try again. The phrase for the approval is taken from the
// field's label with "Type " removed. The results of invoke() begin with "ok:" or "error:", which
// is why slice(3) comes before JSON.parse.
constexpr const char* kExpiredOperationsSteps = R"JS(
  // ---- A retained recovery preparation, discarded once it has expired.
  const panel = () => byTestId("catastrophic-recovery");
  const shown = () => timesMarked(panel(), lines(panel()));
  const statusLine = () => byTestId("catastrophic-recovery-status");
  const waitButton = async (label, step) => need(await pressable(panel, label, 180000), step);
  await view("Recovery");
  need(await waitFor(() => panel()?.querySelector("h2"), 120000), "recovery-first-look");
  say("recovery:outage");
  await handedOver(@RECOVERY_OUTAGE@);
  (await waitButton("Prepare protected Actor recovery", "prepare-button")).click();
  need(await waitFor(() => panel()?.querySelector("dl.takeover-review"), 180000), "preparation-review");
  const expiryTerm = [...panel().querySelectorAll("dl.takeover-review dt")].find((dt) => dt.textContent === "Preparation expiry");
  const expiry = Date.parse(need(expiryTerm?.nextElementSibling?.querySelector("time")?.dateTime, "preparation-expiry"));
  const asked = panel().querySelector("label.gate-field").textContent.trim().replace(/^Type /, "");
  type(panel().querySelector("label.gate-field input"), asked);
  (await waitButton("Approve preparation with OS presence", "approve-button")).click();
  await waitButton("Resume exact recovery preparation", "retained");
  say("retained:" + shown());

  // The discard, offered folded under the retained state.
  const offer = need(panel().querySelector("details.discard-retained"), "discard-offer");
  offer.querySelector("summary").click();
  need(await waitFor(() => (offer.open ? offer : null), 5000), "discard-opened");
  say("discard-offer:" + lines(offer));
  const discardButton = () => button(panel(), "Discard unusable retained preparation");
  const discardField = () => panel().querySelector("details.discard-retained input");
  type(discardField(), "DISCARD RETAINED");
  await sleep(200);
  say("discard-partly-typed:" + discardButton().disabled + "," + style(discardButton(), ["opacity", "cursor"]));
  type(discardField(), "DISCARD RETAINED PREPARATION");
  const discard = need(await pressable(panel, "Discard unusable retained preparation", 10000), "discard-enabled");
  say("discard-look:" + style(discard, ["backgroundColor", "color", "cursor"]));

  // While the authorization lasts, the backend keeps it.
  discard.click();
  need(await waitFor(() => statusLine()?.textContent.startsWith("The retained preparation was not discarded") ? statusLine() : null, 120000),
       "discard-refused:" + shown());
  say("discard-refused:" + lines(statusLine()) + ":" + style(statusLine(), ["color"]) + ":" + (Date.now() < expiry ? "unexpired" : "expired"));
  say("kept:" + (button(panel(), "Resume exact recovery preparation") !== null) + "," + (discardField()?.value ?? "<no field>"));

  // Once it has expired, the same discard removes it.
  await waitFor(() => (Date.now() > expiry + 1500 ? true : null), 180000);
  (await waitButton("Discard unusable retained preparation", "discard-again")).click();
  need(await waitFor(() => statusLine()?.textContent.startsWith("The unusable retained preparation was discarded") ? statusLine() : null, 120000),
       "discarded:" + shown());
  await waitButton("Prepare protected Actor recovery", "prepare-anew");
  say("discarded:" + shown() + ":" + style(statusLine(), ["color"]) + ":" + statusLine().getAttribute("role"));
  say("discard-nothing-left:" + await invoke("discard_recovery_promotion_preparation", { confirmation: "DISCARD RETAINED PREPARATION" }));
  say("signer-after-discard:" + JSON.parse((await invoke("keystead_signer_status")).slice(3)).state);
  say("recovery:settled");
  await handedOver(@RECOVERY_SETTLED@);

  // ---- A fresh start left unfinished for a week, abandoned.
  await view("Home");
  const fresh = () => byTestId("fresh-identity");
  need(await waitFor(fresh, 60000), "fresh-identity");
  fresh().scrollIntoView();
  type(need(fresh().querySelector("input"), "fresh-field"), "START FRESH ON THIS DEVICE");
  const start = need(await pressable(fresh, "Start fresh without copying data", 10000), "start-button");
  say("fresh:outage");
  await handedOver(@FRESH_OUTAGE@);
  start.click();
  need(await waitFor(() => fresh()?.dataset.status === "needs_intervention" && !button(fresh(), "Preparing protected identity…") ? true : null, 180000),
       "interrupted:" + lines(fresh()) + ":" + alertText());
  say("interrupted:" + byTestId("fresh-identity-state").textContent + ":" + (button(fresh(), "Resume protected cutover") !== null));
  say("abandon-too-early:" + await invoke("abandon_expired_fresh_identity", { confirmation: "ABANDON EXPIRED FRESH IDENTITY" }));

  // Eight days later the person refreshes the window.
  say("fresh:eight-days");
  await handedOver(@AGED@);
  button(document.querySelector(".header"), "Refresh").click();
  need(await waitFor(() => button(fresh(), "Abandon expired operation"), 120000), "expired:" + lines(fresh()) + ":" + alertText());
  say("expired:" + timesMarked(fresh(), lines(fresh())));
  say("expired-expiry:" + timesKept(fresh()).join(" "));
  say("expired-look:" + [...fresh().querySelectorAll(".error")].map((e) => style(e, ["color"])).join(","));
  const abandonButton = () => button(fresh(), "Abandon expired operation");
  const abandonField = () => fresh().querySelector("input");
  say("abandon-field:" + abandonField().value + ":" + abandonButton().disabled);
  type(abandonField(), "ABANDON EXPIRED");
  await sleep(200);
  say("abandon-partly-typed:" + abandonButton().disabled + "," + style(abandonButton(), ["opacity", "cursor"]));
  type(abandonField(), "ABANDON EXPIRED FRESH IDENTITY");
  const abandon = need(await pressable(fresh, "Abandon expired operation", 10000), "abandon-enabled");
  say("abandon-look:" + style(abandon, ["backgroundColor", "color", "cursor"]));
  abandon.click();
  need(await waitFor(() => byTestId("fresh-identity-abandoned"), 180000), "abandoned:" + lines(fresh()) + ":" + alertText());
  await waitFor(() => button(fresh(), "Start fresh without copying data"), 60000);
  say("abandoned:" + lines(fresh()));
  say("journal-after:" + await invoke("fresh_identity_status", {}));
  say("connection-after:" + await invoke("desktop_connection_status"));
  say("signer-after-abandon:" + JSON.parse((await invoke("keystead_signer_status")).slice(3)).state);
  say("alerts:" + alertText());
  fresh().scrollIntoView({ block: "center" });
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));
)JS";

TEST(ExpiredOperationsWindow, AnExpiredRetainedPreparationIsDiscardedAndAFreshStartLeftAWeekIsAbandoned) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  char folder[] = "/tmp/quillmarsh-test-expired-operations-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // This folder holds only the files that hand the turn to the page. They have one name for each
  // stop, so an earlier one cannot release a later wait.
  const fs::path handed = folder;
  // The picture is not kept in the temporary folder, so it is still there after that has been
  // removed.
  const fs::path picture = artifact("expired-operations.png");
  std::string steps = kExpiredOperationsSteps;
  // Five marks are filled in, four for the page's stops and one for the picture. A mark left in
  // place would be a syntax error in the script, so a new stop needs its own line here.
  steps = with_path(steps, "@RECOVERY_OUTAGE@", handed / "recovery-outage");
  steps = with_path(steps, "@RECOVERY_SETTLED@", handed / "recovery-settled");
  steps = with_path(steps, "@FRESH_OUTAGE@", handed / "fresh-outage");
  steps = with_path(steps, "@AGED@", handed / "aged");
  steps = with_path(steps, "@SNAPSHOT@", picture);
  // The view helpers go first in the one script that results; the steps use view, lines,
  // timesMarked and others without defining them.
  DevStackWindow run(QM_BIN_DIR, std::string(kViews) + steps);
  ASSERT_TRUE(run.wait_for("first-run:ready", 420s)) << run.report();

  // The actor's recovery service will be out for the one approval, and its
  // preparation lasts half a minute.
  ASSERT_TRUE(run.wait_for("recovery:outage")) << run.report();
  const std::string recovery(StandInRecoveryPromotion::kControlPath);
  // One approval will fail and a preparation will last 30 seconds. Within that time the page has
  // to approve, open the discard, type both phrases and be refused, or its line would end in
  // "expired" and not in "unexpired". The answer gives the counters as they are now, all zero,
  // which is the start for the comparison after the discard.
  EXPECT_EQ(stand_in_actor_request(run, HttpMethod::Post, recovery,
                                   R"({"preparationApprovalFailures":1,"preparationLifetimeSeconds":30})")
                .body_text(),
            R"({"acceptedPreparations":0,"acceptedTakeovers":0,"preparationRequests":0,"takeoverRequests":0})");
  // The page presses "Prepare" only after this, so the preparation it reviews already has the
  // short lifetime.
  qt::write_file(handed / "recovery-outage", "out");
  ASSERT_TRUE(run.wait_for("recovery:settled")) << run.report();
  // The discarded approval never reached the service, and nothing was asked
  // of it after the review.
  EXPECT_EQ(stand_in_actor_request(run, HttpMethod::Get, recovery).body_text(),
            R"({"acceptedPreparations":0,"acceptedTakeovers":0,"preparationRequests":1,"takeoverRequests":0})");
  // The page waits for this before it turns to the fresh start, so the counters are read with
  // nothing else going on.
  qt::write_file(handed / "recovery-settled", "read");

  // The actor is out while the fresh start closes the old access.
  ASSERT_TRUE(run.wait_for("fresh:outage")) << run.report();
  const std::string revocations(StandInLifecycle::kRevocationOutagesPath);
  // A single failure is enough: the first attempt to close the old access fails and the operation
  // stops at "old access closure requested". The actor's answer repeats the count, which shows
  // that the setting was taken.
  EXPECT_EQ(stand_in_actor_request(run, HttpMethod::Post, revocations, R"({"count":1})").body_text(), R"({"count":1})");
  // The start button has been found and the phrase typed, but the page does not press it until
  // this file is there.
  qt::write_file(handed / "fresh-outage", "out");

  // Eight days pass for the stopped operation, by the documents' command,
  // run as a reader runs it from the checkout.
  ASSERT_TRUE(run.wait_for("fresh:eight-days")) << run.report();
  // The command's output is kept outside the block because its times are compared with what the
  // page showed, after the window has closed.
  std::string backdate_said;
  {
    // The command comes from the documents and is not repeated here, so the test fails when their
    // text and the program no longer agree.
    const auto commands = quillmarsh::test_support::read_document_recipes(QM_SOURCE_DIR, "env ");
    const auto documented = std::find_if(commands.begin(), commands.end(), [](const auto& one) {
      return one.command.find("quillmarsh-fresh-identity-backdate") != std::string::npos;
    });
    // The iterator is used right below, so the search must have found something.
    ASSERT_NE(documented, commands.end()) << "the documents lost the command that backdates a fresh-identity operation";
    // The command runs while the window is open and the page is held. It changes the journal
    // through the credential store, which can be reached only as long as the stack runs.
    const auto answer = quillmarsh::test_support::run_document_command(documented->command, run.reader_checkout());
    // This does not end the test: the page still gets its file, and the run goes on to show what
    // the section says when the journal was not moved.
    EXPECT_EQ(answer.exit_code, 0) << documented->document << ":" << documented->line << ": " << answer.output;
    backdate_said = answer.output;
  }
  // The section does not change by itself at this point. The page presses Refresh when it sees
  // this file, so the journal must have been moved by then.
  qt::write_file(handed / "aged", "aged");

  // The abandonment and the checks after it are still to come, so this wait is given the longer
  // limit, like the first run.
  ASSERT_TRUE(run.wait_for("done", 420s)) << run.report();
  EXPECT_EQ(run.finish(), 0);
  fs::remove_all(folder);
  // The journal's start and expiry, both moved back.
  const std::regex times(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)\n)");
  std::smatch moved;
  // The whole output must match, so any extra line fails. `moved` refers into backdate_said and
  // does not copy it, so that string must stay unchanged while the match is in use.
  EXPECT_TRUE(std::regex_match(backdate_said, moved, times)) << backdate_said;
  // The expiry the person read is the one moved back.
  const std::string moved_expiry = moved.empty() ? "<not moved>" : moved[1].str();

  // The discard section is still folded at this point, so only its heading is part of the visible
  // text. Its explanation and field appear in the "discard-offer" line, after the page has opened
  // it.
  const std::string retained =
      "CATASTROPHIC RECOVERY / Protected Actor takeover / Recovery promises may already have been consumed. This "
      "state cannot be cancelled as though it rolled them back. Resume or repair the exact retained preparation. / "
      "Resume exact recovery preparation / The retained preparation can no longer be finished";
  // The head of the section is the same before and after the abandonment; what follows it tells
  // the two states apart.
  const std::string section_head =
      "DEVICE LIFECYCLE / Start fresh on this computer / Create a new device-native principal and one-member "
      "Account Space, establish protected Keystead custody, then close this computer's old access. Nothing is "
      "merged, and no owned data or private key is copied. / ";
  // Read in order, the lines show that the same discard is first refused, with "unexpired", and
  // accepted after the expiry. The fresh start goes the same way: the early abandonment answers
  // that the operation has not expired, and the later one leaves "journal-after:ok:null" with the
  // old connection still in place. "abandon-field::true" means an empty field and a disabled
  // button: the phrase typed to start afresh has not been carried over into the abandonment's
  // field.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "recovery:outage",
                "retained:" + retained,
                "discard-offer:The retained preparation can no longer be finished / A retained preparation whose "
                "authorization has expired, or that can no longer be read, blocks every new preparation. Quillmarsh "
                "discards it only after checking that it is unusable; nothing else is changed. / Type DISCARD "
                "RETAINED PREPARATION / Discard unusable retained preparation",
                "discard-partly-typed:true,0.48,default",
                "discard-look:rgb(255, 255, 255),rgb(25, 45, 66),pointer",
                "discard-refused:The retained preparation was not discarded: it may still be usable, or it could not "
                "be checked. Resume it instead.:rgb(161, 25, 43):unexpired",
                "kept:true,DISCARD RETAINED PREPARATION",
                "discarded:CATASTROPHIC RECOVERY / Protected Actor takeover / Prepare protected Actor recovery / The "
                "unusable retained preparation was discarded. Nothing else was changed.:rgb(25, 45, 66):status",
                "discard-nothing-left:error:No retained recovery preparation is stored.",
                "signer-after-discard:ready",
                "recovery:settled",
                "fresh:outage",
                "interrupted:needs intervention · old access closure requested:true",
                "abandon-too-early:error:The fresh-identity operation has not expired. Resume it instead.",
                "fresh:eight-days",
                "expired:" + section_head +
                    "needs intervention · old access closure requested / The protected recovery journal expires "
                    "<time>. It contains principal digests only, never sessions or private keys. / This operation's "
                    "seven-day window has passed, so it can no longer be continued. Abandoning it asks the account "
                    "service what was done first; it is refused once the fresh identity is active. / Type ABANDON "
                    "EXPIRED FRESH IDENTITY. / Expired fresh identity confirmation / Abandon expired operation",
                "expired-expiry:" + moved_expiry,
                "expired-look:rgb(161, 25, 43)",
                "abandon-field::true",
                "abandon-partly-typed:true,0.48,default",
                "abandon-look:rgb(104, 88, 232),rgb(255, 255, 255),pointer",
                "abandoned:" + section_head +
                    "The expired operation was abandoned. This computer's old access was not closed. / This is a "
                    "security cutover, not account unlinking. Other devices keep the old account and its data. This "
                    "computer receives a genuinely new identity; the operation does not promise anonymity or erase "
                    "old history and prior correlations. / Type START FRESH ON THIS DEVICE. / Fresh identity "
                    "confirmation / Start fresh without copying data",
                "journal-after:ok:null",
                R"(connection-after:ok:{"state":"connected","accountLabel":"Unified Quillmarsh account",)"
                R"("accountPosture":"keystead_host_approved"})",
                "signer-after-abandon:ready",
                "alerts:",
                "snapshot:true",
                "done",
            }))
      << run.report() << "\nthe journal was moved back to: " << backdate_said;
  // The page's "snapshot:true" is checked against the disk as well.
  EXPECT_TRUE(fs::exists(picture));
  // This is asked after finish(), when none of the run's processes should be left.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace

namespace {

// With no fresh-identity operation begun, the documents' command that
// backdates one, run as a reader runs it while the window is open, says
// there is nothing to backdate, once, and ends with its failure code; run
// once the window has closed (and the stack with it), it says that the
// store cannot be reached and when to run it, the store's sentence once.
TEST(ExpiredOperationsWindow, TheBackdateCommandWithNothingToBackdateSaysSo) {
  // The skips come before the folder is made, so a skipped test leaves nothing behind.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  char folder[] = "/tmp/quillmarsh-test-backdate-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path asked = fs::path(folder) / "asked";
  // The script only announces itself and then waits. Its one purpose is to keep the window, and
  // with it the credential store, open while the command runs for the first time.
  DevStackWindow run(QM_BIN_DIR, with_path(R"JS(say("backdate:ask"); need(await handedOver(@ASKED@), "asked");)JS",
                                           "@ASKED@", asked));
  // By this line the first run is over, so the store can be reached and yet holds no
  // fresh-identity operation. That is the case the first answer is about.
  ASSERT_TRUE(run.wait_for("backdate:ask")) << run.report();
  const auto commands = quillmarsh::test_support::read_document_recipes(QM_SOURCE_DIR, "env ");
  // The same search as in the test above. The command has to work on a recorded operation and also
  // explain itself when there is none.
  const auto documented = std::find_if(commands.begin(), commands.end(), [](const auto& one) {
    return one.command.find("quillmarsh-fresh-identity-backdate") != std::string::npos;
  });
  ASSERT_NE(documented, commands.end()) << "the documents lost the command that backdates a fresh-identity operation";
  // The error stream is joined to the output so that the message is captured whichever of the two
  // it is written to. Comparing the joined text also shows that it is not written to both.
  const auto answer = quillmarsh::test_support::run_document_command(documented->command + " 2>&1", run.reader_checkout());
  // The page ends as soon as this file is there, so it is written only after the first command has
  // returned.
  qt::write_file(asked, "asked");
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  // The stack goes down with the window here. The second start of the command depends on that, so
  // it must not be moved above this line.
  EXPECT_EQ(run.finish(), 0);
  // The same command is run from the same checkout; `run` is still alive, so its folder can be
  // used. Only the store has gone, which makes the store the one difference between the two
  // answers.
  const auto closed = quillmarsh::test_support::run_document_command(documented->command + " 2>&1", run.reader_checkout());
  fs::remove_all(folder);
  // Both answers are compared after the window has closed and the folder is gone, so a wrong text
  // in the first does not keep the second from being tried.
  EXPECT_EQ(answer.exit_code, 1);
  // The full text is compared, line break included, so a message printed twice or with something
  // added would fail.
  EXPECT_EQ(answer.output,
            "quillmarsh-fresh-identity-backdate: there is nothing to backdate: no fresh-identity operation is recorded\n");
  // The code is the same as for nothing to backdate, so only the text tells the two cases apart.
  EXPECT_EQ(closed.exit_code, 1);
  // The text has three parts in a fixed order: what failed, the store's own reason, and when to
  // run the command. Equality also holds the store's sentence to a single appearance, although it
  // passes through more than one layer on its way out.
  EXPECT_EQ(closed.output,
            "quillmarsh-fresh-identity-backdate: fresh identity journal persistence failed: the Secret Service could not "
            "read the credential; the desktop's credential store cannot be reached: run this while the development "
            "stack's window is open, with the environment it gives its programs\n");
}

}  // namespace
