#pragma once

// What an actor authority transition promises, held before the host key
// approves it: the expectation the completed transition must later meet is
// derived from the prepared request, the native approval is signed into the
// request, and the approved request is retained with its expectation so the
// transition can be resumed. A retained transition is never overwritten.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/services/core_error.hpp"
#include "core/session/linked_session.hpp"
#include "core/session/transition_response.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kRetainedAuthorityTransitionContract =
    "quillmarsh.desktop.retained-authority-transition.v1";
inline constexpr std::string_view kAuthorityTransitionPendingEntryPrefix = "authority-transition-pending-v1:";
inline constexpr std::string_view kFailoverConfigurationContract = "quillmarsh.protected-failover-configuration.v1";

// The prepared transition as the transition commands hand it over (its
// review is theirs to show).
struct PreparedAuthorityTransition {
  std::string requestDigest;
  std::string signingMessage;
  json::Value request;  // "transition" and "nativeApproval" are objects
};

struct RetainedAuthorityTransition {
  std::string contract;
  json::Value request;
  session::TransitionExpectation expectation;
  std::string principalId;
  std::string accountSpaceId;
  std::uint64_t accountSpaceRevision = 0;
  std::string actorRegistrationId;
  std::string actorBaseUrl;
  std::string applicationId;
  std::string appInstanceId;
};

inline const auto kRetainedExpectation = json::record<session::TransitionExpectation>(
    "RetainedExpectation", json::field("transitionId", &session::TransitionExpectation::transitionId),
    json::field("requestDigest", &session::TransitionExpectation::requestDigest),
    json::field("configurationDigest", &session::TransitionExpectation::configurationDigest),
    json::field("newActorRuntimeId", &session::TransitionExpectation::newActorRuntimeId),
    json::field("newActorRegistrationId", &session::TransitionExpectation::newActorRegistrationId),
    json::field("newActorBaseUrl", &session::TransitionExpectation::newActorBaseUrl));

inline const auto kRetainedAuthorityTransition = json::record<RetainedAuthorityTransition>(
    "RetainedAuthorityTransition", json::field("contract", &RetainedAuthorityTransition::contract),
    json::field("request", &RetainedAuthorityTransition::request),
    json::field("expectation", &RetainedAuthorityTransition::expectation, kRetainedExpectation),
    json::field("principalId", &RetainedAuthorityTransition::principalId),
    json::field("accountSpaceId", &RetainedAuthorityTransition::accountSpaceId),
    json::field("accountSpaceRevision", &RetainedAuthorityTransition::accountSpaceRevision),
    json::field("actorRegistrationId", &RetainedAuthorityTransition::actorRegistrationId),
    json::field("actorBaseUrl", &RetainedAuthorityTransition::actorBaseUrl),
    json::field("applicationId", &RetainedAuthorityTransition::applicationId),
    json::field("appInstanceId", &RetainedAuthorityTransition::appInstanceId));

// "sha256:" and the digest of the contract line and the configuration
// text exactly as received.
std::string failover_configuration_digest(std::string_view configuration_json);

// Every refusal here and below is RuntimeInvalidContract.
Result<session::TransitionExpectation, services::CoreError> verify_protected_failover_configuration(
    const PreparedAuthorityTransition& prepared);

// The request with the host key's ES256 proof of the approval text.
Result<json::Value, services::CoreError> attach_native_approval(const PreparedAuthorityTransition& prepared,
                                                                const ProtectedHostKey& key);

// Approves and keeps the transition; a repeated approval of the same
// transition finds its identical entry and succeeds, another is refused.
Result<void, services::CoreError> retain_authority_transition(const PreparedAuthorityTransition& prepared,
                                                              const ProtectedHostKey& key,
                                                              const session::TransitionExpectation& expectation,
                                                              const session::DesktopLinkedSession& session,
                                                              const custody::CredentialStore& store,
                                                              const Clock& clock = system_clock());

}  // namespace quillmarsh::keystead
