#pragma once

// Continuing an approved actor authority transition, and the account
// synchronization once it has completed.

#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "core/recovery/authority_transition_exchange.hpp"
#include "core/session/linked_session.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kUserauthAuthorityChanged =
    "The configured Userauth authority changed. Reconnect before recovery.";
inline constexpr std::string_view kNoCompletedRoute = "No completed authority transition route is available.";
inline constexpr std::string_view kSessionNotCompleted =
    "The current session does not match the completed authority transition.";
inline constexpr std::string_view kProjectionUnavailable = "The replacement Actor account projection is unavailable.";
inline constexpr std::string_view kTransitionPreparationUnavailable = "Authority transition preparation is unavailable.";
inline constexpr std::string_view kReviewExistingFirst = "Review or cancel the existing authority transition first.";
inline constexpr std::string_view kNoReviewAwaiting = "No authority transition is awaiting review.";
inline constexpr std::string_view kExactConfirmationRequired = "The exact authority transition confirmation is required.";
inline constexpr std::string_view kSelectionChanged = "The selected account or source session changed. Prepare again.";
inline constexpr std::string_view kReviewChanged = "The authority transition review changed or is unavailable.";

// What retry and resume found: the session after completion, or the
// execution's own failure (resume turns one of them into a state).
struct TransitionContinuation {
  std::optional<session::DesktopLinkedSession> session;
  bool executed = false;
  std::optional<recovery::TransitionFailure> executionFailure;
};

// Reads the replacement Actor's account projection and hands it to the
// account service, once the stored route shows the session is the
// replacement session of a completed transition.
Outcome<void> synchronize_completed_authority_transition(const DesktopServices& services,
                                                         const session::DesktopLinkedSession& session);

// Reads the Actor's account projection of the session and hands it to the
// account service.
Outcome<void> synchronize_with_session_actor(const DesktopServices& services,
                                             const session::DesktopLinkedSession& session);

// Retry's and resume's shared steps: synchronize when the route already
// covers the linked session, otherwise execute the retained transition.
Outcome<TransitionContinuation> continue_authority_transition(const DesktopServices& services);

}  // namespace quillmarsh::desktop
