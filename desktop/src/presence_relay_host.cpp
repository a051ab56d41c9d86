/*
 * Serves the presence relay on the current user's pipe and decides, at the time a peer asks,
 * whether that peer runs an admitted program. The candidates are three fixed file names in the
 * desktop's folder and the account service that discovery reports.
 */
#include "desktop/src/presence_relay_host.hpp"

#include <string_view>
#include <vector>

#include "core/account_service/client_discovery.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::desktop {

namespace {

constexpr std::string_view kInstalledHelpers[] = {"quillmarsh-desktop-account-service",
                                                  "quillmarsh-keystead-custody-helper",
                                                  "quillmarsh-keystead-broker-helper"};

}  // namespace

presence::PeerAdmission installed_program_admission(std::string desktop_folder) {
  return [folder = std::move(desktop_folder)](const platform::ProcessIdentity& peer) {
    std::vector<presence::AdmittedProgram> programs;
    for (std::string_view name : kInstalledHelpers) {
      programs.push_back({platform::join_path(folder, name), std::nullopt});
    }
    // The discovered service joins the folder's entries, so a service at another path can match
    // too; when discovery finds none, the list keeps its three folder entries.
    if (auto service = account_service::discover_account_service()) {
      programs.push_back({service->executable_path, service->executable_sha256});
    }
    return presence::runs_admitted_program(peer, programs);
  };
}

std::unique_ptr<presence::PresenceRelayServer> start_presence_relay(std::shared_ptr<platform::PresenceApprover> approver,
                                                                    std::string desktop_folder) {
  auto server = presence::PresenceRelayServer::listen(presence::current_presence_relay_pipe_name(),
                                                      std::move(approver),
                                                      installed_program_admission(std::move(desktop_folder)));
  // A failed listen returns before start, so the caller gets null and not a server that isn't
  // serving.
  if (!server) return nullptr;
  (*server)->start();
  return std::move(*server);
}

}  // namespace quillmarsh::desktop
