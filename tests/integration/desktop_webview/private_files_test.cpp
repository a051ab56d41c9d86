// A private file in the real window, against the development stack of
// `make run`: the person registers this computer as a recipient of private
// files (its recipient key in the stack's credential store, its public half
// at the stand-in actor, once per Persona), a file encrypted to that key
// reaches the running desktop as a carrier through a second start of the
// installed program, as the system starts it for a file the person opens,
// and the person reviews it, types the confirmation and has it decrypted
// into the carrier's folder. Opened again, the same carrier may not replace
// the file now there, and the person cancels it; a carrier whose file name
// would leave the folder is refused and writes nothing.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/fake_private_object_runtime.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
namespace ts = quillmarsh::test_support;
namespace json = quillmarsh::json;
using quillmarsh::test_support::DevStackWindow;
using namespace std::chrono_literals;

constexpr const char* kManifestId = "att_window-file-0001";
constexpr const char* kFileName = "minutes.txt";

fs::path fresh_artifact(const std::string& name) {
  const fs::path file = quillmarsh::test_support::window_artifact(QM_BIN_DIR, name);
  fs::remove(file);
  return file;
}

// The installed program started a second time with `carrier` alone, with
// the environment of the stack's programs, as the system starts it for a
// file the person opens: its exit code, or -1 when it had not ended in time.
int second_start(const DevStackWindow& run, const fs::path& carrier, const fs::path& log) {
  const fs::path installed = run.installed_programs() / "quillmarsh-desktop";
  const pid_t pid = ts::start_program({installed.string(), carrier.string()}, run.program_environment(), log);
  if (pid <= 0) return -1;
  const int code = ts::wait_exit(pid, 300s);
  if (code == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return code;
}

// The recipient keys the stand-in actor holds, at its own listing route.
json::Value registered_recipients(const DevStackWindow& run) {
  const auto answer = ts::stand_in_actor_request(run, quillmarsh::services::HttpMethod::Get,
                                                 "/stand-in/keystead/private-object-recipients");
  auto list = json::parse(answer.body_text());
  if (answer.status != 200 || !list || !list->is_array()) {
    throw std::runtime_error("the stand-in actor did not list the recipients");
  }
  return std::move(*list);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// What the person sees: the private files section registers this device;
// then, once the carrier has come, the review with its facts, drawn as a
// card; the decrypt button stays disabled for every text but the exact
// confirmation; "Decrypt and save" reports where the file went and the
// review leaves. The same carrier again is refused where the file already
// is, its review kept until Cancel drops it. Then a carrier naming a file
// outside its folder is refused with the check's sentence, and no review is
// offered for it; the next refresh goes through, nothing left pending.
constexpr const char* kPrivateFilesSteps = R"JS(
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
    const files = need(await waitFor(() => byTestId("private-files"), 60000), "private-files");
    need(button(files, "Enable private files on this device"), "enable-button").click();
    const registered = need(await waitFor(() => byTestId("private-files-recipient"), 180000), "recipient-registered");
    say("registered:" + registered.textContent.trim());
    say("carrier:send");

    const review = need(await waitFor(() => byTestId("private-file-review"), 300000), "private-file-review");
    review.scrollIntoView();
    say("review:" + review.querySelector(".eyebrow").textContent + " | " + review.querySelector("h2").textContent +
        " | " + review.querySelector("h2 + p").textContent.trim());
    say("facts:" + [...review.querySelectorAll("dt")].map((dt) => dt.textContent + "=" + dt.nextElementSibling.textContent).join(" | "));
    say("badge:" + (byTestId("pending-badge")?.textContent ?? "none"));
    say("look:" + style(review, ["display", "backgroundColor", "borderTopLeftRadius", "overflowWrap"]) + "|" +
        style(review.querySelector(".eyebrow"), ["color", "fontSize", "fontWeight", "textTransform"]) + "|" +
        style(review.querySelector("h2"), ["fontSize", "fontWeight"]) + "|" +
        style(review.querySelector("dl"), ["display"]) + "|" + style(review.querySelector("dd"), ["marginLeft"]) + "|" +
        style(review.querySelector("label"), ["display"]) + "|" +
        style(review.querySelector(".request-actions"), ["display", "columnGap"]));
    const field = need(review.querySelector('input[aria-label="Private file confirmation"]'), "confirmation-field");
    say("asks:" + field.closest("label").querySelector("span").textContent);
    const decrypt = () => button(byTestId("private-file-review"), "Decrypt and save");
    need(decrypt(), "decrypt-button");
    for (const typed of ["", "open @MANIFEST@", "OPEN @MANIFEST@ ", " OPEN @MANIFEST@", "OPEN  @MANIFEST@"]) {
      type(field, typed);
      await frame();
      say("typed:[" + typed + "]:disabled=" + decrypt().disabled + ":" + style(decrypt(), ["opacity", "cursor"]));
    }
    type(field, "OPEN @MANIFEST@");
    need(await waitFor(() => decrypt().disabled ? null : "enabled", 5000), "decrypt-enabled");
    say("exact:disabled=" + decrypt().disabled + ":" + style(decrypt(), ["opacity", "cursor", "backgroundColor", "color"]));
    say("snapshot:" + await snapshot(@SNAPSHOT_REVIEW@));
    decrypt().click();
    const saved = need(await waitFor(() => byTestId("opened-private-file"), 120000), "saved:" + alertText());
    say("saved:" + saved.textContent.trim());
    say("saved-look:" + style(saved, ["display"]) + "|review:" + (byTestId("private-file-review") === null ? "gone" : "shown"));
    say("snapshot:" + await snapshot(@SNAPSHOT_SAVED@));

    // The same carrier again, with the person's own file now in its place:
    // the opening is refused, the file is left alone, the review stays
    // until the person cancels it.
    say("again:send");
    const again = need(await waitFor(() => byTestId("private-file-review"), 300000), "review-again");
    type(need(again.querySelector('input[aria-label="Private file confirmation"]'), "confirmation-again"), "OPEN @MANIFEST@");
    need(await waitFor(() => decrypt().disabled ? null : "enabled", 5000), "decrypt-enabled-again");
    decrypt().click();
    const exists = need(await waitFor(() => alertText().includes("already exists") ? alertText() : null, 120000), "exists-refused");
    say("exists:" + exists + ":review:" + (byTestId("private-file-review") === null ? "gone" : "kept"));
    need(button(byTestId("private-file-review"), "Cancel"), "cancel-button").click();
    const dropped = await waitFor(() => byTestId("private-file-review") === null ? "dropped" : null, 60000);
    say("cancel:" + (dropped ?? "still-shown:" + alertText()));

    say("hostile:send");
    const refused = need(await waitFor(() => alertText().includes("metadata") ? alertText() : null, 300000), "hostile-refused");
    say("hostile:" + refused + ":review:" + (byTestId("private-file-review") === null ? "none" : "shown"));
    document.querySelector('[role="alert"]').scrollIntoView();
    say("snapshot:" + await snapshot(@SNAPSHOT_REFUSED@));

    // Refused once, the carrier is no longer held: the person's next
    // refresh goes through and nothing is pending.
    // The alert goes as the refresh starts, before it reads anything: what
    // is shown is read once the shell says this refresh has ended.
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
    need(button(document.querySelector("header.header"), "Refresh"), "refresh-button").click();
    await refreshEnded;
    const cleared = alertText() === "" ? "clear" : null;
    const after = await invoke("pending_private_object_review");
    say("refreshed:" + (cleared === null ? "error shown" : "clear") + ":pending:" + after + ":alert:" + alertText());
)JS";

std::string steps() {
  std::string out = kPrivateFilesSteps;
  auto put = [&out](const std::string& mark, const std::string& text) {
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + text.size())) {
      out.replace(at, mark.size(), text);
    }
  };
  put("@MANIFEST@", kManifestId);
  put("@SNAPSHOT_REVIEW@", "\"" + fresh_artifact("private-file-review.png").string() + "\"");
  put("@SNAPSHOT_SAVED@", "\"" + fresh_artifact("private-file-saved.png").string() + "\"");
  put("@SNAPSHOT_REFUSED@", "\"" + fresh_artifact("private-file-refused.png").string() + "\"");
  return out;
}

TEST(PrivateFilesWindow, AFileSentToThisDeviceIsReviewedAndDecryptedIntoItsFolder) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  DevStackWindow run(QM_BIN_DIR, steps());
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("carrier:send")) << run.report();

  // The stand-in actor holds this device's recipient key for the one
  // Persona of the first run.
  const json::Value recipients = registered_recipients(run);
  ASSERT_EQ(recipients.as_array().size(), 1u) << json::write_compact(recipients);
  const json::Value& recipient = recipients.as_array().front();
  const std::string ref = recipient.find("recipientRef")->as_string();
  EXPECT_EQ(ref.rfind("ckr_", 0), 0u);
  EXPECT_EQ(ref.size(), 28u);

  // A file encrypted to it arrives in a folder of the person's as a carrier,
  // which the system hands to the installed program.
  const fs::path inbox = run.home() / "Downloads";
  fs::create_directories(inbox);
  quillmarsh::test_support::PrivateObjectSend send;
  send.recipientKeyRef = ref;
  send.publicKeySpki = recipient.find("publicKeySpki")->as_string();
  const std::string plaintext = std::string("Minutes of the private meeting\n\0\x01\xff\xfe end\n", 40);
  send.plaintext.assign(plaintext.begin(), plaintext.end());
  send.originalFilename = kFileName;
  send.attachmentManifestId = kManifestId;
  const fs::path carrier = inbox / "minutes.quillmarsh-private-object";
  std::ofstream(carrier, std::ios::binary) << quillmarsh::test_support::encrypt_private_object(send);
  EXPECT_EQ(second_start(run, carrier, run.home() / "second-start.log"), 0)
      << qt::read_file_text(run.home() / "second-start.log");

  ASSERT_TRUE(run.wait_for("again:send")) << run.report();
  const fs::path written = fs::canonical(inbox) / kFileName;
  EXPECT_EQ(qt::read_file_text(written), plaintext);

  // The person edits the saved file; the same carrier opened again must not
  // replace it.
  const std::string edited = "Minutes, with the person's own notes\n";
  std::ofstream(written, std::ios::binary | std::ios::trunc) << edited;
  EXPECT_EQ(second_start(run, carrier, run.home() / "second-start.log"), 0)
      << qt::read_file_text(run.home() / "second-start.log");

  ASSERT_TRUE(run.wait_for("hostile:send")) << run.report();
  EXPECT_EQ(qt::read_file_text(written), edited);

  // A carrier whose file would be named ".." is checked before anything is
  // written; the folder keeps exactly what it had.
  send.originalFilename = "..";
  send.attachmentManifestId = "att_window-file-0002";
  const fs::path hostile = inbox / "parent.quillmarsh-private-object";
  std::ofstream(hostile, std::ios::binary) << quillmarsh::test_support::encrypt_private_object(send);
  EXPECT_EQ(second_start(run, hostile, run.home() / "second-start.log"), 0)
      << qt::read_file_text(run.home() / "second-start.log");

  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(names_in(inbox), (std::set<std::string>{"minutes.quillmarsh-private-object", kFileName,
                                                    "parent.quillmarsh-private-object"}));
  EXPECT_EQ(qt::read_file_text(written), edited);
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "registered:Protected recipient " + ref + " is registered for 1 active persona.",
                "carrier:send",
                "review:PRIVATE CHATTERLY FILE | Open minutes.txt? | The encrypted carrier will be decrypted inside "
                "native Quillmarsh. The browser never receives the content key or plaintext.",
                "facts:Type=text/plain | Size=40 bytes | Recipient=" + ref + " | Saved to=" + written.string(),
                "badge:1",
                // A file's name or path without a space breaks inside the card.
                "look:block,rgb(255, 255, 255),14px,anywhere|rgb(104, 88, 232),11px,800,uppercase|19px,700|grid|0px|grid|"
                "flex,8px",
                "asks:Type OPEN att_window-file-0001",
                "typed:[]:disabled=true:0.48,default",
                "typed:[open att_window-file-0001]:disabled=true:0.48,default",
                "typed:[OPEN att_window-file-0001 ]:disabled=true:0.48,default",
                "typed:[ OPEN att_window-file-0001]:disabled=true:0.48,default",
                "typed:[OPEN  att_window-file-0001]:disabled=true:0.48,default",
                "exact:disabled=false:1,pointer,rgb(104, 88, 232),rgb(255, 255, 255)",
                "snapshot:true",
                "saved:Saved minutes.txt to " + written.string() +
                    ". The decrypted bytes were never returned to the web surface.",
                "saved-look:block|review:gone",
                "snapshot:true",
                "again:send",
                "exists:private-object output already exists or cannot be created:review:kept",
                "cancel:dropped",
                "hostile:send",
                "hostile:private-object carrier metadata is invalid:review:none",
                "snapshot:true",
                "refreshed:clear:pending:ok:null:alert:",
                "done",
            }))
      << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
