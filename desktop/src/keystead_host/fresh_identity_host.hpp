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
#include "desktop/src/keystead_host/keystead_host.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kFreshIdentityCandidateNotAuthorized =
    "The fresh-identity candidate is not authorized by Account Service.";

// The candidate checked as the exact device-native session, the account
// service's slot naming it, and its device account selected; then checked
// once more as every later step checks it (load_protected_actor_session).
Outcome<ProtectedActorContext> prepare_fresh_identity_protected_context(const DesktopServices& services,
                                                                        const session::DesktopLinkedSession& candidate);

// The candidate as it stands now: its installed credential read back (which
// must still be `expected` in every field), the account service's slot still
// naming it, and its device account selected afresh. A changed credential or
// slot is "The account or session changed. No further approval was
// submitted."; a failure to read either is told in its own words.
Outcome<ProtectedActorContext> current_fresh_identity_candidate(const DesktopServices& services,
                                                                const session::DesktopLinkedSession& expected);

Outcome<keystead::FirstNativeKeysteadHostActivationView> activate_host_for_fresh_identity_candidate(
    const DesktopServices& services, const session::DesktopLinkedSession& candidate);

}  // namespace quillmarsh::desktop
