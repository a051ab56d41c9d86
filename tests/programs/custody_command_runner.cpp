// Test builds only: runs one portable-key command of the desktop's command
// table, as the installed desktop would, and prints its answer. Installed as
// the foreground program of a test installation, it is the parent the real
// custody helper checks, and it answers the helper's approval prompts over
// the presence relay (approving each, as the scripted person would).
//
//   quillmarsh-custody-command-runner COMMAND ARGS-JSON
//   quillmarsh-custody-command-runner --each-line
//
// Prints "ok" or "error" on the first line and the answer's JSON text on the
// second. With --each-line it stays running and takes one command per line
// of its input ("COMMAND ARGS-JSON"), answering each with those two lines,
// until its input ends: what a command keeps in memory for the next one
// (an enrollment in progress) lasts as it does in the running desktop. With QM_TEST_APP_INSTANCE_ID set the custody gate lets the command
// pass as that host; unset, the program has no gate, as before activation.
//
// A profile of a test that moves keys between two desktops sets more:
//   QM_TEST_CREDENTIAL_FILE      the profile's credential store, kept in a
//                                file between runs (read before the command,
//                                written after it)
//   QM_TEST_ACTOR_URL            the Actor (and Userauth) service of the session
//   QM_TEST_GATEWAY_PROOF_KEY    the key of the session's gateway proofs
//   QM_TEST_ACTOR_TRUST_KEY      "RUNTIME-ID=BASE64" of the Actor runtime key
//   QM_TEST_ACCOUNT_SERVICE      "PIPE SHA256 PROGRAM" of the account service
//                                the test serves for this profile
//   QM_TEST_USERAUTH_URL         the authentication service, when it is not
//                                the Actor service's address
//   QM_TEST_SERVICE_CA           base64 of the DER certificate the
//                                authentication service's is issued under
//   QM_TEST_INSTALLED_ACCOUNT_SERVICE
//                                set: the account service the person's
//                                installation record names, found as the
//                                installed desktop finds it (a check of an
//                                installed package: what its window says)

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "core/custody/custody_policy.hpp"
#include "core/presence/presence_relay.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/presence.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/credential_file.hpp"
#include "tests/support/fake_keystead_actor.hpp"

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

const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The profile settings above, onto the services; false when one is unusable.
bool apply_test_profile(desktop::DesktopServices& services,
                        std::shared_ptr<custody::StoredCredentialMap>& credentials) {
  if (const char* file = setting("QM_TEST_CREDENTIAL_FILE")) {
    auto loaded = testing::load_credential_file(file);
    if (!loaded) return false;
    credentials = *loaded;
    services.credential_store = [map = credentials]() -> std::optional<custody::CredentialStore> {
      return custody::CredentialStore::in_memory(map);
    };
  }
  if (const char* trust = setting("QM_TEST_ACTOR_TRUST_KEY")) {
    const std::string_view text(trust);
    const auto equals = text.find('=');
    auto key = equals == std::string_view::npos ? decltype(base64_decode(text)){} : base64_decode(text.substr(equals + 1));
    if (!key) return false;
    services.actor_trust_keys = [runtime = std::string(text.substr(0, equals)),
                                 bytes = *key]() -> Outcome<signing::TrustedAttestationKeys> {
      return signing::TrustedAttestationKeys{{runtime, bytes}};
    };
  }
  std::optional<Url> userauth;
  if (const char* address = setting("QM_TEST_USERAUTH_URL")) {
    auto parsed = Url::parse(address);
    if (!parsed) return false;
    userauth = std::move(*parsed);
  }
  if (const char* authority = setting("QM_TEST_SERVICE_CA")) {
    auto der = base64_decode(std::string_view(authority));
    if (!der) return false;
    services.device_native_start.http.trust_anchors = {std::move(*der)};
  }
  if (const char* actor = setting("QM_TEST_ACTOR_URL")) {
    auto url = Url::parse(actor);
    if (!url) return false;
    services.service_endpoint = [url = *url, userauth](std::string_view key) -> Outcome<Url> {
      if (userauth && key == "QUILLMARSH_USERAUTH_URL") return *userauth;
      return url;
    };
    const char* proof_key = setting("QM_TEST_GATEWAY_PROOF_KEY");
    if (proof_key == nullptr) return false;
    services.actor_gateway = [proofs = std::make_shared<test_support::HmacGatewayProofs>(proof_key)](
                                 const session::DesktopLinkedSession&) -> Outcome<keystead::ActorGateway> {
      keystead::ActorGateway gateway;
      gateway.proofs = proofs;
      return gateway;
    };
  }
  if (setting("QM_TEST_INSTALLED_ACCOUNT_SERVICE") != nullptr) {
    services.account_service = desktop::installed_desktop_services().account_service;
  }
  if (const char* account = setting("QM_TEST_ACCOUNT_SERVICE")) {
    const std::string text(account);
    const auto first = text.find(' ');
    const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos) return false;
    auto client = account_service::validate_account_service_client(
        text.substr(0, first), "quillmarsh-test-installation", text.substr(second + 1),
        text.substr(first + 1, second - first - 1), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    if (!client) return false;
    services.account_service = [client = *client]() -> Outcome<account_service::AccountServiceClient> {
      return client;
    };
  }
  return true;
}

// One command of the table, answered once it has run: ok, and the result's
// JSON text or the error.
std::pair<bool, std::string> run_command(const desktop::CommandTable& table,
                                         desktop::CommandEnvironment& environment, const std::string& command,
                                         json::Value arguments) {
  std::promise<std::pair<bool, std::string>> answered;
  auto answer = answered.get_future();
  auto resolver = std::make_shared<desktop::Resolver>(
      [&answered](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); });
  desktop::Invocation invocation{command, std::move(arguments), "main", resolver};
  if (!table.dispatch(std::move(invocation), environment)) {
    return {false, json::write_compact(json::Value("Command " + command + " not found"))};
  }
  return answer.get();
}

}  // namespace

int main(int argc, char** argv) {
  const bool each_line = argc == 2 && std::string_view(argv[1]) == "--each-line";
  if (argc != 3 && !each_line) {
    std::fputs("usage: quillmarsh-custody-command-runner COMMAND ARGS-JSON | --each-line\n", stderr);
    return 2;
  }
  std::optional<json::Value> arguments;
  if (!each_line) {
    auto parsed = json::parse(argv[2]);
    if (!parsed) {
      std::fputs("custody command runner: the arguments are no JSON\n", stderr);
      return 2;
    }
    arguments = std::move(*parsed);
  }
  auto relay = serve_presence();
  if (!relay) {
    std::fputs("custody command runner: the presence relay could not listen\n", stderr);
    return 2;
  }
  auto services = std::make_shared<desktop::DesktopServices>();
  std::shared_ptr<custody::StoredCredentialMap> credentials;
  if (!apply_test_profile(*services, credentials)) {
    std::fputs("custody command runner: a test profile setting is unusable\n", stderr);
    relay->stop();
    return 2;
  }
  if (const char* id = std::getenv("QM_TEST_APP_INSTANCE_ID"); id != nullptr) {
    services->custody_host_context = [host = std::string(id)]() -> Outcome<desktop::CustodyHostContext> {
      return desktop::CustodyHostContext{host, "reg-" + host};
    };
  }
  // As in the installed program, a session linked through the browser or
  // another device is brought to the account service through the Actor
  // service. (The services outlive every command; no owning capture, which
  // would keep them alive in a cycle.)
  services->synchronize_device_account = [own = services.get()](const session::DesktopLinkedSession& linked) {
    return desktop::synchronize_linked_device_account(*own, linked);
  };
  desktop::CommandEnvironment environment;
  environment.services = services;
  const auto table = desktop::backend_command_table();
  // The store is written after every command, so that what a command
  // stored is there even if a later one brings the program down.
  auto answer = [&](const std::string& command, json::Value args) {
    auto [ok, text] = run_command(table, environment, command, std::move(args));
    if (credentials) {
      if (auto saved = testing::save_credential_file(setting("QM_TEST_CREDENTIAL_FILE"), *credentials); !saved) {
        std::fputs("custody command runner: the test credential file could not be written\n", stderr);
        return false;
      }
    }
    std::printf("%s\n%s\n", ok ? "ok" : "error", text.c_str());
    std::fflush(stdout);
    return true;
  };
  int status = 0;
  if (!each_line) {
    if (!answer(argv[1], std::move(*arguments))) status = 2;
  } else {
    std::string line;
    while (status == 0 && std::getline(std::cin, line)) {
      const auto space = line.find(' ');
      auto args = json::parse(space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1));
      if (!args) {
        std::printf("error\n%s\n", json::write_compact(json::Value("the arguments are no JSON")).c_str());
        std::fflush(stdout);
        continue;
      }
      if (!answer(line.substr(0, space), std::move(*args))) status = 2;
    }
  }
  relay->stop();
  return status;
}
