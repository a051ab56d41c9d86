#pragma once

// What the real-window runs of the Keystead's key views share: where the
// window's pictures are kept, how a test names files to the steps and hands
// them over, whether the stack has the real custody helper, and the
// page-side helpers their steps begin with.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"

namespace quillmarsh::test_support::keystead_window {

// The window as the person sees it, kept beside the build.
inline std::filesystem::path artifact(const std::string& name) {
  const std::filesystem::path file = window_artifact(QM_BIN_DIR, name);
  std::filesystem::remove(file);
  return file;
}

// Each "@NAME@" in the steps replaced by its path as a JavaScript string.
inline std::string with_paths(std::string steps,
                              std::initializer_list<std::pair<std::string_view, std::filesystem::path>> paths) {
  for (const auto& [name, path] : paths) {
    const std::string place = "@" + std::string(name) + "@";
    const auto at = steps.find(place);
    if (at == std::string::npos || steps.find(place, at + 1) != std::string::npos) {
      throw std::logic_error("the steps name " + place + " other than once");
    }
    steps.replace(at, place.size(), "\"" + path.string() + "\"");
  }
  return steps;
}

// A file the page reads whole or not at all: written beside, then renamed.
inline void hand_over(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path partial = file.string() + ".partial";
  std::ofstream(partial, std::ios::binary) << text;
  std::filesystem::rename(partial, file);
}

// Whether the run has the real custody helper (see the steps' first check).
inline bool has_custody_helper(const DevStackWindow& run) {
  return std::filesystem::exists(run.installed_programs() / "quillmarsh-keystead-custody-helper");
}

// A way to the sidebar's views, to the texts and the status line, and to
// the buttons once they can be pressed.
inline constexpr const char* kViewHelpers = R"JS(
  const view = async (name) => {
    const entry = [...document.querySelectorAll(".nav-entry")]
      .find((b) => b.querySelector(".nav-label")?.textContent === name);
    entry.click();
    await waitFor(() => document.querySelector(`[data-testid="quillmarsh-product-shell"][data-view="${name}"]`), 10000);
  };
  const text = (id) => byTestId(id)?.textContent ?? "<missing " + id + ">";
  const lines = (element) => element === null ? "<missing>"
    : element.innerText.split("\n").map((l) => l.trim()).filter((l) => l !== "").join(" / ");
  const pressed = async (root, label) => {
    const found = button(root, label);
    if (found === null) return false;
    await waitFor(() => !found.disabled, 5000);
    found.click();
    return true;
  };
)JS";

// The steps' first part: the helpers above, once the portable keys can be
// listed. A sanitizer build's custody helper is too large for the stack to
// install, and the test helper standing in lists no portable keys: the
// shell's refresh then stops there, and with it these flows, which then say
// so and end.
inline const std::string kViews = std::string(kViewHelpers) + R"JS(
  const inventory = await invoke("portable_key_inventory", {});
  if (inventory.startsWith("error:")) { say("portable-keys:" + inventory); return; }
)JS";

// After kViews, for the key flows: waiting for a count to read `n`, and for
// an action's result beside its control to begin with `prefix` (its text, or
// "timeout:" and the page's alerts); making a key, and backing every key up
// to a file, through the page's own controls.
inline constexpr const char* kCountAndStatus = R"JS(
  const count = (id, n, ms) => waitFor(() => text(id) === String(n), ms);
  const status = async (prefix, ms) => {
    // Other panels of the view may show their own alerts meanwhile; only
    // a missing status reports them.
    const line = await waitFor(() => {
      for (const result of document.querySelectorAll('[data-testid="action-result"]')) {
        if (result.textContent.startsWith(prefix)) return result.textContent;
      }
      return null;
    }, ms);
    return line ?? "timeout:" + alertText();
  };
  // On the Keystead view, the default label and network in one press: the
  // inventory's record of the key, or null when none came.
  const generateKey = async () => {
    await view("Keystead");
    const keys = await waitFor(() => byTestId("portable-keys"), 30000);
    button(keys, "Generate independent key").click();
    if (!(await count("portable-key-count", 1, 180000))) return null;
    return JSON.parse((await invoke("portable_key_inventory", {})).slice(3))[0];
  };
  // On the Recovery view, with the passphrase typed twice and the risk
  // acknowledged: the status line ("Saved ..." or "timeout:...") and the
  // two passphrase fields.
  const backUp = async (passphrase) => {
    await view("Recovery");
    const backup = await waitFor(() => byTestId("backup-task"), 10000);
    const fields = [...backup.querySelectorAll('input[type="password"]')];
    for (const field of fields) type(field, passphrase);
    backup.querySelector('input[type="checkbox"]').click();
    await pressed(backup, "Create encrypted local backup bundle");
    return { saved: await status("Saved ", 180000), fields };
  };
  // On the Recovery view, a listed file's restore reviewed with its
  // passphrase, the review ticked and the confirmation typed as the preview
  // asks: the preview, its first line and whether it asked for a typed
  // confirmation; null when no preview came.
  const reviewRestore = async (passphrase) => {
    const restore = byTestId("restore-task");
    type(restore.querySelector('input[type="password"]'), passphrase);
    await pressed(restore, "Review restore");
    const preview = await waitFor(() => byTestId("restore-preview"), 180000);
    if (preview === null) return null;
    const shown = preview.innerText.split("\n").map((l) => l.trim()).filter((l) => l !== "");
    const asked = /^Type (.+) to restore without overwriting existing keys\.$/.exec(shown.find((l) => l.startsWith("Type ")) ?? "");
    preview.querySelector('input[type="checkbox"]').click();
    type(preview.querySelector('input[autocomplete="off"]'), asked ? asked[1] : "");
    return { preview, summary: shown[0], asked: asked !== null };
  };
)JS";

}  // namespace quillmarsh::test_support::keystead_window
