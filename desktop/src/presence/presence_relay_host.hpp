#pragma once

// The desktop's end of the presence relay: the services of this user ask
// their prompts here and the desktop's own dialog answers them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/presence/presence_relay.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kCustodyPolicyFile = "windows-custody-policy.json";

// The helper programs installed with the desktop, as the custody policy
// beside it names them (path and digest of the custody and broker helpers);
// none when there is no policy or it does not read.
std::vector<presence::AdmittedProgram> installed_helper_programs(const std::string& desktop_folder);

// The programs that may ask, each admitted by its running image and its
// installed digest: the installed account service as the installation record
// names it, and the installed helper programs. Worked out afresh for every
// asking process, so a service installed or updated while the desktop runs
// is seen.
presence::PeerAdmission installed_program_admission(std::string desktop_folder);

// The installed account service alone, admitted as above: the one program
// that hands its authorization authority's authentications to the desktop.
presence::PeerAdmission installed_account_service_admission();

// Serves the relay for this user with the given approver, and answers the
// account service's handed authentications with `answer_authentication`
// (none: they get no answer); null when the pipe cannot be served (the
// services then get no answer, so every protected use they attempt is
// refused).
std::unique_ptr<presence::PresenceRelayServer> start_presence_relay(
    std::shared_ptr<platform::PresenceApprover> approver, std::string desktop_folder,
    presence::AuthenticationAnswerer answer_authentication = {});

}  // namespace quillmarsh::desktop
