#pragma once

// Host presence-key enrollment: the account service holds this
// installation's presence key; the authentication service records it for
// the app instance and answers with a signed receipt, which the account
// service then keeps. The desktop drives the exchange under the installed
// device-native session, in a fixed order: the account service describes
// the key, the authentication service issues a challenge, the account
// service signs a presence proof over it after asking the person, the
// desktop checks that proof and sends it on signed with the gateway key,
// checks the receipt, and the account service commits it.
//
// Everything about the enrollment messages themselves (missing credential,
// changed session or selection, an address that cannot be formed, an
// unreadable or unexpected answer, a receipt that fails a check) is one
// error, so the person sees one sentence for all of them; failures of the
// account service, of the HTTP layer and of the session checks keep their
// own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::host {

using account_service::KeysteadHostPresenceEnrollmentDescriptor;
using account_service::KeysteadHostPresenceEnrollmentPreparation;
using account_service::KeysteadHostPresenceEnrollmentReceipt;

inline constexpr std::string_view kPresenceEnrollmentRejected = "keystead_presence_enrollment_rejected";
inline constexpr std::string_view kPresenceChallengePath = "/api/device-native/keystead-host-presence-key/challenge";
inline constexpr std::string_view kPresenceCompletePath = "/api/device-native/keystead-host-presence-key/complete";
inline constexpr std::string_view kPresenceReceiptFamily = "userauth-keystead-host-presence-key-enrollment-receipt";
inline constexpr std::string_view kPresenceChallengeFamily = "userauth-keystead-host-presence-key-enrollment-challenge";
inline constexpr std::string_view kPresenceProofContract = "quillmarsh.keystead-host-presence-key-enrollment-proof.v1";
// The most bytes an answer of the authentication service may hold here.
inline constexpr std::size_t kUserauthExchangeAnswerMaxBytes = 16'384;

// The challenge the authentication service answers with.
struct PresenceEnrollmentChallenge {
  std::string contractFamily;
  std::string contractVersion;
  std::string challengeId;
  std::string challengeRef;
  std::string challenge;
  std::string provider;
  std::string expiresAt;
  friend bool operator==(const PresenceEnrollmentChallenge&, const PresenceEnrollmentChallenge&) = default;
};
extern const json::RecordDesc<PresenceEnrollmentChallenge> kPresenceEnrollmentChallenge;

// FirstNativeHostUserPresenceUnavailable with "keystead_presence_enrollment_rejected".
services::CoreError presence_enrollment_rejected_error();

// A bare origin: no user name, password, query or fragment, path "/", and
// https, or http to exactly 127.0.0.1 or localhost.
Result<void, services::CoreError> validate_presence_enrollment_endpoint(const Url& endpoint);

// The account service's description of its key against the session's
// platform and the app instance's own key.
Result<void, services::CoreError> describe_presence_key_custody(
    const KeysteadHostPresenceEnrollmentDescriptor& descriptor, const session::DesktopLinkedSession& session,
    std::string_view gateway_public_key);

// Family, version, provider, the "khpct1" id, the "khpc_" reference, a
// canonical 32-byte challenge, and an expiry after `now` by at most 125 s.
Result<void, services::CoreError> verify_presence_enrollment_challenge(const PresenceEnrollmentChallenge& challenge,
                                                                       UtcTime now);

// The policy evidence the account service must have recorded.
account_service::DesktopKeysteadHostPresencePolicyEvidence expected_presence_policy_evidence(
    const PresenceEnrollmentChallenge& challenge, const KeysteadHostPresenceEnrollmentDescriptor& descriptor,
    const session::DesktopLinkedSession& session, std::string_view gateway_public_key);

// The twelve lines the presence key signed, each ending in a line feed.
std::string presence_key_proof_text(const PresenceEnrollmentChallenge& challenge,
                                    const account_service::KeysteadHostPresenceKeyEnrollment& enrollment,
                                    std::string_view policy_evidence_digest);

// The compact binding {challengeId, enrollment, policyEvidenceSha256,
// presenceKeyProof} whose digest the gateway key signs.
std::string presence_completion_binding_text(const KeysteadHostPresenceEnrollmentPreparation& preparation,
                                             std::string_view policy_evidence_digest);

// Checks the preparation and its presence proof, then signs the binding
// with the gateway key; gives the completion request body (compact JSON).
Result<std::string, services::CoreError> complete_presence_key_enrollment(
    const KeysteadHostPresenceEnrollmentPreparation& preparation, const PresenceEnrollmentChallenge& challenge,
    const KeysteadHostPresenceEnrollmentDescriptor& descriptor, const session::DesktopLinkedSession& session,
    const gateway::GatewayClient& gateway, UtcTime now);

// The answer of one exchange as a JSON value: a transport failure is
// ActorHubRequestFailed; a status outside 200..299, a body over 16,384
// bytes or a body that is not JSON is the rejection; a secret-bearing key
// is SecretBearingData.
Result<json::Value, services::CoreError> read_userauth_exchange_answer(
    Result<services::HttpResponse, services::HttpFailure> sent);

// Whether the receipt is the one this enrollment must end with.
// `answers_challenge` marks a receipt given instead of a challenge, which
// must also say it is idempotent.
bool is_acceptable_presence_receipt(const KeysteadHostPresenceEnrollmentReceipt& receipt,
                                    std::string_view presence_public_key, bool answers_challenge);

// The HTTP settings of the enrollment's exchanges: redirects off, a
// 20-second total time-out.
services::HttpClientSettings presence_enrollment_http_settings();

// The whole enrollment. `store` is the device's credential store (the
// installed session credential and the gateway key are read from it).
// Blocking: run it off the window's thread.
Result<void, services::CoreError> run_keystead_host_presence_enrollment(
    const Url& endpoint, std::string_view actor_realm, const session::DesktopLinkedSession& session,
    const account_service::AccountServiceClient& account_service, const custody::CredentialStore& store,
    const Clock& clock = system_clock(), const services::HttpClientSettings& http = presence_enrollment_http_settings());

// The same enrollment for the candidate of a fresh identity. Until the
// switch the account service describes this program as the active app
// instance, not the candidate, and acts for the candidate only while its
// fresh-identity slot names it as the pending app instance; so a session
// of another app instance than the caller is accepted here only when the
// slot names it as the pending candidate beside the caller, before the
// slot's expiry.
Result<void, services::CoreError> run_fresh_identity_candidate_presence_enrollment(
    const Url& endpoint, std::string_view actor_realm, const session::DesktopLinkedSession& candidate,
    const account_service::AccountServiceClient& account_service, const custody::CredentialStore& store,
    const Clock& clock = system_clock(), const services::HttpClientSettings& http = presence_enrollment_http_settings());

}  // namespace quillmarsh::host
