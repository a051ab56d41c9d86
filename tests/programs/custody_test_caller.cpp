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
// killed). In the agent mode it starts the helper as the installed desktop
// starts a signing helper, with the system's authorization authority: it
// registers its own authentication agent for the helper's process (through
// the desktop's own function), then writes the helper's start byte. It runs
// in a mount namespace where the system bus is BUS-FOLDER's socket and PAM's
// configuration PAM-FOLDER (the system's authentication helper its agent
// starts reaches only the standard ones), or as it is where both are "-". Lines out, on its standard error:
// "child <pid>", "registered" or "refused <sentence>", and for each
// approval its agent is asked "ask <action> <user>", "message <text>",
// "detail <key>=<value>", "end". Lines in: "start" (register and start the
// helper), then "answer <password>" or "cancel" for each approval. Its exit
// code is then 3 when the registration was refused. "unguarded" starts the
// helper without registering anything (as the desktop did before it
// answered for its helpers), for the checks that show what that left open.
// "agent-on-pipe" is the agent mode with the helper's input on a pipe (as
// the desktop started it before): a pipe's end is open to any process of
// the user through this program's /proc entry, for the check that shows
// what that left open to one that holds this program at the spawn. The
// agent mode gives it a socket, as the desktop does. "agent-without-bus" is
// the agent mode where its registration cannot reach the system bus (its
// address names no socket), as the desktop meets a bus or an authority it
// cannot reach; like the desktop whose helpers' keys are the key guard's, it
// then ends the helper unstarted.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/hex.hpp"
#include "core/keystead/protected_helper.hpp"
#include "core/presence/presence_relay.hpp"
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

std::string read_line() {
  std::string line;
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) line.push_back(static_cast<char>(c));
  return line;
}

bool bind(const char* from, const char* onto) { return ::mount(from, onto, nullptr, MS_BIND, nullptr) == 0; }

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
  // As the installed desktop, whose helpers' keys are the key guard's.
  platform::set_child_approval_asker(
      [](const platform::AuthenticationPrompt& prompt) -> std::optional<quillmarsh::SecretString> {
        say("ask " + prompt.action_id + " " + prompt.user_name);
        say("message " + prompt.message);
        for (const auto& [key, value] : prompt.details) say("detail " + key + "=" + value);
        say("end");
        const std::string line = read_line();
        if (line.rfind("answer ", 0) != 0) return std::nullopt;
        return quillmarsh::SecretString(std::string_view(line).substr(7));
      },
      platform::ChildApprovals::asked_by_the_authority);
  platform::SpawnRequest spawn(argv[4], std::vector<std::string>(argv + 5, argv + argc));
  // As the desktop starts it: its start goes through a socket that no other
  // process can open through this one's /proc entry.
  spawn.stdin_mode = std::string_view(argv[1]) == "agent-on-pipe" ? platform::ChildStdio::pipe
                                                                  : platform::ChildStdio::socket;
  spawn.stdout_mode = platform::ChildStdio::inherit;
  spawn.stderr_mode = platform::ChildStdio::inherit;
  auto child = platform::spawn_process(spawn);
  if (!child) return 2;
  say("child " + std::to_string(child->pid()));
  if (read_line() != "start") {
    (void)child->kill();
    (void)child->wait();
    return 2;
  }
  // As the desktop does between starting a signing helper and its start.
  const bool unguarded = std::string_view(argv[1]) == "unguarded";
  if (std::string_view(argv[1]) == "agent-without-bus") {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillmarsh-no-system-bus", 1);
  }
  auto agent = unguarded ? platform::PlatformResult<std::unique_ptr<platform::AuthenticationAgent>>()
                         : platform::answer_approvals_of_child(child->pid());
  if (!agent) {
    (void)child->kill();
    (void)child->wait();
    say("refused " + std::string(platform::child_approval_refusal(agent.error())));
    return 3;
  }
  say(*agent ? "registered" : "not registered");
  (void)child->input().write_all(std::span(&quillmarsh::keystead::kProtectedHelperStartByte, 1));
  child->input().close();
  auto status = child->wait();
  agent->reset();
  if (!status) return 2;
  return status->exited ? status->code : 128 + status->signal;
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
