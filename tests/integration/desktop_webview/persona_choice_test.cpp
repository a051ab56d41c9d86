// A Persona chosen at the gate, in the real window: the person made their
// Persona on a device signed in to their account (the stand-in
// authentication service's web page), and this fresh installation joins
// that account with the device's setup invitation, the codes compared on
// both screens. Once an existing host of the account approved this
// computer, the gate offers the account's Persona instead of asking for a
// name; the person continues as it, and the service holds it as this
// session's Persona, with no other made.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/stand_ins/stand_in_enrollment.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = quillmarsh::test_support;
using quillmarsh::services::HttpMethod;
using ts::DevStackWindow;
using ts::StandInEnrollment;

// Up to "Codes match: sign in here", with the invitation the test hands
// over in @INVITATION@.
constexpr std::string_view kPersonaJoinSteps = R"JS(
  const panel = () => byTestId("remote-device-panel");
  need(await waitFor(panel, 10000), "remote-device-panel");
  say("join:waiting-for-invitation");
  const invitation = ((await handedOver(@INVITATION@, 180000)) ?? "").trim();
  type(need(panel().querySelector("input"), "invitation-field"), need(invitation || null, "invitation"));
  need(await pressable(panel, "Review setup invitation", 10000), "review-invitation").click();
  const code = need(await waitFor(() => byTestId("remote-display-code"), 120000), "display-code");
  say("join-code:" + code.textContent.trim());
  say("join:code-shown");
  let checks = 0;
  need(await waitFor(() => {
    if (button(panel(), "Codes match: sign in here") !== null) return true;
    const check = button(panel(), "Check approval");
    if (check !== null && !check.disabled && checks++ % 30 === 0) check.click();
    return null;
  }, 120000), "approved");
  button(panel(), "Codes match: sign in here").click();
)JS";

std::string persona_said_after(const std::vector<std::string>& said, std::string_view prefix) {
  for (const auto& line : said) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return {};
}

TEST(PersonaChoiceWindow, AJoinedAccountsPersonaIsOfferedAtTheGateAndChosen) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  char folder[] = "/tmp/quillmarsh-test-persona-choice-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path invitation_file = fs::path(folder) / "invitation";
  DevStackWindow::Options options;
  options.road = "join";
  options.display_name = "Robin of the Marsh";
  options.join = ts::with_path(std::string(kPersonaJoinSteps), "@INVITATION@", invitation_file);
  DevStackWindow run(QM_BIN_DIR, R"JS(
    const shown = await invoke("desktop_persona_presentation");
    const presentation = JSON.parse(shown.slice(3));
    say("presentation:" + presentation.state + ":" + presentation.personas.map((p) => p.displayName + "," + p.isDefault).join(" | "));
    say("shell-error:" + (byTestId("shell-error")?.textContent.trim() ?? "none"));
  )JS",
                     options);

  // The person's Persona, made on the signed-in device, and its invitation.
  ASSERT_TRUE(run.wait_for("join:waiting-for-invitation")) << run.report();
  auto made = ts::stand_in_request(run, "userauth", HttpMethod::Post, std::string(StandInEnrollment::kInvitationsPath),
                                   R"({"personaDisplayName":"Robin of the Marsh"})");
  ASSERT_EQ(made.status, 201) << made.body_text();
  auto invited = quillmarsh::json::parse(made.body_text());
  ASSERT_TRUE(invited && invited->find("invitation") != nullptr) << made.body_text();
  const std::string link = invited->find("invitation")->as_string();
  {
    std::ofstream(invitation_file.string() + ".part") << link;
    fs::rename(invitation_file.string() + ".part", invitation_file);
  }

  // The codes compared, the signed-in device approves.
  ASSERT_TRUE(run.wait_for("join:code-shown")) << run.report();
  const std::string code = persona_said_after(run.said(), "join-code:");
  ASSERT_EQ(code.size(), 14u) << run.report();
  const auto approved = ts::stand_in_request(
      run, "userauth", HttpMethod::Post, std::string(StandInEnrollment::kApprovalsPath),
      R"({"invitationId":")" + link.substr(31) + R"(","displayCode":")" + code + R"("})");
  EXPECT_EQ(approved.status, 200) << approved.body_text();

  // After the reload, an existing host of the account approves this computer.
  ASSERT_TRUE(run.wait_for("host-approval:waiting")) << run.report();
  EXPECT_EQ(run.approve_host_alignment(persona_said_after(run.said(), "host-approval-code:")),
            R"(200 {"state":"approved"})");
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  fs::remove_all(folder);

  std::vector<std::string> persona_step;
  for (const auto& line : run.said_between("host-approval:waiting", "done")) {
    if (line.starts_with("persona") || line.starts_with("choice") || line.starts_with("save") ||
        line.starts_with("presentation") || line.starts_with("shell") || line.starts_with("gate:")) {
      persona_step.push_back(line);
    }
  }
  EXPECT_EQ(persona_step, (std::vector<std::string>{
                              "gate:connected",
                              "persona:Choose your Persona",
                              "persona-style:block,rgb(255, 255, 255),14px",
                              "persona-choices:Continue as Robin of the Marsh",
                              "choice-style:block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
                              "shell:flex",
                              "presentation:ready:Robin of the Marsh,true",
                              "shell-error:none",
                          }))
      << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
