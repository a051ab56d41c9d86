#pragma once

// The fresh-identity entry of the protected host run: the candidate session
// of a fresh identity, before it becomes the stored one, gets this
// computer's protected host at the actor service, without the account
// synchronization the ordinary run ends with. The account service must name
// the candidate as the pending app instance of its fresh-identity slot, and
// it must still do so on both sides of every wait for the person.

#include <string_view>

#include "base/core/result.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/session/linked_session.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/keystead_host.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kFreshIdentityCandidateNotAuthorized =
    "The fresh-identity candidate is not authorized by Account Service.";

// The candidate checked as the exact device-native session, the account
// service's slot naming it, and its device account selected.
Outcome<ProtectedActorContext> prepare_fresh_identity_protected_context(const DesktopServices& services,
                                                                        const session::DesktopLinkedSession& candidate);

Outcome<keystead::FirstNativeKeysteadHostActivationView> activate_host_for_fresh_identity_candidate(
    const DesktopServices& services, const session::DesktopLinkedSession& candidate);

}  // namespace quillmarsh::desktop
