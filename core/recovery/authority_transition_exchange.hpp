#pragma once

// Sending an approved, retained actor authority transition to the
// authentication service and completing it. The same retained request is
// sent on every attempt (approval, retry, resume); it is never rebuilt or
// signed again. Once the service's answer has been checked the installed
// session credential holds the replacement session, the retained entry is
// deleted, and the completion evidence comes back with the new session.

#include <string>
#include <string_view>
#include <variant>

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/keystead/failover_configuration.hpp"
#include "core/keystead/transition_completion.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::recovery {

inline constexpr std::string_view kAuthorityTransitionPath = "/api/device-native/authority-transition";
inline constexpr std::string_view kAuthorityTransitionPreparePath = "/api/device-native/authority-transition/prepare";
inline constexpr std::size_t kExecuteRequestMaxBytes = 393'216;

// The retained transition of the session's app instance, accepted only when
// it was retained by exactly this session. Absent or unreadable:
// ActorAccountLinkRequired; anything else wrong: RuntimeInvalidContract.
Result<keystead::RetainedAuthorityTransition, services::CoreError> read_retained_authority_transition(
    const custody::CredentialStore& store, const session::DesktopLinkedSession& session);

// Whether anything is retained for the app instance at all (a read failure
// counts as retained: it is not known to be gone).
bool retained_authority_transition_present(const custody::CredentialStore& store,
                                           const session::DesktopLinkedSession& session);

// A failed execution: a core error, or the sentence of a step of this
// module (the evidence that could not be kept).
struct TransitionFailure {
  std::variant<services::CoreError, std::string> failure;
  TransitionFailure(services::CoreError error) : failure(std::move(error)) {}  // NOLINT: errors read as failures
  TransitionFailure(std::string sentence) : failure(std::move(sentence)) {}    // NOLINT
  std::string sentence() const {
    if (const auto* error = std::get_if<services::CoreError>(&failure)) return error->sentence();
    return std::get<std::string>(failure);
  }
  bool is(services::CoreErrorKind kind) const {
    const auto* error = std::get_if<services::CoreError>(&failure);
    return error != nullptr && error->kind() == kind;
  }
};

// The completion evidence is retained (it needs the route the approval
// kept) before the retained entry is deleted; either failing is the result.
Result<keystead::CompletedAuthorityTransition, TransitionFailure> execute_authority_transition(
    const custody::CredentialStore& store, const Url& userauth_endpoint, const session::DesktopLinkedSession& session,
    const services::HttpClientSettings& http = services::default_http_client_settings(),
    const Clock& clock = system_clock());

}  // namespace quillmarsh::recovery
