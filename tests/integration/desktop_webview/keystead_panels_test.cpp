// The Keystead and Recovery panels in the real window, after a person's first
// run on the development stack. One run drives a portable key through its
// whole life (create, back up to an encrypted file, erase, restore from the
// file) through the page's own controls, the real custody helper and the
// stack's TPM. Another opens the Recovery view and uses each of its panels
// once as the person would (replica preparation and pairing, public contact
// points, source-loss access, account redundancy, Actor failover,
// catastrophic recovery). What the person sees (texts, and how the
// important parts are drawn) is read from the page; the window is kept as a
// picture.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quillmarsh/platform/app_container.hpp"
#include "tests/integration/desktop_webview/keystead_window_steps.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"

namespace {

namespace fs = std::filesystem;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::hand_over;
using quillmarsh::test_support::keystead_window::has_custody_helper;
using quillmarsh::test_support::keystead_window::kCountAndStatus;
using quillmarsh::test_support::keystead_window::kViews;
using quillmarsh::test_support::keystead_window::with_paths;

// The steps with each "@SNAPSHOT@" in turn naming one of `files`, as a
// JavaScript string. One place left over would leave the script unparsable
// and the page silent until every wait ran out, so the counts must match.
std::string with_snapshots(std::string steps, const std::vector<fs::path>& files) {
  // The token is matched as plain text anywhere in the script, its comments included, so the steps
  // may spell it only where a picture's path belongs.
  constexpr std::string_view kPlace = "@SNAPSHOT@";
  for (const auto& file : files) {
    // The search starts at the front again for each file and finds the first place not yet filled,
    // so files must be given in the order of the places: with {top, contacts, lower} the first
    // place gets top and the third gets lower.
    const auto at = steps.find(kPlace);
    // Both tests call this while building the argument for DevStackWindow, so a wrong count ends
    // the test before any window or stack is started.
    if (at == std::string::npos) throw std::logic_error("the steps take fewer pictures than they are given");
    // The path goes between the quotes unescaped, so it must hold no double quote or backslash;
    // either would change or end the JavaScript string.
    steps.replace(at, kPlace.size(), "\"" + file.string() + "\"");
  }
  // Looked for after the loop, when every given file has its place: steps with three places and
  // two files arrive here with one token left.
  if (steps.find(kPlace) != std::string::npos) throw std::logic_error("the steps take more pictures than they are given");
  return steps;
}

// The key made at the start is kept in made for the whole run: its keyRef picks it in the chooser
// and completes the typed REMOVE text, and its publicKeyCompressed proves at the end that the
// restored key is the same one and not a new key with the same label. The passphrase given to
// backUp and to reviewRestore has to be the same text. A step that times out says so and returns,
// so the list comes out short and its last lines name the step. The receipt's id differs from run
// to run and is replaced by <id> in the page.
constexpr const char* kKeyFlowSteps = R"JS(
  const choose = (select, value) => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, value);
    select.dispatchEvent(new Event("change", { bubbles: true }));
  };

  // Create: the default label and network, one press.
  await view("Keystead");
  await waitFor(() => byTestId("portable-keys"), 30000);
  say("keys-before:" + text("portable-key-count"));
  // A step that does not come to pass ends the run with what the page
  // shows, so the report says where it stopped.
  const made = await generateKey();
  if (made === null) { say("created:timeout:" + alertText()); return; }
  say("created:1");
  say("key:" + made.label + "," + made.network + "," + made.status);
  say("count-look:" + style(byTestId("portable-key-count"), ["borderTopLeftRadius", "color"]));

  // Back up to a file with a passphrase typed twice.
  await view("Recovery");
  await waitFor(() => byTestId("backup-task"), 10000);
  say("recovery-count:" + text("recovery-key-count"));
  const { saved, fields } = await backUp("a long backup passphrase");
  say("saved:" + saved);
  if (saved.startsWith("timeout:")) return;
  const file = await waitFor(() => document.querySelector(".backup-file"), 30000);
  say("listed:" + (file === null ? "<missing>" : file.innerText.split("\n").slice(1, 2).join()));
  say("passphrases-cleared:" + fields.every((field) => field.value === ""));

  // Erase the key from this device.
  await view("Keystead");
  choose(document.querySelector('[data-testid="portable-keys"] .key-subsection select'), made.keyRef);
  const editor = await waitFor(() => byTestId("portable-key-editor"), 10000);
  type(editor.querySelector('input[autocomplete="off"]'), "REMOVE " + made.keyRef);
  await pressed(editor, "Remove key permanently");
  if (!(await count("portable-key-count", 0, 180000))) { say("removed:timeout:" + alertText()); return; }
  say("removed:0");
  // Said where the removal's button was, naming the key as the chooser did.
  const gone = document.querySelector('[data-testid="action-result"][data-place="keys-remove"]');
  say("removed-said:" + (gone === null ? "<none>" : gone.textContent.trim() + ":" + style(gone, ["display", "color"])));

  // Restore it from the file after the review.
  await view("Recovery");
  const review = await reviewRestore("a long backup passphrase");
  if (review === null) { say("preview:timeout:" + alertText()); return; }
  say("preview:" + review.summary);
  say("asked-to-type:" + review.asked);
  const restoreButton = button(review.preview, "Restore merge-only");
  await waitFor(() => !restoreButton.disabled, 5000);
  say("restore-look:" + style(restoreButton, ["display", "backgroundColor", "color", "borderTopLeftRadius"]));
  restoreButton.click();
  const restored = await status("Restored ", 180000);
  say("restored:" + restored.replace(/Receipt \S+$/, "Receipt <id>"));
  if (restored.startsWith("timeout:")) return;
  say("recovery-count:" + ((await count("recovery-key-count", 1, 30000)) ? "1" : "timeout"));
  say("preview-gone:" + (byTestId("restore-preview") === null));
  const back = JSON.parse((await invoke("portable_key_inventory", {})).slice(3));
  say("same-key:" + (back.length === 1 && back[0].publicKeyCompressed === made.publicKeyCompressed));
  // Said beside the restore, and only there: no status line under the
  // header to stand stale over what arrives next.
  const said = document.querySelector('[data-testid="action-result"][data-place="recovery-restore"]');
  say("status-look:" + style(said, ["display"]) + ":" + (byTestId("restore-task")?.contains(said) ?? false) + ":" +
      (byTestId("shell-status") === null ? "no status line" : "status line: " + byTestId("shell-status").textContent));
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));
)JS";

// The order carries the proof: the backup must be saved before the key is erased, and the count
// must have reached 0 before the restore, or the review would find the key already present and
// there would be nothing to add.
TEST(KeysteadPanelsWindow, APortableKeyIsCreatedBackedUpErasedAndRestored) {
  // Checked ahead of the launch, so a machine without these programs skips at once.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  const fs::path picture = artifact("portable-key-restored.png");
  // The fragments go in front because the steps call helpers they do not declare, such as count
  // and status. The steps hold one @SNAPSHOT@, hence the list of one file.
  DevStackWindow run(QM_BIN_DIR, std::string(kViews) + kCountAndStatus + with_snapshots(kKeyFlowSteps, {picture}));
  // Nothing from before this marker is compared, so what the first run itself says does not matter
  // to the list below.
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // Known only once the stack has run. It stands ahead of the comparisons, which describe the real
  // custody helper's behaviour.
  if (!has_custody_helper(run)) GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
  // A copy that may be changed: the saved: line is rewritten below before the comparison.
  auto said = run.said_between("first-run:ready", "done");

  // The backup file's place is the person's own folder; it is checked on
  // the disk (readable by its owner alone) and then left out of the
  // comparison.
  const std::regex saved(R"(saved:Saved 1 key\(s\) to (/.+/Quillmarsh Keystead Backups/)"
                         R"(quillmarsh-keystead-backup-pkb_[A-Za-z0-9_-]+\.json)\.)");
  // Group 1 is the path from its first slash to .json. The full stop that ends the sentence is
  // matched outside the group, so it does not become part of the file name handed to stat.
  std::smatch where;
  bool found = false;
  for (auto& line : said) {
    // The whole line has to match. A saved:timeout: line, or a sentence worded differently, is
    // left as it is and so appears in full in the failed comparison.
    if (!std::regex_match(line, where, saved)) continue;
    found = true;
    // Zeroed, so that when stat fails the mode check below sees 0 and fails too, and does not read
    // an unset value.
    struct stat st {};
    // where holds iterators into line and no copy of the path, so it has to be used before line is
    // given its new text below.
    EXPECT_EQ(::stat(where[1].str().c_str(), &st), 0) << where[1];
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600. Any right for
    // group or others, as in 0640, fails.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Must stay word for word the same as the entry in the expected list.
    line = "saved:Saved 1 key(s) to <backup file>.";
  }
  // Without this, the only sign that the file's mode was never looked at would be a differing line
  // in the list.
  EXPECT_TRUE(found) << ::testing::PrintToString(said);

  // recovery-count:1 stands twice on purpose: once for the key just made and once after the
  // restore, with removed:0 between them. "1 add, 0 already present" confirms the erasure from the
  // restore's side. In status-look the middle true means the message lies inside the restore
  // panel. The colours and radii are computed styles, so a change in the page's stylesheet changes
  // these lines.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "keys-before:0",
                      "created:1",
                      "key:Primary identity,testnet,active",
                      "count-look:999px,rgb(75, 60, 196)",
                      "recovery-count:1",
                      "saved:Saved 1 key(s) to <backup file>.",
                      "listed:1 key(s) · keys only",
                      "passphrases-cleared:true",
                      "removed:0",
                      "removed-said:Removed Primary identity · testnet from this device.:block,rgb(25, 45, 66)",
                      "preview:1 add, 0 already present, 0 conflict.",
                      "asked-to-type:true",
                      "restore-look:block,rgb(104, 88, 232),rgb(255, 255, 255),10px",
                      "restored:Restored 1 key(s); skipped 0. Receipt <id>",
                      "recovery-count:1",
                      "preview-gone:true",
                      "same-key:true",
                      "status-look:block:true:no status line",
                      "snapshot:true",
                      "done",
                  }))
      << run.report();
  // The page's snapshot:true is checked against the disk.
  EXPECT_TRUE(fs::exists(picture));
  // Has to come after finish, which ends the run; until then the stack's own processes would be
  // counted.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// The three picture places are named once at the top because with_snapshots counts them, while
// topPicture is used both by stop and at the end. catastrophic() and contactShown() look their
// elements up anew on each call, so a part the page draws again is still found. The first looks
// are awaited together, since reading one panel early would catch its loading text. For source
// loss the plain paragraph counts as an answer only once the Enroll button is there. Times and
// folder paths are replaced in the page, so the test can compare the lines as they come.
constexpr const char* kRecoveryViewSteps = R"JS(
  const [topPicture, contactPicture, lowerPicture] = [@SNAPSHOT@, @SNAPSHOT@, @SNAPSHOT@];
  // A step that does not come to pass ends the run with what its panel and
  // the page's alerts show, so the report says where it stopped.
  const stop = async (step, root) => {
    say(step + ":timeout:" + lines(root ?? null) + (alertText() === "" ? "" : " | alerts: " + alertText()));
    say("snapshot:" + (await snapshot(topPicture)));
  };
  await view("Recovery");
  const panels = await waitFor(() => byTestId("recovery-panels"), 60000);
  if (panels === null) {
    await stop("recovery-panels", byTestId("quillmarsh-product-shell"));
    return;
  }
  // The first looks: the contact list, the failover resume and the
  // catastrophic recovery state, each answered once on appearance.
  const contact = byTestId("contact-points");
  const contactShown = () => contact.querySelector(".contact-sets") ?? byTestId("contact-points-error");
  const failover = byTestId("actor-failover");
  const failoverShown = () => !failover.textContent.includes("Checking for an exact retained approved transition.");
  const catastrophic = () => byTestId("catastrophic-recovery");
  const firstLooks = await waitFor(() => contactShown() && failoverShown() && catastrophic()?.querySelector("h2"), 120000);
  if (firstLooks === null) {
    await stop("first-looks", panels);
    return;
  }
  say("panels:" + [...panels.querySelectorAll(":scope > section > .eyebrow")].map((e) => e.textContent.trim()).join(" | "));
  say("panel-look:" + style(panels.querySelector(":scope > section"), ["display", "backgroundColor", "borderTopLeftRadius"]));

  // Public contact points: the published sets this Actor holds, none yet,
  // and the way to prepare the first.
  say("contact:" + lines(contactShown()));
  const add = contact.querySelector('button[aria-label="Prepare a new public contact-point set"]');
  say("contact-add:" + (add === null ? "<missing>" : style(add, ["display", "cursor"]) + "," + add.disabled));

  // Replica preparation: the local journals are made only on the typed
  // confirmation; a scope's status is read separately.
  const preparation = byTestId("replica-preparation");
  const [journal, family, lane] = preparation.querySelectorAll("input");
  const initialize = button(preparation, "Initialize local journals");
  say("journal-button:" + initialize.disabled + "," + style(initialize, ["opacity", "cursor"]));
  type(journal, "INITIALIZE LOCAL REPLICA JOURNALS");
  if (!(await pressed(preparation, "Initialize local journals"))) {
    await stop("replica-setup", preparation);
    return;
  }
  const setup = await waitFor(() => byTestId("replica-setup-outcome"), 60000);
  if (setup === null) {
    await stop("replica-setup", preparation);
    return;
  }
  say("replica-setup:" + lines(setup));
  say("replica-setup-look:" + style(setup.querySelector("p"), ["color"]));
  say("journal-emptied:" + (journal.value === ""));
  type(family, "chatterly");
  type(lane, "testnet");
  await pressed(preparation, "Load preparation status");
  const status = await waitFor(() => byTestId("replica-status-outcome"), 60000);
  if (status === null) {
    await stop("replica-status", preparation);
    return;
  }
  say("replica-status:" + lines(status));
  say("replica-none:" + preparation.textContent.includes("No preparation records in this scope."));

  // Replica pairing: the folder the other host's file is copied into.
  const pairing = byTestId("replica-pairing");
  await pressed(pairing, "Prepare pairing folder");
  const folder = await waitFor(() => byTestId("replica-pairing-files") ?? pairing.querySelector('[role="status"]'), 60000);
  if (folder === null) {
    await stop("pairing", pairing);
    return;
  }
  say("pairing:" + lines(folder).replace(/\/[^ ]*Quillmarsh[^ ]*/g, "<folder>"));

  // Source-loss access: the witness of this installed credential, none
  // yet, and the way to enroll one.
  const loss = byTestId("source-loss-access");
  await pressed(loss, "Load credential protection");
  const lossShown = await waitFor(() => loss.querySelector("p.error, [data-testid=source-loss-witness]")
    ?? (button(loss, "Enroll source-loss protection") ? loss.querySelector(":scope > p:not(.eyebrow)") : null), 60000);
  if (lossShown === null) {
    await stop("source-loss", loss);
    return;
  }
  say("source-loss:" + lines(lossShown));
  say("source-loss-look:" + style(lossShown, ["color"]));
  const enroll = button(loss, "Enroll source-loss protection");
  say("source-loss-enroll:" + (enroll === null ? "<missing>"
    : style(enroll, ["display", "backgroundColor", "color"]) + "," + enroll.disabled));
  // Enrolling: the Actor's witness of this credential, shown in place of
  // the explanation, with the way to revoke it.
  if (!(await pressed(loss, "Enroll source-loss protection"))) {
    await stop("source-loss-enroll", loss);
    return;
  }
  const witness = await waitFor(() => byTestId("source-loss-witness") ?? loss.querySelector("p.error"), 60000);
  if (witness === null) {
    await stop("source-loss-witness", loss);
    return;
  }
  say("source-loss-witness:" + lines(witness).replace(/\d{4}-\d\d-\d\dT[\d:.]+Z/, "<time>"));
  say("source-loss-witness-look:" + style(witness.querySelector(".witness-state"), ["color", "fontWeight"]));
  say("source-loss-revoke:" + (button(loss, "Revoke source-loss protection") !== null) + "," +
      (button(loss, "Enroll source-loss protection") === null));

  // Account redundancy: the Actors' approvals waiting for this device.
  const redundancy = byTestId("account-redundancy");
  await pressed(redundancy, "Load Actor approvals");
  const approvals = await waitFor(() => byTestId("enrollment-requests") ?? byTestId("account-redundancy-status"), 60000);
  if (approvals === null) {
    await stop("redundancy", redundancy);
    return;
  }
  say("redundancy:" + lines(approvals));
  say("redundancy-look:" + style(approvals, ["color"]) + " / " +
      style(button(redundancy, "Start or resume protection"), ["display", "backgroundColor", "color"]));

  // Actor failover and catastrophic recovery: what their first look found.
  say("failover:" + lines(failover));
  say("failover-retry:" + (button(failover, "Retry retained transition") !== null));
  say("catastrophic:" + lines(catastrophic()));
  const prepare = button(catastrophic(), "Prepare protected Actor recovery");
  say("catastrophic-look:" + (prepare === null ? "<missing>"
    : style(prepare, ["display", "backgroundColor", "color"]) + "," + prepare.disabled));

  say("alerts:" + alertText());
  panels.scrollIntoView();
  say("snapshot:" + (await snapshot(topPicture)));
  contact.scrollIntoView();
  say("snapshot:" + (await snapshot(contactPicture)));
  redundancy.scrollIntoView();
  say("snapshot:" + (await snapshot(lowerPicture)));
)JS";

// The Recovery view on the development stack, each panel's first answer as
// the person sees it. The stand-in actor serves public contact points (none
// published yet), the credential witness (none enrolled yet, then enrolled
// by the person) and the protected-profile proposals (none waiting), and no
// recovery routes.
// Replica journals and pairing are not carried on this platform: those
// panels show their own failure sentences with the backend's fixed refusal,
// in the error colour, and nothing of the services'.
TEST(KeysteadPanelsWindow, TheRecoveryViewPanelsAnswerThePerson) {
  // These two checks come first, so that nothing is started on a machine where the panels could
  // not be reached.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // The three files are handed over in the order in which the steps name their places: the top of
  // the panels, the contact points, then the account redundancy panel.
  const fs::path top = artifact("recovery-view-top.png");
  const fs::path contacts = artifact("recovery-view-contacts.png");
  const fs::path lower = artifact("recovery-view-redundancy.png");
  // kCountAndStatus is left out here: the steps call no count, and they declare a constant of
  // their own named status.
  DevStackWindow run(QM_BIN_DIR, std::string(kViews) + with_snapshots(kRecoveryViewSteps, {top, contacts, lower}));
  ASSERT_TRUE(run.wait_for("first-run:ready", std::chrono::seconds(420))) << run.report();
  // The script is given 420 s of its own, counted after the first run is over. Its longest single
  // wait is 120 s, for the first looks.
  ASSERT_TRUE(run.wait_for("done", std::chrono::seconds(420))) << run.report();
  EXPECT_EQ(run.finish(), 0);
  if (!has_custody_helper(run)) GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
  // Computed styles are reported as rgb() text, so the colours are written that way. Each panel's
  // line is joined to one of these two, which tells a refusal shown as an error from a plain
  // answer.
  const std::string error_colour = "rgb(161, 25, 43)";
  const std::string text_colour = "rgb(25, 45, 66)";
  // lines() joins a panel's texts with " / ", so wording and order are both compared.
  // replica-none:false matters beside the failed status: a refused reading must not also claim
  // that the scope has no records. journal-emptied:true holds although the setup failed, so the
  // typed confirmation does not stay for a second press. source-loss-revoke:true,true means that
  // Revoke is present and that Enroll is gone. alerts: with nothing after it means that the
  // refusals were told in their panels and raised no alert.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "panels:RECOVERY PREPARATION | READ-ONLY REPLICA PAIRING | CONTACT CONTINUITY | SOURCE-LOSS ACCESS | "
                "ACCOUNT REDUNDANCY | ACTOR FAILOVER | CATASTROPHIC RECOVERY",
                "panel-look:block,rgb(255, 255, 255),14px",
                "contact:Published sets / No public contact-point sets yet / +",
                "contact-add:inline-block,pointer,false",
                "journal-button:true,0.48,default",
                "replica-setup:Setup failed or was denied. Existing or partial journals were not reset; inspect status "
                "or arrange repair. / Native replica journals are unavailable on this platform.",
                "replica-setup-look:" + error_colour,
                "journal-emptied:true",
                "replica-status:Status unavailable or denied. Check the native host and scope. Reading never "
                "initializes journals. / Native replica journals are unavailable on this platform.",
                "replica-none:false",
                "pairing:Pairing operation failed, was denied, or returned invalid data. Outcome is not confirmed. "
                "Load pairings and re-preview any changed file; no automatic repair or retry was attempted. / Native "
                "replica pairing failed or was denied. Keep this account selected and check the current pairing, file "
                "and expiry.",
                "source-loss:This installed credential has no pre-loss witness yet. Enrolling records one at the "
                "Actor, so that a later source-loss admission can show this credential existed before the loss.",
                "source-loss-look:" + text_colour,
                "source-loss-enroll:block,rgb(104, 88, 232),rgb(255, 255, 255),false",
                "source-loss-witness:Witness active / This credential has pre-loss witness evidence. / Credential "
                "revision / 1 / Account state / Revision 1 (current) / Security / deletion floors / 0 / 0 / Witnessed / "
                "<time> / A witness alone is not takeover authority. Source-absent access also requires fresh quorum "
                "evidence, protected full-data receipts, and a valid promotion with writer fencing.",
                "source-loss-witness-look:" + text_colour + ",800",
                "source-loss-revoke:true,true",
                "redundancy:Actor approvals / No protected Actor enrollment requests are pending.",
                "redundancy-look:" + text_colour + " / block,rgb(104, 88, 232),rgb(255, 255, 255)",
                "failover:ACTOR FAILOVER / Approved transition recovery / Quillmarsh automatically resumes an exact "
                "transition that you already approved with protected presence. It never signs, gathers evidence, or "
                "chooses another Actor automatically.",
                "failover-retry:false",
                "catastrophic:CATASTROPHIC RECOVERY / Protected Actor takeover / Prepare protected Actor recovery",
                "catastrophic-look:block,rgb(104, 88, 232),rgb(255, 255, 255),false",
                "alerts:",
                "snapshot:true",
                "snapshot:true",
                "snapshot:true",
                "done",
            }))
      << run.report();
  // The three files are looked for one by one, so a failure names the picture that is missing.
  EXPECT_TRUE(fs::exists(top));
  EXPECT_TRUE(fs::exists(contacts));
  EXPECT_TRUE(fs::exists(lower));
  // Checked last, after finish has ended the window and its stack.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// A key transfer this device began to receive, cancelled before anything
// came: the invitation and its code go, the one-use recipient is erased, and
// a new one can be begun.
TEST(KeysteadPanelsWindow, AKeyTransferBeingReceivedIsCancelledAndItsRecipientErased) {
  // Skips before the stack starts, as the transfer needs the real window and its services.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // step() finds the invitation step anew at each use, because the page may draw it again after
  // the cancelling. The comparison code differs between runs, so its length is said and not the
  // code. The wait after the click is for the invitation to disappear; the code is then looked for
  // separately, so a code left behind would be told as "code". The last wait asks for a button
  // that is both there and enabled, as one that is drawn but disabled would not let the person
  // begin again.
  DevStackWindow run(QM_BIN_DIR, std::string(kViews) + R"JS(
    await view("Keystead");
    const transfer = need(await waitFor(() => byTestId("device-transfer"), 10000), "device-transfer");
    const step = () => transfer.querySelector('[data-step="target-invitation"]');
    need(await pressed(step(), "Begin receiving keys") || null, "begin-button");
    need(await waitFor(() => byTestId("transfer-invitation"), 180000), "transfer-invitation");
    say("invitation:" + byTestId("comparison-code").textContent.trim().length);
    const cancel = need(button(transfer, "Cancel and erase recipient"), "cancel-button");
    say("cancel-style:" + style(cancel, ["display", "cursor"]));
    cancel.click();
    const gone = await waitFor(() => (byTestId("transfer-invitation") === null ? true : null), 120000);
    say("cancelled:" + (gone === null ? "still shown" : "gone") + ":" +
        (byTestId("comparison-code") === null ? "no code" : "code") + ":" + alertText());
    const again = await waitFor(() => {
      const found = button(step(), "Begin receiving keys");
      return found && !found.disabled ? found : null;
    }, 10000);
    say("begin-again:" + (again !== null));
  )JS");
  ASSERT_TRUE(run.wait_for("first-run:ready", std::chrono::seconds(420))) << run.report();
  // The steps' own waits for the invitation and for its erasure are 180 s and 120 s, so both can
  // run to their end inside this limit.
  ASSERT_TRUE(run.wait_for("done", std::chrono::seconds(420))) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // With the test helper in place the run is not compared at all, only its markers and its exit
  // code are.
  if (!has_custody_helper(run)) GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
  // invitation:6 is a code of six characters. The nothing after "no code:" is the empty alert
  // text, so the cancelling raised no alert.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{"invitation:6", "cancel-style:block,pointer", "cancelled:gone:no code:", "begin-again:true",
                                      "done"}))
      << run.report();
  // A cancelled transfer must leave no process waiting for the other device.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// A custody folder the helper refuses before any frame, here one kept for
// another account of this uid: the keys card says the helper's own sentence,
// which names the folder and what the administrator does, and asks the
// person for no Refresh, which reading again in this window cannot help.
constexpr const char* kRefusedFolderSteps = R"JS(
  await view("Keystead");
  const keys = need(await waitFor(() => byTestId("portable-keys"), 30000), "portable-keys");
  say("keys-before:" + text("portable-key-count"));
  say("listed");
  need(await handedOver(@SWAPPED@), "record-swapped");
  button(keys, "Generate independent key").click();
  const failure = need(await waitFor(() => byTestId("list-failure"), 180000), "list-failure");
  say("failure:" + lines(failure));
  say("failure-look:" + style(failure, ["display", "visibility", "color"]));
  say("count:" + text("portable-key-count"));
  say("refresh-asked:" + document.body.innerText.includes("Press Refresh"));
  failure.scrollIntoView({ block: "center" });
  say("snapshot:" + (await snapshot(@PICTURE@)));
)JS";

// The page and the test take turns. The page reads the keys, says listed and waits for the file
// record-swapped. The test meanwhile rewrites the account record and only then hands that file
// over, and the page then presses Generate. So the first reading succeeds with 0 keys and the
// press meets a folder that belongs to another name. Pressing without the wait could reach the
// helper before the record was changed.
TEST(KeysteadPanelsWindow, ACustodyFolderKeptForAnotherAccountIsToldInTheHelpersWordsAndAsksForNoRefresh) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // mkdtemp writes the real name over the six X characters, so this has to be an array that can be
  // changed and not a pointer to a literal.
  char made[] = "/tmp/qm-refused-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  // Just a name at this point. The file must not exist until the record is rewritten, because its
  // appearance is what lets the page go on.
  const fs::path swapped = fs::path(made) / "record-swapped";
  const fs::path picture = artifact("custody-folder-refused.png");
  // The keys are the place names without their @ signs: SWAPPED fills @SWAPPED@ and PICTURE fills
  // @PICTURE@.
  DevStackWindow run(QM_BIN_DIR, with_paths(std::string(kViews) + kRefusedFolderSteps,
                                            {{"SWAPPED", swapped}, {"PICTURE", picture}}));
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  // Declared outside the block because the expected sentence names the folder and the last check
  // compares the record with kept_before.
  std::string folder;
  std::string kept_before;
  // An if and not an assertion: when listed never comes, the test goes on to the wait for done,
  // whose failure prints the report.
  if (run.wait_for("listed", std::chrono::seconds(420))) {
    // The folder the helper recorded this account in, its record then
    // rewritten as another account of this uid would have left it.
    std::optional<fs::path> record;
    // The record lies somewhere below custody-state, so it is searched for by file name. The
    // folder that holds it is the one the helper names in its refusal.
    for (const auto& entry : fs::recursive_directory_iterator(run.installation() / "custody-state")) {
      if (entry.is_regular_file() && entry.path().filename() == std::string(quillmarsh::platform::kAccountRecordName))
        record = entry.path();
    }
    // Stops here when nothing was found, as record is dereferenced next.
    ASSERT_TRUE(record) << "the helper recorded no account in " << (run.installation() / "custody-state");
    folder = record->parent_path().string();
    auto kept = quillmarsh::platform::read_account_record(folder);
    // Two layers are checked: that the reading succeeded, and that it found a record. **kept below
    // needs both.
    ASSERT_TRUE(kept && *kept) << "the helper's record cannot be read";
    // Starts from the true record, so that what is not changed below, the uid among it, still fits
    // this account.
    quillmarsh::platform::PersonAccount removed = **kept;
    // The name alone is changed. The helper must therefore tell the accounts apart by name
    // although the uid is the same, which is the case the sentence describes.
    removed.name = "removed-person";
    // Kept as text, to be compared with the file byte for byte after the run.
    kept_before = quillmarsh::platform::account_record_text(removed);
    hand_over(*record, kept_before);
    // Must follow the rewritten record: this is the sign the page waits for, and it presses the
    // button as soon as it sees it.
    hand_over(swapped, "swapped");
  }
  ASSERT_TRUE(run.wait_for("done", std::chrono::seconds(420))) << run.report();
  EXPECT_EQ(run.finish(), 0);
  if (!has_custody_helper(run)) GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
  // The refusal names the present account too, so its name is looked up here and not assumed to be
  // that of any particular person.
  const auto self = quillmarsh::platform::person_account(::getuid());
  ASSERT_TRUE(self);
  const std::string uid = std::to_string(::getuid());
  // The sentence is put together from the folder, the names and the platform's own constants, so a
  // moved key guard or renamed page changes both sides. The uid appears three times: for the
  // account, for the keys to remove and in the command. count:? after keys-before:0 shows that a
  // failed reading takes back the earlier number and does not leave a 0 that would mean no keys.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "keys-before:0",
                "listed",
                "failure:The keys on this computer could not be read: The custody folder " + folder +
                    " was made for the account removed-person (uid " + uid + "), not for this account (" +
                    self->name + "): nothing in it was read or changed. Before this account uses Quillmarsh, an "
                    "administrator removes what that folder holds and the key guard's keys of uid " + uid + " (" +
                    std::string(quillmarsh::platform::kInstalledKeyGuard) +
                    " --state /var/lib/quillmarsh-key-guard --remove-keys " + uid + ", as " +
                    std::string(quillmarsh::platform::kRemovingOnePersonPage) +
                    " says) / Nothing was removed from this computer.",
                "failure-look:block,visible,rgb(161, 25, 43)",
                "count:?",
                "refresh-asked:false",
                "snapshot:true",
                "done",
            }))
      << run.report();
  // Nothing in the folder was read or changed.
  std::ifstream record(folder + "/account");
  // The stream iterators take every byte, spaces and line ends included, where >> would skip them.
  // A file that is gone reads as an empty text and so differs from the record.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}), kept_before);
  // The picture is the one artifact of this test that is kept; it lies apart from the temporary
  // folder.
  EXPECT_TRUE(fs::exists(picture));
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
  // made holds the name mkdtemp chose, and the folder has the handed-over file in it, so the
  // removal has to be recursive.
  fs::remove_all(made);
}

}  // namespace
