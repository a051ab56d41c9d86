// A fresh installation joins an existing account from the real window,
// against the development stack of `make run`: at the gate the person opens
// the first choice and uses the remote device setup panel. A device signed
// in to the account (the stand-in authentication service's web page, played
// by the test) makes a setup invitation; the person pastes it (first with a
// character missing, which the panel refuses with its sentence), sees this
// computer's product and platform and the display code in large monospaced
// type, and compares it with the signed-in device. The signed-in device
// approves only under the code the window shows: a request nobody proposed
// yet and a wrong code approve nothing, and a finish before the approval is
// refused. Once approved, "Codes match: sign in here" finishes (a finish
// under another request digest is refused first), the page reloads, an
// existing Keystead host of the account approves this computer, and the
// person reaches the connected shell, in the inviting account.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/stand_ins/stand_in_enrollment.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
namespace ts = quillmarsh::test_support;
using quillmarsh::services::HttpMethod;
using ts::DevStackWindow;
using ts::StandInEnrollment;

// What the panel says on any failure, and the desktop on a refused finish.
constexpr std::string_view kPanelFailed =
    "Setup could not finish. Reopen the app to check whether sign-in completed, or cancel and try again. No private "
    "keys were copied.";
constexpr std::string_view kRejected = "the desktop browser authorization was rejected or did not return safely";

// The steps at the gate, up to "Codes match: sign in here". The test hands
// the page the invitation and the word that a wrong code was refused through
// files in @HANDED@.
constexpr std::string_view kJoinSteps = R"JS(
  const handed = async (name) => {
    for (let t = 0; t < 1800; ++t) {
      const text = (await readText(@HANDED@ + "/" + name)).trim();
      if (text !== "") return text;
      await sleep(100);
    }
    return null;
  };
  const panel = () => byTestId("remote-device-panel");
  need(await waitFor(panel, 10000), "remote-device-panel");
  say("join-panel:" + panel().querySelector("h3").textContent.trim());
  say("join-panel-text:" + [...panel().querySelectorAll("p")].map((p) => p.textContent.replace(/\s+/g, " ").trim())
      .join(" | "));
  const field = need(panel().querySelector("input"), "invitation-field");
  say("join-field:" + field.closest("label").textContent.trim() + "," + field.getAttribute("autocomplete") + "," +
      field.getAttribute("spellcheck"));
  const review = () => button(panel(), "Review setup invitation");
  say("join-review-empty:" + (review().disabled ? "disabled" : "enabled"));
  say("join:waiting-for-invitation");
  const invitation = need(await handed("invitation"), "invitation");

  // Pasted with its last character lost: refused before anything is sent.
  type(field, invitation.slice(0, -1));
  need(await waitFor(() => (review()?.disabled === false ? review() : null), 10000), "review-enabled").click();
  const refusal = need(await waitFor(() => panel().querySelector('[role="alert"]'), 60000), "short-invitation-refused");
  say("join-short:" + refusal.textContent.trim() + "," + style(refusal, ["color"]));

  type(field, "  " + invitation + "\n");
  need(await waitFor(() => (review()?.disabled === false ? review() : null), 10000), "review-again").click();
  // The refusal goes as the step starts.
  await waitFor(() => (panel().querySelector('[role="alert"]') === null ? true : null), 10000);
  const code = need(await waitFor(() => byTestId("remote-display-code") ??
      (panel().querySelector('[role="alert"]') === null ? null : "failed"), 120000), "display-code");
  need(code === "failed" ? null : code, "display-code");
  say("join-target:" + panel().querySelector(".remote-target").textContent.trim() + "," +
      style(panel().querySelector(".remote-target"), ["fontWeight"]));
  say("join-compare:" + [...panel().querySelectorAll("p")].find((p) => p.textContent.startsWith("Compare"))
      .textContent.trim());
  say("join-code-style:" + style(code, ["fontFamily", "fontSize", "fontWeight", "letterSpacing"]));
  const offered = () => button(panel(), "Codes match: sign in here") !== null;
  say("join-finish-offered:" + offered());
  // Asked of the desktop itself: a finish before the signed-in device
  // approved is refused, and the enrollment stays.
  const shown = await invoke("review_remote_device_enrollment");
  const digest = shown.startsWith("ok:") ? JSON.parse(shown.slice(3)).requestDigest : "";
  say("join-early-finish:" + await invoke("finish_remote_device_enrollment", { requestDigest: digest }));
  say("join-code:" + code.textContent.trim());
  say("join:awaiting-approval");

  // The test tried a wrong code on the signed-in device; checked here as
  // the person would.
  need(await handed("wrong-code"), "wrong-code");
  button(panel(), "Check approval").click();
  await sleep(200);
  need(await waitFor(() => (button(panel(), "Check approval")?.disabled === false ? true : null), 60000), "checked");
  say("join-after-wrong-code:" + offered() + ":" + alertText());
  say("join:ready-for-approval");

  // Pressed a few seconds apart until the approval shows.
  let checks = 0;
  const approved = need(await waitFor(() => {
    if (offered()) return true;
    const check = button(panel(), "Check approval");
    if (check !== null && !check.disabled && checks++ % 30 === 0) check.click();
    return null;
  }, 120000), "approved");
  const other = digest.slice(0, -1) + (digest.endsWith("A") ? "B" : "A");
  say("join-other-finish:" + await invoke("finish_remote_device_enrollment", { requestDigest: other }));
  panel().scrollIntoView();
  say("snapshot:" + await snapshot(@SNAPSHOT@));
  button(panel(), "Codes match: sign in here").click();
)JS";

std::string with(std::string text, std::string_view marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

// Hands the page `text` under `name`: written aside, then moved in whole.
void hand(const fs::path& folder, const std::string& name, const std::string& text) {
  std::ofstream(folder / (name + ".part")) << text;
  fs::rename(folder / (name + ".part"), folder / name);
}

// A folder of the test's own, removed however the test ends.
struct OwnFolder {
  fs::path path;
  OwnFolder() {
    char made[] = "/tmp/quillmarsh-test-join-device-XXXXXX";
    if (::mkdtemp(made) != nullptr) path = made;
  }
  ~OwnFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

std::string approve(const DevStackWindow& run, const std::string& invitation_id, const std::string& code) {
  const std::string body = R"({"invitationId":")" + invitation_id + R"(","displayCode":")" + code + R"("})";
  auto answer = ts::stand_in_request(run, "userauth", HttpMethod::Post, std::string(StandInEnrollment::kApprovalsPath),
                                     body);
  return std::to_string(answer.status) + " " + std::string(answer.body_text());
}

std::string after(const std::vector<std::string>& said, std::string_view prefix) {
  for (const auto& line : said) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return {};
}

TEST(JoinDevice, ASetupInvitationFromASignedInDeviceJoinsItsAccountAfterTheCodesAreCompared) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const OwnFolder own;
  ASSERT_FALSE(own.path.empty());
  const fs::path& handed = own.path;
  const fs::path picture = ts::window_artifact(QM_BIN_DIR, "join-device.png");
  DevStackWindow::Options options;
  options.road = "join";
  options.join = with(with(std::string(kJoinSteps), "@HANDED@", "\"" + handed.string() + "\""), "@SNAPSHOT@",
                      "\"" + picture.string() + "\"");
  DevStackWindow run(QM_BIN_DIR, R"JS(
    say("status:" + await invoke("desktop_connection_status"));
    say("shell-error:" + (byTestId("shell-error")?.textContent.trim() ?? "none"));
  )JS",
                     options);

  // The signed-in device makes the invitation; nothing is proposed against
  // it yet, so no code approves it.
  ASSERT_TRUE(run.wait_for("join:waiting-for-invitation")) << run.report();
  auto made = ts::stand_in_request(run, "userauth", HttpMethod::Post, std::string(StandInEnrollment::kInvitationsPath));
  ASSERT_EQ(made.status, 201) << made.body_text();
  auto invited = quillmarsh::json::parse(made.body_text());
  ASSERT_TRUE(invited && invited->find("invitation") != nullptr) << made.body_text();
  const std::string link = invited->find("invitation")->as_string();
  const std::string principal = invited->find("principalId")->as_string();
  const std::string space = invited->find("accountSpaceId")->as_string();
  ASSERT_EQ(link.size(), 78u) << link;
  const std::string invitation_id = link.substr(31);
  EXPECT_EQ(approve(run, invitation_id, "0000-0000-0000"),
            R"(409 {"error":"no request awaits approval under this invitation"})");
  hand(handed, "invitation", link);

  // The window shows its code; a wrong one approves nothing.
  ASSERT_TRUE(run.wait_for("join:awaiting-approval")) << run.report();
  const std::string code = after(run.said(), "join-code:");
  ASSERT_EQ(code.size(), 14u) << run.report();
  std::string wrong = code;
  wrong[0] = wrong[0] == 'F' ? '0' : 'F';
  EXPECT_EQ(approve(run, invitation_id, wrong), R"(403 {"error":"the code is not the one the request shows"})");
  hand(handed, "wrong-code", "refused");

  // The code the window shows approves.
  ASSERT_TRUE(run.wait_for("join:ready-for-approval")) << run.report();
  EXPECT_EQ(approve(run, invitation_id, code), R"(200 {"state":"approved"})");

  // After the reload: the existing host of the account approves this
  // computer under the short code the gate shows.
  ASSERT_TRUE(run.wait_for("host-approval:waiting")) << run.report();
  const std::string host_code = after(run.said(), "host-approval-code:");
  EXPECT_EQ(run.approve_host_alignment(host_code), R"(200 {"state":"approved"})");
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);

  const std::string rejected = "error:" + std::string(kRejected);
  EXPECT_EQ(run.said_between("", "join:waiting-for-invitation"),
            (std::vector<std::string>{
                "gate:device_native_start_available",
                "gate-style:grid,gradient",
                "first-choice:Create a new Quillmarsh account or continue with an existing account",
                "join-panel:Use a setup invitation from another screen",
                "join-panel-text:On a signed-in browser, open Account > Add a device. Copy its setup invitation here. "
                "This alternative does not require a laptop camera or Quillmarsh to be installed. | Signing in does "
                "not copy private keys or grant Keystead authority.",
                "join-field:Setup invitation,off,false",
                "join-review-empty:disabled",
                "join:waiting-for-invitation",
            }))
      << run.report();
  EXPECT_EQ(run.said_between("join:waiting-for-invitation", "join:ready-for-approval"),
            (std::vector<std::string>{
                "join-short:" + std::string(kPanelFailed) + ",rgb(161, 25, 43)",
                "join-target:quillmarsh on windows,700",
                "join-compare:Compare this code on both screens, then approve on the signed-in device.",
                "join-code-style:ui-monospace, \"DejaVu Sans Mono\", monospace,24px,700,4.8px",
                "join-finish-offered:false",
                "join-early-finish:" + rejected,
                "join-code:" + code,
                "join:awaiting-approval",
                "join-after-wrong-code:false:",
                "join:ready-for-approval",
            }))
      << run.report();
  // The first run's own lines after the reload are the sign-in road's; what
  // this road adds is that they come at all, from the reloaded gate.
  std::vector<std::string> reloaded;
  for (const auto& line : run.said_between("join:ready-for-approval", "first-run:ready")) {
    if (line.starts_with("join-") || line.starts_with("snapshot:") || line.starts_with("gate:") ||
        line.starts_with("connection:") || line.starts_with("shell:") || line.starts_with("first-run:")) {
      reloaded.push_back(line);
    }
  }
  EXPECT_EQ(reloaded, (std::vector<std::string>{
                          "join-other-finish:" + rejected,
                          "snapshot:true",
                          "gate:keystead_approval_required",
                          "connection:Account connection: Verified Quillmarsh account",
                          "first-run:signed-in",
                          "gate:connected",
                          "shell:flex",
                          "first-run:ready",
                      }))
      << run.report();
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                R"(status:ok:{"state":"connected","accountLabel":"Unified Quillmarsh account","accountPosture":"keystead_host_approved"})",
                "shell-error:none",
                "done",
            }))
      << run.report();

  // Every session the service issued to this computer is of the inviting
  // account.
  auto state = quillmarsh::json::parse(qt::read_file_text(run.installation() / "stand-in-services" / "state.json"));
  ASSERT_TRUE(state && state->find("nativeAccount") != nullptr);
  int desktop_sessions = 0;
  for (const auto& holder : state->find("nativeAccount")->find("holders")->as_array()) {
    if (holder.find("appInstanceId")->as_string().empty()) continue;
    ++desktop_sessions;
    EXPECT_EQ(holder.find("principalId")->as_string(), principal);
    EXPECT_EQ(holder.find("accountSpaceId")->as_string(), space);
  }
  EXPECT_GE(desktop_sessions, 1);
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// A person who changes their mind: the setup invitation reviewed, its code
// shown, then "Cancel setup". The panel is back at an empty invitation field,
// and the desktop holds no setup a later finish could take up.
TEST(JoinDevice, ASetupShownWithItsCodeIsCancelledAndLeavesNothingToFinish) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  const OwnFolder own;
  ASSERT_FALSE(own.path.empty());
  DevStackWindow::Options options;
  options.first_run = false;
  const std::string steps = with(R"JS(
    const first = need(await waitFor(() => byTestId("gate-first-choice"), 120000), "first-choice");
    need(button(first, "Choose how to continue"), "choose-button").click();
    const panel = () => byTestId("remote-device-panel");
    need(await waitFor(panel, 10000), "remote-device-panel");
    say("join:waiting-for-invitation");
    let invitation = "";
    for (let t = 0; t < 1800 && invitation === ""; ++t) {
      invitation = (await readText(@HANDED@ + "/invitation")).trim();
      if (invitation === "") await sleep(100);
    }
    type(need(panel().querySelector("input"), "invitation-field"), need(invitation || null, "invitation"));
    const review = () => button(panel(), "Review setup invitation");
    need(await waitFor(() => (review()?.disabled === false ? review() : null), 10000), "review-enabled").click();
    const code = need(await waitFor(() => byTestId("remote-display-code"), 120000), "display-code");
    say("code-shown:" + code.textContent.trim().length);
    const cancel = need(button(panel(), "Cancel setup"), "cancel-button");
    say("cancel-style:" + style(cancel, ["display", "cursor"]));
    cancel.click();
    const field = need(await waitFor(() => panel()?.querySelector("input") ?? null, 60000), "field-back");
    say("cancelled:" + JSON.stringify(field.value) + ":" + (byTestId("remote-display-code") === null ? "no code" : "code") +
        ":" + (review()?.disabled ? "review disabled" : "review enabled") + ":" + alertText());
    say("review-after:" + await invoke("review_remote_device_enrollment"));
  )JS", "@HANDED@", "\"" + own.path.string() + "\"");
  DevStackWindow run(QM_BIN_DIR, steps, options);
  ASSERT_TRUE(run.wait_for("join:waiting-for-invitation")) << run.report();
  auto made = ts::stand_in_request(run, "userauth", HttpMethod::Post, std::string(StandInEnrollment::kInvitationsPath));
  ASSERT_EQ(made.status, 201) << made.body_text();
  auto invited = quillmarsh::json::parse(made.body_text());
  ASSERT_TRUE(invited && invited->find("invitation") != nullptr) << made.body_text();
  hand(own.path, "invitation", invited->find("invitation")->as_string());
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.said_between("join:waiting-for-invitation", "done"),
            (std::vector<std::string>{
                "code-shown:14",
                "cancel-style:block,pointer",
                "cancelled:\"\":no code:review disabled:",
                "review-after:error:" + std::string(kRejected),
                "done",
            }))
      << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
