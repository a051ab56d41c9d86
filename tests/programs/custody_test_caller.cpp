// Stands in for the installed desktop in the custody helper's process tests:
// installed in the test installation as the foreground program, it starts
// the helper as its child with its own standard streams, and answers the
// helper's approval prompts over the presence relay as the test scripted.
//
//   quillmarsh-custody-test-caller approve|decline|none HELPER [ARG...]
//   quillmarsh-custody-test-caller agent|agent-on-pipe|agent-without-bus|unguarded BUS-FOLDER PAM-FOLDER HELPER
//                                  [ARG...]
//
// Its exit code is the helper's (128 + the signal when the helper was
// killed).
//
// The second form is the installed desktop itself as it starts its helpers,
// for the system-polkit check: it reads the installation's settings beside
// it and sets who answers its helpers' approvals through the desktop's own
// function, and starts each helper through the desktop's own function: a
// signing with the protected P-256 helper HELPER (ARG: the request's
// "--purpose", "--operation", "--challenge-ref", "--sha256" and "--key-scope"
// as the desktop gives them), or a custody request (list the portable keys)
// with the helper the installation's custody policy names. It runs in a
// mount namespace where the system bus is BUS-FOLDER's socket and PAM's
// configuration PAM-FOLDER (the system's authentication helper its agent
// starts reaches only the standard ones), or as it is where both are "-".
// Lines in, on its standard input: "sign", "list" or "generate" (a custody
// request that adds a portable key: a change of the vault) (one helper run each),
// "quit" (or the input's end). For each run, lines out on its standard error:
// "child <pid>" once the helper's process is there, before this program's
// agent registers for it, which waits for the line "start" (so the check
// can act there as a program of the person's that holds the desktop at the
// spawn would); then "registered" or "not registered" once the desktop's
// own function has its agent; for each approval its agent is asked "ask
// <action> <user>", "message <text>", "detail <key>=<value>", "end", and it
// takes "answer <password>" or "cancel"; last "answered <state>" (a signing:
// the helper's state; a custody request: "listed" or "generated") or "refused <the
// sentence the person reads>". "unguarded" registers nothing where the
// desktop registers its agent (as the desktop did before it answered for its
// helpers), for the checks that show what that left open. "agent-without-bus"
// is the agent mode where the registration cannot reach the system bus (its
// address names no socket), as the desktop meets a bus or an authority it
// cannot reach. "agent-on-pipe" is the one mode that does not start the
// helper through the desktop's function: it gives a signing helper its input
// on a pipe, as the desktop did before (a pipe's end is open to any process
// of the user through this program's /proc entry), for the check that shows
// what that left open to a program that holds the starter at the spawn.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/hex.hpp"
#include "core/custody/custody_operation.hpp"
#include "core/keystead/protected_helper.hpp"
#include "core/presence/presence_relay.hpp"
#include "desktop/src/custody_client/portable_custody_client.hpp"
#include "desktop/src/installed_settings.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/process.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/presence.hpp"

extern char** environ;

namespace {

class FixedApprover final : public quillmarsh::platform::PresenceApprover {
 public:
  explicit FixedApprover(quillmarsh::platform::PresenceOutcome outcome) : outcome_(outcome) {}
  quillmarsh::platform::PresenceOutcome request_presence(const quillmarsh::platform::PresenceRequest&) override {
    return outcome_;
  }

 private:
  quillmarsh::platform::PresenceOutcome outcome_;
};

}  // namespace

// The helper's digest as an installation records it: the relay admits the
// helper by its running image and this digest.
std::string installed_digest(const std::string& path) {
  auto digest = quillmarsh::platform::file_sha256(path, std::size_t{1} << 30, quillmarsh::platform::Links::follow);
  return digest ? quillmarsh::lower_hex_encode(*digest) : std::string();
}

namespace {

std::mutex said_lock;
void say(const std::string& line) {
  std::lock_guard hold(said_lock);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::mutex read_lock;
std::string read_line() {
  std::lock_guard hold(read_lock);
  std::string line;
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) line.push_back(static_cast<char>(c));
  return line;
}

bool bind(const char* from, const char* onto) { return ::mount(from, onto, nullptr, MS_BIND, nullptr) == 0; }

// What the starter's mode words ask of the registration the desktop's
// functions make.
enum class Registration { agent, without_bus, none };
Registration registration = Registration::agent;

}  // namespace

// The desktop's functions reach this where they call
// answer_approvals_of_child (the linker hands their call here: --wrap in
// tests/CMakeLists.txt), between the helper's spawn and the agent's
// registration: it says the child and waits for "start"; then it registers
// as the mode says, through the platform's own function, and says what came
// of it.
using AgentResult = quillmarsh::platform::PlatformResult<std::unique_ptr<quillmarsh::platform::AuthenticationAgent>>;
AgentResult registered_by_the_desktop(int pid) __asm__("__real__ZN10quillmarsh8platform25answer_approvals_of_childEi");
AgentResult held_at_the_spawn(int pid) __asm__("__wrap__ZN10quillmarsh8platform25answer_approvals_of_childEi");

AgentResult held_at_the_spawn(int pid) {
  say("child " + std::to_string(pid));
  if (read_line() != "start") return quillmarsh::platform::platform_failure(quillmarsh::platform::PlatformErrc::busy);
  if (registration == Registration::without_bus) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillmarsh-no-system-bus", 1);
  }
  AgentResult agent = registration == Registration::none
                          ? AgentResult(std::unique_ptr<quillmarsh::platform::AuthenticationAgent>())
                          : registered_by_the_desktop(pid);
  if (agent) say(*agent ? "registered" : "not registered");
  return agent;
}

namespace {

// A signing helper started as the desktop started it before its input was
// a socket: on a pipe.
quillmarsh::Outcome<std::string> sign_on_a_pipe(const std::string& helper, const std::vector<std::string>& args) {
  namespace platform = quillmarsh::platform;
  platform::SpawnRequest spawn(helper, args);
  spawn.stdin_mode = platform::ChildStdio::pipe;
  spawn.stdout_mode = platform::ChildStdio::inherit;
  spawn.stderr_mode = platform::ChildStdio::inherit;
  auto child = platform::spawn_process(spawn);
  if (!child) return quillmarsh::fail("the helper could not be started");
  auto agent = platform::answer_approvals_of_child(child->pid());
  if (!agent) {
    (void)child->kill();
    (void)child->wait();
    return quillmarsh::fail(std::string(platform::child_approval_refusal(agent.error())));
  }
  (void)child->input().write_all(std::span(&quillmarsh::keystead::kProtectedHelperStartByte, 1));
  child->input().close();
  auto status = child->wait();
  if (!status) return quillmarsh::fail("the helper's status is unavailable");
  return std::string(status->success() ? "signed (its answer above)" : "rejected");
}

// The value that follows `name` among the request's words.
std::string argument(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

// One signing through the desktop's own starter of protected P-256 helpers.
quillmarsh::Outcome<std::string> sign(const std::string& helper_path, const std::vector<std::string>& args) {
  namespace keystead = quillmarsh::keystead;
  keystead::ProtectedPresenceHelper helper;
  helper.platform = "linux";
  helper.purpose = argument(args, "--purpose");
  helper.helperPath = helper_path;
  helper.helperSha256 = installed_digest(helper_path);
  helper.keyScope = argument(args, "--key-scope");
  quillmarsh::crypto::Sha256Digest digest{};
  if (auto bytes = quillmarsh::hex_decode(argument(args, "--sha256")); bytes && bytes->size() == digest.size()) {
    std::copy(bytes->begin(), bytes->end(), digest.begin());
  }
  auto response = keystead::run_protected_p256_helper(helper, argument(args, "--operation"),
                                                      argument(args, "--challenge-ref"), digest,
                                                      keystead::kSigningLimit);
  if (!response) return quillmarsh::unexpected(response.error());
  // The helper's answer as the check reads it, one line of JSON.
  std::printf("{\"state\":\"%s\"}\n", response->state.c_str());
  std::fflush(stdout);
  return response->state;
}

// One custody request through the desktop's own custody client, with the
// policy installed beside this program.
quillmarsh::Outcome<std::string> list_portable_keys() {
  auto answer = quillmarsh::desktop::run_portable_custody_operation(quillmarsh::custody::op::ListKeyDescriptors{});
  if (!answer) return quillmarsh::unexpected(answer.error());
  return std::string("listed");
}

quillmarsh::Outcome<std::string> generate_portable_key() {
  quillmarsh::custody::op::GenerateKey generate;
  generate.request = {"key of the check", "mainnet", "signin", "signin", "identity"};
  auto answer = quillmarsh::desktop::run_portable_custody_operation(generate);
  if (!answer) return quillmarsh::unexpected(answer.error());
  return std::string("generated");
}

int run_as_starter(int argc, char** argv) {
  namespace platform = quillmarsh::platform;
  if (argc < 5) return 2;
  if (std::string_view(argv[2]) != "-") {
    ::mkdir("/run/dbus", 0755);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !bind(argv[2], "/run/dbus") || !bind(argv[3], "/etc/pam.d")) {
      say("refused namespace");
      return 2;
    }
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string_view mode = argv[1];
  registration = mode == "unguarded"           ? Registration::none
                 : mode == "agent-without-bus" ? Registration::without_bus
                                               : Registration::agent;
  // As the installed desktop sets it at its start, from the settings beside
  // it: here, as there, the helpers' keys are the key guard's.
  quillmarsh::desktop::answer_helper_approvals(
      [](const platform::AuthenticationPrompt& prompt) -> std::optional<quillmarsh::SecretString> {
        say("ask " + prompt.action_id + " " + prompt.user_name);
        say("message " + prompt.message);
        for (const auto& [key, value] : prompt.details) say("detail " + key + "=" + value);
        say("end");
        const std::string line = read_line();
        if (line.rfind("answer ", 0) != 0) return std::nullopt;
        return quillmarsh::SecretString(std::string_view(line).substr(7));
      },
      quillmarsh::desktop::installed_settings());
  const std::string helper = argv[4];
  const std::vector<std::string> args(argv + 5, argv + argc);
  for (std::string line = read_line(); !line.empty() && line != "quit"; line = read_line()) {
    const auto ran = line == "list"             ? list_portable_keys()
                     : line == "generate"       ? generate_portable_key()
                     : mode == "agent-on-pipe" ? sign_on_a_pipe(helper, args)
                                                : sign(helper, args);
    say(ran ? "answered " + *ran : "refused " + ran.error().message);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using quillmarsh::platform::PresenceOutcome;
  namespace presence = quillmarsh::presence;
  if (argc >= 2) {
    const std::string_view mode = argv[1];
    if (mode == "agent" || mode == "agent-on-pipe" || mode == "agent-without-bus" || mode == "unguarded") {
      return run_as_starter(argc, argv);
    }
  }
  if (argc < 3) {
    std::fputs("usage: quillmarsh-custody-test-caller approve|decline|none HELPER [ARG...]\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string helper = argv[2];
  std::unique_ptr<presence::PresenceRelayServer> relay;
  if (mode != "none") {
    auto approver = std::make_shared<FixedApprover>(mode == "approve" ? PresenceOutcome::Approved
                                                                      : PresenceOutcome::Declined);
    auto listening = presence::PresenceRelayServer::listen(
        presence::current_presence_relay_pipe_name(), approver,
        [helper, digest = installed_digest(helper)](const quillmarsh::platform::ProcessIdentity& peer) {
          return presence::runs_admitted_program(peer, {presence::AdmittedProgram{helper, digest}});
        });
    if (!listening) {
      std::fputs("custody test caller: the presence relay could not listen\n", stderr);
      return 2;
    }
    relay = std::move(*listening);
    relay->start();
  }
  std::vector<char*> child_args(argv + 2, argv + argc);
  child_args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, child_args.data(), environ) != 0) {
    std::fputs("custody test caller: the helper could not be started\n", stderr);
    return 2;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (relay) relay->stop();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
