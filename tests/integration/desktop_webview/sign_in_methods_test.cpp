// "Ways to sign in" in the real window, against the development stack of
// `make run`: after the person connected Google on the service's page (the
// test plays that at the stand-in authentication service), the removal
// panel lists it; the person reviews its removal and keeps it, reviews it
// again and confirms, and the stand-in service removes it only for a proof
// signed with the key of this computer's session. Last, "Add or manage
// sign-in methods" opens the service's management page in the person's
// browser.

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
using quillmarsh::services::HttpMethod;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::stand_in_request;

constexpr const char* kMethodsPath = "/stand-in/userauth/sign-in-methods";

// The script and the test take turns at two lines. After "methods:queue" the test connects Google
// while the script polls for its review button for up to 120 s. It presses "Refresh methods" on
// the first poll that finds it enabled and on every twentieth such poll after that (counts 0, 20,
// 40), so the test need not signal that the method is there. After "methods:settled" the script
// waits on the mark file until the test has read the records. The observer on the manage button
// catches a disabled state too short for polling to see.
constexpr const char* kSignInMethodsSteps = R"JS(
    const ways = () => byTestId("ways-to-sign-in");
    const panel = () => byTestId("method-removal-panel");
    const methods = () => [...(ways()?.querySelectorAll(".sign-in-methods li") ?? [])]
        .map((li) => li.querySelector("strong").textContent.trim() + " " + li.querySelector(".method-state").textContent.trim())
        .join(" | ");
    need(await waitFor(() => ways() !== null && byTestId("methods-loading") === null ? ways() : null, 120000),
         "ways-to-sign-in");
    say("methods:" + methods());
    say("methods:queue");

    // The removal panel; the method the person connected in the browser
    // shows once its list is refreshed.
    need(button(ways(), "Remove a way to sign in"), "remove-button").click();
    need(await waitFor(panel, 10000), "removal-panel");
    say("panel:" + panel().querySelector("h3").textContent.trim() + " | " + panel().querySelector("p").textContent.trim());
    let presses = 0;
    const review = need(await waitFor(() => {
      const found = button(panel() ?? document, "Review removal of Google");
      if (found !== null) return found;
      const refresh = button(panel() ?? document, "Refresh methods");
      if (refresh !== null && !refresh.disabled && presses++ % 20 === 0) refresh.click();
      return null;
    }, 120000), "review-button");
    say("listed:" + methods());
    say("review-style:" + style(review, ["display", "cursor"]));

    // Reviewed, then kept.
    review.click();
    const shown = need(await waitFor(() => byTestId("removal-review"), 60000), "removal-review");
    say("review:" + shown.querySelector("h4").textContent.trim() + " | " +
        shown.querySelector("p").textContent.replace(/\s+/g, " ").trim());
    need(button(panel(), "Keep this method"), "keep-button").click();
    need(await waitFor(() => (panel() === null ? true : null), 60000), "review-kept");
    say("kept:" + methods());

    // Reviewed again, and confirmed.
    need(button(ways(), "Remove a way to sign in"), "remove-again").click();
    need(await waitFor(() => (panel() ? button(panel(), "Review removal of Google") : null), 60000), "review-again").click();
    const confirm = need(await waitFor(() => {
      const found = byTestId("removal-review") ? button(panel(), "Confirm removal of Google") : null;
      return found && !found.disabled ? found : null;
    }, 60000), "confirm-button");
    say("confirm-style:" + style(confirm, ["display", "backgroundColor", "color", "cursor"]));
    confirm.click();
    const status = need(await waitFor(() => {
      const found = byTestId("removal-status");
      return found && found.textContent.trim() !== "" ? found : null;
    }, 120000), "removal-status");
    say("removed:" + status.textContent.trim() + ":" + status.getAttribute("role") + ":" + style(status, ["display"]));
    // The removal's step reads the methods again for the list above; the
    // panel's own refresh is pressable once that step has ended.
    need(await waitFor(() => {
      const found = button(panel(), "Refresh methods");
      return found && !found.disabled ? found : null;
    }, 60000), "refresh-after").click();
    const none = await waitFor(() => [...(panel()?.querySelectorAll("p") ?? [])]
        .find((p) => p.textContent.trim() === "No connected external methods to remove.") ?? null, 60000);
    say("after:" + (none === null ? "still listed" : none.textContent.trim()) + ":" + methods());
    need(button(panel(), "Close"), "close-button").click();
    need(await waitFor(() => (panel() === null ? true : null), 60000), "closed");
    say("snapshot:" + await snapshot(@SNAPSHOT@));

    // Method management, in the person's browser; the button waits while
    // the hand-off is asked for.
    const manage = need(button(ways(), "Add or manage sign-in methods"), "manage-button");
    say("manage-style:" + style(manage, ["display", "cursor"]));
    let busy = false;
    const watch = new MutationObserver(() => { if (manage.disabled) busy = true; });
    watch.observe(manage, { attributes: true, attributeFilter: ["disabled"] });
    manage.click();
    const settled = await waitFor(() => (busy && !manage.disabled ? manage : null), 120000);
    watch.disconnect();
    say("manage:" + (settled === null ? (manage.disabled ? "still-busy" : "never-busy") : alertText() || "opened"));

    // The test reads the stand-in's records while the stack still runs.
    say("methods:settled");
    await handedOver(@READ@);
)JS";

// Gives the authentication service's origin as this run recorded it, so the expected address is
// not fixed in the test. Text that does not parse, or has no "userauth" entry, gives an empty
// string; the comparison of the browser's log then fails with the log printed.
std::string sign_in_userauth_origin(const DevStackWindow& run) {
  auto origins = quillmarsh::json::parse(qt::read_file_text(run.installation() / "stand-in-services" / "origins.json"));
  // The parse result is tested before it is dereferenced, and the entry before its text is taken,
  // so the order of the two conditions matters.
  return origins && origins->find("userauth") != nullptr ? origins->find("userauth")->as_string().str() : "";
}

// The page drives the window and reports in lines, while the test acts as the outside world
// between them: it connects the method, reads the service's records, then releases the page. The
// lines are compared only at the end, so a failed wait names the step that stalled and a wrong
// text shows within the whole conversation.
TEST(SignInMethodsWindow, AConnectedMethodIsKeptThenRemovedAndManagementOpensInThePersonsBrowser) {
  // The skips stand before the temporary folder and the window are made, so a machine without the
  // programs leaves nothing to clear up.
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // Both programs are looked for at these fixed paths and must be executable there; a copy
  // elsewhere on the PATH does not count.
  if (::access("/usr/bin/xdg-open", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "xdg-open or curl is not installed";
  }
  DevStackWindow::Options options;
  // The management page must open in a program the test can question afterwards; the log read near
  // the end shows which address it was given.
  options.browser = fs::path(QM_SOURCE_DIR) / "tests" / "programs" / "stand-in-browser.sh";
  // A copy that can be changed, because two placeholders are replaced by paths known only at run
  // time.
  std::string steps = kSignInMethodsSteps;
  const fs::path picture = quillmarsh::test_support::window_artifact(QM_BIN_DIR, "sign-in-methods.png");
  // The 10 is the length of "@SNAPSHOT@" and must change with it. The added quotes make the path a
  // JavaScript string literal, so the path itself must hold no quote or backslash. Were the
  // placeholder gone from the script, replace would throw on the failed find.
  steps.replace(steps.find("@SNAPSHOT@"), 10, "\"" + picture.string() + "\"");
  // Under /tmp, beside the run's own home, which the constructor makes.
  char folder[] = "/tmp/quillmarsh-test-sign-in-methods-XXXXXX";
  // mkdtemp writes the unique name over the X's in place, so the folder must be a writable array,
  // and no path may be built from it before this call.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // Only the path is settled here. The file must not exist yet, since its appearance is what lets
  // the page go on.
  const fs::path read_mark = fs::path(folder) / "read";
  // The 6 is the length of "@READ@". Both replacements must precede the window's construction,
  // which receives the finished script.
  steps.replace(steps.find("@READ@"), 6, "\"" + read_mark.string() + "\"");
  DevStackWindow run(QM_BIN_DIR, steps, options);
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  // The page says this line after it has reported its first list, so a method connected from here
  // on cannot slip into that list.
  ASSERT_TRUE(run.wait_for("methods:queue")) << run.report();

  // The person connects Google on the service's page.
  auto connected = stand_in_request(run, "userauth", HttpMethod::Post, kMethodsPath, R"({"id":"google","label":"Google"})");
  // The answer must be 201, a method newly created. The page learns of it through its own
  // refreshes, not from this answer.
  EXPECT_EQ(connected.status, 201) << connected.body_text();

  // The service removed Google for the second review's proof: two
  // challenges issued, one removal confirmed.
  ASSERT_TRUE(run.wait_for("methods:settled")) << run.report();
  // The page is held at its mark file here, which keeps the stack up to answer this request.
  const auto held = stand_in_request(run, "userauth", HttpMethod::Get, kMethodsPath);
  // The first review, which was kept, accounts for one challenge and no removal; the second
  // accounts for the other challenge and the single "google" entry. A removal made at review time
  // would list it twice or fail the second review. The body is compared as text, so key order and
  // spacing count too.
  EXPECT_EQ(held.body_text(), R"({"challenges":2,"connected":[],"removed":["google"]})");
  // Releases the page, and so must follow the GET: written earlier, the stack could be gone before
  // its records were read.
  qt::write_file(read_mark, "read");
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // The page has said "done", so it no longer waits on the file in this folder. The snapshot has
  // its own place and is not removed with it.
  fs::remove_all(folder);

  // The range leaves out its opening line and includes "done". "kept" must repeat the list of
  // "listed", while "after" lacks Google. "manage:opened" needs three things: the button was seen
  // disabled, it became enabled again, and no alert text showed. Otherwise the line would read
  // "never-busy", "still-busy" or the alert itself.
  EXPECT_EQ(run.said_between("methods:queue", "done"),
            (std::vector<std::string>{
                "panel:Keep access through this computer | Removing a method does not delete your account, move "
                "private keys or sign out existing sessions.",
                "listed:This device Connected on this computer | Email Available | Google Connected",
                "review-style:block,pointer",
                "review:Remove Google? | This computer keeps its installation-key access. If you lose it, you will "
                "need another independently usable sign-in or recovery method.",
                "kept:This device Connected on this computer | Email Available | Google Connected",
                "confirm-style:inline-block,rgb(104, 88, 232),rgb(255, 255, 255),pointer",
                "removed:The method was removed. This device and existing sessions remain signed in.:status:block",
                "after:No connected external methods to remove.:This device Connected on this computer | Email "
                "Available",
                "snapshot:true",
                "manage-style:inline-block,pointer",
                "manage:opened",
                "methods:settled",
                "done",
            }))
      << run.report();
  // The starting state, without Google, shows that the later entry came from the test's request
  // and not from an account that already had it.
  const auto before = run.said_between("first-run:ready", "methods:queue");
  EXPECT_EQ(before, (std::vector<std::string>{"methods:This device Connected on this computer | Email Available",
                                              "methods:queue"}))
      << run.report();

  // The browser was opened once, on the service's management page. The
  // system's opener started it detached, so its second line may come after
  // the window has closed.
  const std::string browser = quillmarsh::test_support::wait_for_lines(run.desktop_home() / "stand-in-browser.log", 2);
  EXPECT_TRUE(browser.starts_with("opened:" + sign_in_userauth_origin(run) +
                                  "/api/account/sign-in-methods/installed-handoff/stand-in\n"))
      << browser;
  // One opening writes two lines, so a second opening would raise the count above 2.
  EXPECT_EQ(std::count(browser.begin(), browser.end(), '\n'), 2) << browser;
  // Asked after the window has finished and the detached browser's second line has been awaited,
  // so normal work still under way is not taken for a leftover.
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
