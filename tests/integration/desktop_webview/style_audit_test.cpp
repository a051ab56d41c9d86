// The house look of every control a person meets, in the real window: each
// of the six views, and the forms a button there reveals (the key editor of
// a key made for it, the removal of a way to sign in, a new public
// contact-point set with a second point), are opened as the person opens
// them, and every input, select, text area, button, fieldset and label on
// screen is held against the shell's look: the type face of the house,
// fields white with a thin grey border and rounded corners, primary buttons
// violet with white bold text, secondary ones white with a grey border,
// disabled ones at 48 % opacity, groups in a thin rounded frame, and every
// checkbox a gap away from its text. A form that brings no look of its own
// fails here, not in a person's hands.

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
using namespace std::chrono_literals;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::has_custody_helper;
using quillmarsh::test_support::keystead_window::kCountAndStatus;
using quillmarsh::test_support::keystead_window::kViewHelpers;

// audit(where) says "audit:<where>:<controls checked>:ok", or the controls
// that miss the look with what they miss, joined by " | ".
constexpr const char* kAudit = R"JS(
  const px = (value) => parseFloat(value) || 0;
  const named = (el) => {
    const label = el.getAttribute("aria-label") ?? (el.tagName === "INPUT" || el.tagName === "SELECT" ? "" :
      el.textContent.trim().replace(/\s+/g, " ").slice(0, 40));
    const place = el.closest("[data-testid]")?.dataset.testid ?? el.closest("section")?.className ?? "page";
    return el.tagName.toLowerCase() + (el.type && el.tagName === "INPUT" ? "[" + el.type + "]" : "") +
      (label ? " \"" + label + "\"" : "") + " in " + place;
  };
  // The gap between a checkbox and the first text after it.
  const gapToText = (box) => {
    const walker = document.createTreeWalker(box.parentElement, NodeFilter.SHOW_TEXT);
    walker.currentNode = box;
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      const at = node.textContent.search(/\S/);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + 1);
      return range.getBoundingClientRect().left - box.getBoundingClientRect().right;
    }
    return null;
  };
  const misses = (el) => {
    const cs = getComputedStyle(el);
    const why = [];
    const choice = el.tagName === "INPUT" && (el.type === "checkbox" || el.type === "radio");
    if (!choice && !cs.fontFamily.includes("Avenir Next")) why.push("type face " + cs.fontFamily);
    const framed = () => {
      if (cs.borderTopStyle !== "solid" || px(cs.borderTopWidth) !== 1) why.push("border " + cs.borderTopStyle + " " + cs.borderTopWidth);
      if (px(cs.borderTopLeftRadius) < 8) why.push("corners " + cs.borderTopLeftRadius);
    };
    if (el.tagName === "BUTTON") {
      if (el.classList.contains("nav-entry")) return why;
      if (px(cs.borderTopLeftRadius) < 8) why.push("corners " + cs.borderTopLeftRadius);
      if (el.classList.contains("secondary") || el.classList.contains("reject")) {
        if (cs.backgroundColor !== "rgb(255, 255, 255)") why.push("secondary background " + cs.backgroundColor);
        if (cs.borderTopColor !== "rgb(200, 204, 210)" || px(cs.borderTopWidth) !== 1) {
          why.push("secondary border " + cs.borderTopWidth + " " + cs.borderTopColor);
        }
      } else {
        if (cs.backgroundColor !== "rgb(104, 88, 232)") why.push("primary background " + cs.backgroundColor);
        if (cs.color !== "rgb(255, 255, 255)" || px(cs.fontWeight) < 700) why.push("primary text " + cs.color + " " + cs.fontWeight);
      }
      if (el.disabled && cs.opacity !== "0.48") why.push("disabled opacity " + cs.opacity);
    } else if (choice) {
      if (cs.accentColor !== "rgb(104, 88, 232)") why.push("accent " + cs.accentColor);
      const gap = gapToText(el);
      if (gap !== null && gap < 6) why.push("gap to its text " + gap.toFixed(1) + "px");
    } else if (el.tagName === "INPUT" || el.tagName === "SELECT" || el.tagName === "TEXTAREA") {
      framed();
      if (cs.backgroundColor !== "rgb(255, 255, 255)") why.push("background " + cs.backgroundColor);
      if (px(cs.paddingLeft) < 6) why.push("padding " + cs.paddingLeft);
    } else if (el.tagName === "FIELDSET") {
      framed();
    }
    return why;
  };
  const audit = (where) => {
    const faults = [];
    let checked = 0;
    for (const el of document.querySelectorAll("input, select, textarea, button, fieldset, label")) {
      if (el.getClientRects().length === 0 || el.closest('[aria-hidden="true"]') !== null) continue;
      checked += 1;
      const why = misses(el);
      if (why.length > 0) faults.push(named(el) + ": " + why.join(", "));
    }
    say("audit:" + where + ":" + (checked > 0 ? "some" : "none") + ":" + (faults.length === 0 ? "ok" : faults.join(" | ")));
  };
)JS";

// The six views are audited first, as they stand, and the revealed forms after them, because
// opening a form changes its view. The key chooser's value is set through the prototype's own
// setter and followed by a bubbling "change" event, so the page's listeners treat it as a person's
// choice; a plain assignment sends no event. Where a key, the add button or the contact form does
// not come in time, the script says so and returns, since the later steps need it. The missing
// lines then fail the comparison.
constexpr const char* kStyleAuditSteps = R"JS(
  for (const name of ["Home", "Keystead", "Activity", "Apps", "Recovery", "Settings"]) {
    await view(name);
    // The Recovery view's panels come once the shell has loaded.
    if (name === "Recovery") await waitFor(() => byTestId("contact-points")?.querySelector(".contact-sets"), 120000);
    audit(name);
  }

  // The key editor, for a key made for it.
  const made = await generateKey();
  if (made === null) { say("key:timeout:" + alertText()); return; }
  const chooser = byTestId("portable-keys").querySelector(".key-subsection select");
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(chooser, made.keyRef);
  chooser.dispatchEvent(new Event("change", { bubbles: true }));
  say("editor:" + ((await waitFor(() => byTestId("portable-key-editor"), 10000)) !== null));
  audit("key editor");

  // The removal of a way to sign in.
  await view("Settings");
  await pressed(document, "Remove a way to sign in");
  say("removal:" + ((await waitFor(() => document.querySelector(".removal-panel"), 10000)) !== null));
  audit("sign-in method removal");

  // A new public contact-point set, with a second point.
  await view("Recovery");
  // The panel starts again with every refresh, and offers a new set once
  // it has listed the published ones.
  const add = await waitFor(() => byTestId("contact-points")
    ?.querySelector('button[aria-label="Prepare a new public contact-point set"]'), 120000);
  if (add === null) { say("contact-add:timeout:" + alertText()); return; }
  add.click();
  const form = await waitFor(() => byTestId("contact-form"), 10000);
  say("contact-form:" + (form !== null));
  if (form === null) return;
  form.querySelector('button[aria-label="Add a point"]').click();
  await waitFor(() => form.querySelectorAll('[data-testid="contact-point-row"]').length === 2, 5000);
  audit("contact-point form");
  const grid = getComputedStyle(form);
  const label = getComputedStyle(form.querySelector("label"));
  say("contact-form-look:" + grid.display + "," + label.display + "," + label.flexDirection + "," +
      getComputedStyle(form.querySelector("fieldset")).borderTopLeftRadius);
  form.scrollIntoView({ block: "start" });
  say("snapshot:" + (await snapshot(@PICTURE@)));
)JS";

// The page does the measuring and the test only compares its verdicts. A control counts when it
// has a box on screen and is not inside an aria-hidden part. The verdict says "some" rather than a
// number, so a new control with the right look needs no change here, while a view that shows no
// control at all says "none" and fails.
TEST(StyleAuditWindow, EveryControlOfEveryViewAndRevealedFormHasTheHouseLook) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // The picture shows the last form opened, the contact-point set with its second point, scrolled
  // to the top of the window.
  const fs::path picture = artifact("style-audit-contact-form.png");
  // The order matters: the steps call "audit" and the view helpers, and a JavaScript const cannot
  // be used before its declaration has run. The first piece is made a std::string so that + joins
  // text, which it cannot do for two plain character pointers.
  std::string steps = std::string(kViewHelpers) + kCountAndStatus + kAudit + kStyleAuditSteps;
  // The 9 is the length of "@PICTURE@". The search runs over the joined script, so the placeholder
  // must stand in none of the earlier pieces, or the first one found would be replaced instead.
  steps.replace(steps.find("@PICTURE@"), 9, "\"" + picture.string() + "\"");
  // No options are passed: this audit needs neither the sign-in road nor a browser of its own.
  DevStackWindow run(QM_BIN_DIR, steps);
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  // The waits written out in the steps can alone reach 275 s (120 + 10 + 10 + 120 + 10 + 5), and
  // making the key and moving between views come on top. A shorter limit could end a slow run that
  // is still going forward.
  ASSERT_TRUE(run.wait_for("done", 600s)) << run.report();
  // Checked before the skip below, so a window that ends badly fails the test whichever helper the
  // stack has.
  EXPECT_EQ(run.finish(), 0);
  // This skip needs the running stack to decide and so cannot stand with the others at the top.
  // Placed after the run, it leaves out only the comparison of the lines: a script that never
  // reached "done" has already failed.
  if (!has_custody_helper(run)) GTEST_SKIP() << "the stack has the test P-256 helper in place of the custody helper";
  // A control that misses the look replaces "ok" with its name, place and reasons. A disabled "Add
  // a point" button at full opacity would give: audit:contact-point form:some:button "Add a point"
  // in contact-form: disabled opacity 1. A checkbox whose right edge is at 100 px and whose text
  // starts at 104 px has a gap of 4, below the 6 required, and adds "gap to its text 4.0px". The
  // audit asks only for corners of at least 8 px; the look line below holds the form's group to
  // exactly 12px.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "audit:Home:some:ok",
                "audit:Keystead:some:ok",
                "audit:Activity:some:ok",
                "audit:Apps:some:ok",
                "audit:Recovery:some:ok",
                "audit:Settings:some:ok",
                "editor:true",
                "audit:key editor:some:ok",
                "removal:true",
                "audit:sign-in method removal:some:ok",
                "contact-form:true",
                "audit:contact-point form:some:ok",
                "contact-form-look:grid,flex,column,12px",
                "snapshot:true",
                "done",
            }))
      << run.report();
}

}  // namespace
