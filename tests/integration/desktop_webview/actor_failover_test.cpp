// An Actor authority transition in the real window, after a person's first
// run on the development stack: this computer's session is moved from the
// stand-in actor to the second stand-in actor origin, which the
// installation pins to a certificate of its own. The transition is
// prepared and approved through the desktop (no control of the page starts
// one) while the authentication service is out, so the signed transition is
// retained. The Recovery view's Actor failover then tries it once by itself,
// meets the outage again and offers its retry; the person retries once the
// service is back, which applies the retained transition without another
// signature and synchronizes the account from the replacement Actor, and
// exports the non-secret completion evidence, whose file the test reads.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "tests/integration/desktop_webview/keystead_window_steps.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/stand_ins/stand_in_authority_transition.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
using quillmarsh::services::HttpMethod;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::StandInAuthorityTransition;
using quillmarsh::test_support::stand_in_actor_request;
using quillmarsh::test_support::with_path;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::kViewHelpers;

// The first handover brings back a value: the second actor's origin, used in the request and
// replaced by <second actor> in what is said. Answers from invoke start with "ok:" or "error:",
// hence slice(3) before parsing. A failed preparation says its error and returns, since there
// would be no handle to approve. The mistyped approval sends the confirmation in lower case, and
// the same handle then serves the exact one. The contact points and the catastrophic recovery
// section are waited for before the retry, so that their first reads are not caught by the move of
// the session.
constexpr const char* kActorFailoverSteps = R"JS(
  const panel = () => byTestId("actor-failover");
  const statusLine = () => byTestId("actor-failover-status");
  const second = await handedOver(@SECOND@);
  const unsecond = (text) => text.split(second).join("<second actor>");
  // The stand-in registers this computer's device account as "dacc_" and
  // the session's registration; a move to the second origin keeps it.
  const signer = JSON.parse((await invoke("keystead_signer_status")).slice(3));
  const registration = signer.deviceAccountId.slice("dacc_".length);

  // The authentication service goes out before the approval.
  say("transition:outage");
  await handedOver(@OUTAGE@);
  const prepared = await invoke("prepare_actor_authority_transition", { request: {
    contract: "quillmarsh.userauth.authority-transition-prepare-request.v1", transitionId: "transition-dev-1",
    protectedAuthorityRealmId: "realm-main", newActorOrigin: second, newActorRuntimeId: "runtime-second",
    newActorRegistrationId: registration, configurationJson: "{}", promotionEvidenceJson: "{}",
    expiresAt: "2100-01-01T00:00:00Z" } });
  if (!prepared.startsWith("ok:")) { say("prepared:" + prepared); return; }
  const preparation = JSON.parse(prepared.slice(3));
  say("review:" + preparation.review.operation + " / " + unsecond(preparation.review.toActorOrigin) + " / " +
      unsecond(preparation.confirmation));
  say("approve-mistyped:" + await invoke("approve_actor_authority_transition",
    { handle: preparation.handle, confirmation: preparation.confirmation.toLowerCase() }));
  say("approved:" + await invoke("approve_actor_authority_transition",
    { handle: preparation.handle, confirmation: preparation.confirmation }));

  // The panel tries the retained transition once by itself and offers the
  // retry.
  await view("Recovery");
  const retry = need(await pressable(panel, "Retry retained transition", 180000), "retry-offered");
  say("failed:" + lines(panel()));
  say("failed-look:" + style(statusLine(), ["color"]) + "," + statusLine().getAttribute("role"));
  say("retry-look:" + style(retry, ["display", "backgroundColor", "color", "cursor"]));
  // The view's other first reads are through before the session moves: the
  // contact points list at the Actor the session still has.
  const contacts = () => byTestId("contact-points");
  const listed = need(await waitFor(() => contacts()?.querySelector(".contact-sets, [data-testid=\"contact-points-error\"]"), 180000),
                      "contacts-listed");
  say("contacts:" + lines(listed));
  need(await waitFor(() => byTestId("catastrophic-recovery")?.querySelector("h2"), 120000), "catastrophic-first-look");
  say("alerts-retained:" + alertText());
  say("transition:restored");
  await handedOver(@RESTORED@);

  // The person retries: the same signed request is applied.
  retry.click();
  const offered = need(await pressable(panel, "Export non-secret transition evidence", 180000), "export-offered");
  say("retried:" + lines(panel()));
  say("retried-look:" + style(statusLine(), ["color"]));
  say("export-look:" + style(offered, ["display", "backgroundColor", "color", "cursor"]));
  offered.click();
  const saved = need(await waitFor(() => byTestId("actor-failover-export"), 60000), "exported");
  say("exported:" + saved.textContent);
  say("connection:" + JSON.parse((await invoke("desktop_connection_status")).slice(3)).state);
  say("alerts:" + alertText());
  // The picture shows the panel as the person leaves it, with its export.
  panel().scrollIntoView({ block: "center" });
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));
  say("transition:settled");
  await handedOver(@SETTLED@);
)JS";

TEST(ActorFailoverWindow, ARetainedTransitionToTheSecondActorIsRetriedAndItsEvidenceExported) {
  // As both skips come before mkdtemp, a skipped run makes no folder.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/quillmarsh-test-actor-failover-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // This file carries data, the origin that the script reads back. The other three are marks whose
  // text the script ignores.
  const fs::path second = fs::path(folder) / "second";
  const fs::path outage = fs::path(folder) / "outage";
  const fs::path restored = fs::path(folder) / "restored";
  const fs::path settled = fs::path(folder) / "settled";
  // Checked after the temporary folder is removed, so it is kept outside it.
  const fs::path picture = artifact("actor-failover.png");
  std::string steps = with_path(with_path(kActorFailoverSteps, "@SECOND@", second), "@OUTAGE@", outage);
  steps = with_path(with_path(with_path(steps, "@RESTORED@", restored), "@SETTLED@", settled), "@SNAPSHOT@", picture);
  // The helpers go in front, so that what they define exists by the time the steps use it.
  DevStackWindow run(QM_BIN_DIR, std::string(kViewHelpers) + steps);
  const std::string control(StandInAuthorityTransition::kControlPath);
  // The script's first act is to wait for the second origin, without saying anything, so this line
  // of the first run is the test's cue to supply it.
  ASSERT_TRUE(run.wait_for("first-run:ready", std::chrono::seconds(420))) << run.report();
  const fs::path services = run.installation() / "stand-in-services";
  auto origins = quillmarsh::json::parse(qt::read_file_text(services / "origins.json"));
  // The parse result is tested before find is called on it, and the member before the next line
  // dereferences it.
  ASSERT_TRUE(origins && origins->find("secondActor") != nullptr);
  // Kept for the whole test: the page gets it now, and the evidence file is compared with it at
  // the end.
  const std::string second_origin = origins->find("secondActor")->as_string();
  qt::write_file(second, second_origin);

  // Out for the approval and for the panel's own try.
  ASSERT_TRUE(run.wait_for("transition:outage")) << run.report();
  // Two failures are just enough: the approval uses the first and the panel's own try the second,
  // so the third attempt, the person's retry, goes through. With one, the panel would succeed by
  // itself and offer no retry; with three, the retry would fail as well. The answer also shows
  // that nothing was counted before this point.
  EXPECT_EQ(stand_in_actor_request(run, HttpMethod::Post, control, R"({"executionFailures":2})").body_text(),
            R"({"applied":0,"executions":0,"preparations":0})");
  // Written after the failures are set; otherwise the approval could reach a service that still
  // works.
  qt::write_file(outage, "out");

  ASSERT_TRUE(run.wait_for("transition:restored")) << run.report();
  // Failed attempts count as executions, so the approval and the panel's try make 2 with nothing
  // applied. The mistyped approval is not among them: it was refused before reaching the service.
  EXPECT_EQ(stand_in_actor_request(run, HttpMethod::Get, control).body_text(),
            R"({"applied":0,"executions":2,"preparations":1})");
  // Nothing has to be switched back on, since both failures are used up. The mark just lets the
  // page press its retry.
  qt::write_file(restored, "back");

  ASSERT_TRUE(run.wait_for("transition:settled")) << run.report();
  // One more execution, now applied, and still one preparation: the retry sent the retained
  // transition and did not prepare another.
  EXPECT_EQ(stand_in_actor_request(run, HttpMethod::Get, control).body_text(),
            R"({"applied":1,"executions":3,"preparations":1})");
  // The evidence file in the desktop's home: the transition as applied, at
  // the second origin, in the indented form with one line feed after it.
  const fs::path evidence_file = run.desktop_home() / "Quillmarsh Recovery Evidence" /
                                 "quillmarsh-authority-transition-transition-dev-1.json";
  // The name is a fixed beginning followed by the transition id from the script,
  // "transition-dev-1", which is why "transition" appears twice in it. The file is read while the
  // page is still held, before the window closes.
  const std::string evidence_text = qt::read_file_text(evidence_file);
  // Lets the page finish, now that the evidence is in memory.
  qt::write_file(settled, "read");
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // Holds the handover files but not the evidence, which lies in the desktop's home.
  fs::remove_all(folder);

  // Fixes both the two-space indent and "contract" as the first member, which parsing alone would
  // not notice.
  EXPECT_TRUE(evidence_text.starts_with("{\n  \"contract\": ")) << evidence_text;
  // Holds for exactly one line feed after the closing brace: with none or with two, the text no
  // longer ends this way.
  EXPECT_TRUE(evidence_text.ends_with("\n}\n")) << evidence_text;
  auto evidence = quillmarsh::json::parse(evidence_text);
  ASSERT_TRUE(evidence && evidence->is_object()) << evidence_text;
  // A member that is absent or not a string reads as "<missing>", so the comparisons below fail
  // with a readable value and no null pointer is followed.
  const auto member = [&](const char* key) {
    const auto* found = evidence->find(key);
    return found != nullptr && found->is_string() ? found->as_string() : std::string("<missing>");
  };
  // This id and the runtime id below are the ones the script put in its request, so they show that
  // the evidence belongs to this transition.
  EXPECT_EQ(member("transitionId"), "transition-dev-1");
  // Compared with the origin from origins.json, not with the replaced form that the page says.
  EXPECT_EQ(member("newActorBaseUrl"), second_origin);
  EXPECT_EQ(member("newActorRuntimeId"), "runtime-second");
  // The script's request does not contain this id, so it has to come from elsewhere than the page.
  EXPECT_EQ(member("applicationId"), "com.tarnwick.desktop.quillmarsh");
  // Nothing secret: the bearer appears only as the attestation's digest.
  EXPECT_EQ(evidence->find("accessToken"), nullptr);

  // Compared whole and in order. The "exported:" line is built from evidence_file, so the path
  // shown to the person must be the file that was read above. "failed-look" and "retried-look"
  // give the status line's colour before and after the retry: rgb(161, 25, 43) for the failure,
  // then rgb(25, 45, 66). The two "alerts" lines are empty because the outage is reported in the
  // panel and raises no alert.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "transition:outage",
                "review:Move this application session to the verified replacement Actor / <second actor> / MOVE TO "
                "<second actor>",
                "approve-mistyped:error:The exact authority transition confirmation is required.",
                "approved:error:runtime rejected the request (503 Service Unavailable): authority transition rejected",
                "failed:ACTOR FAILOVER / Approved transition recovery / Quillmarsh automatically resumes an exact "
                "transition that you already approved with protected presence. It never signs, gathers evidence, or "
                "chooses another Actor automatically. / An approved transition could not be reconciled "
                "automatically. Retry preserves its exact protected request and never creates a new approval or "
                "selects an Actor. / Retry retained transition",
                "failed-look:rgb(161, 25, 43),status",
                "retry-look:inline-block,rgb(255, 255, 255),rgb(25, 45, 66),pointer",
                "contacts:Published sets / No public contact-point sets yet / +",
                "alerts-retained:",
                "transition:restored",
                "retried:ACTOR FAILOVER / Approved transition recovery / Quillmarsh automatically resumes an exact "
                "transition that you already approved with protected presence. It never signs, gathers evidence, or "
                "chooses another Actor automatically. / The approved Actor transition was reconciled and the "
                "replacement session installed. / Non-secret transition evidence is available for diagnostics and "
                "independent Proofyard verification. It does not by itself prove that failover succeeded. / Export "
                "non-secret transition evidence",
                "retried-look:rgb(25, 45, 66)",
                "export-look:inline-block,rgb(255, 255, 255),rgb(25, 45, 66),pointer",
                "exported:Saved non-secret transition evidence to " + evidence_file.string() + ".",
                "connection:connected",
                "alerts:",
                "snapshot:true",
                "transition:settled",
                "done",
            }))
      << run.report();
  // Confirms on disk what the page claimed with "snapshot:true".
  EXPECT_TRUE(fs::exists(picture));
  // Asked after finish; an empty list means that no process of the run is still there.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
