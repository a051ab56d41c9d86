// The account-space sections in the real window, after a person's first run
// on the development stack, whose stand-in actor holds this identity in a
// shared view of two (the account-space fake of the command tests, with its
// checks). The partition: the review carrier the service handed both
// identities is placed in the person's carrier folder; the person reviews
// it and cancels the review, reviews it again and approves (this identity's
// approval carrier is written beside it); the other identity's approval
// carrier arrives and is added, and with the typed confirmation the view is
// partitioned. Then the identity separation: reviewed, confirmed by the
// typed phrase, and carried out. The service carried out that one partition
// and one unlink.

#include <sys/stat.h>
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
#include "tests/support/stand_ins/stand_in_account_space.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
using quillmarsh::services::HttpMethod;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::StandInAccountSpace;
using quillmarsh::test_support::stand_in_actor_request;
using quillmarsh::test_support::with_path;
using quillmarsh::test_support::keystead_window::artifact;

// Both control bodies below are built around this id, so the review and the approval concern the
// same second identity. It is pasted into JSON without escaping, so it must hold no quote or
// backslash.
constexpr const char* kOther = "prn_other_identity";
// The page labels the carrier by the last part of this name: the test expects "Review partition
// carrier 1a2b3c4d". A new suffix here needs the same change in the two expected lines that quote
// it.
constexpr const char* kReviewFile = "quillmarsh-account-partition-review-1a2b3c4d.json";
// The script waits for a button starting "Add approval carrier 5e6f7a8b", so this suffix is
// written there and in the expected lines too. If it were changed only here, the wait would run
// its 120 seconds and end at the step "add-approval".
constexpr const char* kConsentFile = "quillmarsh-account-partition-consent-5e6f7a8b.json";

// The @...@ tokens are filled with paths before the window starts, and handedOver holds the page
// at a mark until the test writes it. Each say adds a line that the test compares word for word,
// so whatever differs between runs is replaced first: plain turns the carrier folder's path into
// <folder>/ and a digest of exactly 64 hex digits into <digest>. plain uses partition, which is
// declared below it; that works because plain is first called after both exist. free and state
// take a function, not an element, so state finds the section anew at each poll, even after a
// redraw.
constexpr const char* kAccountSpaceSteps = R"JS(
  const lines = (element) => element === null || element === undefined ? "<missing>"
    : element.innerText.split("\n").map((l) => l.trim()).filter((l) => l !== "").join(" / ");
  // `text`, read from the partition section, as it reads on any run.
  const plain = (text) => timesMarked(partition(), text).replace(/\/[^ ]*\/Quillmarsh Account Space Carriers\//g, "<folder>/")
    .replace(/consent-[0-9a-f]{64}\.json/g, "consent-<digest>.json");
  const free = async (root, label, step) => need(await pressable(root, label, 120000), step);
  const startingWith = (root, start) => [...root.querySelectorAll("button")].find((b) => b.textContent.startsWith(start) && !b.disabled) ?? null;
  const partition = () => byTestId("partition");
  const state = (root, wanted, step) => waitFor(() => root()?.dataset.state === wanted ? true : null, 120000)
    .then((found) => need(found, step + ":" + (root()?.dataset.state ?? "none") + ":" + alertText()));
  const refreshShell = () => button(document.querySelector(".product-shell .header"), "Refresh").click();

  need(await waitFor(() => partition(), 60000), "partition-section");
  say("partition:" + partition().dataset.state);
  say("account-space:review-carrier");
  await handedOver(@REVIEW_MARK@);

  // The review carrier, listed once the folder is read again.
  (await free(partition, "Refresh carrier folder", "refresh-carriers")).click();
  const review = async (step) => {
    const found = need(await waitFor(() => startingWith(partition(), "Review partition carrier "), 120000), step);
    say(step + ":" + found.textContent + ":" + style(found, ["display", "cursor"]));
    found.click();
    await state(partition, "reviewed", step + "-reviewed");
  };
  await review("review-carrier");
  say("reviewed:" + plain(lines(partition())));
  // The expiry the person read is the review's own.
  const reviewExpiry = JSON.parse((await invoke("account_space_partition_status", {})).slice(3)).expiresAt;
  const kept = timesKept(partition()).join(" ");
  say("review-expiry-shown:" + (kept === reviewExpiry ? "the review's" : kept + " for " + reviewExpiry));
  const note = byTestId("carrier-trust-note");
  say("trust-note:" + note.getAttribute("role") + ":" + style(note, ["display"]));
  const execute = button(partition(), "Partition connected view");
  say("execute-before:" + execute.disabled + "," + style(execute, ["opacity", "cursor"]));

  // Cancelled, then reviewed again and approved by this identity.
  (await free(partition, "Cancel partition review", "cancel-partition")).click();
  await state(partition, "idle", "partition-cancelled");
  say("cancelled:" + partition().dataset.state + ":" + (startingWith(partition(), "Review partition carrier ") !== null));
  await review("review-again");
  (await free(partition, "Approve this exact grouping", "approve-partition")).click();
  need(await waitFor(() => partition().textContent.includes("Approvals collected: 1 of 2") ? true : null, 120000),
       "approved:" + plain(lines(partition())) + ":" + alertText());
  say("approved:" + plain([...partition().querySelectorAll("p")].map((p) => p.textContent.trim())
      .filter((t) => t.startsWith("Approvals collected") || t.startsWith("This identity")).join(" / ")));

  // The other identity's approval carrier arrives in the folder.
  say("account-space:consent-carrier");
  await handedOver(@CONSENT_MARK@);
  refreshShell();
  // The other identity's carrier; this identity's own, written beside it,
  // is not offered as another approval.
  const add = need(await waitFor(() => startingWith(partition(), "Add approval carrier 5e6f7a8b"), 120000), "add-approval");
  say("approval-carriers:" + [...partition().querySelectorAll("button")].filter((b) => b.textContent.startsWith("Add approval carrier ")).length);
  say("add:" + add.textContent + ":" + style(add, ["display", "cursor"]));
  add.click();
  need(await waitFor(() => partition().textContent.includes("Approvals collected: 2 of 2") ? true : null, 120000),
       "both-approved:" + alertText());
  const asked = /Type (.+) only after the counts and every approval match\./.exec(partition().textContent);
  const field = need([...partition().querySelectorAll("label")].find((l) => l.textContent.startsWith("Account Space partition confirmation"))
      ?.querySelector("input"), "partition-confirmation");
  type(field, asked ? asked[1] : "");
  say("partition-typed:" + (asked ? asked[1] : "<none asked>"));
  (await free(partition, "Partition connected view", "execute-partition")).click();
  await state(partition, "completed", "partitioned");
  say("partitioned:" + plain(lines(partition().querySelector(".section-status"))));

  // The identity separation: reviewed, then carried out.
  const separation = () => byTestId("identity-separation");
  (await free(separation, "Review identity separation", "review-separation")).click();
  await state(separation, "reviewed", "separation-reviewed");
  say("separation-review:" + lines(separation()));
  const separate = button(separation(), "Separate this identity");
  say("separate-before:" + separate.disabled);
  const phrase = /Type (.+)\.$/.exec([...separation().querySelectorAll("p")].map((p) => p.textContent.trim())
      .find((t) => t.startsWith("Type ")) ?? "");
  type(separation().querySelector("input"), phrase ? phrase[1] : "");
  say("separation-typed:" + (phrase ? phrase[1] : "<none asked>"));
  (await free(separation, "Separate this identity", "separate")).click();
  await state(separation, "completed", "separated");
  say("separated:" + lines(separation().querySelector(".section-status")));
  say("alerts:" + alertText());
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));
  say("account-space:settled");
  await handedOver(@SETTLED_MARK@);
)JS";

// A carrier the stand-in hands over for the view's other identity (its
// answer to `body` at the control), placed in the person's folder as they
// would copy it there; then the page is told.
void place_carrier(const DevStackWindow& run, const std::string& body, const std::string& name, const fs::path& mark) {
  // The key in the body picks what comes back, a review or an approval, so one helper serves both
  // handovers.
  const auto carrier =
      stand_in_actor_request(run, HttpMethod::Post, std::string(StandInAccountSpace::kControlPath), body);
  // ASSERT macros need a function that returns void, and a failure leaves this function, not the
  // test. The mark is then not written, so the page stays at its handover while the test goes on
  // to its next wait.
  ASSERT_EQ(carrier.status, 200) << carrier.body_text();
  // The script's plain cuts paths at this same folder name, so the two spellings have to agree.
  const fs::path folder = run.desktop_home() / "Quillmarsh Account Space Carriers";
  // The second handover finds the folder already there, which create_directories does not count as
  // an error.
  fs::create_directories(folder);
  // New folders get a mode narrowed by the process's umask; replace sets exactly 0700 whatever
  // that mask was.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  qt::write_file(folder / name, std::string(carrier.body_text()));
  // Exactly 0600, again whatever the umask. It is set before the mark is written, so the page does
  // not read the folder while the file still has its first mode.
  fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // This must come last, since the mark lets the page go on to read the folder. Written earlier,
  // it could let the page look before the carrier is complete. The script ignores what handedOver
  // returns here, so the word itself carries no meaning.
  qt::write_file(mark, "placed");
}

TEST(AccountSpaceWindow, AViewIsPartitionedWithBothApprovalsAndThisIdentitySeparated) {
  // Both skips return before the temporary folder is made, so a skipped run leaves nothing behind.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // mkdtemp writes the final name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char folder[] = "/tmp/quillmarsh-test-account-space-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // These are just paths at this point. The files must not exist yet, because the appearance of a
  // file is what releases the page.
  const fs::path review_mark = fs::path(folder) / "review";
  const fs::path consent_mark = fs::path(folder) / "consent";
  const fs::path settled_mark = fs::path(folder) / "settled";
  // The picture is checked after the temporary folder has been removed, so it has to lie outside
  // that folder.
  const fs::path picture = artifact("account-space.png");
  // Each with_path call fills one token and returns the new text. All four have to be filled
  // before the window is built, because it takes the script as finished text.
  std::string steps = with_path(kAccountSpaceSteps, "@REVIEW_MARK@", review_mark);
  steps = with_path(with_path(with_path(steps, "@CONSENT_MARK@", consent_mark), "@SETTLED_MARK@", settled_mark),
                    "@SNAPSHOT@", picture);
  DevStackWindow run(QM_BIN_DIR, steps);
  const std::string control(StandInAccountSpace::kControlPath);
  // The first run comes before the steps of this test and gets seven minutes; the later waits use
  // the default limit.
  ASSERT_TRUE(run.wait_for("first-run:ready", std::chrono::seconds(420))) << run.report();

  // By now the page has recorded the section as idle. It presses "Refresh carrier folder" after
  // the mark, so the carrier is found by that second reading of the folder.
  ASSERT_TRUE(run.wait_for("account-space:review-carrier")) << run.report();
  // The raw string stops just after an opening quote and the last piece closes it, giving
  // {"partitionReview":{"otherPrincipalId":"prn_other_identity"}}.
  place_carrier(run, std::string(R"({"partitionReview":{"otherPrincipalId":")") + kOther + "\"}}", kReviewFile, review_mark);
  // The page says this once its own approval shows as "1 of 2", so the carrier placed next is the
  // one that brings the count to "2 of 2".
  ASSERT_TRUE(run.wait_for("account-space:consent-carrier")) << run.report();
  // The identity goes under principalId here, not otherPrincipalId as in the review:
  // {"partitionConsent":{"principalId":"prn_other_identity"}}.
  place_carrier(run, std::string(R"({"partitionConsent":{"principalId":")") + kOther + "\"}}", kConsentFile, consent_mark);

  ASSERT_TRUE(run.wait_for("account-space:settled")) << run.report();
  const auto done = stand_in_actor_request(run, HttpMethod::Get, control);
  // regex_match has to cover the whole body, so a second partition or unlink fails the test as
  // surely as a missing one. For example, "unlinks":["asu_desktop_3f"] fits, while a list of two
  // ids does not. The partition's id is fixed; the unlink's ending may be any lowercase hex
  // digits.
  EXPECT_TRUE(std::regex_match(std::string(done.body_text()),
                               std::regex(R"(\{"partitions":\["aspartition-op-0001"\],"unlinks":\["asu_desktop_[0-9a-f]+"\]\})")))
      << done.body_text();
  // Releases the page from its last handover, after the record has been read.
  qt::write_file(settled_mark, "read");
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // The page has passed its last mark by now, so the folder that held the marks can go.
  fs::remove_all(folder);

  // The whole list is compared, so an extra, missing or reordered line fails. It starts after
  // "first-run:ready" and includes "done". "Partition connected viewCancel partition review" is
  // right as it stands: the two buttons share a line, and innerText puts no break between them.
  // The expiry shows as <time> because it changes; "review-expiry-shown" compares its real value
  // with the review's own. In "cancelled:idle:true" the last word says that the carrier is offered
  // for review again. Nothing after "alerts:" means that no alert was showing.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "partition:idle",
                "account-space:review-carrier",
                "review-carrier:Review partition carrier 1a2b3c4d:inline-block,pointer",
                "reviewed:ADVANCED ACCOUNT LIFECYCLE / Partition a connected view / Review a complete grouping and "
                "collect fresh approval from every affected identity. Owned data, keys, authorship, recovery, "
                "payments, and authority do not move. / Historical correlations and copies already held by another "
                "participant are not erased. Use “Separate this identity” when only this identity should leave. / "
                "Reviewed result: 2 identities in 2 groups. / Group 1: 1 identity / Group 2: 1 identity / Approvals "
                "collected: 0 of 2. Review expires <time>. / Review and approval carriers are not authenticated on "
                "this computer. These counts come from the carrier files; compare them with the other identities "
                "through a channel you trust before you approve. Actor checks every approval when the partition "
                "runs. / Approve this exact grouping / Type PARTITION CONNECTED VIEW only after the counts and every "
                "approval match. / Account Space partition confirmation / Partition connected viewCancel partition "
                "review",
                "review-expiry-shown:the review's",
                "trust-note:note:block",
                "execute-before:true,0.48,default",
                "cancelled:idle:true",
                "review-again:Review partition carrier 1a2b3c4d:inline-block,pointer",
                "approved:Approvals collected: 1 of 2. Review expires <time>. / This identity’s approval carrier was "
                "written to <folder>/quillmarsh-account-partition-consent-<digest>.json. Transfer that file to the "
                "initiating Quillmarsh app.",
                "account-space:consent-carrier",
                "approval-carriers:1",
                "add:Add approval carrier 5e6f7a8b:inline-block,pointer",
                "partition-typed:PARTITION CONNECTED VIEW",
                "partitioned:The connected view was partitioned atomically. Ownership and authority were not "
                "transferred.",
                "separation-review:ACCOUNT LIFECYCLE / Separate this identity / Create a new one-member account view "
                "for this principal. Existing ownership, history, keys, recovery methods, and login methods do not "
                "move or transfer authority. / This identity will leave a connection containing 2 identities. The "
                "other identities remain together; no owned data is migrated. / Type SEPARATE THIS IDENTITY. / "
                "Account separation confirmation / Separate this identity",
                "separate-before:true",
                "separation-typed:SEPARATE THIS IDENTITY",
                "separated:Identity separation completed. Ownership and authority were not transferred. Refresh or "
                "authenticate again to load the independent account view.",
                "alerts:",
                "snapshot:true",
                "account-space:settled",
                "done",
            }))
      << run.report();
  // "snapshot:true" above is the page's own word; this looks for the file on disk.
  EXPECT_TRUE(fs::exists(picture));
  // Asked after finish, when the window has ended. Comparing with an empty list makes a failure
  // print the ids of the processes still there.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
