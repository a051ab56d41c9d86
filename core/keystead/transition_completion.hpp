#pragma once

// Completing an authority transition the authentication service has applied:
// its receipt is held against the expectation kept before the person
// approved and against the current linked session, the installed session
// credential moves to the replacement session (routing attestation
// included), and the completion evidence is returned with the new session.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/services/core_error.hpp"
#include "core/session/linked_session.hpp"
#include "core/session/transition_response.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kTransitionCompletionEvidenceContract =
    "quillmarsh.desktop.authority-transition-completion-evidence.v1";

struct AuthorityTransitionCompletionEvidence {
  std::string contract;
  std::string transitionId;
  std::string requestDigest;
  std::string evidenceDigest;
  std::string configurationDigest;
  std::uint64_t promotionTerm = 0;
  std::uint64_t committedLogPosition = 0;
  std::string newActorRuntimeId;
  std::string sourcePrincipalId;
  std::string newActorRegistrationId;
  std::string newActorBaseUrl;
  std::string applicationId;
  std::string appInstanceId;
  std::string appliedAt;
  std::string sessionExpiresAt;
  std::string routingAttestation;
  friend bool operator==(const AuthorityTransitionCompletionEvidence&,
                         const AuthorityTransitionCompletionEvidence&) = default;
};

inline const auto kAuthorityTransitionCompletionEvidence = json::record<AuthorityTransitionCompletionEvidence>(
    "AuthorityTransitionCompletionEvidence",
    json::field("contract", &AuthorityTransitionCompletionEvidence::contract),
    json::field("transitionId", &AuthorityTransitionCompletionEvidence::transitionId),
    json::field("requestDigest", &AuthorityTransitionCompletionEvidence::requestDigest),
    json::field("evidenceDigest", &AuthorityTransitionCompletionEvidence::evidenceDigest),
    json::field("configurationDigest", &AuthorityTransitionCompletionEvidence::configurationDigest),
    json::field("promotionTerm", &AuthorityTransitionCompletionEvidence::promotionTerm),
    json::field("committedLogPosition", &AuthorityTransitionCompletionEvidence::committedLogPosition),
    json::field("newActorRuntimeId", &AuthorityTransitionCompletionEvidence::newActorRuntimeId),
    json::field("sourcePrincipalId", &AuthorityTransitionCompletionEvidence::sourcePrincipalId),
    json::field("newActorRegistrationId", &AuthorityTransitionCompletionEvidence::newActorRegistrationId),
    json::field("newActorBaseUrl", &AuthorityTransitionCompletionEvidence::newActorBaseUrl),
    json::field("applicationId", &AuthorityTransitionCompletionEvidence::applicationId),
    json::field("appInstanceId", &AuthorityTransitionCompletionEvidence::appInstanceId),
    json::field("appliedAt", &AuthorityTransitionCompletionEvidence::appliedAt),
    json::field("sessionExpiresAt", &AuthorityTransitionCompletionEvidence::sessionExpiresAt),
    json::field("routingAttestation", &AuthorityTransitionCompletionEvidence::routingAttestation));

struct CompletedAuthorityTransition {
  session::DesktopLinkedSession session;
  AuthorityTransitionCompletionEvidence evidence;
};

// A bare origin: https, or http on "localhost" or "127.0.0.1"; no user
// information, query or fragment, and no trailing slash.
bool is_valid_https_origin(std::string_view text);

// Every failure before the credential is written leaves it as it was;
// RuntimeInvalidContract unless a called check gives its own error.
Result<CompletedAuthorityTransition, services::CoreError> complete_authority_transition(
    const custody::CredentialStore& store, std::string_view body, const session::TransitionExpectation& expectation,
    const session::DesktopLinkedSession& current, const Clock& clock = system_clock());

}  // namespace quillmarsh::keystead
