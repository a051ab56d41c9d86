// A change of public contact points in the real window, on the development
// stack, as the person makes it: a first set prepared through the panel's
// form, reviewed and approved with the protected host after the typed
// phrase, applied and listed; then an update prepared and its review
// cancelled, which leaves the published set as it was. What the person sees
// (texts, and how the review and its controls are drawn) is read from the
// page, the window is kept as a picture, and what the stand-in actor holds
// afterwards is read from the stand-in services' state file.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "tests/integration/desktop_webview/keystead_window_steps.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::with_path;
using quillmarsh::test_support::keystead_window::artifact;
using quillmarsh::test_support::keystead_window::kViewHelpers;

// The test below puts picture paths in place of @APPLIED@ and @CANCELLED@, then compares each
// say() line in order, so a step added here needs its line in the expected list. digests()
// replaces what differs from run to run: "sha256:" with 64 hex digits becomes <digest>, a
// ten-digit number or a UTC time <time>, a prn_ id <principal>. The waits for the review and the
// receipt also accept the panel's error element, so a refusal ends them at once instead of after
// minutes. The phrase is typed in lower case first to show that approval stays disabled until the
// exact text is there.
constexpr const char* kContactPointsSteps = R"JS(
  const digests = (t) => t.replace(/sha256:[0-9a-f]{64}/g, "<digest>").replace(/\b\d{10}\b/g, "<time>")
    .replace(/\d{4}-\d\d-\d\dT[\d:.]+Z/g, "<time>").replace(/prn_[0-9a-z]+/g, "<principal>");
  const field = (root, label) => [...root.querySelectorAll("label")]
    .find((l) => l.firstChild?.textContent.trim() === label)?.querySelector("input, select") ?? null;
  await view("Recovery");
  const panel = need(await waitFor(() => byTestId("contact-points"), 60000), "contact-points");
  const sets = () => panel.querySelector(".contact-sets");
  need(await waitFor(sets, 180000), "contact-list");
  say("listed:" + lines(sets()));

  // A first set through the form.
  panel.querySelector('button[aria-label="Prepare a new public contact-point set"]').click();
  const form = need(await waitFor(() => byTestId("contact-form"), 10000), "contact-form");
  say("form:" + form.querySelector("h3").textContent + " / " + field(form, "Runtime family").value + " / " +
      field(form, "Runtime lane").value);
  type(field(form, "Contact subject"), "subject-1");
  type(field(form, "Context id"), "ctx-1");
  type(field(form, "Point id"), "p1");
  type(field(form, "Actor ref"), "actor-1");
  type(field(form, "HTTPS origin"), "https://p1.contact.example");
  type(field(form, "Proof public key"), "A".repeat(42) + "E=");
  need(await pressed(form, "Prepare") || null, "prepare");
  const review = need(await waitFor(() => byTestId("contact-review") ?? byTestId("contact-points-error"), 180000),
                      "contact-review");
  // The two expiries as the person's time (timesMarked checks each), the
  // digests broken inside the card rather than past it.
  say("review:" + digests(timesMarked(review, lines(review))));
  say("review-times:" + timesKept(review).map((t) => digests(t)).join(" | "));
  say("review-look:" + style(review, ["display", "borderTopLeftRadius"]) + " / " +
      style(review.querySelector(".eyebrow"), ["letterSpacing"]));
  const proposed = [...review.querySelectorAll("dt")].find((dt) => dt.textContent === "Proposed digest").nextElementSibling;
  say("digest-look:" + style(proposed, ["overflowWrap"]) + ":" +
      (proposed.getBoundingClientRect().right <= review.getBoundingClientRect().right) + ":" +
      (document.documentElement.scrollWidth <= window.innerWidth));
  const approve = button(review, "Approve with Keystead");
  const phrase = review.querySelector('[data-testid="contact-confirmation"]');
  type(phrase, "approve public contact point change");
  await sleep(200);
  say("approve-mistyped:" + approve.disabled + "," + style(approve, ["opacity", "cursor"]));
  type(phrase, "APPROVE PUBLIC CONTACT POINT CHANGE");
  const ready = await waitFor(() => (approve.disabled ? null : approve), 5000);
  say("approve-typed:" + (ready !== null) + "," + style(approve, ["display", "backgroundColor", "color", "cursor"]));
  approve.click();
  const receipt = need(await waitFor(() => byTestId("contact-receipt") ?? byTestId("contact-points-error"), 300000),
                       "contact-receipt");
  say("receipt:" + digests(lines(receipt)));
  need(await waitFor(() => (sets()?.textContent.includes("1 contact set on this Actor.") ? true : null), 60000),
       "contact-listed");
  say("applied:" + lines(sets()));
  say("review-gone:" + (byTestId("contact-review") === null));
  panel.scrollIntoView();
  say("snapshot:" + (await snapshot(@APPLIED@)));

  // An update of it prepared, then its review cancelled: nothing changes.
  need(await pressed(panel.querySelector('[data-testid="contact-set"]'), "Prepare update") || null, "prepare-update");
  const update = need(await waitFor(() => byTestId("contact-form"), 10000), "update-form");
  say("update-form:" + update.querySelector("h3").textContent + " / " + field(update, "Contact subject").disabled);
  type(field(update, "HTTPS origin"), "https://p2.contact.example");
  need(await pressed(update, "Prepare") || null, "prepare-update-press");
  const second = need(await waitFor(() => byTestId("contact-review") ?? byTestId("contact-points-error"), 180000),
                      "update-review");
  say("update-review:" + second.querySelector("h3").textContent + " / " +
      [...second.querySelectorAll("li")].map((li) => li.textContent).join(" | "));
  need(await pressed(second, "Cancel retained review") || null, "cancel");
  need(await waitFor(() => (byTestId("contact-review") === null && !button(panel, "Refresh contact points").disabled
    ? true : null), 120000), "cancelled");
  await sleep(500);
  say("cancelled:" + lines(sets()) + " / retained:" + (byTestId("contact-retained") !== null));
  say("alerts:" + alertText());
  panel.scrollIntoView();
  say("snapshot:" + (await snapshot(@CANCELLED@)));
)JS";

// The stand-in actor's records of every caller, as its state file keeps
// them: one caller, one set.
std::vector<quillmarsh::json::Value> held_sets(const DevStackWindow& run) {
  // The test calls this after the window has finished, so the file is read once the run's changes
  // are over.
  auto state = quillmarsh::json::parse(qt::read_file_text(run.installation() / "stand-in-services" / "state.json"));
  std::vector<quillmarsh::json::Value> sets;
  const auto* contacts = state ? state->find("contactPoints") : nullptr;
  // Text that does not parse, or that has no object under contactPoints, gives an empty list. The
  // size check in the test then fails with the run's report, and nothing is dereferenced here.
  if (contacts == nullptr || !contacts->is_object()) return sets;
  // The records lie two levels down, by caller and then by key, and both names are dropped. Two
  // callers with one record each therefore give two entries, so a record filed under an unexpected
  // caller still breaks the test's count of one.
  for (const auto& [caller, records] : contacts->as_object()) {
    if (!records.is_object()) continue;
    // The list holds the records themselves, not pointers to them, because the parsed `state` goes
    // away when this function returns.
    for (const auto& [key, record] : records.as_object()) sets.push_back(record);
  }
  return sets;
}

TEST(ContactPointsWindow, ASetIsPreparedApprovedAppliedListedAndAnUpdateCancelled) {
  // This is checked before the window is started, so a computer without these programs reports a
  // skip rather than a wait that runs out.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // The two pictures have separate names so that the one taken after the cancel does not replace
  // the one taken after the apply; both are looked for at the end.
  const fs::path applied = artifact("contact-points-applied.png");
  const fs::path cancelled = artifact("contact-points-cancelled.png");
  // The marks stand bare as call arguments in the script, so what replaces them must be a whole
  // JavaScript string. Each mark has its own name, so the order of the two replacements does not
  // matter.
  const std::string steps = with_path(with_path(kContactPointsSteps, "@APPLIED@", applied), "@CANCELLED@", cancelled);
  // The helpers and the steps become one script. The steps use names they do not define, such as
  // view, lines and timesMarked, so the helpers have to be part of it and come first.
  DevStackWindow run(QM_BIN_DIR, std::string(kViewHelpers) + steps);
  // The first run has its own limit, and what it says is left out of the comparison below, which
  // starts after this line.
  ASSERT_TRUE(run.wait_for("first-run:ready", std::chrono::seconds(420))) << run.report();
  // The waits inside the script add up to more than 600 seconds, so this is the limit for the
  // steps as a whole: a run with several slow steps can end here before any one of them gives up.
  ASSERT_TRUE(run.wait_for("done", std::chrono::seconds(600))) << run.report();
  // The window is closed before the state file and the remaining processes are looked at, so both
  // checks see the end of the run.
  EXPECT_EQ(run.finish(), 0);
  // The same text is expected after the apply and after the cancel. That is how the list shows
  // that the cancelled update changed nothing: it still reads Revision 1 with one point.
  const std::string set_line =
      "Published sets / 1 contact set on this Actor. / + / subject-1 · chatterly / prod · Revision 1 · 1 point · "
      "Active / Verification material / Prepare update / Replace controller / Prepare terminal revoke";
  // The whole list is compared, so a missing, extra or reordered line fails too. It begins after
  // "first-run:ready" and includes "done". "alerts:" with nothing behind it means that no alert
  // text was showing, and "digest-look:anywhere:true:true" that the long digest ends inside the
  // card and the page is no wider than the window.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "listed:Published sets / No public contact-point sets yet / +",
                "form:Prepare contact-point enrollment / chatterly / prod",
                "review:HIGH-RISK KEYSTEAD REVIEW / Publish account contact points / Operation / enroll / Approving "
                "principal / <principal> / Subject / subject-1 / Scope / relationship · chatterly / prod / ctx-1 / "
                "Current revision / none / Current digest / none / Proposed "
                "revision / 1 / Proposed digest / <digest> / Set expiry / <time> / Effect / Publishes the listed "
                "contact points / Intent expiry / <time> / p1 at https://p1.contact.example (actor-1) / Contact "
                "continuity only. This grants no account writes, payments, runtime administration, private-key access "
                "or application sessions. / Type APPROVE PUBLIC CONTACT POINT CHANGE to continue / Approve with "
                "KeysteadCancel retained review",
                "review-times:<time> | <time>",
                "review-look:block,0px / 1.54px",
                "digest-look:anywhere:true:true",
                // Only the exact phrase enables approval, which is drawn as the
                // panel's primary action.
                "approve-mistyped:true,0.48,default",
                "approve-typed:true,inline-block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
                "receipt:Contact-point change recorded / enroll · Revision 1 · <digest>",
                "applied:" + set_line,
                "review-gone:true",
                "snapshot:true",
                "update-form:Prepare linked contact-set revision / true",
                "update-review:Update account contact points / p1 at https://p2.contact.example (actor-1)",
                "cancelled:" + set_line + " / retained:false",
                "alerts:",
                "snapshot:true",
                "done",
            }))
      << run.report();
  // The script's "snapshot:true" is the page's word for it; this looks for the picture on the
  // disk.
  EXPECT_TRUE(fs::exists(applied));
  EXPECT_TRUE(fs::exists(cancelled));

  // The stand-in actor holds the one set the person approved: the first
  // revision with its one point, not the cancelled update.
  const auto sets = held_sets(run);
  // This has to stop the test when it fails, because the lines below read sets[0].
  ASSERT_EQ(sets.size(), 1u) << run.report();
  const auto* set = sets[0].find("set");
  ASSERT_NE(set, nullptr);
  // The disabled flag belongs to the record and stands beside "set", while the subject, revision
  // and points are inside "set".
  EXPECT_FALSE(sets[0].find("disabled")->as_bool());
  EXPECT_EQ(set->find("subjectId")->as_string(), "subject-1");
  // The revision and the origin together tell the approved set from the update: the cancelled one
  // was prepared with the p2 origin, the approved one with p1.
  EXPECT_EQ(set->find("revision")->as_unsigned(), 1u);
  // The count is asserted before the first point is read, so an empty list stops the test here.
  ASSERT_EQ(set->find("points")->as_array().size(), 1u);
  EXPECT_EQ(set->find("points")->as_array()[0].find("baseUrl")->as_string(), "https://p1.contact.example");
  // This comes after finish(), since the window's own processes are expected to be running before
  // it.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
