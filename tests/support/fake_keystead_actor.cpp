/*
 * Plays the actor side of the keystead protocol over HTTP, keeping hosts, challenges, signing
 * intents, trusted devices and broker requests in memory. A request normally arrives through the
 * service's catch-all handler, has its gateway proof checked, and is then sent by route() to the
 * handler for its path. Handlers build on one another's state: a challenge must be issued before
 * it can be activated, a host state or software binding comes before an intent, and an intent must
 * be consumed before a broker request can be accepted. That state is guarded by lock_, which the
 * handlers take themselves, so route() calls them without holding it. One attestation key signs
 * intents, lifecycle receipts, refreshed registry assertions and web sign-in approvals, and
 * trusted_keys() gives out its public half for checking them.
 */
#include "tests/support/fake_keystead_actor.hpp"

#include <algorithm>

#include <chrono>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/host_signing.hpp"

namespace quillmarsh::test_support {
namespace {

// The closing slash matters: route() cuts off exactly this many characters and takes what is left
// as an intent id, with or without "/consume" behind it.
constexpr std::string_view kIntentsPrefix = "/actor/desktop/keystead/signing-intents/";

ScriptedAnswer answer_json(int status, const json::Value& value) {
  return ScriptedAnswer::json(status, json::write_compact(value));
}

// Refusals share one shape, an object with a single "error" member, whatever the status.
ScriptedAnswer refusal(int status, std::string_view why) {
  return answer_json(status, json::Value(json::Value::Object{{"error", std::string(why)}}));
}

// The host key descriptor as the service publishes it: seven members in
// the order of their names, compact.
std::string descriptor_text(const keystead::NativeHostState& host, std::string_view key_ref) {
  // These bytes are hashed into the payloadHash of a public-key binding intent, so a changed
  // space, order or literal gives another hash and a client that builds the descriptor for itself
  // no longer agrees. Only the values go through write_string, which quotes and escapes them;
  // keyAlgorithm and keyClass are constants and are written already quoted.
  std::string out = "{\"actorRegistrationRef\":";
  json::write_string(out, host.actorRegistrationId);
  out += ",\"appInstanceId\":";
  json::write_string(out, host.appInstanceId);
  out += ",\"deviceId\":";
  json::write_string(out, host.deviceId);
  out += ",\"keyAlgorithm\":\"ECDSA_P256_SHA256_X963\",\"keyClass\":\"device_manager\",\"keyRef\":";
  json::write_string(out, key_ref);
  out += ",\"publicKey\":";
  json::write_string(out, host.publicKey);
  out += "}";
  return out;
}

// The time `ahead` of `from`, as the service writes times. Times written
// side by side are taken from one reading of the clock: two readings on
// either side of a second's turn would stretch a lifetime by a second.
std::string time_from(UtcTime from, std::chrono::seconds ahead) { return format_rfc3339_seconds(from + ahead); }
// Reads the clock on each call, so it suits a time that stands alone, such as a challenge's
// expiry. For a pair of times, read the clock once and use time_from for both.
std::string time_from_now(std::chrono::seconds ahead) { return time_from(system_clock().now(), ahead); }

}  // namespace

// The MAC covers method, path and body joined by newlines, for example "POST\n/a\n{}". An empty
// body still leaves the second newline, as in "GET\n/a\n". The client's side and proof_holds both
// come through here, so a change to the format changes both at once.
std::string HmacGatewayProofs::proof_for(std::string_view method, std::string_view path, std::string_view body) const {
  const std::string text = std::string(method) + "\n" + std::string(path) + "\n" + std::string(body);
  const auto mac = crypto::hmac_sha256(crypto::as_bytes(key_), crypto::as_bytes(text));
  return base64url_encode(std::span<const std::uint8_t>(mac));
}

// Cannot fail here. The method's name must be spelled as it appears on the received request,
// because proof_holds computes the MAC again from request.method.
Result<std::string, services::CoreError> HmacGatewayProofs::request_gateway_proof(services::HttpMethod method,
                                                                                  std::string_view path,
                                                                                  std::string_view body) const {
  return proof_for(services::http_method_name(method), path, body);
}

// The seed is 32 fixed bytes, the length Ed25519 requires, which is why the result is dereferenced
// unchecked. The key pair is therefore the same in each instance, and an object built anew can
// still vouch for what an earlier one signed. trusted_devices_ begins as an empty array, not null,
// because it is sent as a list and restore_state accepts nothing but an array. The handler that
// install_routes sets holds `this`, so the object has to stay where it is while the service runs.
FakeKeysteadActor::FakeKeysteadActor(services::ActorRequestIdentity identity, std::string actor_hub_id)
    : identity_(std::move(identity)),
      actor_hub_id_(std::move(actor_hub_id)),
      attestation_key_(*crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 0x5a))),
      proofs_(std::make_shared<HmacGatewayProofs>("fake-actor-gateway-proof-key")),
      service_(std::make_unique<FakeHttpService>(ServiceTls::None)),
      trusted_devices_(json::Value::Array{}) {
  base_url_ = service_->base_url();
  install_routes();
}

// Opens no listener: service_ stays empty, install_routes is not called and requests_to answers 0.
// The base URL is used only to build client(), and requests have to be handed in, as through
// answer_checked. Seed and proof key equal those of the other constructor, so signatures and
// proofs agree between the two kinds.
FakeKeysteadActor::FakeKeysteadActor(services::ActorRequestIdentity identity, std::string actor_hub_id,
                                     std::string base_url)
    : identity_(std::move(identity)),
      actor_hub_id_(std::move(actor_hub_id)),
      attestation_key_(*crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 0x5a))),
      proofs_(std::make_shared<HmacGatewayProofs>("fake-actor-gateway-proof-key")),
      base_url_(std::move(base_url)),
      trusted_devices_(json::Value::Array{}) {}

// Builds an assertion whose ids derive from the account, for example "asa_" followed by the device
// account id. Revision, times and actorSignature are constants, and the signature is not computed
// over the record. When times_from_clock is set, the registry-record route passes the stored
// record through signed_afresh, which replaces these values; otherwise the record goes out as it
// was stored.
json::Value registry_record_of(const RegisteredDeviceAccount& account) {
  account_service::ActorAccountSyncAssertion a;
  a.contract = "quillmarsh.actor.account-sync-assertion.v1";
  a.assertionId = "asa_" + account.device_account_id;
  a.actorRuntimeId = "actor-runtime:fake";
  a.actorTrustKeyId = "actor-runtime:fake";
  a.revision = 2;
  a.issuedAt = "2029-05-01T00:00:00Z";
  a.expiresAt = "2029-05-01T01:00:00Z";
  a.record.contract = "quillmarsh.device-account.registry-record.v3";
  a.record.deviceAccountId = account.device_account_id;
  a.record.actorRegistrationId = account.registration_id;
  a.record.actorAccountSpaceId = account.account_space_id;
  a.record.actorAccountSpaceRevision = account.account_space_revision;
  a.record.display.label = account.label;
  a.actorSignature = "c2ln";
  return json::to_value(account_service::kActorAccountSyncAssertion, a);
}

// The key's name here must equal the keyId that issue_intent writes and the actorTrustKeyId in
// receipts and assertions; a verifier that looks the key up by name would otherwise not find it.
signing::TrustedAttestationKeys FakeKeysteadActor::trusted_keys() const {
  const auto bytes = attestation_key_.public_key().bytes();
  return {{"actor-runtime:fake", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
}

// The base URL must parse, since the result is dereferenced unchecked, and should carry no slash
// at its end because one is added here. The client shares proofs_ with proof_holds, so its
// requests carry the proof this object expects.
services::ActorClient FakeKeysteadActor::client() const {
  return services::new_actor_client(*Url::parse(base_url_ + "/"), identity_, proofs_);
}

// Saves four things: host state, trusted devices, registry record and the device named for each
// binding intent. Intents, challenges, broker requests and counters are left out, so a restored
// object does not know intents issued before the save. An absent host or record is written as null
// instead of being dropped, because restore_state requires all four members.
json::Value FakeKeysteadActor::saved_state() const {
  std::lock_guard hold(lock_);
  json::Value::Object bound;
  for (const auto& [intent, device] : binding_devices_) bound.emplace(intent, json::Value(device));
  json::Value::Object state;
  state.emplace("hostState", host_state_ ? json::to_value(keystead::kNativeHostState, *host_state_) : json::Value());
  state.emplace("trustedDevices", trusted_devices_);
  state.emplace("registryRecord", registry_record_ ? *registry_record_ : json::Value());
  state.emplace("bindingDevices", json::Value(std::move(bound)));
  return json::Value(std::move(state));
}

// All or nothing: the members are checked and converted into locals first, and the fields are
// assigned only once nothing can be refused any more. A false return leaves the object as it was.
bool FakeKeysteadActor::restore_state(const json::Value& state) {
  if (!state.is_object()) return false;
  const auto* host = state.find("hostState");
  const auto* devices = state.find("trustedDevices");
  const auto* registry = state.find("registryRecord");
  const auto* bound = state.find("bindingDevices");
  if (host == nullptr || devices == nullptr || !devices->is_array() || registry == nullptr || bound == nullptr ||
      !bound->is_object()) {
    return false;
  }
  std::optional<keystead::NativeHostState> host_state;
  if (!host->is_null()) {
    auto read = json::read_value(keystead::kNativeHostState, *host);
    if (!read) return false;
    host_state = std::move(*read);
  }
  std::map<std::string, std::string> binding_devices;
  for (const auto& [intent, device] : bound->as_object()) {
    if (!device.is_string()) return false;
    binding_devices.emplace(intent, device.as_string());
  }
  std::lock_guard hold(lock_);
  host_state_ = std::move(host_state);
  trusted_devices_ = *devices;
  // A null stands for "no record" and must become an empty optional. Kept as a JSON null it would
  // count as a record, and the registry-record route would answer 200 with null instead of 404.
  registry_record_ = registry->is_null() ? std::nullopt : std::optional<json::Value>(*registry);
  binding_devices_ = std::move(binding_devices);
  return true;
}

void FakeKeysteadActor::set_host_state(std::optional<keystead::NativeHostState> state) {
  std::lock_guard hold(lock_);
  host_state_ = std::move(state);
}

// Returns a copy taken under the lock. The routes call it while not holding lock_ and then work on
// the copy, so what they see may lag behind a change made meanwhile.
std::optional<keystead::NativeHostState> FakeKeysteadActor::host_state() const {
  std::lock_guard hold(lock_);
  return host_state_;
}

// Completes, signs and stores an intent. Contract, hub, registration, audience and attestation are
// overwritten whatever the caller set, while id, times and state are filled in only when empty. It
// takes lock_ itself, so handlers call it first and lock afterwards to add their own notes under
// the new id.
signing::KeysteadSigningIntent FakeKeysteadActor::issue_intent(signing::KeysteadSigningIntent intent) {
  std::lock_guard hold(lock_);
  // With the counter at 7 the id is "ksi_fake70000000000". Ten zeros follow each number, so two
  // counter values never give the same id.
  if (intent.intentId.empty()) intent.intentId = "ksi_fake" + std::to_string(next_intent_++) + "0000000000";
  intent.contract = std::string(signing::kSigningIntentContract);
  intent.actorHubId = actor_hub_id_;
  intent.actorRegistrationRef = identity_.actorRegistrationId;
  intent.audience = {"actor_hub", actor_hub_id_};
  // Both defaults come from this one reading, so the lifetime is exactly five minutes. A time the
  // caller gave is kept, as with the expiry that a web sign-in request brings.
  const UtcTime now = system_clock().now();
  if (intent.createdAt.empty()) intent.createdAt = times_from_clock ? time_from(now, std::chrono::seconds(0)) : created_at;
  if (intent.expiresAt.empty()) intent.expiresAt = times_from_clock ? time_from(now, std::chrono::minutes(5)) : expires_at;
  intent.actorAttestation = {"Ed25519", "actor-runtime:fake", ""};
  // The text is taken once the members above are set and while the signature is still empty.
  // Setting one of the signed members after this point would leave a signature that no longer fits
  // the intent.
  const auto text = signing::signing_intent_canonical_text(intent);
  const auto signature = attestation_key_.sign(crypto::as_bytes(text));
  intent.actorAttestation.signature = base64_encode(std::span<const std::uint8_t>(signature));
  if (intent.state.empty()) intent.state = "pending";
  // An intent stored before under the same id is replaced. The map keeps its own copy, so when
  // consume marks that one consumed, the intent returned to the caller still has its old state.
  intents_[intent.intentId] = intent;
  return intent;
}

std::vector<keystead::KeysteadSigningResult> FakeKeysteadActor::consumed() const {
  std::lock_guard hold(lock_);
  return consumed_;
}

// Give an array: the value is sent as it is under "devices", and restore_state refuses a saved
// state in which it is anything else. A successful public-key binding replaces the whole list.
void FakeKeysteadActor::set_trusted_devices(json::Value devices) {
  std::lock_guard hold(lock_);
  trusted_devices_ = std::move(devices);
}

void FakeKeysteadActor::set_registry_record(std::optional<json::Value> record) {
  std::lock_guard hold(lock_);
  registry_record_ = std::move(record);
}

std::optional<json::Value> FakeKeysteadActor::registry_record() const {
  std::lock_guard hold(lock_);
  return registry_record_;
}

// Puts in this service's own runtime and key names before signing, so what the caller set there is
// lost. The other members are signed as given, and changing one afterwards breaks the signature.
account_service::ActorLifecycleReceipt FakeKeysteadActor::sign_lifecycle_receipt(
    account_service::ActorLifecycleReceipt receipt) const {
  receipt.actorRuntimeId = "actor-runtime:fake";
  receipt.actorTrustKeyId = "actor-runtime:fake";
  // The members the account service signs over, written as it writes them.
  const json::Value signed_members(json::Value::Object{
      {"actorRuntimeId", receipt.actorRuntimeId}, {"actorTrustKeyId", receipt.actorTrustKeyId},
      {"contract", receipt.contract},             {"deviceAccountId", receipt.deviceAccountId},
      {"enrollmentId", receipt.enrollmentId},     {"expiresAt", receipt.expiresAt},
      {"issuedAt", receipt.issuedAt},             {"operation", receipt.operation},
      {"receiptId", receipt.receiptId}});
  const auto signature = attestation_key_.sign(crypto::as_bytes(json::write_compact(signed_members)));
  // The form is "Ed25519:actor-runtime:fake:" and then the base64. The key's name contains a colon
  // itself, so only the last colon reliably marks where the signature begins; base64 has none.
  receipt.actorSignature =
      "Ed25519:" + receipt.actorTrustKeyId + ":" + base64_encode(std::span<const std::uint8_t>(signature));
  return receipt;
}

void FakeKeysteadActor::set_witness_answer(json::Value answer) {
  std::lock_guard hold(lock_);
  witness_answer_ = std::move(answer);
}

// Activation leaves its challenge in the map, so the size is the number issued and not the number
// still waiting.
std::size_t FakeKeysteadActor::challenges_issued() const {
  std::lock_guard hold(lock_);
  return challenges_.size();
}

std::vector<keystead::NativeHostKeyBinding> FakeKeysteadActor::bindings() const {
  std::lock_guard hold(lock_);
  return bindings_;
}

// Holds the body of each request that could be read as an activation, including those then turned
// away by activation_failures or by a failed proof. A retry therefore shows up as a further entry.
std::vector<std::string> FakeKeysteadActor::activation_bodies() const {
  std::lock_guard hold(lock_);
  return activation_bodies_;
}

// Counts in the HTTP service's own record, so requests refused for a missing proof count as well.
// An object without a service has no such record and answers 0.
std::size_t FakeKeysteadActor::requests_to(std::string_view method, std::string_view path) const {
  std::size_t count = 0;
  if (!service_) return 0;
  for (const auto& request : service_->requests()) {
    if (request.method == method && request.path == path) ++count;
  }
  return count;
}

// Requires the contract's exact name and the presence of hostKey and userPresenceEvidence, whose
// contents are not looked at here. activate builds the proof from the key and evidence in its own
// request.
ScriptedAnswer FakeKeysteadActor::issue_challenge(const ReceivedRequest& request) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return refusal(400, "body is not JSON");
  const auto* contract = body->find("contract");
  const auto* host_key = body->find("hostKey");
  const auto* evidence = body->find("userPresenceEvidence");
  if (contract == nullptr || !contract->is_string() ||
      contract->as_string() != "quillmarsh.keystead.first-native-host-challenge-request.v1" || host_key == nullptr ||
      evidence == nullptr) {
    return refusal(422, "challenge request refused");
  }
  std::lock_guard hold(lock_);
  // Numbering and storing happen under one lock, so two requests at once cannot take the same
  // number. The nonce is 32 equal bytes derived from it: 0x41 for the first challenge, 0x42 for
  // the second. Tests can thus foresee it.
  const std::size_t n = challenges_.size() + 1;
  std::vector<std::uint8_t> nonce(32, static_cast<std::uint8_t>(0x40 + n));
  const std::string nonce_text = base64url_encode(std::span<const std::uint8_t>(nonce));
  std::string ref_hex = lower_hex_encode(crypto::sha256("challenge-" + std::to_string(n))).substr(0, 48);
  // The digest is taken over the 32 raw bytes of the nonce and not over its base64url text. The
  // reference uses 48 of the 64 hex digits of a hash of the challenge's number.
  json::Value challenge(json::Value::Object{
      {"contract", std::string(host::kFirstNativeHostChallengeContract)},
      {"challengeRef", "knhc_" + ref_hex},
      {"challenge", nonce_text},
      {"challengeDigest", sha256_prefixed_hex(std::span<const std::uint8_t>(nonce))},
      {"expiresAt", times_from_clock ? time_from_now(std::chrono::minutes(2)) : challenge_expires_at},
  });
  // Stored exactly as sent, because activate reads it back to rebuild the proof the host signed.
  challenges_["knhc_" + ref_hex] = challenge;
  return answer_json(200, challenge);
}

// Checks the host's signature over a proof rebuilt here, then records the host as registered but
// not yet bound. Hub, identity and challenge come from this object, so a client that signed for
// another hub, instance or challenge gets 422.
ScriptedAnswer FakeKeysteadActor::activate(const ReceivedRequest& request) {
  auto activation = json::read_text(host::kFirstNativeKeysteadHostActivationRequest, request.body);
  if (!activation) return refusal(400, "not an activation request");
  std::lock_guard hold(lock_);
  activation_bodies_.push_back(request.body);
  // Scripted failures come after the body is recorded and before the challenge is looked up. With
  // activation_failures at 2, two requests get activation_failure_status and the third is judged
  // on its merits, against the same challenge.
  if (activation_failures > 0) {
    --activation_failures;
    return refusal(activation_failure_status, "try again later");
  }
  auto found = challenges_.find(activation->challengeRef);
  if (found == challenges_.end()) return refusal(404, "no such challenge");
  auto challenge = json::read_value(host::kFirstNativeKeysteadHostChallenge, found->second);
  if (!challenge) return refusal(500, "stored challenge unreadable");
  // The proof the host key signed, rebuilt from what this service knows.
  auto proof = host::build_first_native_host_proof(actor_hub_id_, identity_, activation->hostKey,
                                                   activation->userPresenceEvidence, *challenge);
  auto key = crypto::parse_p256_public_key_text(activation->hostKey.publicKey);
  auto signature = base64url_decode(activation->hostProof.signature);
  // The tests for empty results stand first so that the dereferences after them are reached only
  // when proof, key and signature were all obtained.
  if (!proof || !key || !signature || activation->hostProof.algorithm != "ES256" ||
      !key->verify_digest(crypto::sha256(*proof), *signature)) {
    return refusal(422, "host proof does not verify");
  }
  // Replaces any earlier host. It has no keyRef yet and stays "binding_required" until consume
  // accepts a binding signed with this same public key, so a web sign-in before that is refused
  // with 409.
  host_state_ = keystead::NativeHostState{std::string(keystead::kNativeHostStateContract),
                                          identity_.principalId,
                                          identity_.actorRegistrationId,
                                          identity_.appInstanceId,
                                          host_device_id,
                                          activation->hostKey.publicKey,
                                          std::nullopt,
                                          "binding_required"};
  const std::string instance = identity_.appInstanceId;
  return answer_json(200, json::Value(json::Value::Object{
                              {"contract", std::string(host::kFirstNativeHostActivationReceiptContract)},
                              {"activationRef", "knha_" + std::string(48, 'a')},
                              {"appInstanceId", instance},
                              {"hostRef", "keystead-host:" + instance},
                              {"state", "active"},
                              {"registeredAt", times_from_clock ? time_from_now(std::chrono::seconds(0)) : registered_at},
                              {"revocationRef", "keystead-app:" + instance},
                          }));
}

// Recomputes the MAC over the request as received and compares the text. A mismatch between body
// and content type also gives false, so through the HTTP service it is answered 401 like a wrong
// proof, whereas answer_checked answers 400 for it.
bool FakeKeysteadActor::proof_holds(const ReceivedRequest& request) const {
  const auto proof = request.header("x-quillmarsh-userauth-keystead-proof");
  if (!proof || *proof != proofs_->proof_for(request.method, request.path, request.body)) return false;
  // A body goes with its content type, and no content type without one.
  return request.body.empty() != request.header("content-type").has_value();
}

// Accepts a signing result for a pending intent and applies what follows from it: a binding makes
// a device trusted, a web sign-in yields a signed approval. Nothing is stored before the result
// verifies, so a refused result leaves the intent pending for another try.
ScriptedAnswer FakeKeysteadActor::consume(const ReceivedRequest& request, const std::string& intent_id) {
  auto body = json::parse(request.body);
  if (!body) return refusal(400, "body is not JSON");
  auto result = json::read_value(keystead::kKeysteadSigningResult, *body);
  if (!result) return refusal(400, "not a signing result");
  std::lock_guard hold(lock_);
  // Comes before the intent is touched, so a client that repeats the same request after the 503
  // can still succeed.
  if (consume_failures > 0) {
    --consume_failures;
    return refusal(503, "try again later");
  }
  auto found = intents_.find(intent_id);
  if (found == intents_.end()) return refusal(404, "no such intent");
  auto& intent = found->second;
  // Makes consumption happen once: repeating a result that was already accepted gets 409.
  if (intent.state != "pending") return refusal(409, "intent is not pending");
  // The result must answer this very intent, with the key it asked for,
  // signed over the intent's canonical text.
  const auto text = signing::signing_intent_canonical_text(intent);
  const auto digest = crypto::sha256(text);
  auto key = crypto::parse_p256_public_key_text(result->publicKey);
  auto der = base64_decode(result->signature);
  // intentHash is bare lower-case hex without a "sha256" prefix. The signature is DER in standard
  // base64, unlike the host proof in activate, which is base64url and checked by verify_digest.
  // The tests of key and der must precede their use in the last condition.
  if (result->intentId != intent_id || result->outcome != "approved" ||
      result->intentHash != lower_hex_encode(digest) || result->keyRef != intent.requestedKeyRef || !key || !der ||
      !key->verify_digest_der(digest, *der)) {
    return refusal(422, "signing result does not verify");
  }
  intent.state = "consumed";
  consumed_.push_back(*result);
  std::string device_id = host_state_ ? host_state_->deviceId : std::string();
  // True when the signing key is not the host's, or there is no host. Say the host is dev-1 with
  // key K1: a binding signed with K2 that named dev-2 trusts dev-2 and leaves the host alone,
  // while one signed with K1 trusts dev-1 whatever device it named.
  const bool software_binding = !host_state_ || host_state_->publicKey != result->publicKey;
  if (auto bound = binding_devices_.find(intent_id); bound != binding_devices_.end() && software_binding) {
    device_id = bound->second;
  }
  // With neither a host nor a device named at binding time there is no one to trust, so the list
  // stays as it was.
  if (intent.operationKind == "public_key_binding" && (host_state_ || !device_id.empty())) {
    // Only the host's own key completes the host; a software signer leaves its state and keyRef
    // unchanged.
    if (host_state_ && !software_binding) {
      host_state_->state = "ready";
      host_state_->keyRef = result->keyRef;
    }
    // The list is replaced, not extended: after each binding exactly one device is trusted.
    trusted_devices_ = json::Value(json::Value::Array{json::Value(json::Value::Object{
        {"deviceId", device_id},
        {"signerPublicKey", result->publicKey},
        {"appInstanceId", identity_.appInstanceId},
        {"role", "active_signer"},
        {"trustState", "trusted"},
        {"approvalScope", "actor_intent_signing"},
        {"revokedAt", ""},
    })});
  }
  // broker_route compares signedResultRef with the same prefix and intent id when a decision says
  // "accepted", so the two texts must change together.
  json::Value::Object answer{
      {"intentId", intent_id},
      {"state", "consumed"},
      {"signedResultRef", "actor:keystead-signing-result:" + intent_id},
      {"trustedDeviceId", device_id},
      {"consumedAt", "2026-03-01T10:00:30Z"},
  };
  // A scope exists only for intents made by web_signin_route. A web_signin intent issued directly
  // through issue_intent is consumed like any other, without an approval in the answer.
  if (auto scope = web_scopes_.find(intent_id); intent.operationKind == "web_signin" && scope != web_scopes_.end()) {
    // Dereferences without a check, so each name asked for below must be a string member of the
    // scope that web_signin_route builds.
    const auto scoped = [&](std::string_view name) { return scope->second.find(name)->as_string(); };
    json::Value::Object approval{
        {"contract", "quillmarsh.keystead.web-signin-approval.v1"},
        {"actorRegistrationRef", identity_.actorRegistrationId},
        {"actorRuntimeId", intent.actorHubId},
        {"approvingAppInstanceId", identity_.appInstanceId},
        {"approvingDeviceId", device_id.empty() ? std::string("dev-0001") : device_id},
        {"audience", scoped("audience")},
        {"expiresAt", scoped("expiresAt")},
        {"intentHash", signing::signing_intent_hash(intent)},
        {"intentId", intent_id},
        {"issuedAt", "2026-03-01T10:00:30Z"},
        {"keyId", intent.actorAttestation.keyId},
        {"principalId", identity_.principalId},
        {"requestDigest", scoped("requestDigest")},
        {"requestId", scoped("requestId")},
        {"targetOrigin", scoped("targetOrigin")},
        {"targetOriginHash", scoped("targetOriginHash")},
    };
    // Runs before signing, so an altered approval still carries a valid signature and a client has
    // to notice the wrong content itself. It is called with lock_ held and should work only on the
    // object it is given.
    if (spoil_web_signin_approval) spoil_web_signin_approval(approval);
    const std::string signed_text = json::write_compact(json::Value(approval));
    const auto signature = attestation_key_.sign(crypto::as_bytes(signed_text));
    // Added after the text was written, so the signature covers the approval without its
    // "signature" member; a verifier has to remove that member first.
    approval["signature"] = base64_encode(std::span<const std::uint8_t>(signature));
    answer["webSigninApproval"] = json::Value(std::move(approval));
  }
  return answer_json(200, json::Value(std::move(answer)));
}

// Returns no value for other requests, which lets route() go on to its 404. It needs a host whose
// binding was consumed, since the intent asks for that host's key.
std::optional<ScriptedAnswer> FakeKeysteadActor::web_signin_route(const ReceivedRequest& request) {
  if (request.method != "POST" || request.path != "/actor/desktop/keystead/signing-intents/web-signin") {
    return std::nullopt;
  }
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return refusal(400, "actor intent is not an object");
  // A missing member, or one that is not a string, reads as empty text and does not cause a
  // refusal.
  const auto text = [&](std::string_view key) {
    const json::Value* member = body->find(key);
    return member != nullptr && member->is_string() ? member->as_string() : std::string();
  };
  auto host = host_state();
  if (!host || host->state != "ready") return refusal(409, "no ready host");
  signing::KeysteadSigningIntent intent{};
  // The reference is derived from the public key. consume later requires the result's keyRef to
  // equal it, so the client must derive its reference the same way.
  intent.requestedKeyRef = keystead::desktop_key_ref(host->publicKey);
  intent.requestedKeyClass = "device_manager";
  intent.operationKind = "web_signin";
  intent.networkContext = {"chain-testnet", "userauth", "shared"};
  intent.payloadHash = {"sha256", text("requestDigest")};
  intent.humanSummary = {"Sign in on the web", "Approves one browser session", "medium"};
  intent.requiresInteractiveApproval = true;
  intent.nonce = "nonce-web-signin-0001";
  intent.expiresAt = text("expiresAt");
  auto issued = issue_intent(std::move(intent));
  const json::Value scope(json::Value::Object{
      {"requestId", text("requestId")},
      {"requestDigest", text("requestDigest")},
      {"targetOrigin", text("targetOrigin")},
      {"targetOriginHash", text("targetOriginHash")},
      {"audience", "userauth_browser_session"},
      {"deliveryMode", "http_only_same_site_cookie"},
      {"displayCode", text("displayCode")},
      {"expiresAt", text("expiresAt")},
  });
  {
    // The scope can be filed only now, because issue_intent chose the id; that call took and
    // released the lock for itself.
    std::lock_guard hold(lock_);
    web_scopes_[issued.intentId] = scope;
  }
  json::Value answer = json::to_value(signing::kKeysteadSigningIntent, issued);
  // The scope is added to this answer's JSON only. A later GET of the intent is written from the
  // stored intent, to which no scope was added.
  answer.as_object()["webSigninScope"] = scope;
  return answer_json(200, answer);
}

// Gives a stored record new times, a new revision and a real signature at each reading. It changes
// registry_revision_ without locking, so the caller must hold lock_, as route() does. A record
// that cannot be read as an assertion is returned unchanged.
json::Value FakeKeysteadActor::signed_afresh(const json::Value& value) {
  auto assertion = json::read_value(account_service::kActorAccountSyncAssertion, value);
  if (!assertion) return value;
  const UtcTime now = system_clock().now();
  // Revisions start from the clock and grow by one: if the first reading falls at second 1000 it
  // carries 1001, the next 1002. The counter is not part of saved_state, so a new object starts
  // again from the then current second, which keeps revisions rising across restarts unless
  // records were read more than about once a second.
  if (registry_revision_ == 0) registry_revision_ = static_cast<std::uint64_t>(now.unix_seconds());
  assertion->revision = ++registry_revision_;
  assertion->assertionId = "asa_" + std::to_string(assertion->revision);
  assertion->actorRuntimeId = "actor-runtime:fake";
  assertion->actorTrustKeyId = "actor-runtime:fake";
  assertion->issuedAt = format_rfc3339_seconds(now);
  assertion->expiresAt = format_rfc3339_seconds(now + std::chrono::minutes(4));
  // The members the account service signs over, written as it writes them.
  const json::Value signed_members(json::Value::Object{
      {"actorRuntimeId", assertion->actorRuntimeId},
      {"actorTrustKeyId", assertion->actorTrustKeyId},
      {"assertionId", assertion->assertionId},
      {"contract", assertion->contract},
      {"expiresAt", assertion->expiresAt},
      {"issuedAt", assertion->issuedAt},
      {"record", json::to_value(account_service::kDeviceAccountRecord, assertion->record)},
      {"revision", json::Value(assertion->revision)}});
  const auto signature = attestation_key_.sign(crypto::as_bytes(json::write_compact(signed_members)));
  assertion->actorSignature =
      "Ed25519:" + assertion->actorTrustKeyId + ":" + base64_encode(std::span<const std::uint8_t>(signature));
  return json::to_value(account_service::kActorAccountSyncAssertion, *assertion);
}

// One handler takes all requests, so the proof is checked before the path is looked at: an unknown
// path without a proof gets 401, not 404.
void FakeKeysteadActor::install_routes() {
  service_->answer_all([this](const ReceivedRequest& request) -> ScriptedAnswer {
    if (!proof_holds(request)) return refusal(401, "gateway proof required");
    return route(request);
  });
}

// Goes straight to the routes without looking at the gateway proof. Only the pairing of body and
// content type is checked.
ScriptedAnswer FakeKeysteadActor::answer_checked(const ReceivedRequest& request) {
  // A body goes with its content type, and no content type without one.
  if (request.body.empty() == request.header("content-type").has_value()) return refusal(400, "content type");
  return route(request);
}

// The order of the branches matters. host-state and public-key-binding lie under the same prefix
// as intent ids and must be matched first, or "host-state" would be looked up as an intent. A POST
// to web-signin passes through the prefix branch, since it does not end in "/consume", and is
// taken up near the end.
ScriptedAnswer FakeKeysteadActor::route(const ReceivedRequest& request) {
  {
    const std::string& path = request.path;
    if (request.method == "POST" && path == "/actor/desktop/keystead/first-native-host/challenges") {
      return issue_challenge(request);
    }
    if (request.method == "POST" && path == "/actor/desktop/keystead/first-native-host/activations") {
      return activate(request);
    }
    if (request.method == "GET" && path == "/actor/desktop/keystead/signing-intents/host-state") {
      std::lock_guard hold(lock_);
      // A nonzero host_state_status overrides whatever host is stored, including none.
      if (host_state_status != 0) return refusal(host_state_status, "host state refused");
      if (!host_state_) return refusal(404, "no host");
      return answer_json(200, json::to_value(keystead::kNativeHostState, *host_state_));
    }
    if (request.method == "POST" && path == "/actor/desktop/keystead/signing-intents/public-key-binding") {
      auto body = json::parse(request.body);
      if (!body) return refusal(400, "body is not JSON");
      auto binding = json::read_value(keystead::kNativeHostKeyBinding, *body);
      auto host = host_state();
      const bool software = binding && binding->securityLevel == "os_credential_store_software";
      if (binding && software) {
        // A software signer binds for the device it names, host or not.
        host = keystead::NativeHostState{std::string(keystead::kNativeHostStateContract), identity_.principalId,
                                         identity_.actorRegistrationId, identity_.appInstanceId, binding->deviceId,
                                         binding->publicKey, std::nullopt, "binding_required"};
      }
      // A host binding must carry the key registered at activation. For a software signer the host
      // was just built from the binding, so the keys agree by construction.
      if (!binding || !host || binding->publicKey != host->publicKey) return refusal(422, "binding refused");
      signing::KeysteadSigningIntent intent{};
      intent.requestedKeyRef = binding->keyRef;
      intent.requestedKeyClass = "device_manager";
      intent.operationKind = "public_key_binding";
      intent.networkContext = {binding->chainNetworkId, "keystead", "host"};
      // Hashes the descriptor of the host found above, or of the device a software signer named,
      // so the client can check which key and device the intent binds.
      intent.payloadHash = {"sha256", lower_hex_encode(crypto::sha256(descriptor_text(*host, binding->keyRef)))};
      intent.humanSummary = {"Bind this computer", "Makes this computer's key the Keystead signer", "high"};
      intent.requiresInteractiveApproval = true;
      intent.nonce = "nonce-binding-0001";
      auto issued = issue_intent(std::move(intent));
      {
        std::lock_guard hold(lock_);
        // consume reads this to learn which device a software signer stands for; it receives only
        // the result, which it matches to the device by intent id.
        binding_devices_[issued.intentId] = binding->deviceId;
        bindings_.push_back(*binding);
      }
      return answer_json(200, json::to_value(signing::kKeysteadSigningIntent, issued));
    }
    if (path.starts_with(kIntentsPrefix)) {
      std::string rest = path.substr(kIntentsPrefix.size());
      if (request.method == "POST" && rest.ends_with("/consume")) {
        // "/consume" has 8 characters: "ksi_1/consume" has 13, and the first 5 are "ksi_1".
        return consume(request, rest.substr(0, rest.size() - 8));
      }
      if (request.method == "GET") {
        std::lock_guard hold(lock_);
        // intents_gone wins over intent_read_status, and both win over the stored intent. They
        // affect reading only; consuming still works.
        if (intents_gone) return refusal(410, "intent gone");
        if (const int status = intent_read_status; status != 0) return refusal(status, "intent read refused");
        auto found = intents_.find(rest);
        if (found == intents_.end()) return refusal(404, "no such intent");
        return answer_json(200, json::to_value(signing::kKeysteadSigningIntent, found->second));
      }
    }
    if (request.method == "GET" && path == "/actor/mobile/principals/" + identity_.principalId + "/trusted-devices") {
      std::lock_guard hold(lock_);
      return answer_json(200, json::Value(json::Value::Object{{"devices", trusted_devices_}}));
    }
    if (request.method == "GET" && path == "/actor/desktop/device-account/registry-record") {
      std::lock_guard hold(lock_);
      if (!registry_record_) return refusal(404, "no registry record");
      if (times_from_clock) return answer_json(200, signed_afresh(*registry_record_));
      return answer_json(200, *registry_record_);
    }
    if (request.method == "POST" && (path == "/actor/desktop/device-account/enrollments" ||
                                     path == "/actor/desktop/keystead/app-instances")) {
      std::lock_guard hold(lock_);
      // An enrollment creates a record only while there is none, so repeating it never replaces
      // the first. The callback goes first and may refuse with an empty result, which becomes 400;
      // without a callback, registry_after_enrollment is used. An app-instance request is accepted
      // without touching the record. The callback runs with lock_ held.
      if (path.ends_with("enrollments") && !registry_record_ && registry_for_enrollment) {
        auto body = json::parse(request.body);
        auto record = body ? registry_for_enrollment(*body) : std::nullopt;
        if (!record) return refusal(400, "not an enrollment of this device");
        registry_record_ = std::move(*record);
      }
      if (path.ends_with("enrollments") && !registry_record_) registry_record_ = registry_after_enrollment;
      return answer_json(200, json::Value(json::Value::Object{{"accepted", true}}));
    }
    if (request.method == "POST" && path == "/actor/desktop/device-account/protected-credential-witnesses") {
      std::lock_guard hold(lock_);
      return answer_json(200, witness_answer_);
    }
    // Both handlers return no value for a path or method they do not serve, so such a request ends
    // in the 404 below. They lock for themselves, hence no lock is held here.
    if (auto broker = broker_route(request)) return *broker;
    if (auto web = web_signin_route(request)) return *web;
    return refusal(404, "no such route");
  }
}

// Copies id, hash, key class, operation and times from the intent, so the request matches it at
// this moment. The intent should come from issue_intent: it is not stored here, and an "accepted"
// decision looks it up among the issued ones.
signing::BrokerRequest FakeKeysteadActor::add_broker_request(std::string request_id,
                                                             const signing::KeysteadSigningIntent& intent) {
  signing::BrokerRequest request{
      .requestId = std::move(request_id),
      .actorRegistrationId = identity_.actorRegistrationId,
      .callerAppInstanceId = "inst-chatterly-0001",
      .verifiedApplicationIdentity = {"linux", "com.tarnwick.chatterly", "CN=Chatterly Test"},
      .intentId = intent.intentId,
      .intentHash = signing::signing_intent_hash(intent),
      .requiredHostCapability = "runtime_signin",
      .requestedKeyClass = intent.requestedKeyClass,
      .operationKind = intent.operationKind,
      .callbackMode = "broker_link",
      .state = "pending",
      .createdAt = intent.createdAt,
      .expiresAt = intent.expiresAt,
      .decidedAt = "",
      .consumedAt = "",
  };
  std::lock_guard hold(lock_);
  broker_requests_.push_back(request);
  return request;
}

void FakeKeysteadActor::add_home_request(signing::HomeNativeKeysteadRequest request) {
  std::lock_guard hold(lock_);
  // A request with the same id is replaced. The key is read before the assignment moves the
  // contents away, so it is still intact.
  home_requests_[request.requestId] = std::move(request);
}

// Each entry pairs the full path with the body, for claims and completions alike, including those
// answered with a scripted reply or 404.
std::vector<std::pair<std::string, json::Value>> FakeKeysteadActor::home_posts() const {
  std::lock_guard hold(lock_);
  return home_posts_;
}

std::vector<signing::BrokerRequest> FakeKeysteadActor::broker_requests() const {
  std::lock_guard hold(lock_);
  return broker_requests_;
}

std::vector<std::pair<std::string, json::Value>> FakeKeysteadActor::broker_decisions() const {
  std::lock_guard hold(lock_);
  return broker_decisions_;
}

// Serves listing, host view, decision and the two home-native steps. lock_ is held throughout, so
// pointers into broker_requests_ stay valid, and on_home_claim runs with the lock held.
std::optional<ScriptedAnswer> FakeKeysteadActor::broker_route(const ReceivedRequest& request) {
  constexpr std::string_view kPrefix = "/actor/desktop/keystead/broker-requests";
  const std::string& path = request.path;
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::lock_guard hold(lock_);
  if (request.method == "GET" && path == kPrefix) {
    if (broker_list_answer) return answer_json(200, *broker_list_answer);
    json::Value::Array list;
    for (const auto& r : broker_requests_) {
      // A request counts as decided when a decision for its id was recorded. Its own state member
      // is not consulted.
      const bool decided = std::any_of(broker_decisions_.begin(), broker_decisions_.end(),
                                       [&](const auto& decision) { return decision.first == r.requestId; });
      if (lists_decided_requests || !decided) list.push_back(json::to_value(signing::kBrokerRequest, r));
    }
    return answer_json(200, json::Value(std::move(list)));
  }
  const std::string rest = path.substr(kPrefix.size());
  if (request.method == "POST" && (rest.ends_with("/home-native-claim") || rest.ends_with("/home-native-completion"))) {
    const bool claim = rest.ends_with("/home-native-claim");
    // For "/br_1/home-native-claim" the second slash is at index 5, so 4 characters are taken from
    // index 1, giving "br_1".
    const std::string id = rest.substr(1, rest.find('/', 1) - 1);
    auto body = json::parse(request.body);
    if (!body) return refusal(400, "body is not JSON");
    home_posts_.emplace_back(path, *body);
    // For a claim, the hook runs first and a scripted answer comes before the lookup, so it works
    // for unknown ids too. A completion must name a known request before its scripted replies are
    // considered.
    if (claim && on_home_claim) on_home_claim();
    if (claim && home_claim_answer) return *home_claim_answer;
    auto found = home_requests_.find(id);
    if (found == home_requests_.end()) return refusal(404, "no such home request");
    if (claim) return answer_json(200, json::to_value(signing::kHomeNativeKeysteadRequest, found->second));
    // home_completion_reply replaces the whole answer with its status, while
    // home_completion_answer replaces only the JSON of a 200. The first wins if both are set.
    if (home_completion_reply) return *home_completion_reply;
    if (home_completion_answer) return answer_json(200, *home_completion_answer);
    const json::Value* operation = body->find("operation");
    return answer_json(200, json::Value(json::Value::Object{
                                {"contract", "quillmarsh.keystead.home-native-completion.v1"},
                                {"requestId", id},
                                {"operation", operation != nullptr ? *operation : json::Value()},
                                {"state", "consumed"},
                                {"consumedAt", "2026-03-01T10:02:00Z"},
                            }));
  }
  const auto find = [this](std::string_view id) -> signing::BrokerRequest* {
    for (auto& r : broker_requests_) {
      if (r.requestId == id) return &r;
    }
    return nullptr;
  };
  if (request.method == "GET" && rest.starts_with("/") && rest.ends_with("/host")) {
    // The 6 characters are the leading slash and "/host": "/br_1/host" has 10, which leaves the 4
    // of "br_1". In the decision branch below the same sum uses 10, for the slash and "/decision".
    const std::string id = rest.substr(1, rest.size() - 6);
    // host_view_request_id makes the view return some other stored request than the one asked for,
    // so a client can be shown an answer that does not match its question.
    const auto* found = find(host_view_request_id ? *host_view_request_id : id);
    if (found == nullptr) return refusal(404, "no such broker request");
    return answer_json(200, json::to_value(signing::kBrokerRequest, *found));
  }
  if (request.method == "POST" && rest.starts_with("/") && rest.ends_with("/decision")) {
    const std::string id = rest.substr(1, rest.size() - 10);
    // Refuses before anything is recorded, so the request stays undecided and the same decision
    // can be sent again.
    if (decision_failures > 0) {
      --decision_failures;
      return refusal(503, "try again later");
    }
    auto* found = find(id);
    auto body = json::parse(request.body);
    if (found == nullptr) return refusal(404, "no such broker request");
    if (!body || !body->is_object()) return refusal(400, "body is not a JSON object");
    const json::Value* intent_id = body->find("intentId");
    const json::Value* state = body->find("state");
    if (intent_id == nullptr || !intent_id->is_string() || intent_id->as_string() != found->intentId ||
        state == nullptr || !state->is_string()) {
      return refusal(422, "decision does not name the request's intent");
    }
    const std::string decision = state->as_string();
    const json::Value* reference = body->find("signedResultRef");
    // Acceptance needs the intent to have been consumed already, so the client must consume first
    // and decide second. The body must hold exactly intentId, state and signedResultRef; a fourth
    // member gives 409.
    if (decision == "accepted") {
      const auto intent = intents_.find(found->intentId);
      if (intent == intents_.end() || intent->second.state != "consumed" || reference == nullptr ||
          !reference->is_string() || reference->as_string() != "actor:keystead-signing-result:" + found->intentId ||
          body->as_object().size() != 3) {
        return refusal(409, "the intent was not consumed with this result");
      }
    } else if (decision != "rejected" || body->as_object().size() != 2) {
      return refusal(422, "decision is invalid");
    }
    // From here on the request disappears from the listing unless lists_decided_requests is set,
    // but its host view still works and shows the new state.
    broker_decisions_.emplace_back(id, *body);
    found->state = decision;
    found->decidedAt = "2026-03-01T10:01:00Z";
    return answer_json(200, json::Value(json::Value::Object{{"requestId", found->requestId},
                                                            {"intentId", found->intentId},
                                                            {"state", decision},
                                                            {"decidedAt", found->decidedAt},
                                                            {"extra", "passed over"}}));
  }
  return std::nullopt;
}

}  // namespace quillmarsh::test_support
