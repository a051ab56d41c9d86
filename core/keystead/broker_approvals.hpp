#pragma once

// Broker requests: the actor service holds a verified application's ask
// that this Keystead host sign a runtime sign-in for it, naming a signing
// intent. Here the requests are listed for the approval screen, read one by
// one, rejected, or accepted once their intent has been checked, signed,
// and consumed by the actor service with the signed result.
//
// Only an intent checked against its broker request reaches signing: the
// check is the only maker of a VerifiedBrokerIntent, and both signing roads
// take one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/keystead/keystead_signer.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_intent.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kBrokerRequestsPath = "/actor/desktop/keystead/broker-requests";

inline constexpr std::string_view kDecisionInvalid = "decision must be accepted or rejected";
inline constexpr std::string_view kBrokerRequestIdInvalid = "Keystead broker request id is invalid.";
inline constexpr std::string_view kSignerIntentMismatch = "actor intent does not match this Keystead signer or runtime";
inline constexpr std::string_view kConsumptionUnconfirmed = "actor did not confirm exact-intent consumption";
inline constexpr std::string_view kProtectedIntentMismatch = "This approval does not match the protected runtime signer.";
inline constexpr std::string_view kProtectedConsumptionUnconfirmed =
    "Actor did not confirm exact protected-intent consumption.";
inline constexpr std::string_view kHostHeldTheRequestAs =
    "The Actor service answered for another broker request than the one chosen. Nothing was decided.";
// After the actor service has used a signed result or recorded a completion,
// a later failure must not read like one where nothing happened: the person
// should look at the request before trying again. Every command that can
// fail past that point words it through `done_remotely_not_finished`.
inline constexpr std::string_view kDoneRemotelyNotFinished =
    "The Actor service already used this approval's signature, but the approval could not be finished here. Check "
    "the request before approving it again: ";
inline constexpr std::string_view kCompletedRemotelyNotFinished =
    "The Actor service already recorded this Home operation as completed, but it could not be finished here. Check "
    "the operation before opening it again: ";

enum class DoneRemotely : std::uint8_t {
  signature_used,      // the actor consumed a signed intent (broker and web sign-in approvals)
  completion_recorded, // the actor consumed a Home native operation
};
// The failure's own sentence after the words saying what the actor already did.
std::string done_remotely_not_finished(DoneRemotely what, std::string_view sentence);

struct PendingApprovalView {
  std::string requestId;
  std::string intentId;
  std::string appName;
  std::string title;
  std::string effect;
  std::string risk;
  std::string state;
  friend bool operator==(const PendingApprovalView&, const PendingApprovalView&) = default;
};

const json::RecordDesc<PendingApprovalView>& pending_approval_view_desc();

// Every broker request is shown as a sign-in of the sibling application.
PendingApprovalView build_pending_approval_view(const signing::BrokerRequest& request);

// The actor's list, in its order, unfiltered.
Result<std::vector<signing::BrokerRequest>, services::CoreError> list_broker_requests(
    const services::ActorClient& client);
// The host's view of one request (the id must be an opaque identifier;
// BrokerActivationMalformed otherwise, and nothing is sent).
Result<signing::BrokerRequest, services::CoreError> read_broker_request_host_view(const services::ActorClient& client,
                                                                                std::string_view request_id);
// The host view of the request the person chose: the id is checked before
// it is put in a path, and the view must name that very request, so a
// decision is never posted for another one.
Outcome<signing::BrokerRequest> read_chosen_broker_request(const services::ActorClient& client,
                                                           std::string_view request_id);
Result<signing::BrokerResult, services::CoreError> reject_broker_request(const services::ActorClient& client,
                                                                         const signing::BrokerRequest& request);
Result<signing::BrokerResult, services::CoreError> accept_broker_request(const services::ActorClient& client,
                                                                         const signing::BrokerRequest& request);

// A signing intent that passed the general check against its broker request.
class VerifiedBrokerIntent {
 public:
  const signing::KeysteadSigningIntent& intent() const noexcept { return intent_; }
  const signing::BrokerRequest& request() const noexcept { return request_; }

 private:
  VerifiedBrokerIntent(signing::KeysteadSigningIntent intent, signing::BrokerRequest request)
      : intent_(std::move(intent)), request_(std::move(request)) {}
  friend Result<VerifiedBrokerIntent, services::CoreError> verify_broker_intent(
      signing::KeysteadSigningIntent intent, const signing::BrokerRequest& request,
      const services::ActorRequestIdentity& identity, const signing::TrustedAttestationKeys& trusted_keys,
      UtcTime now);
  signing::KeysteadSigningIntent intent_;
  signing::BrokerRequest request_;
};

Result<VerifiedBrokerIntent, services::CoreError> verify_broker_intent(
    signing::KeysteadSigningIntent intent, const signing::BrokerRequest& request,
    const services::ActorRequestIdentity& identity, const signing::TrustedAttestationKeys& trusted_keys, UtcTime now);

Outcome<KeysteadSigningResult> sign_broker_intent(KeysteadSignerKey& key, const VerifiedBrokerIntent& verified,
                                                  const Clock& clock);
Result<KeysteadSigningResult, services::CoreError> host_sign_broker_intent(const ProtectedHostKey& key,
                                                                           const VerifiedBrokerIntent& verified,
                                                                           const HostSigningInputs& inputs);

// Whether the actor confirmed consuming exactly this intent's result.
bool confirms_exact_consumption(const ConsumedSigningIntent& consumed, std::string_view intent_id);

// The acceptance after a confirmed consumption. Its failure carries the
// sentence that says the signature was already used.
Outcome<void> finish_accepted_broker_request(const services::ActorClient& client,
                                             const signing::BrokerRequest& request);

// The keystead-signer road of an acceptance: read the intent, check it
// against the request and this signer, sign, have it consumed, accept.
Outcome<void> approve_with_keystead_signer(const services::ActorClient& client, const signing::BrokerRequest& request,
                                           KeysteadSignerKey& key, const signing::TrustedAttestationKeys& trusted_keys,
                                           const Clock& clock);

}  // namespace quillmarsh::keystead
