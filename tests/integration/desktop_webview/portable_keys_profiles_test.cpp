// A portable key leaves the profile it was made in, twice, from the real
// window. One person's desktop (a window on the development stack, after its
// first run) makes a key, backs it up to an encrypted file and sends it to a
// second desktop by direct device transfer: it pastes the recipient's
// invitation, compares the code, has the stand-in actor authorize it, shows
// the sealed transfer as QR carrier frames and verifies the recipient's
// receipt. Then a fresh profile (its own first run, its own stack) restores
// that backup file. Only one window can run at a time here (one presence
// relay per user session, one stack), so the recipient of the transfer is
// played by the installed command runner (its own installation, custody
// helper and runtime folder) while the window waits; what passes between
// the two is what a person carries: the invitation, the transfer's frames
// and the receipt, as text. The other way round, a window receives a key:
// it shows its invitation, imports what a second desktop (the command
// runner again) sealed for it, and hands back the receipt.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "desktop/tests/device_transfer/two_profile_fixture.hpp"
#include "desktop/tests/portable_keys/command_runner_fixture.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/integration/desktop_webview/keystead_window_steps.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/credential_file.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/fake_source_authorizations.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::desktop::runner_fixture::Answer;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::hand_over;
using quillmarsh::test_support::keystead_window::has_custody_helper;
using quillmarsh::test_support::keystead_window::kCountAndStatus;
using quillmarsh::test_support::keystead_window::kViews;
using quillmarsh::test_support::keystead_window::with_paths;

// The runtime under which the development installation trusts the stand-in
// actor's key.
constexpr std::string_view kStandInRuntime = "fake";

// The text after `prefix` of the first line the page said with it.
std::string said_after(const DevStackWindow& run, std::string_view prefix) {
  // Lines are searched in the order they were said and the first match wins, so a later line with
  // the same prefix is not seen. With the prefix "transfer-code:" the line "transfer-code:123456"
  // gives "123456". The colon belongs in the prefix: "invitation:" must not also match the marker
  // "invitation-shown".
  for (const auto& line : run.said()) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  // An empty string stands both for "no such line" and for a line with nothing after the prefix.
  // Callers therefore wait for a later marker first, and then check the size or the form of what
  // they got.
  return {};
}

// What both transfer runs paste: text typed into a field as the person
// pastes it (what the test hands over from the other device is waited for
// with the probe's handedOver).
constexpr const char* kHandOver = R"JS(
  const typeArea = (area, value) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  };
)JS";

// A frame carrier as the person sees it: its heading, its QR code's size
// and colours, whether several frames step by themselves; then paused and
// stepped by hand from the first frame, whether each QR carries exactly its
// own frame (and draws a code of its own), and the last frame's "Next".
constexpr const char* kCarrier = R"JS(
  const showCarrier = async (carrier) => {
    const frames = JSON.parse(carrier.querySelector(".frame-list textarea").value);
    say("carrier:" + carrier.querySelector("h4").textContent.replace(/\d+ of \d+/, "<i> of <n>") + "," + carrier.dataset.playing);
    const qr = () => carrier.querySelector("svg.carrier-qr");
    const box = qr().getBoundingClientRect();
    say("qr:" + box.width + "x" + box.height + "," + style(qr(), ["display", "backgroundColor"]) + "," +
        qr().querySelector("rect").getAttribute("fill") + "," + qr().querySelector("path").getAttribute("fill"));
    if (frames.length > 1) {
      const moved = await waitFor(() => carrier.dataset.frameIndex !== "0" ? carrier.dataset.frameIndex : null, 5000);
      say("steps-by-itself:" + (moved !== null));
      await pressed(carrier, "Pause frames");
      await waitFor(() => carrier.dataset.playing === "false", 2000);
      while (!button(carrier, "Previous frame").disabled) {
        button(carrier, "Previous frame").click();
        await sleep(50);
      }
    }
    const stepped = [];
    const drawn = new Set();
    for (let i = 0; i < frames.length; i++) {
      await waitFor(() => carrier.dataset.frameIndex === String(i), 2000);
      const position = carrier.querySelector(".frame-position").textContent;
      stepped.push(qr().getAttribute("data-frame-text") === JSON.stringify(frames[i]) &&
                   position === `Frame ${i + 1} of ${frames.length}`);
      drawn.add(qr().querySelector("path").getAttribute("d"));
      if (i + 1 < frames.length) button(carrier, "Next frame").click();
    }
    say("frames:" + frames.length);
    say("each-frame-shown:" + stepped.every((ok) => ok) + "," + (drawn.size === frames.length));
    say("next-at-last:" + button(carrier, "Next frame").disabled);
    return frames;
  };
)JS";

// Runs after the helper scripts, whose typeArea and showCarrier it calls. The @NAME@ places are
// filled in by with_paths before the window starts. A marker such as "backup-saved" or
// "envelope-shown" is said after the values it announces, so once the test has seen it, those
// values can be read. A step that times out says so and returns, which leaves the reason in the
// report. The invitation is waited for up to 300000 ms, five minutes, and the receipt for ten, so
// the test has to start the recipient and import within those times.
constexpr const char* kSourceSteps = R"JS(
  // A key of this device, backed up to a file.
  const made = await generateKey();
  if (made === null) { say("created:timeout:" + alertText()); return; }
  say("created:" + made.label + "," + made.network);
  say("public-key:" + made.publicKeyCompressed);
  const { saved } = await backUp("a long backup passphrase");
  say("saved:" + saved);
  if (saved.startsWith("timeout:")) return;
  say("backup-saved");

  // The same key to another device: the recipient's invitation pasted as
  // the person copies it there, and the six digits they read there.
  await view("Keystead");
  const transfer = await waitFor(() => byTestId("device-transfer"), 10000);
  say("transfer:" + transfer.querySelector("h2").textContent.trim());
  const handed = await handedOver(@INVITATION@, 300000);
  if (handed === null) { say("invitation:timeout"); return; }
  const invitation = JSON.parse(handed);
  const seal = transfer.querySelector('[data-step="source-seal"]');
  typeArea(seal.querySelector("textarea"), invitation.frames);
  type(seal.querySelector('input[inputmode="numeric"]'), invitation.code);
  seal.querySelector('label.check input[type="checkbox"]').click();
  say("authorize:" + seal.querySelector("label.check").textContent.trim());
  const create = button(seal, "Create encrypted transfer");
  await waitFor(() => !create.disabled, 5000);
  say("create-look:" + create.disabled + "," + style(create, ["display", "backgroundColor", "color", "cursor"]));
  create.click();
  const offer = await waitFor(() => byTestId("transfer-offer") ?? (byTestId("shell-error") !== null ? "error" : null), 180000);
  if (offer === null || offer === "error") { say("offer:" + (offer ?? "timeout") + ":" + alertText()); return; }
  const code = byTestId("transfer-code");
  say("transfer-code:" + code.textContent.trim());
  say("code-look:" + style(code, ["fontSize", "fontWeight", "letterSpacing"]));

  // The sealed transfer as QR frames, one at a time, stepping by itself.
  const carrier = offer.querySelector('[data-testid="frame-carrier"]');
  await showCarrier(carrier);
  carrier.scrollIntoView();
  say("snapshot:" + (await snapshot(@CARRIER@)));
  // The whole list as the person copies it to the recipient: a field of
  // its own under its label.
  const list = carrier.querySelector(".frame-list textarea");
  say("list-look:" + style(list, ["display", "borderTopLeftRadius"]) + "," +
      (list.getBoundingClientRect().top > carrier.querySelector(".frame-controls").getBoundingClientRect().bottom));
  say("envelope:" + list.value);
  say("envelope-shown");

  // The recipient's receipt, pasted back, and the typed phrase.
  const receipt = await handedOver(@RECEIPT@, 600000);
  if (receipt === null) { say("receipt:timeout"); return; }
  const verify = transfer.querySelector('[data-step="source-verify"]');
  typeArea(verify.querySelector("textarea"), receipt);
  type(verify.querySelector('input[aria-label="Source transfer confirmation text"]'), "I VERIFIED THE TARGET IMPORT");
  await pressed(verify, "Confirm durable replica");
  const confirmed = await status("Target import verified", 180000);
  say("confirmed:" + confirmed.replace(/Receipt \S+ is/, "Receipt <id> is"));
  say("keys-after:" + text("portable-key-count"));
  document.querySelector('[data-testid="action-result"][data-place="transfer-verify"]').scrollIntoView();
  say("snapshot:" + (await snapshot(@CONFIRMED@)));
)JS";

// The Keystead view's key section once a key came from elsewhere: its
// count, the count's look, the keys it offers and the one key's public key;
// the section.
constexpr const char* kOneKeyShown = R"JS(
  const oneKeyShown = async () => {
    const keys = await waitFor(() => byTestId("portable-keys"), 30000);
    say("keystead-count:" + ((await count("portable-key-count", 1, 30000)) ? "1" : "timeout:" + text("portable-key-count")));
    say("count-look:" + style(byTestId("portable-key-count"), ["borderTopLeftRadius", "color"]));
    const choices = [...keys.querySelectorAll(".key-subsection select option")].map((o) => o.textContent.trim());
    say("choices:" + choices.join(" | "));
    const held = JSON.parse((await invoke("portable_key_inventory", {})).slice(3));
    say("public-key:" + (held.length === 1 ? held[0].publicKeyCompressed : "<" + held.length + " keys>"));
    return keys;
  };
)JS";

// The file is copied in only after the first run is ready, so this script can get here before it
// exists and has to poll. The counter named presses counts polls: Refresh is clicked at polls 0,
// 30, 60 and so on, and not at each one, which gives the view time to redraw. The passphrase must
// be the one kSourceSteps made the backup with. The receipt's id differs from run to run and is
// replaced here, before the line is said.
constexpr const char* kRestoreSteps = R"JS(
  // The backup file copied from the other computer into this person's
  // backup folder: listed once the shell is refreshed.
  await view("Recovery");
  const restore = await waitFor(() => byTestId("restore-task"), 30000);
  say("keys-before:" + text("recovery-key-count"));
  let presses = 0;
  const file = await waitFor(() => {
    const found = document.querySelector(".backup-file");
    if (found !== null) return found;
    if (presses++ % 30 === 0) button(document.querySelector(".header"), "Refresh")?.click();
    return null;
  }, 120000);
  if (file === null) { say("listed:timeout:" + restore.innerText.split("\n").join(" / ") + alertText()); return; }
  say("listed:" + file.innerText.split("\n").slice(1, 2).join());
  const review = await reviewRestore("a long backup passphrase");
  if (review === null) { say("preview:timeout:" + alertText()); return; }
  say("preview:" + review.summary);
  await pressed(review.preview, "Restore merge-only");
  const restored = await status("Restored ", 180000);
  say("restored:" + restored.replace(/Receipt \S+$/, "Receipt <id>"));
  if (restored.startsWith("timeout:")) return;

  // The key on this profile's Keystead view, as the person sees it.
  await view("Keystead");
  const keys = await oneKeyShown();
  keys.scrollIntoView();
  say("snapshot:" + (await snapshot(@RESTORED@)));
)JS";

// The wrong code is "000000", or "111111" when the real one happens to be "000000", so it differs
// from the right one in every run. waitFor keeps polling while its callback gives null, which is
// why conditions here end in "|| null": a plain false would count as an answer. The phrase to type
// is read from the preview, since its eight hex digits change with each bundle. showCarrier leaves
// the carrier on its last frame and the picture is taken after it; the test's QR check relies on
// that order.
constexpr const char* kRecipientSteps = R"JS(
  // This device receives: a one-use recipient, its invitation shown as QR
  // frames with the six digits the person compares on the other device.
  await view("Keystead");
  const transfer = await waitFor(() => byTestId("device-transfer"), 10000);
  say("keys-before:" + text("portable-key-count"));
  await pressed(transfer.querySelector('[data-step="target-invitation"]'), "Begin receiving keys");
  const invitation = await waitFor(() => byTestId("transfer-invitation") ?? (byTestId("shell-error") !== null ? "error" : null), 180000);
  if (invitation === null || invitation === "error") { say("invitation:" + (invitation ?? "timeout") + ":" + alertText()); return; }
  const comparison = byTestId("comparison-code");
  const comparisonCode = comparison.textContent.trim();
  say("comparison-code:" + comparisonCode);
  say("code-look:" + style(comparison, ["fontSize", "fontWeight", "letterSpacing"]));
  say("one-use:" + lines(invitation).split(" / ").find((l) => l.startsWith("One use")).replace(/expires .+$/, "expires <time>"));
  const carrier = invitation.querySelector('[data-testid="frame-carrier"]');
  const frames = await showCarrier(carrier);
  invitation.scrollIntoView();
  say("snapshot:" + (await snapshot(@INVITED@)));
  say("invitation:" + JSON.stringify(frames));
  say("invitation-shown");

  // The sealed transfer pasted back as the JSON list of its frames, with
  // both codes typed, and reviewed before anything is imported.
  const handed = await handedOver(@SEALED@, 600000);
  if (handed === null) { say("sealed:timeout"); return; }
  const sealed = JSON.parse(handed);
  const target = transfer.querySelector('[data-step="target-import"]');
  typeArea(target.querySelector("textarea"), sealed.frames);
  const [comparisonField, finalField] = target.querySelectorAll('input[inputmode="numeric"]');
  type(comparisonField, comparisonCode);
  // A final code mistyped first: refused in so many words, nothing shown
  // for import, and the recipient kept for the right one.
  type(finalField, sealed.code === "000000" ? "111111" : "000000");
  await pressed(target, "Review encrypted transfer");
  const refused = await waitFor(() => byTestId("shell-error")?.textContent.trim() || null, 60000);
  say("mistyped:" + refused + "," + (byTestId("transfer-preview") === null));
  type(finalField, sealed.code);
  await pressed(target, "Review encrypted transfer");
  await waitFor(() => byTestId("shell-error") === null || null, 5000);
  const preview = await waitFor(() => byTestId("transfer-preview") ?? (byTestId("shell-error") !== null ? "error" : null), 180000);
  if (preview === null || preview === "error") { say("preview:" + (preview ?? "timeout") + ":" + alertText()); return; }
  const shown = lines(preview).split(" / ");
  say("preview:" + shown.join(" | ").replace(/^(.* \| Type IMPORT )[0-9A-F]{8}\./, "$1<bundle>."));
  const asked = /^Type (.+)\.$/.exec(shown.find((l) => l.startsWith("Type ")) ?? "");
  const importButton = button(preview, "Import and consume recipient");
  say("import-before:" + importButton.disabled);
  preview.querySelector('label.check input[type="checkbox"]').click();
  type(preview.querySelector('input[aria-label="Device transfer import confirmation text"]'), asked ? asked[1] : "");
  await waitFor(() => !importButton.disabled, 5000);
  say("import-look:" + importButton.disabled + "," + style(importButton, ["display", "backgroundColor", "color", "cursor"]));
  importButton.click();
  const imported = await status("Imported ", 180000);
  say("imported:" + imported);
  if (imported.startsWith("timeout:")) return;

  // The receipt the person carries back to the source, read-only in a
  // field of its own; the recipient and its invitation are gone.
  const receipt = await waitFor(() => byTestId("target-receipt"), 10000);
  say("receipt-look:" + receipt.readOnly + "," + style(receipt, ["display", "borderTopLeftRadius"]) + "," +
      receipt.closest("label").textContent.replace(receipt.value, "").trim());
  say("invitation-after:" + (byTestId("transfer-invitation") === null));
  receipt.scrollIntoView({ block: "center" });
  say("snapshot:" + (await snapshot(@RECEIPT@)));
  say("receipt:" + receipt.value);
  say("receipt-shown");

  // The received key in this device's key section, as the person sees it.
  const keys = await oneKeyShown();
  // Chosen from the list, the key opens with its label and its reference.
  const chooser = keys.querySelector(".key-subsection select");
  const received = [...chooser.options].find((o) => o.value !== "");
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(chooser, received.value);
  chooser.dispatchEvent(new Event("change", { bubbles: true }));
  const editor = await waitFor(() => byTestId("portable-key-editor"), 10000);
  if (editor === null) { say("editor:timeout"); return; }
  say("key-ref:" + received.value);
  say("editor:" + editor.querySelector(".key-form input").value + "," + style(editor.querySelector(".key-form input"), ["display", "borderTopLeftRadius"]) +
      "," + editor.querySelector("p").textContent.includes(received.value));
  editor.scrollIntoView({ block: "center" });
  say("snapshot:" + (await snapshot(@RECEIVED@)));
)JS";

// "RUNTIME=BASE64" of the stand-in actor's runtime key, as the window's
// installation pins it.
std::string stand_in_trust(const DevStackWindow& window) {
  // The file is looked for by name anywhere below the installation, so its exact folder does not
  // matter here. The installation must already be there, since the iterator throws on a missing
  // folder; both tests call this only after the window has passed its first run.
  for (const auto& entry : fs::recursive_directory_iterator(window.installation())) {
    if (entry.path().filename() != "actor-trust-keys.json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration. A file that does not parse, is not an object or lacks the runtime gives a null
    // key, and the search goes on to the next file.
    auto keys = quillmarsh::json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    const auto* key = keys && keys->is_object() ? keys->find(std::string(kStandInRuntime)) : nullptr;
    // The result has the form "fake=<base64>", which is what QM_TEST_ACTOR_TRUST_KEY is set to and
    // what the receiving test rebuilds from the actor's own key to compare.
    if (key != nullptr && key->is_string()) return std::string(kStandInRuntime) + "=" + key->as_string();
  }
  // Empty means that no file named a key for the runtime. Both callers check for it, one directly
  // and one by comparing with the expected text.
  return {};
}

// Drives one window at a time and plays the recipient beside it. The temporary folder, the TPM and
// the runner's installation serve the whole test, while the recipient's session is a local of the
// test body and so ends before the folder is removed.
class PortableKeysProfilesWindow : public quillmarsh::desktop::runner_fixture::InstalledCommandRunnerTest {
 protected:
  // The recipient: an installation of its own whose program is the command
  // runner, kept running between steps, with its own runtime folder (and so
  // its own presence relay beside the window's) and credential file, trusting
  // the actor keys the window's installation trusts.
  std::unique_ptr<RunnerSession> start_recipient(const DevStackWindow& window) {
    // Everything the recipient writes goes below this one folder: its runtime, local and home
    // folders and its credential file. Nothing is shared with the window's profile, so a key found
    // here later can only have come through the transfer.
    const fs::path dir = dir_.path() / "recipient";
    fs::path desktop;
    // The path of the installed program comes back through the last argument and is what the
    // session is started with below.
    install_runner(dir, "portable-keys-profiles-recipient", desktop);
    // A fatal assertion inside a helper only returns from that helper, so the failure has to be
    // asked for here. The null result then makes the caller's ASSERT_NE end the test.
    if (HasFatalFailure()) return nullptr;
    fs::create_directories(dir / "run");
    // A runtime folder named by XDG_RUNTIME_DIR has to be open to its owner alone. A newly made
    // folder takes its mode from the umask, often 0755, so the mode is replaced with exactly 0700
    // and not added to.
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    // The recipient begins with a credential file that exists but holds no entries, so it takes
    // over no credential from the window.
    quillmarsh::custody::StoredCredentialMap none;
    EXPECT_TRUE(quillmarsh::testing::save_credential_file(dir / "credentials.json", none));
    const std::string trust = stand_in_trust(window);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a pointer.
    EXPECT_FALSE(trust.empty()) << "the window's installation names no stand-in actor key";
    // The values are owned strings, since most are built from temporary paths and have to live
    // until the loop below has passed them to setenv, which copies them.
    const std::pair<const char*, std::string> settings[] = {
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"LOCALAPPDATA", (dir / "local").string()},
        {"HOME", (dir / "home").string()},
        {"QM_TEST_APP_INSTANCE_ID", "app-recipient"},
        {"QM_TEST_CREDENTIAL_FILE", (dir / "credentials.json").string()},
        {"QM_TEST_ACTOR_TRUST_KEY", trust},
    };
    // These change the environment of the test process itself, so the order counts: the window is
    // already running when this is called and keeps the values it was started with, while the
    // session constructed next is started under the new ones. The last argument, 1, overwrites a
    // value that is already set, which HOME and XDG_RUNTIME_DIR usually are.
    for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
    return std::make_unique<RunnerSession>(desktop);
  }

  // Holds the recipient's installation, the files handed to the window and the copy of the backup.
  // That copy has to outlast the first window, so it cannot stay in that window's home.
  quillmarsh::testing::TempDir dir_;
};

// Test and page script run side by side and meet at two kinds of points: the test waits for
// markers the page says, and the page waits for files the test writes. The sequence is backup,
// invitation to the window, envelope to the recipient, receipt to the window, and then the restore
// in a second window. Moving a hand-over before the marker or the command that yields its content
// leaves one side waiting until its time runs out.
TEST_F(PortableKeysProfilesWindow, AKeyIsSentToASecondDeviceAndItsBackupRestoredInAFreshProfile) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  // Checked before anything is started, so an ordinary user's run is skipped at once and does not
  // fail later inside the custody helper.
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  ASSERT_NE(tpm_, nullptr);
  using quillmarsh::json::Value;
  // The two paths are written into the page script before the files exist. The script waits for
  // each to appear, and hand_over creates them further down when their content is known.
  const fs::path invitation_file = dir_.path() / "invitation.json";
  const fs::path receipt_file = dir_.path() / "receipt.json";
  const fs::path carrier_picture = artifact("portable-key-transfer-carrier.png");
  const fs::path confirmed_picture = artifact("portable-key-transfer-confirmed.png");
  const fs::path restored_picture = artifact("portable-key-restored-fresh-profile.png");
  // The order of the pieces matters: the helpers are const arrow functions, which JavaScript does
  // not let code use before their definition has run, so kSourceSteps comes last. The first piece
  // is made a std::string because two C string pointers cannot be added.
  const std::string steps = with_paths(std::string(kViews) + kCountAndStatus + kHandOver + kCarrier + kSourceSteps,
                                       {{"INVITATION", invitation_file},
                                        {"RECEIPT", receipt_file},
                                        {"CARRIER", carrier_picture},
                                        {"CONFIRMED", confirmed_picture}});

  // These three are declared outside the block because they carry the first run's results into the
  // second. The block itself ends the source window before the fresh one is started, as two cannot
  // run at once.
  fs::path backup_copy;
  fs::path backup_place;  // the file's place under the home, as it was made
  std::string public_key;
  {
    DevStackWindow source(QM_BIN_DIR, steps);
    ASSERT_TRUE(source.wait_for("first-run:ready")) << source.report();
    // The script returns early when a key cannot be made, so a missing marker can mean a failure
    // or merely a stack without the real custody helper. The wait for "done" lets the script
    // finish, so that the report is complete; its result does not matter. Only then is it decided
    // whether to skip or to fail.
    if (!source.wait_for("backup-saved", 600s)) {
      source.wait_for("done", 60s);
      if (!has_custody_helper(source)) GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
      FAIL() << source.report();
    }
    // Safe to read at this point because the script says the public key before it starts the
    // backup. It is the reference for the recipient's inventory and for the restored profile.
    public_key = said_after(source, "public-key:");
    // The file as the person finds it in their own folder: kept for the
    // fresh profile, owner-only on the disk.
    const std::regex saved(R"(Saved 1 key\(s\) to (/.+\.json)\.)");
    // The match holds iterators into the searched string, so saved_line has to be a named string
    // that lives as long as the match. The whole line must fit: "Saved 1 key(s) to
    // /home/a/k.json." gives "/home/a/k.json", with the sentence's own full stop left out. Another
    // count or a relative path does not match.
    std::smatch where;
    const std::string saved_line = said_after(source, "saved:");
    ASSERT_TRUE(std::regex_match(saved_line, where, saved)) << saved_line;
    const fs::path made = where[1].str();
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    // st_mode also holds the file type, so it is masked down to the nine permission bits before
    // the comparison. 0600 is read and write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // With a home of /h and a file /h/backups/k.json this gives backups/k.json. A result that
    // starts with ".." would mean the file lies outside the home, and could not be put at the same
    // place in another profile.
    backup_place = fs::relative(made, source.desktop_home());
    ASSERT_FALSE(backup_place.empty() || backup_place.begin()->string() == "..") << made;
    backup_copy = dir_.path() / made.filename();
    fs::copy_file(made, backup_copy);

    // The recipient begins; its invitation and code go to the window.
    auto recipient = start_recipient(source);
    ASSERT_NE(recipient, nullptr);
    // The window's script is by now at or near its wait for the invitation. The code and the
    // frames both come from this one answer and belong together.
    const Answer begun = recipient->run("portable_key_begin_receive_transfer", "{}");
    ASSERT_TRUE(begun.ok) << begun.text;
    const Value invitation = begun.value();
    const std::string comparison_code = invitation.find("comparisonCode")->as_string();
    // The frames are written as JSON text and then placed as a string inside another JSON object.
    // The script parses the outer object once and pastes the inner text as it is, which is the
    // form the page's text field takes.
    hand_over(invitation_file,
              quillmarsh::json::write_compact(Value(Value::Object{
                  {"frames", Value(quillmarsh::json::write_compact(*invitation.find("invitationFrames")))},
                  {"code", Value(comparison_code)}})));

    // The marker comes after both the transfer code and the envelope, so the two reads below find
    // their lines.
    ASSERT_TRUE(source.wait_for("envelope-shown", 600s)) << source.report();
    const std::string transfer_code = said_after(source, "transfer-code:");
    // Parsed back into a JSON array, since the runner's command takes the frames as a list and not
    // as pasted text. If the page said something else here, the next check stops with the report.
    auto envelope_frames = quillmarsh::json::parse(said_after(source, "envelope:"));
    ASSERT_TRUE(envelope_frames && envelope_frames->is_array()) << source.report();

    // The recipient reviews what the import would do, imports, and its
    // receipt goes back to the window.
    Value::Object transfer{{"envelopeFrames", *envelope_frames},
                           {"comparisonCode", Value(comparison_code)},
                           {"transferCode", Value(transfer_code)}};
    // The preview and the import are given the same transfer, with the comparison code from the
    // recipient's own invitation and the transfer code read off the window.
    const Answer previewed = recipient->run("portable_key_device_transfer_import_preview",
                                            quillmarsh::json::write_compact(Value(transfer)));
    ASSERT_TRUE(previewed.ok) << previewed.text;
    // Kept in a named value because comparison is a reference into it, and because the import
    // arguments are built from it below.
    const Value preview = previewed.value();
    const Value& comparison = *preview.find("comparison");
    // One addition and no conflict is what a recipient without keys should report for a transfer
    // of one key.
    EXPECT_EQ(comparison.find("summary")->find("addCount")->as_unsigned(), 1u);
    EXPECT_EQ(comparison.find("summary")->find("conflictCount")->as_unsigned(), 0u);
    // The arguments are made from the transfer together with its preview, so the import can only
    // follow a preview that succeeded.
    const Answer imported = recipient->run(
        "portable_key_import_device_transfer",
        quillmarsh::json::write_compact(quillmarsh::desktop::runner_fixture::import_arguments(transfer, preview)));
    ASSERT_TRUE(imported.ok) << imported.text;
    // Handed over only after the import has succeeded. The window's script is blocked until this
    // file appears, and what it then types states that the import was verified.
    hand_over(receipt_file, imported.value().find("receiptJson")->as_string());
    // Asks the recipient itself what it now holds, independently of the receipt: exactly one key,
    // with the same public key the window showed when it was made.
    const Answer listed = recipient->run("portable_key_inventory", "{}");
    ASSERT_TRUE(listed.ok) << listed.text;
    ASSERT_EQ(listed.value().as_array().size(), 1u) << listed.text;
    EXPECT_EQ(listed.value().as_array()[0].find("publicKeyCompressed")->as_string(), public_key);

    ASSERT_TRUE(source.wait_for("done", 600s)) << source.report();
    EXPECT_EQ(source.finish(), 0);
    // The lines begin after "first-run:ready" and include "done". They are a copy, which the loop
    // below rewrites in place.
    auto said = source.said_between("first-run:ready", "done");
    // Only values that change from run to run are replaced, and mostly only in their expected
    // form, so a line such as "saved:timeout:..." stays as it is and shows in the comparison.
    // "frames:3" becomes "frames:<two or more>", while "frames:1" is kept and fails the
    // comparison.
    for (auto& line : said) {
      if (line.starts_with("public-key:")) line = "public-key:<key>";
      if (line.starts_with("saved:Saved 1 key(s) to ")) line = "saved:Saved 1 key(s) to <backup file>.";
      if (line == "transfer-code:" + transfer_code) line = "transfer-code:<code>";
      if (line.starts_with("envelope:")) line = "envelope:<frames>";
      // A key's sealed transfer does not fit one QR code.
      if (line.starts_with("frames:") && std::stoul(line.substr(7)) >= 2) line = "frames:<two or more>";
    }
    // The replacement above would also hide an empty or shortened code, so its length is checked
    // by itself.
    EXPECT_EQ(transfer_code.size(), 6u);
    // The whole list is compared, so a missing, extra or reordered step fails as well as a wrong
    // value. "keys-after:1" shows that sending a key leaves it on the source. The colours and
    // sizes are the computed styles the page reported.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "created:Primary identity,testnet",
                        "public-key:<key>",
                        "saved:Saved 1 key(s) to <backup file>.",
                        "backup-saved",
                        "transfer:Move portable keys with two visible codes",
                        "authorize:I authorize transferring all 1 selected portable key(s). Payment and on-chain keys "
                        "are high risk.",
                        "create-look:false,inline-block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
                        "transfer-code:<code>",
                        "code-look:30px,700,9px",
                        "carrier:Encrypted transfer carrier frames <i> of <n>,true",
                        "qr:320x320,block,rgb(255, 255, 255),#ffffff,#000000",
                        "steps-by-itself:true",
                        "frames:<two or more>",
                        "each-frame-shown:true,true",
                        "next-at-last:true",
                        "snapshot:true",
                        "list-look:block,8px,true",
                        "envelope:<frames>",
                        "envelope-shown",
                        "confirmed:Target import verified. Receipt <id> is now consumed.",
                        "keys-after:1",
                        "snapshot:true",
                        "done",
                    }))
        << source.report();
    // Asked only after finish, when the window and what it started should be gone.
    EXPECT_EQ(source.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
  }

  // A fresh profile, its own first run: the file is put where this person's
  // backups are kept, and restored there.
  std::string restore_steps = with_paths(std::string(kViews) + kCountAndStatus + kOneKeyShown + kRestoreSteps, {{"RESTORED", restored_picture}});
  DevStackWindow fresh(QM_BIN_DIR, restore_steps);
  ASSERT_TRUE(fresh.wait_for("first-run:ready")) << fresh.report();
  // This works only because backup_place is relative: joining an absolute path with "/" would drop
  // the new home and point back at the first profile's file.
  const fs::path placed = fresh.desktop_home() / backup_place;
  // The fresh profile may not have a backup folder yet. Missing parents are created too, but only
  // the folder that holds the file is then set to 0700.
  fs::create_directories(placed.parent_path());
  fs::permissions(placed.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  fs::copy_file(backup_copy, placed);
  // Sets exactly 0600 again, the mode the file was found with in the first profile, whatever the
  // copy gave it.
  fs::permissions(placed, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(fresh.wait_for("done", 600s)) << fresh.report();
  EXPECT_EQ(fresh.finish(), 0);
  auto restored = fresh.said_between("first-run:ready", "done");
  // Only the line that carries the first profile's key is rewritten. Any other key stays in the
  // list as its raw value and fails the comparison.
  for (auto& line : restored) {
    if (line == "public-key:" + public_key) line = "public-key:<the same key>";
  }
  // "keys-before:0" is what gives the rest its meaning: the key seen afterwards came from the file
  // and was not there before.
  EXPECT_EQ(restored, (std::vector<std::string>{
                          "keys-before:0",
                          "listed:1 key(s) · keys only",
                          "preview:1 add, 0 already present, 0 conflict.",
                          "restored:Restored 1 key(s); skipped 0. Receipt <id>",
                          "keystead-count:1",
                          "count-look:999px,rgb(75, 60, 196)",
                          "choices:Choose a key | Primary identity · testnet",
                          "public-key:<the same key>",
                          "snapshot:true",
                          "done",
                      }))
      << fresh.report();
  EXPECT_TRUE(fs::exists(restored_picture));
  EXPECT_EQ(fresh.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

// The other way round: the window receives. The source is a second desktop
// played by the installed command runner (its own installation, custody
// helper, runtime folder and account service) whose session is linked to an
// actor that signs source authorizations with the stand-in actor's key under
// the runtime the window's installation trusts, so the window accepts the
// transfer as it would one the stand-in actor authorized.
class PortableKeyReceivingWindow : public quillmarsh::desktop::profile_account_service::TwoProfileTest {
 protected:
  // Signs under the same runtime name that stand_in_trust looks up. It is declared before source_,
  // so it is destroyed after the profile that is linked to it.
  quillmarsh::test_support::FakeSourceAuthorizations actor_{std::string(kStandInRuntime)};
  // Empty until install_profile fills it in the test body; each later command of the source runs
  // against it.
  quillmarsh::desktop::profile_account_service::TransferProfile source_;
};

// The roles are reversed: the window's invitation goes to the source, the sealed frames and their
// code come back through a file, and the receipt's text goes to the source as a command argument.
// Only one file is needed here, as the window waits for outside input just once.
TEST_F(PortableKeyReceivingWindow, AKeyIsReceivedFromAnotherDeviceAndItsSourceConfirms) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  using quillmarsh::json::Value;
  const fs::path sealed_file = dir_.path() / "sealed.json";
  const fs::path invited_picture = artifact("portable-key-receive-invitation.png");
  const fs::path receipt_picture = artifact("portable-key-receive-receipt.png");
  const fs::path received_picture = artifact("portable-key-received.png");
  // In this script @RECEIPT@ is the picture of the receipt, while in the sending script the same
  // name stands for the file that brings the receipt in. kOneKeyShown and kCarrier must both come
  // before kRecipientSteps, which calls them.
  const std::string steps = with_paths(std::string(kViews) + kCountAndStatus + kHandOver + kCarrier + kOneKeyShown + kRecipientSteps,
                                       {{"SEALED", sealed_file},
                                        {"INVITED", invited_picture},
                                        {"RECEIPT", receipt_picture},
                                        {"RECEIVED", received_picture}});

  // Constructed before XDG_RUNTIME_DIR is changed below, so the window starts with the original
  // runtime folder and only the source gets the new one. The source is then set up while the
  // window goes through its first run.
  DevStackWindow window(QM_BIN_DIR, steps);
  // Meanwhile the source makes the key it will send, in a runtime folder
  // of its own (its presence relay and its account service's pipe beside
  // the window's).
  const fs::path source_run = dir_.path() / "source-run";
  fs::create_directories(source_run);
  // Exactly 0700, as a runtime folder has to be; create_directories alone would leave the mode to
  // the umask.
  fs::permissions(source_run, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", source_run.c_str(), 1);
  // Has to follow the setenv above, so that what the profile starts uses its own runtime folder.
  install_profile(source_, "app-source", actor_);
  // install_profile reports fatal failures only by returning, so they are picked up here before
  // the first command is run.
  ASSERT_FALSE(HasFatalFailure());
  // Binds the profile and its actor, so each call names only the command and its arguments. The
  // arguments are taken by value and moved into the JSON value.
  const auto run = [&](std::string_view command, Value::Object args) {
    return run_profile(source_, actor_, command, Value(std::move(args)));
  };
  // The request is a list read by position. Its first two entries come back on the window's page,
  // as the choice "Travelling key · testnet".
  const auto made = run("portable_key_generate",
                        {{"request", *quillmarsh::json::parse(R"(["Travelling key","testnet","signin","signin","identity"])")}});
  ASSERT_TRUE(made.ok) << made.text;
  // Used twice: to name the key that is to be sealed, and at the end to check that the window
  // holds the key under the same reference.
  const std::string key_ref = made.value().find("keyRef")->as_string();
  const auto listed = run("portable_key_inventory", {});
  // The && keeps the answer's value from being read when the command failed.
  ASSERT_TRUE(listed.ok && listed.value().as_array().size() == 1) << listed.text;
  const std::string public_key = listed.value().as_array()[0].find("publicKeyCompressed")->as_string();

  ASSERT_TRUE(window.wait_for("first-run:ready")) << window.report();
  // The window trusts what the source's actor signs.
  const auto trusted = actor_.trust_keys();
  // Exactly one key must be trusted, since only the first entry is compared below.
  ASSERT_EQ(trusted.size(), 1u);
  // Both names refer into trusted, which is why the map is kept in a variable.
  const auto& [runtime, key] = *trusted.begin();
  // Needs the first run to be over, so that the installation's trust file exists. A mismatch shows
  // up here as two differing strings, long before it could appear as a transfer the window
  // refuses.
  ASSERT_EQ(stand_in_trust(window), runtime + "=" + quillmarsh::base64_encode(std::span<const std::uint8_t>(key)));
  // As in the sending test, a missing marker is first checked against a stack without the real
  // custody helper and only then counted as a failure.
  if (!window.wait_for("invitation-shown", 600s)) {
    window.wait_for("done", 60s);
    if (!has_custody_helper(window)) GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
    FAIL() << window.report();
  }

  // The person carries the invitation's frames and its code to the source,
  // which seals the key for this recipient; the frames and the final code
  // come back.
  const std::string comparison_code = said_after(window, "comparison-code:");
  // The script says "invitation:" with the frames right before the marker waited for above. Its
  // failure lines share the prefix, but after them it returns and the marker does not come.
  auto invitation_frames = quillmarsh::json::parse(said_after(window, "invitation:"));
  ASSERT_TRUE(invitation_frames && invitation_frames->is_array()) << window.report();
  const auto created = run("portable_key_create_device_transfer",
                           {{"invitationFrames", *invitation_frames},
                            {"comparisonCode", Value(comparison_code)},
                            {"keyRefs", Value(Value::Array{Value(key_ref)})},
                            {"includeSeed", Value(false)},
                            {"highRiskConfirmed", Value(true)}});
  ASSERT_TRUE(created.ok) << created.text;
  // One entry means that the actor was asked for a single authorization, and that it was for the
  // source's own installation.
  EXPECT_EQ(actor_.issued_to(), std::vector<std::string>{"app-source"});
  // Kept until the confirmation below, which needs the source receipt id from the same answer.
  const Value offer = created.value();
  const std::string transfer_code = offer.find("transferCode")->as_string();
  // The same shape the sending test uses: an object whose frames are JSON text within a string.
  // The script first tries a wrong final code and only then types this one.
  hand_over(sealed_file, quillmarsh::json::write_compact(Value(Value::Object{
                             {"frames", Value(quillmarsh::json::write_compact(*offer.find("envelopeFrames")))},
                             {"code", Value(transfer_code)}})));

  // The window's receipt confirms the source's transfer.
  ASSERT_TRUE(window.wait_for("receipt-shown", 600s)) << window.report();
  // Joins the two halves: the id of the source's own transfer and the receipt the window wrote
  // after importing it. The phrase is the one the sending test types into the window.
  const auto confirmed = run("portable_key_confirm_source_transfer",
                             {{"sourceReceiptId", *offer.find("sourceReceiptId")},
                              {"targetReceiptJson", Value(said_after(window, "receipt:"))},
                              {"confirmationText", Value("I VERIFIED THE TARGET IMPORT")}});
  ASSERT_TRUE(confirmed.ok) << confirmed.text;
  EXPECT_EQ(confirmed.value().find("confirmed")->as_bool(), true);

  // The page goes on after the receipt, to the key section and the editor, so the list is complete
  // only at "done".
  ASSERT_TRUE(window.wait_for("done", 600s)) << window.report();
  EXPECT_EQ(window.finish(), 0);
  auto said = window.said_between("first-run:ready", "done");
  // Key, reference and comparison code are replaced only when they equal the values known from the
  // source or read earlier. A key that changed on its way would stay visible and fail the
  // comparison.
  for (auto& line : said) {
    if (line == "comparison-code:" + comparison_code) line = "comparison-code:<code>";
    if (line.starts_with("invitation:")) line = "invitation:<frames>";
    if (line.starts_with("receipt:")) line = "receipt:<receipt>";
    if (line == "public-key:" + public_key) line = "public-key:<the source's key>";
    if (line == "key-ref:" + key_ref) line = "key-ref:<the source's key ref>";
  }
  EXPECT_EQ(comparison_code.size(), 6u);
  // The final "true" of the "mistyped" line says that no preview appeared for the wrong code, and
  // the preview after it shows that the same recipient still accepted the right one.
  // "import-before:true" means the button was disabled until the box was ticked and the phrase
  // typed.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "keys-before:0",
                      "comparison-code:<code>",
                      "code-look:30px,700,9px",
                      "one-use:One use · expires <time>",
                      "carrier:Invitation carrier frames <i> of <n>,true",
                      "qr:320x320,block,rgb(255, 255, 255),#ffffff,#000000",
                      "steps-by-itself:true",
                      "frames:2",
                      "each-frame-shown:true,true",
                      "next-at-last:true",
                      "snapshot:true",
                      "invitation:<frames>",
                      "invitation-shown",
                      "mistyped:device transfer does not match the accepted invitation and codes,true",
                      "preview:1 add, 0 identical, 0 conflict. | I reviewed every effect. Existing private material "
                      "will never be overwritten. | Type IMPORT <bundle>. | Import and consume recipient",
                      "import-before:true",
                      "import-look:false,inline-block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
                      "imported:Imported 1 and preserved 0 identical key(s). Copy the one-use receipt back to the source.",
                      "receipt-look:true,block,8px,Generated target import receipt",
                      "invitation-after:true",
                      "snapshot:true",
                      "receipt:<receipt>",
                      "receipt-shown",
                      "keystead-count:1",
                      "count-look:999px,rgb(75, 60, 196)",
                      "choices:Choose a key | Travelling key · testnet",
                      "public-key:<the source's key>",
                      "key-ref:<the source's key ref>",
                      "editor:Travelling key,block,9px,true",
                      "snapshot:true",
                      "done",
                  }))
      << window.report();
  EXPECT_TRUE(fs::exists(receipt_picture));
  // The QR code as the window drew it, read from its picture as the other
  // device's camera reads it: the invitation's last frame, where the page
  // left it after stepping.
  const auto read_back = quillmarsh::platform::run_and_capture(
      "/usr/bin/zbarimg", {"--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", "-Sbinary", invited_picture.string()},
      std::size_t{1} << 20, 60s);
  // Separates a reader that could not be run from one that ran and read something unexpected,
  // which the checks below report.
  ASSERT_TRUE(read_back) << "zbarimg (zbar-tools) could not be run";
  // Each QR code holds its frame as JSON text, so the reader's output is parsed and compared as a
  // value and not letter by letter.
  const auto scanned = quillmarsh::json::parse(read_back->output);
  ASSERT_TRUE(scanned) << read_back->output << read_back->error_output;
  // The invitation has two frames, so this is the second. Together with the page's own check of
  // data-frame-text, it shows that the drawn pattern can be read and carries that frame.
  EXPECT_EQ(*scanned, invitation_frames->as_array().back());
  EXPECT_TRUE(fs::exists(received_picture));
  EXPECT_EQ(window.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
