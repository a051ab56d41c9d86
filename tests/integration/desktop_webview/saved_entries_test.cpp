// The saved activation steps in the real window, against the development
// stack of `make run`. A person creates a private account, sets up local
// approval and refreshes the account; the first protected activation meets
// an outage of the stand-in actor service, so the desktop keeps the
// activation it saved (sealed in the credential store) for the next
// attempt. This computer then loses its host key (its file in the stack's
// TPM key folder is gone): the next attempt makes a new key, and the saved
// activation, which names the old one, can never be sent. The gate offers
// it for discard, only with the person's consent, in its own look; the
// discard removes exactly that saved step and says so, and the activation
// after it goes through with the new key: the Persona comes next.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/stand_ins/stand_in_activation.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
using quillmarsh::services::HttpMethod;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::StandInActivation;
using quillmarsh::test_support::stand_in_actor_request;

fs::path saved_entries_artifact(const std::string& name) {
  return quillmarsh::test_support::window_artifact(QM_BIN_DIR, name);
}

std::string with_snapshot(std::string steps, const fs::path& file) {
  steps.replace(steps.find("@SNAPSHOT@"), 10, "\"" + file.string() + "\"");
  return steps;
}

// The key made last in the stack's TPM key folders (the key guard's, or the
// test protected helper's where that stands in for the custody helper): the
// host key, which the activation makes after every other key of the run
// (the credential store's, the app instance's, the presence key). Empty
// when there is none.
fs::path newest_key(const fs::path& installation) {
  fs::path newest;
  fs::file_time_type when{};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(installation, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error) || it->path().extension() != ".key") continue;
    const auto written = it->last_write_time(error);
    if (newest.empty() || written > when) {
      newest = it->path();
      when = written;
    }
  }
  return newest;
}

constexpr std::string_view kSavedEntriesSteps = R"JS(
  const offer = need(await waitFor(() => byTestId("gate-device-start"), 120000), "device-start-offer");
  say("gate:" + gateState());
  need(button(offer, "Create private account"), "create-button").click();
  need(await waitFor(() => byTestId("gate-keystead-approval"), 180000), "account-made");
  await runPanel("local-approval-panel", 300000);
  await runPanel("account-refresh-panel", 300000);

  const id = "protected-activation-panel";
  const savedActivation = async () => {
    const answer = await invoke("pending_keystead_host_entries");
    return answer.startsWith("ok:") ? JSON.parse(answer.slice(3)).activation.standing : answer;
  };
  // Ticks the panel's consent, presses its button and waits for how it went.
  const activate = async (step) => {
    const panel = need(await waitFor(() => byTestId(id), 60000), id);
    panel.querySelector('input[type="checkbox"]').click();
    const press = need(await waitFor(() => {
      const found = byTestId(id)?.querySelector(".gate-actions button");
      return found && !found.disabled ? found : null;
    }, 10000), step + "-button");
    say(step + "-button:" + press.textContent.trim());
    press.click();
    // The panel shows the last attempt's outcome until this one starts.
    await waitFor(() => byTestId("persona-form") !== null || byTestId(id)?.dataset.phase === "working", 10000);
    const outcome = await waitFor(() => {
      if (byTestId("persona-form") !== null) return "done";
      const phase = byTestId(id)?.dataset.phase;
      return phase === "done" || phase === "failed" ? phase : null;
    }, 900000);
    say(step + ":" + (outcome ?? "timeout"));
    return outcome;
  };

  // The actor service is down for this one: the saved activation is kept,
  // and as it may still be sent, nothing is offered for discard.
  if (await activate("first-activation") !== "failed") need(null, "first-activation-failed");
  say("saved-activation:" + await savedActivation());
  say("offered-after-outage:" + (byTestId("saved-host-entries") !== null));

  // This computer loses its host key (the test removes it), so the saved
  // activation can no longer be judged against it.
  say("host-key:lose");
  let standing = await savedActivation();
  for (let t = 0; t < 60000 && standing === "usable"; t += 500) {
    await sleep(500);
    standing = await savedActivation();
  }
  say("saved-activation-without-key:" + standing);
  if (standing === "usable") need(null, "host-key-lost");

  // The next attempt makes a new key; the saved activation names the old
  // one and can never be sent: the gate offers it for discard.
  if (await activate("second-activation") !== "failed") need(null, "second-activation-failed");
  const section = need(await waitFor(() => {
    const found = byTestId("saved-host-entries");
    return found?.querySelector("button") ? found : null;
  }, 60000), "saved-host-entries");
  say("saved-activation:" + await savedActivation());
  say("section:" + section.querySelector("h3").textContent.trim());
  say("section-line:" + [...section.querySelectorAll(":scope > p")].map((p) => p.textContent.trim()).join(" | "));
  say("section-style:" + style(section, ["display", "borderTopLeftRadius"]));
  const consent = section.querySelector(".gate-consent");
  say("consent:" + consent.textContent.trim() + "," + style(consent, ["display", "cursor"]));
  const discard = need(button(section, "Discard the saved activation"), "discard-button");
  say("discard-before-consent:" + discard.disabled + "," + style(discard, ["opacity"]));
  consent.querySelector('input[type="checkbox"]').click();
  const ready = need(await waitFor(() => {
    const found = button(byTestId("saved-host-entries") ?? document, "Discard the saved activation");
    return found && !found.disabled ? found : null;
  }, 10000), "discard-enabled");
  say("discard-style:" + style(ready, ["display", "backgroundColor", "color", "opacity", "cursor"]));
  ready.click();
  const outcome = await waitFor(() => {
    const value = byTestId("saved-host-entries")?.dataset.outcome;
    return value === "discarded" || value === "kept" ? value : null;
  }, 120000);
  say("discard:" + (outcome ?? "timeout"));
  const after = byTestId("saved-host-entries");
  const told = after?.querySelector('[role="status"], [role="alert"]');
  say("discard-told:" + (told ? told.textContent.trim() + "," + style(told, ["color"]) : "nothing"));
  say("discard-buttons-left:" + (after ? after.querySelectorAll("button").length : "none"));
  say("saved-activation:" + await savedActivation());
  if (outcome !== "discarded") need(null, "discarded");

  after.scrollIntoView({ block: "center" });
  say("snapshot:" + await snapshot(@SNAPSHOT@));

  // Discarded, the next activation goes through with the new key, and the
  // Persona comes next.
  if (await activate("third-activation") !== "done") need(null, "third-activation-done");
  const persona = need(await waitFor(() => byTestId("persona-form"), 180000), "persona-form");
  say("gate:" + gateState());
  say("persona:" + persona.querySelector("h2").textContent.trim());
)JS";

TEST(SavedEntries, AnActivationSavedForALostHostKeyIsDiscardedWithConsentAndTheNextOneGoesThrough) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  DevStackWindow::Options options;
  options.first_run = false;
  const fs::path picture = saved_entries_artifact("saved-entries.png");
  DevStackWindow run(QM_BIN_DIR, with_snapshot(std::string(kSavedEntriesSteps), picture), options);
  ASSERT_TRUE(run.wait_for("gate:device_native_start_available")) << run.report();
  // The next activation meets an outage; the steps before it take many
  // seconds, so the outage is armed long before it comes.
  const std::string control(StandInActivation::kControlPath);
  EXPECT_EQ(stand_in_actor_request(run, HttpMethod::Post, control, R"({"count":1})").body_text(), R"({"count":1})");
  ASSERT_TRUE(run.wait_for("host-key:lose")) << run.report();
  // The outage was taken by the first activation alone.
  EXPECT_EQ(stand_in_actor_request(run, HttpMethod::Get, control).body_text(), R"({"count":0})");
  const fs::path key = newest_key(run.installation());
  EXPECT_FALSE(key.empty()) << "no key in the stack's key folders";
  if (!key.empty()) fs::remove(key);
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  const std::string violet = "rgb(104, 88, 232)";
  EXPECT_EQ(run.said_between("", "done"),
            (std::vector<std::string>{
                "gate:device_native_start_available",
                "local-approval-panel:Set up local approval",
                "local-approval-panel-outcome:done:Local approval is enrolled. Session refresh and protected host "
                "activation are still required; Keystead signing remains unavailable.",
                "account-refresh-panel:Refresh this account",
                "account-refresh-panel-outcome:done:The existing account session is refreshed. Protected host "
                "activation and signing are separate steps.",
                "first-activation-button:Establish this as the first native Keystead host",
                "first-activation:failed",
                "saved-activation:usable",
                "offered-after-outage:false",
                "host-key:lose",
                "saved-activation-without-key:undecided",
                "second-activation-button:Retry protected activation",
                "second-activation:failed",
                "saved-activation:unusable",
                "section:Saved activation steps",
                "section-line:A saved activation of this computer was made for another account or host key, or was "
                "changed, and can never be sent. Discarding it removes only that saved step; the next activation "
                "asks for a new system approval.",
                "section-style:block,12px",
                "consent:I understand this saved step will be discarded.,flex,default",
                "discard-before-consent:true,0.48",
                "discard-style:block," + violet + ",rgb(255, 255, 255),1,pointer",
                "discard:discarded",
                "discard-told:The saved step was discarded. Retry protected activation.,rgb(25, 45, 66)",
                "discard-buttons-left:0",
                "saved-activation:absent",
                "snapshot:true",
                "third-activation-button:Retry protected activation",
                "third-activation:done",
                "gate:connected",
                "persona:How should people see you?",
                "done",
            }))
      << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
