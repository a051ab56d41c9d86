#pragma once

// The authentication service's receipt of an applied actor authority
// transition and the replacement session it carries: read strictly from the
// answer's text (no key skipped, none repeated), checked against what was
// retained when the transition was prepared and against the current session,
// and adopted as the new linked session and installed credential. The answer
// carries an access token, so it does not pass the secret-bearing screen.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/services/core_error.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::session {

inline constexpr std::string_view kTransitionReceiptContract = "quillmarsh.userauth.authority-transition-receipt.v1";
inline constexpr std::string_view kTransitionSessionContract = "quillmarsh.userauth.authority-transition-session.v1";
inline constexpr std::string_view kTransitionApplied = "applied";
inline constexpr std::size_t kTransitionAnswerMaxBytes = 65'536;

struct ReplacementSession {
  std::string contract;
  SecretString accessToken;
  std::string principalId;
  std::string accountSpaceId;
  std::uint64_t accountSpaceRevision = 0;
  std::string actorRegistrationId;
  std::string actorBaseUrl;
  std::string deviceId;
  std::string appInstanceId;
  std::string applicationId;
  std::string platform;
  std::string signerIdentity;
  std::string assuranceClass;
  std::vector<std::string> runtimeFamilies;
  std::string expiresAt;
  std::string routingAttestation;
};

inline const auto kReplacementSession = json::record<ReplacementSession>(
    "ReplacementSession", json::field("contract", &ReplacementSession::contract),
    json::field("accessToken", &ReplacementSession::accessToken),
    json::field("principalId", &ReplacementSession::principalId),
    json::field("accountSpaceId", &ReplacementSession::accountSpaceId),
    json::field("accountSpaceRevision", &ReplacementSession::accountSpaceRevision),
    json::field("actorRegistrationId", &ReplacementSession::actorRegistrationId),
    json::field("actorBaseUrl", &ReplacementSession::actorBaseUrl),
    json::field("deviceId", &ReplacementSession::deviceId),
    json::field("appInstanceId", &ReplacementSession::appInstanceId),
    json::field("applicationId", &ReplacementSession::applicationId),
    json::field("platform", &ReplacementSession::platform),
    json::field("signerIdentity", &ReplacementSession::signerIdentity),
    json::field("assuranceClass", &ReplacementSession::assuranceClass),
    json::field("runtimeFamilies", &ReplacementSession::runtimeFamilies),
    json::field("expiresAt", &ReplacementSession::expiresAt),
    json::field("routingAttestation", &ReplacementSession::routingAttestation));

struct TransitionResponse {
  std::string contract;
  std::string transitionId;
  std::string status;
  std::string requestDigest;
  std::string evidenceDigest;
  std::string configurationDigest;
  std::uint64_t promotionTerm = 0;
  std::uint64_t committedLogPosition = 0;
  std::string newActorRuntimeId;
  std::string appliedAt;
  bool idempotent = false;
  ReplacementSession replacementSession;
};

inline const auto kTransitionResponse = json::record<TransitionResponse>(
    "TransitionResponse", json::field("contract", &TransitionResponse::contract),
    json::field("transitionId", &TransitionResponse::transitionId),
    json::field("status", &TransitionResponse::status),
    json::field("requestDigest", &TransitionResponse::requestDigest),
    json::field("evidenceDigest", &TransitionResponse::evidenceDigest),
    json::field("configurationDigest", &TransitionResponse::configurationDigest),
    json::field("promotionTerm", &TransitionResponse::promotionTerm),
    json::field("committedLogPosition", &TransitionResponse::committedLogPosition),
    json::field("newActorRuntimeId", &TransitionResponse::newActorRuntimeId),
    json::field("appliedAt", &TransitionResponse::appliedAt),
    json::field("idempotent", &TransitionResponse::idempotent),
    json::field("replacementSession", &TransitionResponse::replacementSession, kReplacementSession));

// The values kept when the transition was prepared that the receipt must
// repeat.
struct TransitionExpectation {
  std::string transitionId;
  std::string requestDigest;
  std::string configurationDigest;
  std::string newActorRuntimeId;
  std::string newActorRegistrationId;
  std::string newActorBaseUrl;
};

// The whole body as one record (object or array form at either level);
// gives the JSON reader's failure.
json::Read<TransitionResponse> parse_transition_response(std::string_view body);

// A 2xx answer's body as the completion reads it: 1 to 65536 bytes and one
// record; every failure is RuntimeInvalidContract and the reader's own text
// is never shown.
Result<TransitionResponse, services::CoreError> read_transition_answer(std::string_view body);

// The acceptance checks, in their order, against the time read once before
// the answer was handed over: RuntimeInvalidContract for every mismatch,
// StoredSessionInvalid for a token or routing attestation the session cannot
// use.
Result<void, services::CoreError> check_transition_response(const TransitionResponse& response,
                                                            const TransitionExpectation& expected,
                                                            const DesktopLinkedSession& current, UtcTime now);

// The current session with the replacement's registration, actor URL,
// account-space revision and expiry (the text as received).
DesktopLinkedSession replacement_linked_session(const DesktopLinkedSession& current,
                                                const ReplacementSession& replacement);

// Replaces the installed credential of the current session by one holding
// the replacement's token, its routing attestation and the new linked
// session. The stored credential must still hold exactly the current
// session: absent or unreadable is RuntimeInvalidContract, another session
// StoredSessionInvalid. Gives the new linked session.
Result<DesktopLinkedSession, services::CoreError> install_replacement_session(
    const custody::CredentialStore& store, const DesktopLinkedSession& current, const TransitionResponse& response,
    const Clock& clock = system_clock());

}  // namespace quillmarsh::session
