#pragma once

// First native host activation: the records that travel between the desktop
// and the actor service when this computer becomes the person's native
// Keystead host, the exact payload the host key signs, and the checks the
// core applies to a challenge, to a prepared activation read back from the
// credential store before it is sent, and to the receipt.
//
// Every check stops at the first failure and reports one kind that names no
// field, so no message echoes a key, a reference or an identifier.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/utc_time.hpp"
#include "core/account_service/records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::host {

using account_service::FirstNativeKeysteadHostKey;
using account_service::FirstNativeKeysteadHostUserPresenceEvidence;

inline constexpr std::string_view kFirstNativeHostChallengeContract =
    "quillmarsh.keystead.first-native-host-challenge.v1";
inline constexpr std::string_view kFirstNativeHostActivationContract =
    "quillmarsh.keystead.first-native-host-activation.v1";
inline constexpr std::string_view kFirstNativeHostProofContract = "quillmarsh.keystead.first-native-host-proof.v1";
inline constexpr std::string_view kPendingFirstNativeHostActivationContract =
    "quillmarsh.desktop.pending-first-native-keystead-host-activation.v1";
inline constexpr std::string_view kFirstNativeHostActivationReceiptContract =
    "quillmarsh.keystead.first-native-host-activation-receipt.v1";
inline constexpr std::string_view kFirstNativeHostActivationIntent = "activate_exact_principal_first_native_host";
inline constexpr std::string_view kDesktopPresenceProvider = "desktop_local_account_service";
inline constexpr std::string_view kFirstNativeHostActivationsPath =
    "/actor/desktop/keystead/first-native-host/activations";

inline constexpr std::string_view kFirstNativeHostPendingEntryPrefix = "keystead-first-native-host-pending-v1:";
inline constexpr std::string_view kNativeBindingPendingEntryPrefix = "keystead-native-binding-pending-v1:";

// The most bytes a stored activation body may hold.
inline constexpr std::size_t kActivationBodyMaxBytes = 65'536;

struct FirstNativeKeysteadHostChallenge {
  std::string contract;
  std::string challengeRef;
  std::string challenge;
  std::string challengeDigest;
  std::string expiresAt;
  friend bool operator==(const FirstNativeKeysteadHostChallenge&, const FirstNativeKeysteadHostChallenge&) = default;
};

struct FirstNativeKeysteadHostProof {
  std::string algorithm;
  std::string signature;
  friend bool operator==(const FirstNativeKeysteadHostProof&, const FirstNativeKeysteadHostProof&) = default;
};

struct FirstNativeKeysteadHostActivationRequest {
  std::string contract;
  std::string challengeRef;
  std::string activationIntent;
  FirstNativeKeysteadHostKey hostKey;
  FirstNativeKeysteadHostUserPresenceEvidence userPresenceEvidence;
  FirstNativeKeysteadHostProof hostProof;
  friend bool operator==(const FirstNativeKeysteadHostActivationRequest&,
                         const FirstNativeKeysteadHostActivationRequest&) = default;
};

struct PendingFirstNativeKeysteadHostActivation {
  std::string contract;
  std::string actorRealm;
  std::string principalId;
  std::string actorRegistrationId;
  std::string platform;
  std::string signerIdentity;
  std::string applicationId;
  std::string appInstanceId;
  FirstNativeKeysteadHostChallenge challenge;
  std::string activationBody;
  friend bool operator==(const PendingFirstNativeKeysteadHostActivation&,
                         const PendingFirstNativeKeysteadHostActivation&) = default;
};

struct FirstNativeKeysteadHostActivationReceipt {
  std::string contract;
  std::string activationRef;
  std::string appInstanceId;
  std::string hostRef;
  std::string state;
  std::string registeredAt;
  std::string revocationRef;
  friend bool operator==(const FirstNativeKeysteadHostActivationReceipt&,
                         const FirstNativeKeysteadHostActivationReceipt&) = default;
};

extern const json::RecordDesc<FirstNativeKeysteadHostChallenge> kFirstNativeKeysteadHostChallenge;
extern const json::RecordDesc<FirstNativeKeysteadHostProof> kFirstNativeKeysteadHostProof;
extern const json::RecordDesc<FirstNativeKeysteadHostActivationRequest> kFirstNativeKeysteadHostActivationRequest;
extern const json::RecordDesc<PendingFirstNativeKeysteadHostActivation> kPendingFirstNativeKeysteadHostActivation;
extern const json::RecordDesc<FirstNativeKeysteadHostActivationReceipt> kFirstNativeKeysteadHostActivationReceipt;

// The host key as the signed texts and request bodies embed it: one object
// with its members in key order.
void write_first_native_host_key(json::Writer& w, const FirstNativeKeysteadHostKey& key);

// "knhc_" followed by 48 lower-case hex digits.
bool is_valid_challenge_ref(std::string_view text) noexcept;
// "knha_" followed by 48 lower-case hex digits.
bool is_valid_activation_ref(std::string_view text) noexcept;

// The challenge's own consistency: contract, reference, a canonical
// unpadded URL-safe base64 challenge of 32 bytes whose digest text it
// carries, and a strict UTC expiry. FirstNativeHostActivationInvalid.
Result<void, services::CoreError> verify_first_native_host_challenge(const FirstNativeKeysteadHostChallenge& challenge);

// verify_first_native_host_challenge, then `now` strictly before the expiry
// and the expiry at most 125 seconds after `now`.
Result<void, services::CoreError> check_first_native_host_challenge_current(
    const FirstNativeKeysteadHostChallenge& challenge, UtcTime now);

// Provider "desktop_local_account_service" and a digest text.
bool is_valid_user_presence_evidence(const FirstNativeKeysteadHostUserPresenceEvidence& evidence);

// The message the host key signs: one compact JSON object, members in
// ascending key order, the host key and the evidence in their own order.
Result<std::string, services::CoreError> build_first_native_host_proof(
    std::string_view actor_realm, const services::ActorRequestIdentity& identity,
    const FirstNativeKeysteadHostKey& host_key, const FirstNativeKeysteadHostUserPresenceEvidence& evidence,
    const FirstNativeKeysteadHostChallenge& challenge);

// The stored activation before it is sent: it must belong to this realm,
// identity and host key, its body must be exactly the compact text of the
// record it holds, and its host proof must verify with the expected host
// key over the rebuilt payload.
Result<void, services::CoreError> check_pending_first_native_host_activation(
    const PendingFirstNativeKeysteadHostActivation& pending, std::string_view actor_realm,
    const services::ActorRequestIdentity& identity, std::string_view expected_host_key_text);

// The actor service's receipt for this app instance, registered no later
// than 30 seconds after `now` (there is no lower bound).
Result<void, services::CoreError> verify_first_native_host_activation_receipt(
    const FirstNativeKeysteadHostActivationReceipt& receipt, const services::ActorRequestIdentity& identity,
    UtcTime now);

// The credential-store account names of the flow, under the client's
// application id as service name.
std::string first_native_host_pending_entry(const services::ActorClient& client);
std::string native_binding_pending_entry(const services::ActorClient& client);

// Whether a signer binding is in flight: true when its entry exists (an
// empty value counts), false when it does not, GatewayProofUnavailable when
// the store cannot be read. The client's own store is read when it carries
// one, else `device_store`.
Result<bool, services::CoreError> read_native_binding_pending_marker(const services::ActorClient& client,
                                                                     const custody::CredentialStore& device_store);

}  // namespace quillmarsh::host
