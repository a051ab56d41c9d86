// A person's first run in the real window, against the development stack of
// `make run`: from the gate of a fresh installation by "Create private
// account" (with local approval and a refresh of the account's session on
// the way) or by "Continue with a sign-in method" (approved by an existing
// Keystead host of the account) to the connected shell with a ready
// Persona, and through "Activate protected Keystead" to an active protected
// host whose signer is ready. The stand-in services check what the real ones would on the way
// (the presence key's enrollment proof and its assertion over the host's
// challenge, the host key's signatures over the activation and the signer
// binding); the stand-in authority approves each protected key use for the
// person. A refused approval enrolls and activates nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
using quillmarsh::test_support::DevStackWindow;
using namespace std::chrono_literals;

fs::path first_run_artifact(const std::string& name) {
  return quillmarsh::test_support::window_artifact(QM_BIN_DIR, name);
}

// What the test protected helper answers to the custody helper's frames.
constexpr std::string_view kNoFrames = "Windows custody frame header is unavailable";

// The first run's lines up to the hand-over, as the person sees each step.
const std::vector<std::string> kFirstRunLines = {
    "gate:device_native_start_available",
    "gate-style:grid,gradient",
    "offer:Start with this computer as the only point of access",
    "offer-style:block,rgb(255, 255, 255),14px",
    "create-style:inline-block,rgb(104, 88, 232),rgb(255, 255, 255),10px,pointer",
    "gate:keystead_approval_required",
    "approval:This session cannot enable Keystead custody",
    "approval-style:block,rgb(255, 255, 255),14px",
    "panels:Set up local approval | Refresh this account | Activate protected Keystead",
    "panel-style:block,12px",
    "local-approval-panel:Set up local approval",
    "local-approval-panel-outcome:done:Local approval is enrolled. Session refresh and protected host activation are "
    "still required; Keystead signing remains unavailable.",
    "account-refresh-panel:Refresh this account",
    "account-refresh-panel-outcome:done:The existing account session is refreshed. Protected host activation and "
    "signing are separate steps.",
    "account-refresh-panel-outcome-style:block,rgb(25, 45, 66),400",
    "protected-activation-panel:Activate protected Keystead",
    "protected-activation-panel-outcome:done:Actor confirmed this protected signer and synchronized the account. "
    "Future signing still requires local approval and a current, unrevoked host.",
    "gate:connected",
    "persona:How should people see you?",
    "persona-style:block,rgb(255, 255, 255),14px",
    "save-style:inline-block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
    "shell:flex",
    "signer:ready",
    "first-run:ready",
};

// The stand-in authentication service's origin in this run.
std::string origin_of(const DevStackWindow& run) {
  auto origins = quillmarsh::json::parse(qt::read_file_text(run.installation() / "stand-in-services" / "origins.json"));
  return origins && origins->find("userauth") != nullptr ? origins->find("userauth")->as_string().str() : "";
}

std::string with_first_run_snapshot(std::string steps, const fs::path& file) {
  steps.replace(steps.find("@SNAPSHOT@"), 10, "\"" + file.string() + "\"");
  return steps;
}

// Every step of the gate as the person sees it, then the shell's
// account-access sections and the Persona the account now has.
TEST(FirstRun, CreatePrivateAccountReachesTheConnectedShellWithAReadyPersona) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  DevStackWindow run(QM_BIN_DIR, with_first_run_snapshot(R"JS(
    // The shell's own refresh: with the custody helper in the stack, the
    // signer section in its ready look and no error.
    const refreshed = await waitFor(() => {
      const section = byTestId("signer-section");
      return byTestId("shell-error") ?? (section?.dataset.ready === "true" ? section : null);
    }, 120000);
    if (refreshed === null) say("shell-refresh:timeout");
    else if (refreshed.dataset.testid === "shell-error") say("shell-refresh:error:" + refreshed.textContent.trim());
    else {
      say("shell-refresh:ready");
      say("signer-section:" + refreshed.querySelector("h2").textContent.trim());
      const mark = refreshed.querySelector(".signer-mark");
      say("signer-style:" + style(refreshed, ["display"]) + "," +
          style(mark, ["backgroundColor", "color", "borderTopLeftRadius"]) + "," + mark.textContent);
    }
    say("portable-keys:" + await invoke("portable_key_inventory"));
    // What the stand-in actor reports for the shell's refresh: no device
    // access closure operation, and the authentication service as the one
    // owner of this account's security dependencies.
    say("closure-operations:" + await invoke("device_access_closure_operations"));
    const inventory = await invoke("security_dependency_inventory");
    say("security-inventory:" + (inventory.startsWith("ok:")
        ? JSON.parse(inventory.slice(3)).items.map((o) => o.ownerFamily + "/" + o.evidenceStatus).join(",")
        : inventory));
    const heading = (title) => [...document.querySelectorAll(".product-shell h2")].some((h) => h.textContent.trim() === title);
    say("add-device:" + heading("Add another device"));
    say("ways-to-sign-in:" + heading("Ways to sign in"));
    const persona = await invoke("desktop_persona_presentation");
    say("persona:" + (persona.startsWith("ok:") ? JSON.parse(persona.slice(3)).state : persona));
    say("snapshot:" + await snapshot(@SNAPSHOT@));
  )JS", first_run_artifact("first-run-shell.png")));
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.said_between("", "first-run:ready"), kFirstRunLines) << run.report();
  // A sanitizer build's custody helper is too large for a protected P-256
  // helper, so there the stack installs the test helper, which lists no
  // portable keys (the stack says so).
  const bool custody_helper = fs::exists(run.installed_programs() / "quillmarsh-keystead-custody-helper");
  const std::vector<std::string> refresh =
      custody_helper ? std::vector<std::string>{"shell-refresh:ready",
                                                "signer-section:Keystead signer is ready on this device",
                                                "signer-style:flex,rgb(223, 243, 230),rgb(28, 107, 58),50%,✓",
                                                "portable-keys:ok:[]"}
                     : std::vector<std::string>{"shell-refresh:error:" + std::string(kNoFrames),
                                                "portable-keys:error:" + std::string(kNoFrames)};
  EXPECT_EQ(custody_helper, run.stack_output().find("the test protected P-256 helper stands in") == std::string::npos);
  const auto steps = run.said_between("first-run:ready", "done");
  ASSERT_GE(steps.size(), refresh.size()) << run.report();
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(refresh.size())), refresh)
      << run.report();
  EXPECT_EQ(std::vector<std::string>(steps.begin() + static_cast<std::ptrdiff_t>(refresh.size()), steps.end()),
            (std::vector<std::string>{
                "closure-operations:ok:[]",
                "security-inventory:userauth/fresh_complete",
                "add-device:true",
                "ways-to-sign-in:true",
                "persona:ready",
                "snapshot:true",
                "done",
            }))
      << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// The gate alone: a person offered the device start presses "Create private
// account", and the gate shows the account made on this computer, styled as
// in Chromium; the account the stand-in authentication service made is kept
// for the next run.
TEST(FirstRun, CreatePrivateAccountShowsTheAccountMadeOnThisComputer) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  DevStackWindow::Options options;
  options.first_run = false;
  DevStackWindow run(QM_BIN_DIR, R"JS(
    const offer = need(await waitFor(() => byTestId("gate-device-start"), 60000), "device-start-offer");
    say("offer:" + offer.querySelector(".gate-choice-title").textContent.trim());
    say("offer-style:" + style(offer, ["display", "backgroundColor", "borderTopLeftRadius"]));
    const create = need(button(offer, "Create private account"), "create-button");
    say("button-style:" + style(create, ["display", "backgroundColor", "color", "borderTopLeftRadius", "cursor"]));
    create.click();
    const panel = need(await waitFor(() => byTestId("gate-keystead-approval"), 120000), "account-made");
    const lines = panel.innerText.split("\n").map((l) => l.trim()).filter((l) => l !== "");
    say("panel:" + lines.slice(0, 3).join(" | "));
    say("panel-style:" + style(panel, ["display", "backgroundColor", "borderTopLeftRadius"]));
    say("offer-gone:" + (byTestId("gate-device-start") === null));
  )JS", options);
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.said_between("", "done"),
            (std::vector<std::string>{
                "offer:Start with this computer as the only point of access",
                "offer-style:block,rgb(255, 255, 255),14px",
                "button-style:inline-block,rgb(104, 88, 232),rgb(255, 255, 255),10px,pointer",
                "panel:This session cannot enable Keystead custody | The account is verified, but Keystead custody "
                "and signing remain off until separately activated. | Account connection: Protected on this computer",
                "panel-style:block,rgb(255, 255, 255),14px",
                "offer-gone:true",
                "done",
            }))
      << run.report();
  const std::string state = qt::read_file_text(run.installation() / "stand-in-services" / "state.json");
  EXPECT_NE(state.find("\"accessToken\""), std::string::npos);
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// The page's own process ends under the window, as when the engine crashes
// in its graphics driver: the window loads the page again and the person
// meets the gate as before, rather than a frozen or blank window; the
// desktop says on its standard error what happened.
TEST(FirstRun, AWindowWhosePageProcessEndedShowsThePageAgain) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  DevStackWindow::Options options;
  options.first_run = false;
  DevStackWindow run(QM_BIN_DIR, R"JS(
    const probe = window.webkit.messageHandlers.qmprobe;
    if (window.__qmprobeReloaded !== true) {
      need(await waitFor(() => byTestId("gate-device-start"), 60000), "device-start-offer");
      say("first-load:gate");
      probe.postMessage("!rerun-on-reload");
      probe.postMessage("!end-page-process");
      await sleep(600000);
    }
    const offer = need(await waitFor(() => byTestId("gate-device-start"), 60000), "device-start-offer-again");
    say("again:" + offer.querySelector(".gate-choice-title").textContent.trim());
    say("again-style:" + style(offer, ["display", "backgroundColor", "borderTopLeftRadius"]));
    const create = need(button(offer, "Create private account"), "create-button");
    say("create:" + create.disabled + "," + style(create, ["display", "cursor"]));
  )JS", options);
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.said_between("", "done"),
            (std::vector<std::string>{
                "first-load:gate",
                "page-process-ended:was ended",
                "again:Start with this computer as the only point of access",
                "again-style:block,rgb(255, 255, 255),14px",
                "create:false,inline-block,pointer",
                "done",
            }))
      << run.report();
  EXPECT_NE(run.stack_output().find("quillmarsh-desktop: the page's process was ended; the page is loaded again"),
            std::string::npos)
      << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// The other road from the gate of a fresh installation: "Continue with a
// sign-in method" opens the person's browser (through the system's own
// opener) on the stand-in authentication service's sign-in page; they
// approve there and the browser comes back to the desktop's loopback
// listener, which completes the sign-in. The signed-in account then waits
// for an existing Keystead host of the account: the gate shows the approval
// QR and its short code; a code other than the one shown approves nothing;
// the host given the shown code approves, and "Check trusted-host approval"
// connects the account. The Persona comes next, then the shell, whose
// heading is the same in every view.
TEST(FirstRun, ContinueWithASignInMethodReachesTheConnectedShellOnAnExistingHostsApproval) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (::access("/usr/bin/xdg-open", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "xdg-open or curl is not installed";
  }
  DevStackWindow::Options options;
  options.road = "sign-in";
  options.browser = fs::path(QM_SOURCE_DIR) / "tests" / "programs" / "stand-in-browser.sh";
  DevStackWindow run(QM_BIN_DIR, with_first_run_snapshot(R"JS(
    say("status:" + await invoke("desktop_connection_status"));
    const persona = await invoke("desktop_persona_presentation");
    say("persona:" + (persona.startsWith("ok:") ? JSON.parse(persona.slice(3)).state : persona));
    // "Ways to sign in" once the shell's first refresh (the one the
    // approved session started, still reading when the Persona was saved)
    // has read the methods, in their look; then once the person pressed
    // "Refresh".
    const methods = () => {
      const list = byTestId("ways-to-sign-in")?.querySelector(".sign-in-methods");
      return list ? [...list.querySelectorAll("li")].map((li) =>
          li.querySelector("strong").textContent + " " + li.querySelector(".method-state").textContent).join(" | ") : null;
    };
    const read = await waitFor(() => byTestId("ways-to-sign-in") !== null && byTestId("methods-loading") === null, 120000);
    const ways = byTestId("ways-to-sign-in");
    say("first-methods:" + (read === null ? "still loading"
        : methods() ?? ways.querySelector('[data-testid="methods-unverified"]')?.textContent.trim() ?? "none"));
    const entry = ways?.querySelector(".sign-in-methods li");
    if (entry) {
      say("first-methods-style:" + style(entry, ["display", "borderTopLeftRadius"]) + "," +
          style(entry.querySelector(".method-state"), ["color", "fontSize"]));
    }
    const failed = byTestId("shell-error");
    say("shell-refresh:" + (failed === null ? "no error" : "error:" + failed.textContent.trim()));
    say("sign-in-methods:" + await invoke("desktop_sign_in_methods"));
    // The list of the first refresh stays while the next one reads: the
    // methods are read once the shell says this refresh has ended.
    const refreshEnded = new Promise((resolve) => {
      let started = false;
      // It ends loaded, or with its error shown.
      const watch = new MutationObserver(() => {
        const loaded = byTestId("quillmarsh-product-shell")?.dataset.loaded;
        if (loaded === "false" && byTestId("shell-error") === null) started = true;
        if (started && (loaded === "true" || byTestId("shell-error") !== null)) { watch.disconnect(); resolve(); }
      });
      watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-loaded"] });
    });
    button(document.querySelector(".product-shell .header"), "Refresh").click();
    await refreshEnded;
    say("methods:" + (methods() ?? "unverified"));
    // The shell's heading in each view, as the person moves through them.
    for (const entry of [...document.querySelectorAll("nav .nav-entry")]) {
      const view = entry.querySelector(".nav-label").textContent.trim();
      entry.click();
      const shell = await waitFor(() => {
        const found = byTestId("quillmarsh-product-shell");
        return found?.dataset.view === view ? found : null;
      }, 10000);
      if (shell === null) { say("heading:" + view + ":not shown"); continue; }
      const eyebrow = shell.querySelector(".header .eyebrow");
      say("heading:" + view + ":" + eyebrow.textContent.trim() + " / " + shell.querySelector(".header h1").textContent.trim() +
          ":" + style(eyebrow, ["color", "fontSize", "fontWeight", "textTransform"]));
      if (view === "Recovery") say("snapshot:" + await snapshot(@SNAPSHOT@));
    }
  )JS", first_run_artifact("sign-in-shell-recovery.png")), options);
  ASSERT_TRUE(run.wait_for("host-approval:waiting")) << run.report();
  const auto& said = run.said();
  ASSERT_GE(said.size(), 2u);
  const std::string shown = said[said.size() - 2];
  ASSERT_TRUE(shown.starts_with("host-approval-code:")) << run.report();
  const std::string code = shown.substr(std::string_view("host-approval-code:").size());
  EXPECT_EQ(run.approve_host_alignment("AAA-0000"),
            R"(403 {"error":"the short code is not the one the computer shows"})");
  EXPECT_EQ(run.approve_host_alignment(code), R"(200 {"state":"approved"})");
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  // The approval was used once: a second one finds nothing waiting.
  EXPECT_EQ(run.approve_host_alignment(code), R"(409 {"error":"no alignment awaits approval"})");
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.said_between("", "first-run:ready"),
            (std::vector<std::string>{
                "gate:device_native_start_available",
                "gate-style:grid,gradient",
                "first-choice:Create a new Quillmarsh account or continue with an existing account",
                "sign-in-style:block,rgb(104, 88, 232),rgb(255, 255, 255),10px,pointer",
                "browser-wait:disabled",
                "gate:keystead_approval_required",
                "approval:This session cannot enable Keystead custody",
                "approval-style:block,rgb(255, 255, 255),14px",
                "panels:",
                "connection:Account connection: Verified Quillmarsh account",
                "host-approval-style:inline-block,pointer",
                "first-run:signed-in",
                "host-approval-qr:Opaque Keystead host approval QR,320x320,block,#ffffff,#000000",
                "host-approval-line:Scan with an existing Quillmarsh Keystead host and compare this code.",
                "host-approval-in-view:QR,code,check",
                "host-approval-code-style:24px,700,7.2px",
                "host-approval-code:" + code,
                "host-approval:waiting",
                "gate:connected",
                "persona:How should people see you?",
                "persona-style:block,rgb(255, 255, 255),14px",
                "save-style:inline-block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
                "shell:flex",
                "first-run:ready",
            }))
      << run.report();
  const std::string heading = ":KEYSTEAD / Approvals:rgb(104, 88, 232),11px,800,uppercase";
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                R"(status:ok:{"state":"connected","accountLabel":"Unified Quillmarsh account","accountPosture":"keystead_host_approved"})",
                "persona:ready",
                "first-methods:This device Connected on this computer | Email Available",
                "first-methods-style:flex,10px,rgb(77, 102, 115),13px",
                "shell-refresh:no error",
                R"(sign-in-methods:ok:{"contract":"quillmarsh.userauth.installed-sign-in-methods.v1","methods":[{"id":"email","label":"Email","state":"available"}],"deviceAccess":{"label":"This device","state":"connected"},"canManageInBrowser":true})",
                "methods:This device Connected on this computer | Email Available",
                "heading:Home" + heading,
                "heading:Keystead" + heading,
                "heading:Activity" + heading,
                "heading:Apps" + heading,
                "heading:Recovery" + heading,
                "snapshot:true",
                "heading:Settings" + heading,
                "done",
            }))
      << run.report();
  // The browser was opened once, on the service's authorization address,
  // and the desktop's listener answered where the service sent it back
  // (which the browser writes down after the desktop has gone on).
  const std::string browser = quillmarsh::test_support::wait_for_lines(run.desktop_home() / "stand-in-browser.log", 2);
  const std::string opened = "opened:" + origin_of(run) + "/api/desktop/authorize?";
  EXPECT_TRUE(browser.starts_with(opened)) << browser;
  EXPECT_TRUE(browser.ends_with("\nreturned:200\n")) << browser;
  EXPECT_EQ(std::count(browser.begin(), browser.end(), '\n'), 2) << browser;
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// "Activate protected Keystead" leaves an active host: the stand-in actor
// holds this computer's host, bound and ready, after it verified the host
// key's signatures over the activation proof and over the signer binding
// intent; the stand-in authentication service verified the presence
// assertion under the key this computer enrolled; every protected key use
// was approved for the person by the stack. The signer answers ready, and
// the connection reads connected with the host approved.
TEST(FirstRun, ActivateProtectedKeysteadLeavesAnActiveHostWithItsSignerReady) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  DevStackWindow run(QM_BIN_DIR, R"JS(
    say("signer:" + await invoke("keystead_signer_status"));
    say("status:" + await invoke("desktop_connection_status"));
    say("again:" + await invoke("activate_first_native_keystead_host"));
  )JS");
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  const auto steps = run.said_between("first-run:ready", "done");
  ASSERT_EQ(steps.size(), 4u) << run.report();
  EXPECT_TRUE(steps[0].starts_with(R"(signer:ok:{"state":"ready","keyRef":"pk_desktop_)")) << steps[0];
  EXPECT_NE(steps[0].find(R"("securityLevel":"protected_local_user_presence")"), std::string::npos) << steps[0];
  EXPECT_EQ(steps[1],
            R"(status:ok:{"state":"connected","accountLabel":"Unified Quillmarsh account","accountPosture":"keystead_host_approved"})");
  // A second activation on a ready host changes nothing and says so.
  EXPECT_EQ(steps[2], R"(again:ok:{"state":"active","code":"protected_host_ready"})");

  // The presence key this computer enrolled is the one the stand-in service
  // keeps for its app instance.
  auto state = quillmarsh::json::parse(qt::read_file_text(run.installation() / "stand-in-services" / "state.json"));
  ASSERT_TRUE(state && state->find("presenceKeys") != nullptr) << run.report();
  EXPECT_EQ(state->find("presenceKeys")->as_object().size(), 1u);
  // Each protected use went through the stand-in authority.
  EXPECT_NE(run.stack_output().find("approved the use of key"), std::string::npos) << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// With every approval refused, local approval setup fails with its own
// sentence, nothing is enrolled at the stand-in service, and the account
// stays where it was.
TEST(FirstRun, ARefusedApprovalEnrollsNothing) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  DevStackWindow::Options options;
  options.approvals = "deny-all";
  DevStackWindow run(QM_BIN_DIR, "", options);
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  const auto& said = run.said();
  ASSERT_GE(said.size(), 3u) << run.report();
  EXPECT_EQ(said[said.size() - 3],
            "local-approval-panel-outcome:failed")
      << run.report();
  EXPECT_EQ(said[said.size() - 2],
            "first-run-stopped:local-approval-panel:Setup did not finish. If you cancelled, the computer is locked, or "
            "the service is unavailable, you can retry with the same account. No Keystead authority was enabled.")
      << run.report();
  auto state = quillmarsh::json::parse(qt::read_file_text(run.installation() / "stand-in-services" / "state.json"));
  ASSERT_TRUE(state && state->find("presenceKeys") != nullptr) << run.report();
  EXPECT_TRUE(state->find("presenceKeys")->as_object().empty());
  EXPECT_NE(run.stack_output().find("refused the use of key"), std::string::npos) << run.report();
  // The backend's own refusal, behind the panel's fixed sentence, is what a
  // failing run reports.
  EXPECT_TRUE(run.refused().starts_with("enroll_keystead_host_presence: \"")) << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// The desktop's agent for the helpers it starts cannot register (the
// authority refuses it for a cause of its own, not for another agent), and
// the installation's settings beside the desktop name a key guard, which
// asks the authority for the helpers' key uses: the helper is ended
// unstarted, so nobody but the desktop's dialog could have been asked. Local
// approval's setup (the desktop's own key) goes through; "Activate protected
// Keystead", whose host key the custody helper signs with, fails, and no
// use of the helper's keys was asked of the authority. (The desktop's start
// hands the installation's settings to whoever answers its helpers'
// approvals; given settings without a guard, the helper would begin, be
// approved and activate the host.)
TEST(FirstRun, AHelperTheDesktopsAgentCannotHoldNeverStarts) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  DevStackWindow::Options options;
  options.environment = {"QM_DEV_STACK_HELPER_AGENTS=refused"};
  DevStackWindow run(QM_BIN_DIR, "", options);
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  const auto& said = run.said();
  ASSERT_GE(said.size(), 3u) << run.report();
  EXPECT_EQ(said[said.size() - 3], "protected-activation-panel-outcome:failed") << run.report();
  EXPECT_TRUE(said[said.size() - 2].starts_with("first-run-stopped:protected-activation-panel:Activation did not "
                                                "finish."))
      << run.report();
  EXPECT_EQ(run.stack_output().find("approved the use of key quillmarsh-cng-p256-"), std::string::npos) << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// An installation that lacks its custody policy: the account is made, local
// approval is set up and the session refreshed, but "Activate protected
// Keystead" fails, and under the panel's own sentence the person reads what
// the computer lacks, who installs it and where the installing page is, in
// the failure's look and in view in the window as it opens (960×640); the
// backend's refusal is the policy load's own sentence, which the page does
// not show.
TEST(FirstRun, WithoutItsCustodyPolicyActivationNamesWhatTheComputerLacks) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  char folder[] = "/tmp/quillmarsh-test-no-policy-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path removed = fs::path(folder) / "removed";
  DevStackWindow::Options options;
  options.first_run = false;
  using quillmarsh::test_support::with_path;
  DevStackWindow run(QM_BIN_DIR, with_path(with_path(R"JS(
    const offer = need(await waitFor(() => byTestId("gate-device-start"), 120000), "device-start-offer");
    need(button(offer, "Create private account"), "create-button").click();
    need(await waitFor(() => byTestId("gate-keystead-approval"), 180000), "account-made");
    await runPanel("local-approval-panel", 300000);
    await runPanel("account-refresh-panel", 300000);
    say("policy:remove");
    need(await handedOver(@REMOVED@), "policy-removed");
    const panel = () => byTestId("protected-activation-panel");
    need(panel(), "protected-activation-panel").querySelector('input[type="checkbox"]').click();
    // Pressed as a person reaches it, scrolled to the window's lower edge:
    // what the failure adds above the button would push its guidance out of
    // view, unless the panel brings it back.
    const activate = need(await pressable(panel, "Establish this as the first native Keystead host", 10000), "activate");
    activate.scrollIntoView({ block: "end" });
    activate.click();
    say("activation:" + (await waitFor(() => (panel()?.dataset.phase === "failed" ? "failed" : null), 300000) ?? "timeout"));
    say("failure:" + (panel().querySelector('[role="alert"]')?.textContent.trim() ?? "none"));
    const guidance = byTestId("protected-activation-panel-guidance");
    say("guidance:" + (guidance?.textContent.trim() ?? "none"));
    if (guidance !== null) {
      const failure = panel().querySelector('[role="alert"]');
      say("guidance-look:" + (style(guidance, ["color", "fontWeight"]) === style(failure, ["color", "fontWeight"])
          ? "as the failure" : style(guidance, ["color", "fontWeight"])));
      // Where the panel itself put it, in the 960×640 window: nothing scrolls
      // it here.
      const box = guidance.getBoundingClientRect();
      say("guidance-in-view:" + (innerWidth + "x" + innerHeight) + ":" +
          (box.height > 0 && box.top >= 0 && box.bottom <= innerHeight ? "yes" : box.top + "-" + box.bottom));
      await snapshot(@SNAPSHOT@);
    }
  )JS", "@REMOVED@", removed), "@SNAPSHOT@", first_run_artifact("activation-without-custody-policy.png")), options);
  ASSERT_TRUE(run.wait_for("policy:remove")) << run.report();
  fs::remove(run.installed_programs() / "windows-custody-policy.json");
  qt::write_file(removed, "removed");
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.said_between("policy:remove", "done"),
            (std::vector<std::string>{
                "activation:failed",
                "failure:Activation did not finish. It may be cancelled, locked, expired, or missing installed trust. "
                "Retry with the same account to resume completed steps. A revoked host or missing original signing "
                "key cannot be silently replaced.",
                "guidance:This computer’s Quillmarsh installation cannot protect keys for you yet: its custody policy "
                "(windows-custody-policy.json, beside Quillmarsh’s programs) is missing or does not fit this "
                "installation. The package writes it when it is installed or upgraded; the computer’s administrator "
                "writes it again by installing the package again, as Quillmarsh’s installing page, "
                "/usr/share/doc/quillmarsh/installing.md.gz, says.",
                "guidance-look:as the failure",
                "guidance-in-view:960x640:yes",
                "done",
            }))
      << run.report();
  EXPECT_NE(run.refused().find("activate_first_native_keystead_host: \"Windows custody component is unavailable\""),
            std::string::npos)
      << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
  fs::remove_all(folder);
}

// A person who is not root: the stack runs in a user namespace of its own,
// in which its installation folder is owned by the administrator, so the
// custody policy holds with the programs' check unchanged and protected
// activation goes through as for root.
TEST(FirstRun, ANormalUsersStackActivatesTheProtectedHost) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "running the stack as another user takes root";
  DevStackWindow::Options options;
  options.user = 47123;  // no account of the system's: nothing of it is needed
  DevStackWindow run(QM_BIN_DIR, R"JS(say("status:" + await invoke("desktop_connection_status"));)JS", options);
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                R"(status:ok:{"state":"connected","accountLabel":"Unified Quillmarsh account","accountPosture":"keystead_host_approved"})",
                "done"}))
      << run.report();
  // Outside the namespace everything the run made is the user's own.
  struct stat made {};
  ASSERT_EQ(::stat(run.installation().c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, 47123u);
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
