/*
 * Decides which local processes may ask for approval over the presence relay, and starts the relay
 * server that passes their prompts to the desktop's approver. Two admission callbacks are built
 * here: a general one, which accepts the custody policy's helpers and the discovered account
 * service, and a narrower one, which accepts the account service alone and is set together with an
 * authentication answerer. Both gather their programs when they are called, so starting the relay
 * reads no policy itself.
 */
#include "desktop/src/presence/presence_relay_host.hpp"

#include <string_view>
#include <vector>

#include "core/account_service/client_discovery.hpp"
#include "core/installation/installation_record.hpp"
#include "core/installation/public_resources.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::desktop {

namespace {

// The custody policy's roles of the helper programs that ask for approval.
constexpr std::string_view kHelperRoles[] = {"custody_helper", "broker_helper"};

}  // namespace

std::vector<presence::AdmittedProgram> installed_helper_programs(const std::string& desktop_folder) {
  auto bytes = installation::read_public_trust_resource(platform::join_path(desktop_folder, kCustodyPolicyFile));
  // A missing policy and one that does not parse both give an empty list: no helper is admitted
  // then, but the caller still adds the account service.
  if (!bytes) return {};
  auto policy = installation::deserialize_windows_custody_policy(installation::as_text(*bytes));
  if (!policy) return {};
  std::vector<presence::AdmittedProgram> programs;
  for (const auto& component : policy->components) {
    for (std::string_view role : kHelperRoles) {
      if (component.role == role) programs.push_back({component.path, component.sha256});
    }
  }
  return programs;
}

presence::PeerAdmission installed_program_admission(std::string desktop_folder) {
  return [folder = std::move(desktop_folder)](const platform::ProcessIdentity& peer) {
    std::vector<presence::AdmittedProgram> programs = installed_helper_programs(folder);
    if (auto service = account_service::discover_account_service()) {
      programs.push_back({service->executable_path, service->executable_sha256});
    }
    return presence::runs_admitted_program(peer, programs);
  };
}

presence::PeerAdmission installed_account_service_admission() {
  return [](const platform::ProcessIdentity& peer) {
    auto service = account_service::discover_account_service();
    // With no service discovered, the && stops before the dereference and the peer is refused.
    return service && presence::runs_admitted_program(peer, {{service->executable_path, service->executable_sha256}});
  };
}

std::unique_ptr<presence::PresenceRelayServer> start_presence_relay(
    std::shared_ptr<platform::PresenceApprover> approver, std::string desktop_folder,
    presence::AuthenticationAnswerer answer_authentication) {
  presence::RelayAnswerers answerers;
  answerers.approver = std::move(approver);
  answerers.admit = installed_program_admission(std::move(desktop_folder));
  // The answerer and its admission are set as a pair, and before listen, which takes the whole set
  // by move.
  if (answer_authentication) {
    answerers.answer_authentication = std::move(answer_authentication);
    answerers.admit_handing = installed_account_service_admission();
  }
  auto server = presence::PresenceRelayServer::listen(presence::current_presence_relay_pipe_name(),
                                                      std::move(answerers));
  if (!server) return nullptr;
  (*server)->start();
  return std::move(*server);
}

}  // namespace quillmarsh::desktop
