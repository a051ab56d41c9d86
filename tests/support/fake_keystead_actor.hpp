#pragma once

// The actor service as the native Keystead host meets it, on loopback: the
// host state of one app instance, signing intents it issues and attests
// with its own Ed25519 key, the consume request, the trusted-device list,
// the device account's registry record, enrollments and app instances, and
// the protected credential witness.
//
// Every request must carry the gateway proof of exactly its method, path and
// body (an HMAC under a key the test's proof provider shares). A handed-in
// signing result is accepted only when its hash is the one of the intent it
// names, rebuilt here, and its DER signature verifies with the public key it
// names over the intent's canonical text; the result's key then becomes the
// host's bound key and the active trusted signer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "core/account_service/records.hpp"
#include "core/keystead/host_records.hpp"
#include "core/services/actor_client.hpp"
#include "core/signing/signing_intent.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

// Proofs as the fake actor expects them: base64url of an HMAC-SHA-256 over
// "METHOD\npath\nbody".
class HmacGatewayProofs final : public services::GatewayProofProvider {
 public:
  explicit HmacGatewayProofs(std::string key) : key_(std::move(key)) {}
  Result<std::string, services::CoreError> request_gateway_proof(services::HttpMethod method, std::string_view path,
                                                                 std::string_view body) const override;
  std::string proof_for(std::string_view method, std::string_view path, std::string_view body) const;

 private:
  std::string key_;
};

// The registry record the service serves for a device account, as an
// account-sync assertion (its signature a placeholder: the desktop hands it
// on, the account service checks it).
struct RegisteredDeviceAccount {
  std::string device_account_id;
  std::string registration_id;
  std::string account_space_id;
  std::uint64_t account_space_revision = 1;
  std::string label;
};
json::Value registry_record_of(const RegisteredDeviceAccount& account);

class FakeKeysteadActor {
 public:
  explicit FakeKeysteadActor(services::ActorRequestIdentity identity, std::string actor_hub_id = "realm-main");
  // The routes of one caller behind a service of another fake at
  // `base_url` (the development stack's actor origin), which checks the
  // caller's gateway proof itself and hands over through `answer_checked`;
  // this one serves nothing of its own.
  FakeKeysteadActor(services::ActorRequestIdentity identity, std::string actor_hub_id, std::string base_url);

  const std::string& base_url() const { return base_url_; }
  // Only for a fake that serves its own routes.
  FakeHttpService& http() { return *service_; }
  // The answer to a request whose gateway proof the serving fake has found
  // good for this caller.
  ScriptedAnswer answer_checked(const ReceivedRequest& request);
  std::shared_ptr<HmacGatewayProofs> proofs() const { return proofs_; }
  signing::TrustedAttestationKeys trusted_keys() const;
  services::ActorClient client() const;

  // The host state the service reports; none answers 404.
  void set_host_state(std::optional<keystead::NativeHostState> state);
  std::optional<keystead::NativeHostState> host_state() const;

  // Issues and stores an attested intent (the caller's fields, with the
  // service's contract, audience, registration and attestation filled in).
  signing::KeysteadSigningIntent issue_intent(signing::KeysteadSigningIntent intent);
  // Signing results the service accepted, in order.
  std::vector<keystead::KeysteadSigningResult> consumed() const;

  // Trusted devices: "deviceId", "signerPublicKey", "appInstanceId", ...
  void set_trusted_devices(json::Value devices);
  void set_registry_record(std::optional<json::Value> record);
  // The registry record as held, before a read signs it afresh.
  std::optional<json::Value> registry_record() const;
  // An account-sync assertion signed as a read of the registry record signs
  // it: at a revision above every earlier one, valid for four minutes, with
  // the attestation key (the value unchanged when it is no assertion).
  json::Value signed_afresh(const json::Value& assertion);
  // A device-account lifecycle receipt as the service answers a revocation:
  // the receipt's own members as given, the attestation key named as its
  // runtime and trust key, and the signature over the nine other members
  // that an account service trusting that key verifies. The key itself
  // stays here.
  account_service::ActorLifecycleReceipt sign_lifecycle_receipt(account_service::ActorLifecycleReceipt receipt) const;
  void set_witness_answer(json::Value answer);

  // The texts below are set before the first request and only read after.
  std::string expires_at;  // given to every intent the service issues
  std::string created_at;
  // Times taken from the wall clock when each is handed out instead of the
  // texts (a service that runs for hours): created and registered now, an
  // intent good for five minutes and a challenge for two. The registry
  // record, an account-sync assertion, is then signed afresh at each read
  // with the attestation key, at a revision above every earlier one, the
  // way the account service verifies it.
  bool times_from_clock = false;

  // First native host activation: the challenge's expiry and the receipt's
  // registration time the service hands out, and the device id the new host
  // gets. An activation is accepted only when its ES256 proof verifies with
  // the host key it names over the proof text rebuilt here; the host then
  // needs its signer bound.
  std::string challenge_expires_at;
  std::string registered_at;
  std::string host_device_id = "dev-0001";
  // The switches below may change while the service answers, so each is
  // atomic: a test flips one between requests without taking the lock.
  // Answers every host-state read with this status instead (0: as usual).
  std::atomic<int> host_state_status = 0;
  // Answers every read of an intent with 410 Gone.
  std::atomic<bool> intents_gone = false;
  // Answers this many activations, or consume requests, with 503 first.
  std::atomic<int> activation_failures = 0;
  std::atomic<int> consume_failures = 0;
  // The status of those failed activations.
  std::atomic<int> activation_failure_status = 503;
  // The registry record an enrollment makes, when there is none yet.
  std::optional<json::Value> registry_after_enrollment;
  // When set, the record an enrollment makes is this one's answer to the
  // enrollment's body instead (none: the enrollment is refused with 400),
  // for a device whose registration is known only once it enrolls.
  std::function<std::optional<json::Value>(const json::Value& enrollment)> registry_for_enrollment;
  std::size_t challenges_issued() const;
  std::vector<std::string> activation_bodies() const;
  // The public-key bindings the service issued intents for, in order.
  std::vector<keystead::NativeHostKeyBinding> bindings() const;
  std::size_t requests_to(std::string_view method, std::string_view path) const;

  // Broker requests the service holds for this host, listed in the order
  // they were added; each names an intent issued here, with its hash. A
  // decision is recorded only for a listed request and the intent it names;
  // an acceptance only once that intent was consumed with a verified
  // result, and with that result's reference.
  signing::BrokerRequest add_broker_request(std::string request_id, const signing::KeysteadSigningIntent& intent);
  std::vector<signing::BrokerRequest> broker_requests() const;
  // The decision bodies posted, each with the request id of its path.
  std::vector<std::pair<std::string, json::Value>> broker_decisions() const;
  // Answers the list with this value instead.
  std::optional<json::Value> broker_list_answer;
  // Whether the list keeps naming a request after its decision was posted
  // here. The actor service holds only requests that still wait for the
  // host; tests of the desktop's own reading keep decided ones listed, to
  // show the desktop filters nothing.
  bool lists_decided_requests = true;
  // Answers every host view with the record of this request instead.
  std::optional<std::string> host_view_request_id;
  // Answers this many decision posts with 503 first.
  int decision_failures = 0;

  // Home native operations held under a broker request id. A claim answers
  // the stored request; a completion confirms the operation it names as
  // consumed, or answers this value instead.
  void add_home_request(signing::HomeNativeKeysteadRequest request);
  std::optional<json::Value> home_completion_answer;
  // Answers every claim with this instead; runs this, when set, as a
  // claim arrives (another link coming meanwhile).
  std::optional<ScriptedAnswer> home_claim_answer;
  std::function<void()> on_home_claim;
  // Answers every completion with this instead.
  std::optional<ScriptedAnswer> home_completion_reply;
  // The claim and completion bodies posted, each with its path.
  std::vector<std::pair<std::string, json::Value>> home_posts() const;

  // Web sign-in: an actor intent from the authentication service turns into
  // a web sign-in intent for the host's key with its scope beside it;
  // consuming that intent with a verified result answers the actor's
  // approval, signed with the attestation key. Changes the approval before
  // it is signed, when set.
  std::function<void(json::Value::Object&)> spoil_web_signin_approval;

  // Answers every read of an intent with this status instead (0: as
  // usual); checked after `intents_gone`.
  std::atomic<int> intent_read_status = 0;

  // What must outlast a restart of a service that keeps its state (the
  // development stack's): the host it activated with its bound key, the
  // trusted devices, the registry record and which device each binding
  // intent was for. Intents, challenges and broker requests are short-lived
  // and not kept. restore_state takes back what saved_state gave: false,
  // changing nothing, when it is malformed.
  json::Value saved_state() const;
  bool restore_state(const json::Value& state);

 private:
  void install_routes();
  ScriptedAnswer route(const ReceivedRequest& request);
  bool proof_holds(const ReceivedRequest& request) const;
  ScriptedAnswer consume(const ReceivedRequest& request, const std::string& intent_id);
  ScriptedAnswer issue_challenge(const ReceivedRequest& request);
  ScriptedAnswer activate(const ReceivedRequest& request);
  std::optional<ScriptedAnswer> broker_route(const ReceivedRequest& request);
  std::optional<ScriptedAnswer> web_signin_route(const ReceivedRequest& request);

  services::ActorRequestIdentity identity_;
  std::string actor_hub_id_;
  crypto::Ed25519PrivateKey attestation_key_;
  std::shared_ptr<HmacGatewayProofs> proofs_;
  std::unique_ptr<FakeHttpService> service_;
  std::string base_url_;
  mutable std::mutex lock_;
  std::optional<keystead::NativeHostState> host_state_;
  std::map<std::string, signing::KeysteadSigningIntent> intents_;
  std::vector<keystead::KeysteadSigningResult> consumed_;
  json::Value trusted_devices_;
  std::optional<json::Value> registry_record_;
  json::Value witness_answer_;
  int next_intent_ = 1;
  std::uint64_t registry_revision_ = 0;
  std::map<std::string, json::Value> challenges_;
  std::vector<std::string> activation_bodies_;
  std::map<std::string, std::string> binding_devices_;
  std::vector<keystead::NativeHostKeyBinding> bindings_;
  std::vector<signing::BrokerRequest> broker_requests_;
  std::vector<std::pair<std::string, json::Value>> broker_decisions_;
  std::map<std::string, signing::HomeNativeKeysteadRequest> home_requests_;
  std::vector<std::pair<std::string, json::Value>> home_posts_;
  std::map<std::string, json::Value> web_scopes_;
};

}  // namespace quillmarsh::test_support
