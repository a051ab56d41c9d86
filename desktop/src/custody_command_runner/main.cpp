// Test builds only: runs one portable-key command of the desktop's command
// table, as the installed desktop would, and prints its answer. Installed as
// the foreground program of a test installation, it is the parent the real
// custody helper checks, and it answers the helper's approval prompts over
// the presence relay (approving each, as the scripted person would).
//
//   quillmarsh-custody-command-runner COMMAND ARGS-JSON
//
// Prints "ok" or "error" on the first line and the answer's JSON text on the
// second. With QM_TEST_APP_INSTANCE_ID set the custody gate lets the command
// pass as that host; unset, the program has no gate, as before activation.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/custody/custody_policy.hpp"
#include "core/presence/presence_relay.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/desktop_services.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/presence.hpp"
#include "quillmarsh/platform/process.hpp"

namespace {

using namespace quillmarsh;

class ApproveEach final : public platform::PresenceApprover {
 public:
  platform::PresenceOutcome request_presence(const platform::PresenceRequest&) override {
    return platform::PresenceOutcome::Approved;
  }
};

// The relay admits the installed custody helper by path and digest.
std::unique_ptr<presence::PresenceRelayServer> serve_presence() {
  auto exe = platform::current_executable_path();
  if (!exe) return nullptr;
  auto policy_bytes = platform::read_file(platform::join_path(platform::path_parent(*exe), custody::kCustodyPolicyFile),
                                          custody::kMaxCustodyPolicyBytes);
  if (!policy_bytes) return nullptr;
  auto policy = custody::parse_windows_custody_policy(
      std::string_view(reinterpret_cast<const char*>(policy_bytes->data()), policy_bytes->size()));
  if (!policy) return nullptr;
  auto helper = custody::find_custody_component(*policy, custody::kCustodyHelperRole);
  if (!helper) return nullptr;
  auto listening = presence::PresenceRelayServer::listen(
      presence::current_presence_relay_pipe_name(), std::make_shared<ApproveEach>(),
      [admitted = presence::AdmittedProgram{helper->path, helper->sha256}](const platform::ProcessIdentity& peer) {
        return presence::runs_admitted_program(peer, {admitted});
      });
  if (!listening) return nullptr;
  auto relay = std::move(*listening);
  relay->start();
  return relay;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: quillmarsh-custody-command-runner COMMAND ARGS-JSON\n", stderr);
    return 2;
  }
  auto arguments = json::parse(argv[2]);
  if (!arguments) {
    std::fputs("custody command runner: the arguments are no JSON\n", stderr);
    return 2;
  }
  auto relay = serve_presence();
  if (!relay) {
    std::fputs("custody command runner: the presence relay could not listen\n", stderr);
    return 2;
  }
  auto services = std::make_shared<desktop::DesktopServices>();
  if (const char* id = std::getenv("QM_TEST_APP_INSTANCE_ID"); id != nullptr) {
    services->custody_host_context = [host = std::string(id)]() -> Outcome<desktop::CustodyHostContext> {
      return desktop::CustodyHostContext{host, "reg-" + host};
    };
  }
  desktop::CommandEnvironment environment;
  environment.services = services;
  std::promise<std::pair<bool, std::string>> answered;
  auto answer = answered.get_future();
  auto resolver = std::make_shared<desktop::Resolver>(
      [&answered](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); });
  desktop::Invocation invocation{argv[1], std::move(*arguments), "main", resolver};
  const auto table = desktop::backend_command_table();
  if (!table.dispatch(std::move(invocation), environment)) {
    std::printf("error\n\"Command %s not found\"\n", argv[1]);
    relay->stop();
    return 0;
  }
  auto [ok, text] = answer.get();
  std::printf("%s\n%s\n", ok ? "ok" : "error", text.c_str());
  relay->stop();
  return 0;
}
