// A person's daily approvals in the real window, against the development
// stack of `make run`: an installed app's request reaches the running
// desktop through a `quillmarsh://` link that the installation's broker
// helper hands over, and the person approves one request and rejects
// another in the pending approvals. The approval is signed with this
// computer's Keystead signer (its key in the stack's TPM behind the key
// guard, each use approved for the person by the stack); the stand-in actor
// records a decision only after it has verified that signature. A link that
// names a signing request instead of a Home operation is set aside with a
// sentence, and its request is listed at once. Last, a website's
// sign-in request comes by its own link and is approved: the actor's signed
// approval reaches the stand-in authentication service, which accepts it
// only for that request and the person's own session; a second one is
// cancelled.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/installation/pipe_name.hpp"
#include "core/services/http_client.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/dev_stack_window.hpp"
#include "tests/support/document_recipes.hpp"
#include "tests/support/window_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
namespace json = quillmarsh::json;
using quillmarsh::test_support::DevStackWindow;
using quillmarsh::test_support::start_program;
using quillmarsh::test_support::wait_exit;
using namespace std::chrono_literals;

fs::path approvals_artifact(const std::string& name) {
  return quillmarsh::test_support::window_artifact(QM_BIN_DIR, name);
}

// A stand-in service's own route: the actor's for broker requests, the
// authentication service's for web sign-in requests.
quillmarsh::services::HttpResponse stand_in(const DevStackWindow& run, quillmarsh::services::HttpMethod method,
                                            const std::string& body, const char* service = "actor",
                                            const char* path = "/stand-in/keystead/broker-requests") {
  return quillmarsh::test_support::stand_in_request(run, service, method, path, body);
}

// The broker helper's socket for the stack's installation: named from the
// installation's evidence, in the programs' runtime folder.
std::string broker_socket(const DevStackWindow& run) {
  const fs::path evidence_file = run.installation() / "local" / "Quillmarsh" / "Broker" / "broker-installation.json";
  auto evidence = quillmarsh::installation::read_broker_installation_evidence(evidence_file.string(), "windows");
  if (!evidence) throw std::runtime_error("the broker evidence is unreadable: " + evidence.error().message);
  auto pipe = quillmarsh::installation::derive_custody_pipe_name(quillmarsh::platform::current_user_identity(),
                                                                 evidence->installationIdentity,
                                                                 evidence->installationNonce,
                                                                 quillmarsh::installation::kBrokerPipePurpose);
  if (!pipe) throw std::runtime_error("no broker pipe name");
  const char* own = std::getenv("XDG_RUNTIME_DIR");
  const std::string kept = own == nullptr ? "" : own;
  ::setenv("XDG_RUNTIME_DIR", run.runtime_folder().c_str(), 1);
  auto socket = quillmarsh::platform::pipe_socket_path(*pipe);
  if (kept.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  }
  if (!socket) throw std::runtime_error("no broker socket path");
  return *socket;
}

// The documents' recipe that holds a request at the stand-in actor, a Home
// operation's (`home`) or an installed app's signing request, run as a
// reader runs it from the checkout: the answer's status, or -1.
int hold_by_the_documents_recipe(const DevStackWindow& run, bool home) {
  const auto recipes = quillmarsh::test_support::read_document_recipes(QM_SOURCE_DIR);
  const auto recipe = std::find_if(recipes.begin(), recipes.end(), [home](const auto& one) {
    return quillmarsh::test_support::recipe_route(one) == "/stand-in/keystead/broker-requests" &&
           (one.command.find("homeOperation") != std::string::npos) == home;
  });
  if (recipe == recipes.end()) {
    ADD_FAILURE() << "the documents hold no recipe for " << (home ? "a Home operation" : "a signing request");
    return -1;
  }
  auto origins = json::parse(qt::read_file_text(run.installation() / "stand-in-services" / "origins.json"));
  const std::string command = quillmarsh::test_support::fill_recipe(
      recipe->command, {{"<actor address>", origins->find("actor")->as_string()}});
  const auto answer = quillmarsh::test_support::run_recipe(command, run.reader_checkout());
  EXPECT_EQ(answer.status, 201) << recipe->document << ":" << recipe->line << ": " << answer.body;
  return answer.status;
}

// The requests the documents' recipes hold: an installed app's signing
// request, and the Home operation the broker helper is handed.
constexpr const char* kRecipeRequest = "brq-dev-1";
constexpr const char* kHomeRequest = "request_dev_home_000000000000001";

constexpr const char* kWebSignin = "nws_window_0000000000000000000001";
constexpr const char* kSecondWebSignin = "nws_window_0000000000000000000002";
constexpr const char* kWebSigninPath = "/stand-in/userauth/native-web-signin";

// A second start of the installed desktop with `link`, as the system starts
// it for a link the person opened: it hands the link to the running window
// and ends.
int open_link(const DevStackWindow& run, const std::string& link, const fs::path& log) {
  std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0"};
  const auto own = run.program_environment();
  env.insert(env.end(), own.begin(), own.end());
  const fs::path installed = run.installed_programs() / "quillmarsh-desktop";
  const pid_t second = start_program({installed.string(), link}, env, log);
  return second > 0 ? wait_exit(second, 60s) : -1;
}

// Parks a website's sign-in request `id` at the stand-in authentication
// service and opens its link: the display code, or empty (with the failure
// reported) when either did not come to pass.
std::string open_web_signin(const DevStackWindow& run, const std::string& id) {
  auto parked = stand_in(run, quillmarsh::services::HttpMethod::Post, R"({"requestId":")" + id + "\"}", "userauth",
                         kWebSigninPath);
  auto record = json::parse(parked.body_text());
  if (parked.status != 201 || !record || record->find("displayCode") == nullptr) {
    ADD_FAILURE() << "the stand-in did not park " << id << ": " << parked.body_text();
    return "";
  }
  const fs::path log = run.home() / (id + ".log");
  if (open_link(run, record->find("link")->as_string(), log) != 0) {
    ADD_FAILURE() << "the link of " << id << " was not handed over: " << qt::read_file_text(log);
    return "";
  }
  return record->find("displayCode")->as_string();
}

// What the person sees: the empty pending approvals; then, once the link
// has come, the Keystead view opened from Home and both requests, each as
// a card row with its app badge and risk; approving the first (signed with
// the protected key), rejecting the second, and nothing waiting after.
constexpr const char* kApprovalsSteps = R"JS(
    const approvals = () => byTestId("pending-approvals");
    const empty = need(await waitFor(approvals, 60000), "approvals-section");
    say("approvals:" + empty.querySelector(".count").textContent + ":" +
        (empty.querySelector(".empty strong")?.textContent.trim() ?? ""));
    say("requests:queue");

    const shown = need(await waitFor(() => {
      const section = approvals();
      return section && section.querySelectorAll(".request").length === 2 ? section : null;
    }, 300000), "requests-shown");
    const shell = byTestId("quillmarsh-product-shell");
    say("view:" + shell.dataset.view + ":" + (byTestId("shell-status")?.textContent.trim() ?? ""));
    say("count:" + shown.querySelector(".count").textContent + ":badge:" + (byTestId("pending-badge")?.textContent ?? "0"));
    const first = shown.querySelector('[data-request="brq-dev-1"]');
    say("first:" + [...first.querySelectorAll("strong, .request-title, .risk-tag, .request-body > p:not(.request-title)")]
        .map((e) => e.textContent.trim()).join(" | "));
    const ids = [...first.querySelectorAll("dd")].map((d) => d.textContent.trim());
    say("first-ids:" + ids[0] + ":" + (ids[1].startsWith("ksi_") ? "intent" : ids[1]));
    const badge = first.querySelector(".app-badge");
    say("look:" + style(shown, ["borderTopLeftRadius", "overflowWrap"]) + "|" +
        style(badge, ["width", "height", "borderTopLeftRadius", "color"]) + "|" +
        style(first.querySelector(".risk-tag"), ["backgroundColor"]) + "|" + style(first, ["display"]));
    const approve = need(button(first, "Approve in Keystead"), "approve-button");
    say("approve-style:" + style(approve, ["display", "backgroundColor", "color", "cursor"]) + ":" + approve.disabled);

    // Where the person pressed: the request goes with its buttons, and what
    // was done stands there instead.
    approve.scrollIntoView({ block: "center" });
    await sleep(200);
    const pressedAt = approve.getBoundingClientRect().top;
    const pressedHeight = approve.offsetHeight;
    approve.click();
    const accepted = await waitFor(() => approvals()?.querySelector('[data-request="brq-dev-1"]') ? null : "gone", 300000);
    say("accepted:" + (accepted ?? "still-shown:" + alertText()));
    // The quiet success says what happened, in the section, on the screen,
    // the section where it was.
    const done = byTestId("approval-done");
    const doneBox = done?.getBoundingClientRect();
    say("accepted-said:" + (done?.textContent.trim() ?? "nothing") + ":" +
        (doneBox !== undefined && approvals().contains(done) && doneBox.top >= 0 && doneBox.bottom <= innerHeight) + ":" +
        (doneBox !== undefined && Math.abs(doneBox.top - pressedAt) <= pressedHeight));
    const second = need(approvals()?.querySelector('[data-request="brq-window-reject"]'), "second-request");
    need(button(second, "Reject"), "reject-button").click();
    const rejected = await waitFor(() => approvals()?.querySelector('[data-request="brq-window-reject"]') ? null : "gone", 120000);
    say("rejected:" + (rejected ?? "still-shown:" + alertText()));
    const after = approvals();
    say("after:" + after.querySelector(".count").textContent + ":" + after.querySelector(".empty strong").textContent.trim() +
        ":" + after.querySelector(".empty p").textContent.trim());
    say("snapshot:" + await snapshot(@SNAPSHOT@));
    say("decided");

    // A link that names a signing request opens no Home page: it is set
    // aside with a sentence, and the refresh its arrival ran lists its
    // request at once, with no press of Refresh, the sentence above it and
    // both on the screen (the section lies at the page's end).
    const notice = () => byTestId("link-notice");
    const setAside = need(await waitFor(() => notice()?.textContent.includes("opens no Home operation") ? notice() : null,
                                        120000), "link-set-aside");
    say("link:" + setAside.textContent.trim() + ":" + style(setAside, ["color"]) + ":" +
        (byTestId("shell-error")?.textContent.trim() ? "error shown" : "no error"));
    const listed = need(await waitFor(() => approvals()?.querySelector('[data-request="brq-window-link"]') ? approvals() : null,
                                      120000), "link-listed");
    const noticeBox = notice()?.getBoundingClientRect();
    const requestBox = listed.querySelector('[data-request="brq-window-link"]').getBoundingClientRect();
    say("link-listed:" + listed.querySelector(".count").textContent + ":" +
        (notice()?.textContent.trim() ? "notice shown" : "no notice") + ":" +
        (noticeBox !== undefined && listed.contains(notice()) && noticeBox.top >= 0 && requestBox.top >= noticeBox.bottom &&
         requestBox.top - noticeBox.bottom < 80 && requestBox.bottom <= innerHeight
           ? "beside the request, in view"
           : "notice at " + noticeBox?.top + ", request " + requestBox.top + "-" + requestBox.bottom + " of " + innerHeight));

    // A website's sign-in request arrives by its own link; the person
    // compares origin and code, and approves it.
    say("web-signin:queue");
    const signin = need(await waitFor(() => byTestId("web-signin-request"), 120000), "web-signin-shown");
    say("web-signin:" + signin.querySelector("h2").textContent.trim() + " | " +
        [...signin.querySelectorAll("dd")].slice(0, 2).map((d) => d.textContent.trim()).join(" | ") +
        ":badge:" + (byTestId("pending-badge")?.textContent ?? "0"));
    say("web-signin-look:" + style(signin, ["borderTopLeftRadius", "backgroundColor", "overflowWrap"]) + "|" +
        style(byTestId("web-signin-code"), ["fontSize", "letterSpacing", "fontWeight"]));
    say("web-signin-snapshot:" + await snapshot(@SIGNIN_SNAPSHOT@));
    need(button(signin, "Approve web sign-in"), "approve-web-signin").click();
    const signedIn = await waitFor(() => byTestId("web-signin-request") ? null : "gone", 300000);
    say("web-signin-approved:" + (signedIn ?? "still-shown:" + alertText()) + ":" +
        (byTestId("pending-badge")?.textContent ?? "0"));
    say("web-signin:decided");

    // A second website request, which the person cancels.
    const another = need(await waitFor(() => byTestId("web-signin-request"), 120000), "second-web-signin-shown");
    say("second-web-signin:" + byTestId("web-signin-code").textContent.trim());
    need(button(another, "Cancel sign-in"), "cancel-web-signin").click();
    const cancelled = await waitFor(() => byTestId("web-signin-request") ? null : "gone", 120000);
    say("web-signin-cancelled:" + (cancelled ?? "still-shown:" + alertText()));
    // The test reads the stand-ins' records while the stack still runs,
    // and says so by holding one more request at the actor.
    say("web-signin:settled");
    let read = "";
    for (let t = 0; t < 600 && !read.includes("brq-window-read"); t++) {
      read = await invoke("pending_approvals");
      if (!read.includes("brq-window-read")) await sleep(100);
    }
    say("read:" + read.includes("brq-window-read"));
)JS";

TEST(Approvals, ALinkThroughTheBrokerHelperIsApprovedAndRejectedInTheRealWindow) {
  if (!DevStackWindow::available()) GTEST_SKIP() << "xvfb-run, swtpm, gnome-keyring or dbus is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the custody policy holds only in a folder owned by root";
  std::string steps = kApprovalsSteps;
  steps.replace(steps.find("@SNAPSHOT@"), 10, "\"" + approvals_artifact("approvals-shell.png").string() + "\"");
  steps.replace(steps.find("@SIGNIN_SNAPSHOT@"), 17,
                "\"" + approvals_artifact("approvals-web-signin.png").string() + "\"");
  DevStackWindow run(QM_BIN_DIR, steps);
  ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
  ASSERT_TRUE(run.wait_for("requests:queue")) << run.report();
  // What the stack's stand-in of polkit was asked before any request came.
  const std::size_t asked_before = run.stack_output().size();

  // The Home runtime asks for Keystead to open, and an installed app asks
  // twice for a signature: the Home request and the first as the
  // documents' recipes hold them, exactly as written.
  using quillmarsh::services::HttpMethod;
  EXPECT_EQ(hold_by_the_documents_recipe(run, true), 201);
  EXPECT_EQ(hold_by_the_documents_recipe(run, false), 201);
  EXPECT_EQ(stand_in(run, HttpMethod::Post, R"({"requestId":"brq-window-reject"})").status, 201);

  // The installation's broker helper serves its pipe, started by the stack
  // as the installation's log-in start starts it, and a process of the
  // installed desktop image asks it for the Home request (a small preloaded
  // sender speaks for it before its own start), by the documents' command
  // run as a reader runs it from the checkout, with the socket the stack
  // names. The helper starts the installed desktop with the request's link,
  // which hands it to the running window.
  const std::string socket = broker_socket(run);
  for (int i = 0; i < 1200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(socket)) << run.report();
  EXPECT_NE(run.stack_output().find("the broker helper serves " + socket + "\n"), std::string::npos) << run.report();
  {
    const auto commands = quillmarsh::test_support::read_document_recipes(QM_SOURCE_DIR, "QM_BROKER_SHIM_SOCKET=");
    ASSERT_EQ(commands.size(), 1u) << "the documents lost the broker helper's hand-off command, or hold more than one";
    const auto& documented = commands.front();
    const std::string where = documented.document + ":" + std::to_string(documented.line);
    ASSERT_NE(documented.command.find(std::string(R"("requestId":")") + kHomeRequest + "\""), std::string::npos)
        << where << " sends another request than its recipe holds: " << documented.command;
    const std::string command =
        quillmarsh::test_support::fill_recipe(documented.command, {{"<the socket>", socket}});
    const auto answer = quillmarsh::test_support::run_document_command(command, run.reader_checkout());
    EXPECT_EQ(answer.exit_code, 0) << where << ": " << answer.output;
    EXPECT_EQ(answer.output,
              std::string(R"({"contract":"quillmarsh.desktop.keystead-broker-helper.v1","protocolVersion":1,"deliveryId":"delivery_00000001","requestId":")") +
                  kHomeRequest + R"(","state":"foreground_activation_requested"})")
        << where;
  }

  ASSERT_TRUE(run.wait_for("decided")) << run.report();
  // One prompt for the one approval (the rejection and the Home operation
  // ask none), showing the action's message with the use in it.
  {
    const std::string asked = run.stack_output().substr(asked_before);
    std::vector<std::string> prompts;
    for (auto at = asked.find("approved the use of key"); at != std::string::npos;
         at = asked.find("approved the use of key", at + 1)) {
      prompts.push_back(asked.substr(at, asked.find('\n', at) - at));
    }
    ASSERT_EQ(prompts.size(), 1u) << asked;
    EXPECT_NE(prompts[0].find("Quillmarsh asks to sign with your protected key"), std::string::npos) << prompts[0];
    // It names the request it approves, read from the request signed.
    EXPECT_NE(prompts[0].find(") to approve an application's sign-in request."), std::string::npos) << prompts[0];
  }

  // The stand-in actor recorded each decision: the acceptance only after it
  // verified the signature over the intent it issued.
  auto held = json::parse(stand_in(run, HttpMethod::Get, "").body_text());
  ASSERT_TRUE(held && held->is_array()) << run.report();
  std::vector<std::string> states;
  for (const auto& request : held->as_array()) {
    states.push_back(request.find("requestId")->as_string() + ":" + request.find("state")->as_string());
  }
  EXPECT_EQ(states, (std::vector<std::string>{std::string(kRecipeRequest) + ":accepted", "brq-window-reject:rejected"}));

  // An installed app's own link names its signing request, which is no
  // Home operation.
  EXPECT_EQ(stand_in(run, HttpMethod::Post, R"({"requestId":"brq-window-link"})").status, 201);
  EXPECT_EQ(open_link(run, "quillmarsh://keystead/requests/brq-window-link", run.home() / "link.log"), 0)
      << qt::read_file_text(run.home() / "link.log");

  // A website's sign-in request parked at the authentication service, and
  // its link opened on this computer.
  ASSERT_TRUE(run.wait_for("web-signin:queue")) << run.report();
  const std::string code = open_web_signin(run, kWebSignin);
  ASSERT_FALSE(code.empty()) << run.report();

  // The authentication service accepted exactly one approval, which named
  // the request and came without the actor's signature.
  ASSERT_TRUE(run.wait_for("web-signin:decided")) << run.report();
  auto signins = json::parse(stand_in(run, HttpMethod::Get, "", "userauth", kWebSigninPath).body_text());
  ASSERT_TRUE(signins && signins->is_array() && signins->as_array().size() == 1) << run.report();
  const auto& signin = signins->as_array()[0];
  EXPECT_EQ(signin.find("state")->as_string(), "approved") << run.report();
  EXPECT_EQ(signin.find("refused")->as_unsigned(), 0u);
  ASSERT_EQ(signin.find("approvals")->as_array().size(), 1u) << run.report();
  const auto& approval = signin.find("approvals")->as_array()[0];
  EXPECT_EQ(approval.find("requestId")->as_string(), kWebSignin);
  EXPECT_EQ(approval.find("signature"), nullptr);

  // A second request, which the person cancels: the service records it so.
  const std::string second_code = open_web_signin(run, kSecondWebSignin);
  ASSERT_FALSE(second_code.empty()) << run.report();
  ASSERT_TRUE(run.wait_for("web-signin:settled")) << run.report();
  auto settled = json::parse(stand_in(run, HttpMethod::Get, "", "userauth", kWebSigninPath).body_text());
  ASSERT_TRUE(settled && settled->is_array()) << run.report();
  std::vector<std::string> signin_states;
  for (const auto& request : settled->as_array()) {
    signin_states.push_back(request.find("requestId")->as_string() + ":" + request.find("state")->as_string() + ":" +
                            std::to_string(request.find("approvals")->as_array().size()));
  }
  EXPECT_EQ(signin_states, (std::vector<std::string>{std::string(kWebSignin) + ":approved:1",
                                                     std::string(kSecondWebSignin) + ":cancelled:0"}));

  EXPECT_EQ(stand_in(run, HttpMethod::Post, R"({"requestId":"brq-window-read"})").status, 201);
  ASSERT_TRUE(run.wait_for("done")) << run.report();
  EXPECT_EQ(run.finish(), 0);
  // The set-aside link is a notice in the status line's own colour, the
  // page's text colour, not the error red.
  const std::string status_color = "rgb(25, 45, 66)";
  EXPECT_EQ(run.said_between("requests:queue", "done"),
            (std::vector<std::string>{
                "view:Keystead:Keystead opened securely from Home.",
                "count:2:badge:2",
                "first:Chatterly | Sign in to Chatterly | medium risk | Allow the verified Chatterly app to use this Keystead.",
                "first-ids:brq-dev-1:intent",
                // An app's name or title without a space breaks inside the card.
                "look:14px,anywhere|36px,36px,10px,rgb(255, 255, 255)|rgb(253, 231, 181)|flex",
                "approve-style:block,rgb(104, 88, 232),rgb(255, 255, 255),pointer:false",
                "accepted:gone",
                "accepted-said:Approved “Sign in to Chatterly” from Chatterly.:true:true",
                "rejected:gone",
                "after:0:Nothing waiting:New actor-backed requests will appear here.",
                "snapshot:true",
                "decided",
                "link:This link opens no Home operation, so Quillmarsh set it aside. Requests that wait for your "
                "approval are listed under Pending approvals.:" + status_color + ":no error",
                "link-listed:1:notice shown:beside the request, in view",
                "web-signin:queue",
                "web-signin:Sign in to https://forum.example.org? | https://forum.example.org | " + code + ":badge:2",
                // A long origin breaks inside the card, in its title as in its list.
                "web-signin-look:14px,rgb(255, 255, 255),anywhere|24px,7.2px,700",
                "web-signin-snapshot:true",
                "web-signin-approved:gone:1",
                "web-signin:decided",
                "second-web-signin:" + second_code,
                "web-signin-cancelled:gone",
                "web-signin:settled",
                "read:true",
                "done",
            }))
      << run.report();
  EXPECT_NE(run.stack_output().find("approved the use of key"), std::string::npos) << run.report();
  // The helper refused no request, and ended with the stack.
  EXPECT_EQ(run.stack_output().find("rejected a local request"), std::string::npos) << run.report();
  EXPECT_EQ(run.stack_output().find("Quillmarsh broker helper failed"), std::string::npos) << run.report();
  EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << "processes outlived the window";
}

}  // namespace
