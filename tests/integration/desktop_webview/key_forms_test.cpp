// The Keystead view's key forms in the real window, after a person's first
// run on the development stack, each through the page's own controls and
// the real custody helper: a key imported from a typed WIF (the field is
// emptied once it is handed over), a 12-word recovery phrase made, its
// requested words confirmed and installed, a second key derived from it,
// and the imported key relabelled and archived. The imported key signs a
// digest while it is active (the page has no control for that: it is asked
// of the desktop itself) and refuses once archived; the signature is checked
// here against the key's known public half.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/secp256k1.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "tests/integration/desktop_webview/keystead_window_steps.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"

namespace {

namespace fs = std::filesystem;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::with_path;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::has_custody_helper;
using quillmarsh::test_support::keystead_window::kCountAndStatus;
using quillmarsh::test_support::keystead_window::kViews;

// The compressed mainnet WIF of the secret 1: its public half is the
// curve's generator.
constexpr const char* kWif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
// The compressed form is 33 bytes, so 66 hex digits: 02 for an even y, then the 32-byte x. The
// text serves twice, as the end of the expected imported: line and as the key the signature is
// verified with, so it has to change together with kWif.
constexpr const char* kWifPublic = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The digest the imported key signs: 32 bytes 0x11, as base64.
constexpr const char* kDigest = "ERERERERERERERERERERERERERERERERERERERERERE=";

// A template: @WIF@, @DIGEST@ and @SNAPSHOT@ are not JavaScript until the test puts quoted strings
// in their place. Replies of invoke carry ok: ahead of the JSON, which slice(3) cuts off. choose
// calls the prototype's own value setter, past any setter a page library has put on the element,
// and dispatches the bubbling change itself, because setting a value from script fires none. The
// requested words are found by their label: "Word 7" gives slice(5) as 7 and so words[6]. Signing
// is tried before and after archiving with the same keyRef, which the new label leaves as it was.
constexpr const char* kKeyFormsSteps = R"JS(
  const choose = (select, value) => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, value);
    select.dispatchEvent(new Event("change", { bubbles: true }));
  };
  const keysNow = async () => JSON.parse((await invoke("portable_key_inventory", {})).slice(3));
  const describe = (k) => k.label + "," + k.network + "," + k.source + "," + k.status;
  await view("Keystead");
  const keys = need(await waitFor(() => byTestId("portable-keys"), 30000), "portable-keys");
  const form = keys.querySelector(".key-form");
  const labelField = need(form.querySelector("input"), "label-field");
  const [network] = form.querySelectorAll("select");
  const field = (start) => [...keys.querySelectorAll(".key-subsection label")]
    .find((l) => l.textContent.startsWith(start))?.querySelector("input") ?? null;

  // Import by WIF: the field hides what is typed, the button waits for it,
  // and the text is gone once the key is made.
  type(labelField, "Imported key");
  choose(network, "mainnet");
  const wif = need(field("Import compressed WIF"), "wif-field");
  say("wif-field:" + wif.type + "," + wif.autocomplete);
  const importWif = need(button(keys, "Validate and import WIF"), "wif-button");
  say("wif-button-empty:" + importWif.disabled + "," + style(importWif, ["opacity", "cursor"]));
  type(wif, @WIF@);
  need(await waitFor(() => !importWif.disabled || null, 5000), "wif-button-enabled");
  importWif.click();
  need(await count("portable-key-count", 1, 180000) || null, "wif-imported");
  const imported = (await keysNow())[0];
  say("imported:" + describe(imported) + "," + imported.publicKeyCompressed);
  say("wif-field-after:" + JSON.stringify(field("Import compressed WIF").value) + ":" + alertText());

  // A recovery phrase: shown once, its requested words confirmed, then
  // installed with a key of its own.
  type(labelField, "Phrase key");
  choose(network, "testnet");
  need(await pressed(keys, "Create a 12-word recovery phrase") || null, "phrase-button");
  const phraseForm = need(await waitFor(() => byTestId("recovery-phrase-form"), 180000), "recovery-phrase-form");
  const words = byTestId("recovery-phrase").textContent.trim().split(/\s+/);
  say("phrase:" + words.length + "," + style(byTestId("recovery-phrase"), ["display"]));
  const asked = [...phraseForm.querySelectorAll("label")].map((l) => l.textContent.trim());
  say("phrase-asks:" + asked.length + "," + asked.every((a) => /^Word ([1-9]|1[0-2])$/.test(a)));
  const install = need(button(phraseForm, "Confirm and install phrase"), "install-button");
  say("install-empty:" + install.disabled);
  for (const label of phraseForm.querySelectorAll("label")) {
    const position = Number(label.textContent.trim().slice(5));
    type(label.querySelector("input"), words[position - 1]);
  }
  need(await waitFor(() => !install.disabled || null, 5000), "install-enabled");
  install.click();
  need(await count("portable-key-count", 2, 180000) || null, "phrase-installed");
  say("phrase-form-after:" + (byTestId("recovery-phrase-form") === null) + ":" + alertText());

  // A key derived from the installed phrase.
  type(labelField, "Derived key");
  need(await pressed(keys, "Derive from installed phrase") || null, "derive-button");
  need(await count("portable-key-count", 3, 180000) || null, "derived");
  const made = await keysNow();
  say("keys:" + made.map(describe).sort().join(" | "));
  const fromPhrase = made.filter((k) => k.label !== "Imported key");
  say("phrase-keys-differ:" + (fromPhrase.length === 2 && fromPhrase[0].publicKeyCompressed !== fromPhrase[1].publicKeyCompressed));

  // The imported key signs while it is active.
  const sign = async () => invoke("portable_key_sign_digest",
    { keyRef: imported.keyRef, digestBase64: @DIGEST@, highRiskConfirmed: true });
  const signed = await sign();
  say("signed:" + (signed.startsWith("ok:") ? JSON.parse(signed.slice(3)).compactSignature : signed));

  // Relabelled, then archived, through the key's editor.
  const picker = [...keys.querySelectorAll(".key-subsection select")].pop();
  choose(picker, imported.keyRef);
  const editor = need(await waitFor(() => byTestId("portable-key-editor"), 10000), "editor");
  type(need(editor.querySelector(".key-form input"), "edit-label"), "Renamed key");
  need(await pressed(editor, "Save label") || null, "save-label");
  need(await waitFor(() => [...picker.options].some((o) => o.textContent === "Renamed key · mainnet") || null, 180000), "relabelled");
  say("relabelled:" + [...picker.options].map((o) => o.textContent).sort().join(" | "));
  const archive = need(await waitFor(() => button(byTestId("portable-key-editor") ?? document, "Archive"), 10000), "archive-button");
  say("archive-style:" + style(archive, ["display", "cursor"]));
  archive.click();
  need(await waitFor(() => button(byTestId("portable-key-editor") ?? document, "Reactivate"), 180000), "archived");
  const after = (await keysNow()).find((k) => k.keyRef === imported.keyRef);
  say("archived:" + describe(after) + ":" + alertText());
  say("sign-archived:" + await sign());
  say("count:" + text("portable-key-count"));
  say("snapshot:" + (await snapshot(@SNAPSHOT@)));
)JS";

// Text that does not decode becomes an empty vector, so an error reply standing where the
// signature belongs goes to verify_digest as data and no empty result is dereferenced.
std::vector<std::uint8_t> bytes_of(const std::string& base64) {
  auto decoded = quillmarsh::base64_decode(base64);
  return decoded ? *decoded : std::vector<std::uint8_t>{};
}

// The steps build on one another: the derived key needs the installed phrase, and the refusal
// after archiving needs the keyRef from the import. So they share one window and one expected
// list, in the order the page says them.
TEST(KeyFormsWindow, AKeyIsImportedAPhraseInstalledAndDerivedFromAndTheImportedKeyRelabelledAndArchived) {
  // Both checks stand ahead of the launch, so a machine that cannot run the stack reports a skip
  // and starts nothing.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  const fs::path picture = artifact("key-forms.png");
  std::string steps = kKeyFormsSteps;
  // The counts 5 and 8 are the lengths of @WIF@ and @DIGEST@, so a renamed place changes both the
  // search and the count. A missing place makes replace throw std::out_of_range, as find then
  // gives npos. The added quotes make the value a JavaScript string; base58 and base64 hold no
  // quote or backslash, so nothing needs escaping.
  steps.replace(steps.find("@WIF@"), 5, std::string("\"") + kWif + "\"");
  steps.replace(steps.find("@DIGEST@"), 8, std::string("\"") + kDigest + "\"");
  DevStackWindow run(QM_BIN_DIR, std::string(kViews) + kCountAndStatus + with_path(steps, "@SNAPSHOT@", picture));
  ASSERT_TRUE(run.wait_for("first-run:ready", std::chrono::seconds(420))) << run.report();
  // One limit for the whole script, although several of its waits allow 180 s by themselves: three
  // slow steps (540 s) can still fit, four (720 s) cannot.
  ASSERT_TRUE(run.wait_for("done", std::chrono::seconds(600))) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // The answer comes from the run itself, so this skip has to follow it. gtest keeps an earlier
  // failed expectation as a failure, so the skip does not hide a bad exit code.
  if (!has_custody_helper(run)) GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
  // The slice leaves out first-run:ready but ends with done itself, as the expected list does.
  auto said = run.said_between("first-run:ready", "done");

  // The signature verifies with the WIF's public half over the digest; it
  // is then left out of the comparison.
  bool verified = false;
  for (auto& line : said) {
    if (!line.starts_with("signed:")) continue;
    auto key = quillmarsh::crypto::Secp256k1PublicKey::parse(*quillmarsh::hex_decode(kWifPublic));
    ASSERT_TRUE(key.has_value());
    // "signed:" is 7 characters, so substr(7) is the compactSignature, or the desktop's whole
    // reply if it refused.
    verified = key->verify_digest(bytes_of(kDigest), bytes_of(line.substr(7)));
    // Replaced whether or not the check passed, so a bad signature is reported once, by the
    // expectation after the loop.
    line = "signed:<signature>";
  }
  // Still false when no signed: line came, so a missing signature fails here too.
  EXPECT_TRUE(verified) << run.report();

  // The derived key says testnet because the network chosen for the phrase key still stands. The
  // page sorts the keys before saying them, so the inventory's own order does not matter. Nothing
  // after a last colon means no alert: wif-field-after:"": is an emptied field and no alert. The
  // count stays 3 at the end, as an archived key is still counted.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "wif-field:password,off",
                      "wif-button-empty:true,0.48,default",
                      std::string("imported:Imported key,mainnet,wif_import,active,") + kWifPublic,
                      "wif-field-after:\"\":",
                      "phrase:12,block",
                      "phrase-asks:3,true",
                      "install-empty:true",
                      "phrase-form-after:true:",
                      "keys:Derived key,testnet,mnemonic,active | Imported key,mainnet,wif_import,active | "
                      "Phrase key,testnet,mnemonic,active",
                      "phrase-keys-differ:true",
                      "signed:<signature>",
                      "relabelled:Choose a key | Derived key · testnet | Phrase key · testnet | Renamed key · mainnet",
                      "archive-style:block,pointer",
                      "archived:Renamed key,mainnet,wif_import,archived:",
                      "sign-archived:error:portable key is archived and cannot sign",
                      "count:3",
                      "snapshot:true",
                      "done",
                  }))
      << run.report();
  // snapshot:true is the page's word for it; this looks at the disk.
  EXPECT_TRUE(fs::exists(picture));
  // Asked after finish, when the stack should have ended; comparing with an empty vector makes a
  // failure print the pids that remain.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
