#pragma once

// User presence for the first native host activation. The local account
// service holds a presence key bound to this installation and, once the
// person at the computer approved, answers with an assertion signed by it.
// The desktop checks that assertion completely, builds the challenge
// request whose body digest the assertion covers, and obtains the
// request-bound gateway proof for exactly that body with the assertion
// attached. The caller posts the returned body, byte for byte, with the
// proof.
//
// Also here: the check of the host presence evidence that a device-native
// session bootstrap may carry.

#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "base/time/utc_time.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/records.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::host {

using account_service::FirstNativeKeysteadHostKey;
using account_service::FirstNativeKeysteadHostPresenceRequest;
using account_service::FirstNativeKeysteadHostUserPresenceAssertion;
using account_service::FirstNativeKeysteadHostUserPresenceEvidence;

inline constexpr std::string_view kDesktopApplicationId = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kFirstNativeHostPresenceRequestContract =
    "quillmarsh.desktop.first-native-keystead-host-presence-request.v1";
inline constexpr std::string_view kFirstNativeHostPresenceAssertionContract =
    "quillmarsh.userauth.first-native-keystead-host-user-presence-assertion.v1";
inline constexpr std::string_view kFirstNativeHostChallengeRequestContract =
    "quillmarsh.keystead.first-native-host-challenge-request.v1";
inline constexpr std::string_view kFirstNativeHostPresenceEvidenceContract =
    "quillmarsh.keystead-first-native-host-user-presence-evidence.v1";
inline constexpr std::string_view kHostPresenceEnrollmentUnavailable = "keystead_host_presence_enrollment_unavailable";
inline constexpr std::string_view kHostPresenceAssuranceClass = "desktop_account_service_local_user_presence";

// The source of presence assertions: the account-service client, or a
// stand-in with the same one operation.
using HostPresenceSource = account_service::FirstNativeKeysteadHostPresenceProvider;

// The installed session as the presence road uses it: the gateway session
// and, when the account service is connected, the presence source.
struct HostPresenceSession {
  std::shared_ptr<const gateway::UserauthGatewaySession> gateway;
  std::shared_ptr<const HostPresenceSource> host_presence;
};

// The body of the first-native-host challenge request.
struct FirstNativeKeysteadHostChallengeRequest {
  std::string activationIntent;
  std::string contract;
  FirstNativeKeysteadHostKey hostKey;
  FirstNativeKeysteadHostUserPresenceEvidence userPresenceEvidence;
  friend bool operator==(const FirstNativeKeysteadHostChallengeRequest&,
                         const FirstNativeKeysteadHostChallengeRequest&) = default;
};

// The challenge request, its exact JSON text (the bytes the assertion and
// the proof cover, to be posted unchanged) and the gateway proof text.
struct FirstNativeHostPresence {
  FirstNativeKeysteadHostChallengeRequest request;
  std::string request_json;
  std::string gateway_proof;
};

// Compact JSON, members activationIntent, contract, hostKey,
// userPresenceEvidence, nested members in their declared order.
std::string write_first_native_host_challenge_request(const FirstNativeKeysteadHostChallengeRequest& request);

// "sha256:" and the hex SHA-256 of the host key's compact JSON.
std::string host_key_digest_text(const FirstNativeKeysteadHostKey& host_key);

// The thirteen values of the evidence, each followed by a line feed.
std::string first_native_host_evidence_text(const FirstNativeKeysteadHostUserPresenceAssertion& assertion,
                                            std::string_view host_key_digest);

// The message the presence key signed: sixteen text members in ascending
// key order.
std::string first_native_host_presence_payload(const FirstNativeKeysteadHostUserPresenceAssertion& assertion,
                                               std::string_view host_key_digest);

FirstNativeKeysteadHostKey clone_host_key(const FirstNativeKeysteadHostKey& host_key);
bool host_keys_equal(const FirstNativeKeysteadHostKey& a, const FirstNativeKeysteadHostKey& b);

// The session's presence source, or FirstNativeHostUserPresenceUnavailable
// with "keystead_host_presence_enrollment_unavailable".
Result<std::shared_ptr<const HostPresenceSource>, services::CoreError> require_host_presence_source(
    const HostPresenceSession& session);

// Every member of the assertion against the given values and `now`, then
// the presence key's signature over the rebuilt payload.
Result<void, services::CoreError> verify_first_native_host_user_presence_assertion(
    const FirstNativeKeysteadHostUserPresenceAssertion& assertion, std::string_view actor_realm,
    std::string_view principal_id, std::string_view actor_registration_id, std::string_view platform,
    std::string_view application_id, std::string_view app_instance_id, std::string_view installation_public_key,
    const FirstNativeKeysteadHostKey& host_key, UtcTime now);

// Asks the account service for a fresh assertion, checks it, and obtains
// the gateway proof for the challenge request it covers. Blocking: the
// account service waits for the person. Nothing is retried.
Result<FirstNativeHostPresence, services::CoreError> request_first_native_host_presence(
    const HostPresenceSession& session, std::string_view actor_realm, const services::ActorRequestIdentity& identity,
    const FirstNativeKeysteadHostKey& host_key, UtcTime now);

// The four host presence members of a device-native session bootstrap:
// all empty passes; otherwise a valid key text other than the installation
// key, the account service's provider and assurance class, and an RFC 3339
// verification time no later than `now` plus 5 seconds.
bool verify_host_presence_evidence(std::string_view presence_public_key, std::string_view provider,
                                   std::string_view assurance_class, std::string_view verified_at,
                                   std::string_view installation_public_key, UtcTime now);

// The same on a bootstrap record that has the four members, at the system
// clock's current time.
template <class Bootstrap>
bool verify_host_presence_evidence(const Bootstrap& bootstrap, std::string_view installation_public_key,
                                   const Clock& clock = system_clock()) {
  return verify_host_presence_evidence(bootstrap.keysteadHostPresencePublicKey, bootstrap.keysteadHostPresenceProvider,
                                       bootstrap.keysteadHostPresenceAssuranceClass,
                                       bootstrap.keysteadHostPresenceVerifiedAt, installation_public_key, clock.now());
}

}  // namespace quillmarsh::host
