// Device accounts in the real window, against the development stack of
// `make run`, whose installation holds the sibling application (Chatterly's
// stand-in, quillmarsh-stand-in-chatterly), admitted by the account service
// as it admits any caller. After a person's first run: the sibling asks to
// join this computer's device account, and the person rejects the ask under
// "Device Account access"; it asks again, and the person approves it, so the
// desktop has the stand-in actor issue the grant and records it, and the
// sibling collects it. Then the sibling brings its own device account (the
// stand-in actor's signed record of it), so the account service holds two
// and neither is selected: the gate asks which account to use, and the
// person chooses this one, which the account service then holds as the
// selected account, and the product shell is back.
// On a computer where only Chatterly is signed in, the gate offers to
// continue with it: the person asks for Chatterly's approval, and the ask
// waits at the account service for the sibling, the source it names; asked
// to go on before Chatterly approved, the gate says it cannot yet.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/document_recipes.hpp"
#include "core/alignment/app_bootstrap_approval.hpp"
#include "tests/support/stand_ins/stand_in_app_bootstrap.hpp"
#include "tests/support/stand_ins/stand_in_sibling_account.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
namespace json = quillmarsh::json;
using quillmarsh::services::HttpMethod;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::StandInAppBootstrap;
using quillmarsh::test_support::StandInSiblingAccount;
using quillmarsh::test_support::stand_in_actor_request;
using quillmarsh::test_support::start_program;
using quillmarsh::test_support::wait_exit;
using quillmarsh::test_support::with_path;

// The page and the test take turns: the page says "sibling:<step>", the test runs the sibling and
// writes a file, and handedOver() holds the page until that file is there. answer() adds "-reject"
// or "-approve" to the asked mark, so each ask has its own file. access, request and chooser are
// functions so that each look finds the element as it is now, after the page has redrawn. The
// alertText() in a need() message is evaluated after the wait before it, so it holds what was
// showing when that wait ended. plain() replaces request and account ids, which the expected texts
// cannot know.
constexpr const char* kDeviceAccountsSteps = R"JS(
  const lines = (element) => element === null || element === undefined ? "<missing>"
    : element.innerText.split("\n").map((l) => l.trim()).filter((l) => l !== "").join(" / ");
  const plain = (text) => text.replace(/dlbr_[A-Za-z0-9_-]{24}/g, "<request>").replace(/dacc_[A-Za-z0-9_-]+/g, "<account>");
  const access = () => byTestId("device-account-access");
  const refreshShell = () => button(document.querySelector(".product-shell .header"), "Refresh").click();
  const request = () => access()?.querySelector(".request") ?? null;

  // The ask the sibling makes, listed as it arrives (no one presses
  // Refresh: the window reads the list again on its own); the person
  // answers it with `label`, and the section says what was done.
  const answer = async (step, label) => {
    say("sibling:" + step);
    await handedOver(@ASKED_MARK@ + "-" + step);
    const row = need(await waitFor(request, 120000), step + "-listed:" + alertText());
    say(step + "-listed:" + plain(lines(row)) + ":" + style(row.querySelector(".risk-tag"), ["display"]));
    const pressed = need(await pressable(request, label, 60000), step + "-" + label);
    say(step + "-button:" + style(pressed, ["display", "cursor"]));
    pressed.click();
    need(await waitFor(() => request() === null ? true : null, 120000), step + "-answered:" + alertText());
    say(step + "-answered:" + plain(lines(access())) + ":" + alertText());
  };

  need(await waitFor(access, 60000), "device-account-access");
  say("access:" + lines(access()));
  await answer("reject", "Reject access");
  await answer("approve", "Approve account access");
  say("sibling:collect");
  await handedOver(@COLLECTED_MARK@);

  // The sibling's own account arrives beside this one: the gate asks.
  say("sibling:own-account");
  await handedOver(@ACCOUNT_MARK@);
  refreshShell();
  const chooser = () => document.querySelector('[aria-label="Aligned Device Accounts"]');
  need(await waitFor(chooser, 120000), "choices:" + alertText());
  const card = chooser().closest(".gate-choice");
  say("choices:" + lines(card) + ":" + style(card, ["display"]));
  const ours = [...chooser().querySelectorAll("li")].find((li) => li.querySelector("strong")?.textContent === "Development account");
  const use = need(ours?.querySelector("button"), "use-button");
  say("choice-row:" + style(ours, ["display", "justify-content"]) + ":" + style(use, ["display", "cursor"]) + ":" +
      use.getAttribute("aria-label"));
  use.click();
  need(await waitFor(() => document.querySelector('[data-testid="quillmarsh-product-shell"]'), 120000),
       "shell-again:" + lines(card) + ":" + alertText());
  need(await waitFor(access, 60000), "access-again");
  say("shell-again:" + lines(access()) + ":" + alertText());
  say("sibling:chosen");
  await handedOver(@CHOSEN_MARK@);
)JS";

// The outcome of one sibling command. Callers check the code before they use the output, and add
// the output to their failure messages.
struct SiblingAnswer {
  // This stays -1 when the program could not be started, which fails the callers' check for 0.
  int code = -1;
  std::string output;
};

// One start of the installation's sibling application, as the person's
// session starts it: its exit code and what it wrote.
SiblingAnswer run_sibling(const DevStackWindow& run, const fs::path& log, const std::vector<std::string>& args) {
  // The program is the copy inside the run's installation, because the account service tells the
  // sibling by its image.
  std::vector<std::string> command{
      (run.installation() / "local" / "Programs" / "Chatterly" / "quillmarsh-stand-in-chatterly").string()};
  command.insert(command.end(), args.begin(), args.end());
  // A test gives the same log path to each of its sibling commands, so the earlier output is
  // removed first and cannot be read as the answer to this one.
  fs::remove(log);
  // The sibling gets the environment of the run's programs, which ties it to this stack and not to
  // another on the same computer.
  const pid_t pid = start_program(command, run.program_environment(), log);
  // A failed start returns the defaults, code -1 and no output, without waiting for a process that
  // does not exist.
  if (pid < 0) return {};
  const int code = wait_exit(pid, std::chrono::seconds(60));
  // The log is read after the wait, so the answer of a command that has ended is complete.
  return {code, qt::read_file_text(log)};
}

// The text member `name` of the one JSON object `text` holds, or "".
std::string member(const std::string& text, std::string_view name) {
  // `found` points into `value`, so the parsed text has to stay in this variable until the member
  // has been copied out as a string.
  auto value = json::parse(text);
  const json::Value* found = value && value->is_object() ? value->find(name) : nullptr;
  // Text that does not parse, a value that is no object, a missing member and a member that is not
  // a string all give "". A comparison with a fixed text then fails and shows the command's
  // output.
  return found != nullptr && found->is_string() ? found->as_string().str() : "";
}

// Each turn has the same order: wait for the page's line, run the sibling, then write the file the
// page waits for. The file comes last because the page goes on as soon as it sees it, and would
// otherwise look for something the sibling has not done yet.
TEST(DeviceAccounts, TheSiblingsAskIsRejectedAndApprovedAndTheGateAsksWhichAccountToUse) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  // mkdtemp writes the chosen name over the six X characters, so this must be a writable array.
  // The folder is removed near the end of the test; an assertion that stops the test earlier
  // leaves it, with the sibling's log, in place.
  char folder[] = "/tmp/quillmarsh-test-device-accounts-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // This path is only a stem. The files that get written are "asked-reject" and "asked-approve",
  // one for each turn of the loop below.
  const fs::path asked = fs::path(folder) / "asked";
  const fs::path collected = fs::path(folder) / "collected";
  const fs::path account = fs::path(folder) / "account";
  const fs::path chosen = fs::path(folder) / "chosen";
  const fs::path log = fs::path(folder) / "sibling.log";
  std::string steps = with_path(kDeviceAccountsSteps, "@ASKED_MARK@", asked);
  steps = with_path(with_path(steps, "@COLLECTED_MARK@", collected), "@ACCOUNT_MARK@", account);
  steps = with_path(steps, "@CHOSEN_MARK@", chosen);
  // The folder has to exist by now, since its paths are already part of the script. No shared view
  // helpers are put before these steps, which is why they define their own lines().
  DevStackWindow run(QM_BIN_DIR, steps);
  ASSERT_TRUE(run.wait_for("first-run:ready", std::chrono::seconds(420))) << run.report();

  // The account service knows the sibling by its image, as the sibling.
  const SiblingAnswer described = run_sibling(run, log, {"describe"});
  // A sibling that cannot even describe itself makes the later steps pointless, so this ends the
  // test.
  ASSERT_EQ(described.code, 0) << described.output << run.report();
  EXPECT_EQ(member(described.output, "applicationId"), "com.tarnwick.desktop.chatterly") << described.output;
  // The same start as the documents give it, run as a reader runs it from
  // the checkout (here a folder whose build/dev-installation is the run's).
  {
    const auto commands = quillmarsh::test_support::read_document_recipes(QM_SOURCE_DIR, "env ");
    // The command is found by its text and not by its place in the documents, so they can be
    // rearranged freely as long as the command itself stays.
    const auto documented = std::find_if(commands.begin(), commands.end(), [](const auto& one) {
      return one.command.find("quillmarsh-stand-in-chatterly describe") != std::string::npos;
    });
    // The iterator is dereferenced below, so a command that is gone must end the test here.
    ASSERT_NE(documented, commands.end()) << "the documents lost the sibling application's describe command";
    const fs::path checkout = fs::path(folder) / "checkout";
    fs::create_directories(checkout / "build");
    // The documented command names its program relative to the checkout. With this link,
    // build/dev-installation leads to the run's installation, and the command can be run word for
    // word without touching a real checkout.
    fs::create_directory_symlink(run.installation(), checkout / "build" / "dev-installation");
    const auto answer = quillmarsh::test_support::run_document_command(documented->command, checkout);
    EXPECT_EQ(answer.exit_code, 0) << documented->document << ":" << documented->line << ": " << answer.output;
    // The documented start has to give the same application id as the direct start above; an exit
    // code of 0 alone would not show that the right program answered.
    EXPECT_EQ(member(answer.output, "applicationId"), "com.tarnwick.desktop.chatterly")
        << documented->document << ":" << documented->line << ": " << answer.output;
  }

  // The ids are kept in the order of the asks: the first is the rejected one, and the last, read
  // with back() below, is the approved one.
  std::vector<std::string> requests;
  // These two words are also the script's step names. They appear in the line waited for, in the
  // name of the file and in the page's own lines, so they must be changed together.
  for (const char* step : {"reject", "approve"}) {
    ASSERT_TRUE(run.wait_for(std::string("sibling:") + step)) << run.report();
    // The same command is run for both turns. The second ask is made only after the page has
    // reported the first as answered, so no more than one of them is waiting at a time.
    const SiblingAnswer opened = run_sibling(run, log, {"request-bootstrap"});
    ASSERT_EQ(opened.code, 0) << opened.output << run.report();
    EXPECT_EQ(member(opened.output, "state"), "pending") << opened.output;
    // Here the sibling is the target, the application that wants access. In the other test it is
    // the source, and the desktop is the target.
    EXPECT_EQ(member(opened.output, "targetApplicationId"), "com.tarnwick.desktop.chatterly") << opened.output;
    requests.push_back(member(opened.output, "requestId"));
    // concat() changes the path it is called on, so it works on a copy and `asked` stays the
    // common stem: ".../asked" becomes ".../asked-reject".
    qt::write_file(fs::path(asked).concat(std::string("-") + step), "asked");
  }

  // The grant the desktop recorded for the approved ask reaches the sibling.
  ASSERT_TRUE(run.wait_for("sibling:collect")) << run.report();
  // The page says "sibling:collect" only after the approved ask has left its list, so the person's
  // answer has been handled by the time the sibling collects.
  const SiblingAnswer collected_grant = run_sibling(run, log, {"collect"});
  ASSERT_EQ(collected_grant.code, 0) << collected_grant.output << run.report();
  // The grant must belong to the second ask. A grant for the rejected one would carry the first id
  // and fail here.
  EXPECT_EQ(member(collected_grant.output, "localRequestId"), requests.back()) << collected_grant.output;
  EXPECT_EQ(member(collected_grant.output, "state"), "delivered") << collected_grant.output;
  // The one grant the stand-in actor issued: for the approved ask only.
  const auto issued = stand_in_actor_request(run, HttpMethod::Get, std::string(StandInAppBootstrap::kControlPath));
  // The whole body is compared, so a second grant, for instance one for the rejected ask, would
  // fail. The actor knows the ask by an id derived from the local one, so the expected text puts
  // the local id through the same derivation the product uses.
  EXPECT_EQ(std::string(issued.body_text()),
            R"({"grants":[{"grantId":")" + member(collected_grant.output, "grantId") + R"(","requestId":")" +
                quillmarsh::alignment::derive_actor_bootstrap_request_id(requests.back()) +
                R"(","targetApplicationId":"com.tarnwick.desktop.chatterly"}]})");
  // The file is written after the grants have been read, so that reading is over before the page
  // moves on to the sibling's own account.
  qt::write_file(collected, "collected");

  ASSERT_TRUE(run.wait_for("sibling:own-account")) << run.report();
  // An empty object asks for the record without naming an app instance; the other test sends the
  // sibling's own instance id here.
  const auto record = stand_in_actor_request(run, HttpMethod::Post, std::string(StandInSiblingAccount::kPath), "{}");
  ASSERT_EQ(record.status, 200) << record.body_text();
  const fs::path record_file = fs::path(folder) / "sibling-account.json";
  // The sibling takes the record as a file, so the actor's answer is written out as it came and
  // its path is passed on.
  qt::write_file(record_file, std::string(record.body_text()));
  const SiblingAnswer synchronized = run_sibling(run, log, {"synchronize", record_file.string()});
  ASSERT_EQ(synchronized.code, 0) << synchronized.output << run.report();
  // On this file the page presses Refresh once and then waits for the chooser, so the second
  // account has to be at the service before it is written.
  qt::write_file(account, "synchronized");

  // The person's choice is the account the service holds as selected.
  ASSERT_TRUE(run.wait_for("sibling:chosen")) << run.report();
  // The accounts are read while the page is still held, because the sibling needs the account
  // service and that runs only as long as the stack does. The answer is checked after the window
  // has closed.
  const SiblingAnswer accounts = run_sibling(run, log, {"accounts"});
  // This is written before the exit code is looked at, so the page can reach its end even if the
  // reading failed, and the failure is reported afterwards.
  qt::write_file(chosen, "read");
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // From here on the test works only on text it already holds, so the closed stack does not
  // matter.
  ASSERT_EQ(accounts.code, 0) << accounts.output;
  auto listed = json::parse(accounts.output);
  ASSERT_TRUE(listed && listed->is_array()) << accounts.output;
  std::vector<std::string> selection;
  // Each account becomes one short text, such as "Development account=selected". A missing label
  // shows as "?", and a missing or non-boolean selected member counts as "not", so an odd entry
  // gives a readable difference instead of a null dereference.
  for (const auto& entry : listed->as_array()) {
    const json::Value* display = entry.find("display");
    const json::Value* label = display != nullptr ? display->find("label") : nullptr;
    const json::Value* selected = entry.find("selected");
    selection.push_back((label != nullptr ? label->as_string().str() : "?") + "=" +
                        (selected != nullptr && selected->is_bool() && selected->as_bool() ? "selected" : "not"));
  }
  // Sorting makes the comparison independent of the order in which the service lists its accounts.
  std::sort(selection.begin(), selection.end());
  // Both entries are compared, so this also shows that choosing one account left the other
  // unselected and still held.
  EXPECT_EQ(selection, (std::vector<std::string>{"Chatterly account=not", "Development account=selected"}))
      << accounts.output;
  fs::remove_all(folder);

  // This is expected twice, before the first ask and after the account has been chosen. The second
  // time it carries no word of the earlier answers.
  const std::string empty =
      "Device Account access 0 / Approve an OS-verified installed app without sharing this app's session. / "
      "✓No app access waiting / Only requests authenticated by the local account service appear here.";
  // The two answers differ in one word, "Rejected" or "Approved". <account> is the mark the page's
  // plain() puts in place of the id.
  const auto answered = [](std::string_view done) {
    return "Device Account access 0 / Approve an OS-verified installed app without sharing this app's session. / " +
           std::string(done) +
           " Chatterly's access to Device Account <account>. / ✓No app access waiting / Only requests authenticated "
           "by the local account service appear here.";
  };
  // The text starts with "-listed:" so that the step's name can be put before it: "reject" gives
  // "reject-listed:Chatterly / ...". Both asks must look the same, since only their ids differ and
  // those are replaced. The closing "inline-block" is how the risk tag is displayed.
  const std::string ask_row =
      "-listed:Chatterly / Use this Device Account / medium risk / Issue one short-lived Actor grant to the verified "
      "local installation. Its private proof key and resulting Userauth session remain app-private. / Request / "
      "<request> / Account / <account> / Reject access / Approve account access:inline-block";
  // The order of the lines is part of the check. An answer line that ends in a bare colon, such as
  // the one after the rejection, means that no alert was showing. In "choice-row" the last part is
  // the button's aria-label, which names the account although the visible text is the same on both
  // buttons.
  EXPECT_EQ(run.said_between("first-run:ready", "done"),
            (std::vector<std::string>{
                "access:" + empty,
                "sibling:reject",
                "reject" + ask_row,
                "reject-button:block,pointer",
                "reject-answered:" + answered("Rejected") + ":",
                "sibling:approve",
                "approve" + ask_row,
                "approve-button:block,pointer",
                "approve-answered:" + answered("Approved") + ":",
                "sibling:collect",
                "sibling:own-account",
                "choices:Continue with an account on this computer / Recommended / Choose the aligned Device Account "
                "this installation should use. / Chatterly account / Use this account / Development account / Use "
                "this account / Refresh accounts:block",
                "choice-row:flex,space-between:block,pointer:Use Development account",
                "shell-again:" + empty + ":",
                "sibling:chosen",
                "done",
            }))
      << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

constexpr const char* kChatterlySteps = R"JS(
  const lines = (element) => element === null || element === undefined ? "<missing>"
    : element.innerText.split("\n").map((l) => l.trim()).filter((l) => l !== "").join(" / ");
  const chatterly = () => [...document.querySelectorAll(".gate-choice")]
    .find((c) => c.querySelector("h2")?.textContent === "Continue with Chatterly") ?? null;

  need(await waitFor(() => byTestId("gate-device-start"), 120000), "gate:" + alertText());
  say("sibling:own-account");
  await handedOver(@ACCOUNT_MARK@);
  // The link the test opened has the window read everything again.
  need(await waitFor(chatterly, 120000), "chatterly-choice:" + alertText());
  say("chatterly:" + lines(chatterly()) + ":" + style(chatterly().querySelector(".gate-badge"), ["display"]));
  const ask = need(await pressable(chatterly, "Request approval in Chatterly", 60000), "request-approval");
  say("ask-button:" + style(ask, ["display", "cursor"]));
  ask.click();
  const waiting = need(await waitFor(() => chatterly()?.querySelector('[role="status"]') ?? null, 120000),
                       "waiting:" + alertText());
  say("waiting:" + waiting.textContent + ":" + style(waiting, ["display"]) + ":" + lines(chatterly()));
  say("sibling:pending");
  await handedOver(@PENDING_MARK@);
  need(await pressable(chatterly, "I've approved it", 60000), "approved-button").click();
  say("too-early:" + (await waitFor(() => alertText() !== "" ? alertText() : null, 60000)));
)JS";

// A second start of the installed desktop with a link, as the system starts
// it for a link the person opened: it hands the link to the running window
// and ends.
int open_account_link(const DevStackWindow& run, const std::string& link, const fs::path& log) {
  // The installed program is started with the same environment as the running window, which is
  // what lets the second start find the first.
  const fs::path installed = run.installed_programs() / "quillmarsh-desktop";
  const pid_t second = start_program({installed.string(), link}, run.program_environment(), log);
  // A start that failed gives -1. The caller expects 0, so both that and a second start that ends
  // with an error fail the test.
  return second > 0 ? wait_exit(second, std::chrono::seconds(60)) : -1;
}

// The sibling never approves in this test. Its part ends with listing the ask, so the last press
// in the page must be refused.
TEST(DeviceAccounts, WithOnlyChatterlySignedInTheGateAsksChatterlyToApprove) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  char folder[] = "/tmp/quillmarsh-test-chatterly-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path account = fs::path(folder) / "account";
  const fs::path pending = fs::path(folder) / "pending";
  const fs::path log = fs::path(folder) / "sibling.log";
  DevStackWindow::Options options;
  // Without a first run this computer has no account of its own and the window stays at the gate.
  // There is no "first-run:ready" line either, so the comparison at the end takes everything that
  // was said.
  options.first_run = false;
  DevStackWindow run(QM_BIN_DIR,
                     with_path(with_path(kChatterlySteps, "@ACCOUNT_MARK@", account), "@PENDING_MARK@", pending),
                     options);

  // Chatterly signed in to its account on this computer: the actor's record
  // of it names Chatterly's app instance as its host.
  ASSERT_TRUE(run.wait_for("sibling:own-account", std::chrono::seconds(300))) << run.report();
  const SiblingAnswer described = run_sibling(run, log, {"describe"});
  ASSERT_EQ(described.code, 0) << described.output << run.report();
  // The instance id is asked from the sibling itself and used twice: the actor's record is made
  // for it, and the desktop's ask must name it as the source.
  const std::string sibling = member(described.output, "appInstanceId");
  // With the id in the request, the record names this very installation as the account's host,
  // which is what the gate's offer to continue with Chatterly rests on.
  const auto record = stand_in_actor_request(run, HttpMethod::Post, std::string(StandInSiblingAccount::kPath),
                                             R"({"appInstanceId":")" + sibling + "\"}");
  ASSERT_EQ(record.status, 200) << record.body_text();
  const fs::path record_file = fs::path(folder) / "sibling-account.json";
  qt::write_file(record_file, std::string(record.body_text()));
  const SiblingAnswer synchronized = run_sibling(run, log, {"synchronize", record_file.string()});
  ASSERT_EQ(synchronized.code, 0) << synchronized.output << run.report();
  // The page is told nothing about the new account. Opening the link makes the window read its
  // state again, so it comes after the account has been synchronized; opened earlier, it could
  // read a state without the account.
  EXPECT_EQ(open_account_link(run, "quillmarsh://keystead", fs::path(folder) / "link.log"), 0);
  qt::write_file(account, "synchronized");

  // The desktop's ask waits for Chatterly, the source it names.
  ASSERT_TRUE(run.wait_for("sibling:pending")) << run.report();
  // The sibling asks the service for what is waiting, so this checks the ask where it is held and
  // not only what the page says about it.
  const SiblingAnswer listed = run_sibling(run, log, {"pending"});
  ASSERT_EQ(listed.code, 0) << listed.output << run.report();
  auto requests = json::parse(listed.output);
  // Exactly one ask is required before front() is used. It also shows that one press of the button
  // made one ask.
  ASSERT_TRUE(requests && requests->is_array() && requests->as_array().size() == 1) << listed.output;
  // member() reads from text, so the single entry is written back as JSON first.
  const std::string ask = json::write_compact(requests->as_array().front());
  // The direction is the reverse of the first test: Chatterly's instance is the source of the
  // account and the desktop is the target that wants access.
  EXPECT_EQ(member(ask, "sourceAppInstanceId"), sibling) << ask;
  EXPECT_EQ(member(ask, "targetApplicationId"), "com.tarnwick.desktop.quillmarsh") << ask;
  EXPECT_EQ(member(ask, "deviceAccountId"), StandInSiblingAccount::kDeviceAccountId) << ask;
  EXPECT_EQ(member(ask, "state"), "pending") << ask;
  // The ask has been read as pending by now. From this point the page may press the button that
  // claims an approval.
  qt::write_file(pending, "listed");

  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  fs::remove_all(folder);
  const std::string card =
      "Continue with Chatterly / Recommended / Use the account already verified by Chatterly on this computer. "
      "Quillmarsh receives its own private session. / ";
  // The last line but one is the service's refusal, grant_unavailable: the ask was there, but
  // there was no grant to collect.
  EXPECT_EQ(run.said(), (std::vector<std::string>{
                            "sibling:own-account",
                            "chatterly:" + card + "Request approval in Chatterly:block",
                            "ask-button:inline-block,pointer",
                            "waiting:Open Chatterly and approve this exact Quillmarsh installation.:block:" + card +
                                "Open Chatterly and approve this exact Quillmarsh installation. / I've approved it",
                            "sibling:pending",
                            "too-early:desktop account service request failed: account-service rejected the "
                            "request: grant_unavailable",
                            "done",
                        }))
      << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
