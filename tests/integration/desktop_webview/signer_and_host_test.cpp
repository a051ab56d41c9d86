// The signer and the host's credential in the real window, on the road of a
// person who signed in with a sign-in method (an existing host of the
// account approved this computer): the shell asks for the Keystead signer's
// setup, and "Protect and bind this device" binds this computer's software
// signer at the stand-in actor, which verifies the binding's signature; the
// section then shows the signer ready. In the Recovery view the person
// enrolls the installed credential's source-loss witness and revokes it,
// answering the page's confirmation; the witness then reads revoked, with
// its floors raised, and is offered no more.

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
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::with_path;
using quillmarsh::test_support::keystead_window::artifact;

// The sections are functions, not stored elements, so each look finds the element now on the page
// even if the section was drawn anew. "free" waits up to 180 s for a button that can be pressed,
// and each "need" carries a step name that tells where a run stopped. The key reference, account
// id and witness time differ from run to run and are replaced by "<key>", "<account>" and "<time>"
// before they are said. The page's question is declined until "!confirm:yes" is posted, which is
// why that message comes between the two presses on the revoke button.
constexpr const char* kSignerAndHostSteps = R"JS(
  const view = async (name) => {
    [...document.querySelectorAll(".nav-entry")].find((b) => b.querySelector(".nav-label")?.textContent === name).click();
    await waitFor(() => document.querySelector(`[data-testid="quillmarsh-product-shell"][data-view="${name}"]`), 10000);
  };
  const lines = (element) => element === null ? "<missing>"
    : element.innerText.split("\n").map((l) => l.trim()).filter((l) => l !== "").join(" / ");
  const free = async (root, label, step) => need(await pressable(root, label, 180000), step);

  // The signer of a signed-in session waits for its own setup.
  const signer = () => byTestId("signer-section");
  need(await waitFor(() => signer()?.dataset.ready === "false" ? signer() : null, 60000), "signer-setup-required");
  say("signer:" + lines(signer()));
  const mark = () => signer().querySelector(".signer-mark");
  say("signer-mark:" + mark().textContent + ":" + style(mark(), ["backgroundColor", "color"]));
  const bind = await free(signer, "Protect and bind this device", "bind-button");
  say("bind-look:" + style(bind, ["display", "backgroundColor", "color", "cursor"]));
  bind.click();
  need(await waitFor(() => signer()?.dataset.ready === "true" ? signer() : null, 180000), "signer-ready:" + lines(signer()));
  say("signer-ready:" + lines(signer()));
  say("signer-ready-mark:" + mark().textContent + ":" + style(mark(), ["backgroundColor", "color"]));
  say("signer-status:" + (await invoke("keystead_signer_status")).replace(/"keyRef":"[^"]+"/, '"keyRef":"<key>"')
      .replace(/"deviceAccountId":"[^"]+"/, '"deviceAccountId":"<account>"'));

  // Source-loss access: enrolled, then revoked once the person confirms.
  await view("Recovery");
  const loss = () => byTestId("source-loss-access");
  need(await waitFor(loss, 60000), "source-loss-access");
  (await free(loss, "Load credential protection", "load-button")).click();
  (await free(loss, "Enroll source-loss protection", "enroll-button")).click();
  need(await waitFor(() => byTestId("source-loss-witness"), 60000), "witness-active:" + lines(loss()));
  say("witness:" + loss().querySelector(".witness-state").textContent);
  const revoke = await free(loss, "Revoke source-loss protection", "revoke-button");
  say("revoke-look:" + style(revoke, ["display", "cursor"]));
  // Declined first: nothing is asked of the service.
  revoke.click();
  await sleep(300);
  say("declined:" + loss().querySelector(".witness-state").textContent);
  window.webkit.messageHandlers.qmprobe.postMessage("!confirm:yes");
  (await free(loss, "Revoke source-loss protection", "revoke-again")).click();
  need(await waitFor(() => loss().querySelector(".witness-state")?.textContent === "Witness revoked" ? true : null, 60000),
       "witness-revoked:" + lines(loss()));
  say("revoked:" + lines(byTestId("source-loss-witness")).replace(/\d{4}-\d\d-\d\dT[\d:.]+Z/, "<time>"));
  say("revoked-look:" + style(loss().querySelector(".witness-state"), ["color", "fontWeight"]));
  say("offered:" + (button(loss(), "Revoke source-loss protection") !== null) + "," +
      (button(loss(), "Enroll source-loss protection") !== null));
  // The panel's own failures (other panels of the view answer for
  // themselves).
  say("errors:" + [...loss().querySelectorAll(".error")].map((e) => e.textContent.trim()).join(" / "));
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));
)JS";

// The test has one part to play while the window runs: it approves this computer as the account's
// existing host would. Until then the first run cannot end, and the signer and witness steps come
// only after it. From there on the script works alone and the test compares what it said.
TEST(SignerAndHostWindow, ASignedInComputersSignerIsBoundAndItsCredentialWitnessEnrolledThenRevoked) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (::access("/usr/bin/xdg-open", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "xdg-open or curl is not installed";
  }
  DevStackWindow::Options options;
  // This road makes the window stop for a host's approval and show a code, which the lines below
  // wait for and answer.
  options.road = "sign-in";
  options.browser = fs::path(QM_SOURCE_DIR) / "tests" / "programs" / "stand-in-browser.sh";
  const fs::path picture = artifact("signer-and-host.png");
  // The snapshot's path is put into the script before the window receives it; the same path is
  // checked on disk at the end.
  DevStackWindow run(QM_BIN_DIR, with_path(kSignerAndHostSteps, "@SNAPSHOT@", picture), options);
  // The code is said just before this line, so once the wait has ended the code can be read from
  // the lines so far.
  ASSERT_TRUE(run.wait_for("host-approval:waiting")) << run.report();
  const auto& said = run.said();
  // The size is unsigned: with fewer than two lines, size() - 2 would wrap round to a huge index.
  // This check must therefore stand before the access.
  ASSERT_GE(said.size(), 2u);
  // The waiting line is the last one and the code the one before it: with 5 lines said, the code
  // is at index 3. The string is copied, so lines said later do not touch it.
  const std::string shown = said[said.size() - 2];
  // Confirms that the index met the code's line, and makes the cut below valid: the prefix is 19
  // characters long, so the code starts at offset 19 and the string is at least that long.
  ASSERT_TRUE(shown.starts_with("host-approval-code:")) << run.report();
  // The result joins the HTTP status and the body, so a refusal shows both in the failure. It must
  // come before the next wait, which can end only once the host has approved.
  EXPECT_EQ(run.approve_host_alignment(shown.substr(std::string_view("host-approval-code:").size())),
            R"(200 {"state":"approved"})");
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  // The window's exit is checked before its lines are compared, so a bad end is reported even when
  // every line is right.
  EXPECT_EQ(run.finish(), 0);
  // Each element's lines are trimmed, empty ones dropped and the rest joined by " / ", so "!" on
  // its own line followed by the title reads "! / Keystead signer setup is required". The order of
  // the dialog lines matters: the first question stands before "declined" with the witness still
  // active, the second before "revoked". "offered:false,false" means that neither the revoke nor
  // the enroll button is in the panel any more, and a bare "errors:" that the panel shows no
  // failure.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "signer:! / Keystead signer setup is required / Keystead host approved. Keystead still requires its "
                "own trusted-host ceremony. / Protect and bind this device",
                "signer-mark:!:rgb(253, 231, 181),rgb(122, 74, 0)",
                "bind-look:inline-block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
                "signer-ready:✓ / Keystead signer is ready on this device / Verified account state is aligned. Keys "
                "stay inside Quillmarsh; other verified apps receive one-operation result references only.",
                "signer-ready-mark:✓:rgb(223, 243, 230),rgb(28, 107, 58)",
                R"(signer-status:ok:{"state":"ready","keyRef":"<key>","securityLevel":"os_credential_store_software",)"
                R"("deviceAccountId":"<account>","accountAlignmentState":"aligned"})",
                "witness:Witness active",
                "revoke-look:block,pointer",
                "dialog:Revoke source-loss protection for this installed credential? This is permanent.",
                "declined:Witness active",
                "dialog:Revoke source-loss protection for this installed credential? This is permanent.",
                "revoked:Witness revoked / This credential no longer grants source-loss admission. / Credential "
                "revision / 1 / Account state / Revision 1 (current) / Security / deletion floors / 2 / 2 / "
                "Witnessed / <time> / A witness alone is not takeover authority. Source-absent access also requires "
                "fresh quorum evidence, protected full-data receipts, and a valid promotion with writer fencing.",
                "revoked-look:rgb(25, 45, 66),800",
                "offered:false,false",
                "errors:",
                "snapshot:true",
                "done",

            }))
      << run.report();
  // "snapshot:true" is only the page's word for it; this looks for the picture on disk.
  EXPECT_TRUE(fs::exists(picture));
  // Asked after finish, when the programs started for the window should have ended with it.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
