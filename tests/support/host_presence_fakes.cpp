/*
 * Plays both sides of host presence key enrollment for tests: an account service that signs with a
 * presence key, and an HTTP service that issues challenges and checks what comes back. An
 * enrollment starts with a challenge from the HTTP side, goes through the prepare operation, which
 * signs it together with the policy evidence, and ends at the complete route, which rebuilds the
 * signed texts and verifies the signatures. Both sides use the same builder for the presence proof
 * text, so a change there alters signer and checker alike. Each side keeps its state behind its
 * own mutex.
 */
#include "tests/support/host_presence_fakes.hpp"

#include <algorithm>
#include <array>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::test_support {
namespace {

using account_service::FirstNativeKeysteadHostKey;
using account_service::FirstNativeKeysteadHostUserPresenceAssertion;
using account_service::FirstNativeKeysteadHostUserPresenceEvidence;
using json::Value;

// A value that is no object, a missing member and a member that is no string all come back as the
// empty text, so callers can compare the result directly without telling these cases apart.
std::string presence_text_member(const Value& object, std::string_view key) {
  const auto* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// Quotes and escapes one text. The signed JSON below is put together by hand from such pieces,
// because its digests depend on the exact order of members and on the absence of spaces.
std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

Value response(std::string_view kind, Value payload) {
  return Value(Value::Object{{"result", std::string(kind)}, {"payload", std::move(payload)}});
}

}  // namespace

// ---- presence key -------------------------------------------------------------

std::unique_ptr<HostPresenceKey> HostPresenceKey::create(const std::filesystem::path& key_folder,
                                                         std::shared_ptr<platform::PresenceApprover> approver,
                                                         const std::string& tpm_tcti) {
  std::unique_ptr<HostPresenceKey> out(new HostPresenceKey());
  platform::KeyStorageSettings settings;
  settings.key_folder = key_folder;
  settings.presence = std::move(approver);
  // An empty TCTI leaves the setting at its default and selects the software provider below; any
  // other text selects the platform provider, so the same key code runs against either.
  if (!tpm_tcti.empty()) settings.tpm_tcti = tpm_tcti;
  out->storage_ = platform::make_key_storage(settings);
  auto provider = out->storage_->open_provider(tpm_tcti.empty() ? platform::kSoftwareKeyStorageProvider
                                                                : platform::kPlatformCryptoProvider);
  if (!provider) return nullptr;
  out->provider_ = std::move(*provider);
  auto key = out->provider_->create_persisted_key(platform::kAlgorithmEcdsaP256, "test-host-presence-key");
  if (!key) return nullptr;
  const auto policy = platform::encode_ui_policy(platform::UiPolicy{
      1, platform::kUiProtectKeyFlag | platform::kUiForceHighProtectionFlag, "Quillmarsh presence",
      "Quillmarsh host presence key", "Approve this presence proof."});
  // The policy is set before finalize, so the key is completed with its approval prompt in place.
  // If setting it fails, finalize is not called and no key object is returned.
  if (!(*key)->set_property(platform::kUiPolicyProperty, policy) || !(*key)->finalize()) return nullptr;
  auto blob = (*key)->export_public(platform::kEccPublicBlob);
  // The blob is an 8-byte header followed by the two 32-byte coordinates: 8 + 32 + 32 = 72. The
  // size check also guards the copy below, which puts the 64 coordinate bytes into point[1] to
  // point[64] behind the 0x04 that marks an uncompressed point.
  if (!blob || blob->size() != 72) return nullptr;
  std::array<std::uint8_t, 65> point{};
  point[0] = 0x04;
  std::copy(blob->begin() + 8, blob->end(), point.begin() + 1);
  auto public_key = crypto::P256PublicKey::from_uncompressed(point);
  if (!public_key) return nullptr;
  out->text_ = crypto::p256_public_key_text(*public_key);
  out->key_ = std::move(*key);
  return out;
}

// The key signs a digest, so the message is hashed with SHA-256 first. A prompt that was declined
// or failed comes back as the error of the result, and callers must check it before using the
// signature.
platform::KeyResult<std::vector<std::uint8_t>> HostPresenceKey::sign(std::string_view message) {
  const auto digest = crypto::sha256(message);
  return key_->sign_hash(digest);
}

// ---- signed texts -------------------------------------------------------------

std::string sha256_text(std::string_view bytes) { return "sha256:" + crypto::to_hex(crypto::sha256(bytes)); }

// Members stand in alphabetical order without spaces, and userPresenceRequired is a bare true or
// false, not a quoted text. The host key digest is taken over exactly these bytes, so another
// order would give another digest for the same key.
std::string host_key_compact_json(const FirstNativeKeysteadHostKey& key) {
  return "{\"algorithm\":" + json_string(key.algorithm) + ",\"custodyClass\":" + json_string(key.custodyClass) +
         ",\"publicKey\":" + json_string(key.publicKey) +
         ",\"userPresenceRequired\":" + (key.userPresenceRequired ? "true" : "false") + "}";
}

// The body of the challenge request as the assertion expects it to be sent. The host key is
// embedded whole, not as a digest, and of the evidence both the digest and the provider go in;
// requestBodySha256 is the digest of this text.
std::string challenge_request_json(const FirstNativeKeysteadHostKey& key,
                                   const FirstNativeKeysteadHostUserPresenceEvidence& evidence) {
  return "{\"activationIntent\":\"activate_exact_principal_first_native_host\","
         "\"contract\":\"quillmarsh.keystead.first-native-host-challenge-request.v1\",\"hostKey\":" +
         host_key_compact_json(key) + ",\"userPresenceEvidence\":{\"evidenceDigest\":" +
         json_string(evidence.evidenceDigest) + ",\"provider\":" + json_string(evidence.provider) + "}}";
}

// Thirteen lines, each ended by a newline, the last one included. The intent and the provider are
// fixed texts here and are not read from the assertion, whereas the realm, ids, platform, nonce
// and both times are, so those members must be filled in before the call.
std::string presence_evidence_text(const FirstNativeKeysteadHostUserPresenceAssertion& a,
                                   std::string_view host_key_digest) {
  return "quillmarsh.keystead-first-native-host-user-presence-evidence.v1\n"
         "activate_exact_principal_first_native_host\n" +
         a.actorRealm + "\n" + a.actorRegistrationId + "\n" + a.appInstanceId + "\n" + a.applicationId + "\n" +
         a.platform + "\n" + a.principalId + "\ndesktop_local_account_service\n" + a.presenceNonce + "\n" +
         std::string(host_key_digest) + "\n" + a.issuedAt + "\n" + a.expiresAt + "\n";
}

// The text the presence key signs for an assertion: one flat object with its members in
// alphabetical order. The nested evidence and proof are flattened into evidenceDigest, provider
// and presencePublicKey, and the host key appears as its digest. The signature itself is left out,
// since it does not exist yet when this text is built.
std::string presence_assertion_payload(const FirstNativeKeysteadHostUserPresenceAssertion& a,
                                       std::string_view host_key_digest) {
  return "{\"activationIntent\":" + json_string(a.activationIntent) + ",\"actorRealm\":" + json_string(a.actorRealm) +
         ",\"actorRegistrationId\":" + json_string(a.actorRegistrationId) + ",\"appInstanceId\":" + json_string(a.appInstanceId) +
         ",\"applicationId\":" + json_string(a.applicationId) + ",\"contract\":" + json_string(a.contract) +
         ",\"evidenceDigest\":" + json_string(a.userPresenceEvidence.evidenceDigest) + ",\"expiresAt\":" +
         json_string(a.expiresAt) + ",\"hostKeyDigest\":" + json_string(host_key_digest) + ",\"issuedAt\":" + json_string(a.issuedAt) +
         ",\"platform\":" + json_string(a.platform) + ",\"presenceNonce\":" + json_string(a.presenceNonce) +
         ",\"presencePublicKey\":" + json_string(a.proof.publicKey) + ",\"principalId\":" + json_string(a.principalId) +
         ",\"provider\":" + json_string(a.userPresenceEvidence.provider) + ",\"requestBodySha256\":" +
         json_string(a.requestBodySha256) + "}";
}

// The text the presence key signs at enrollment: a heading and then eleven values, one a line.
// prepare signs it and on_complete rebuilds it from the challenge it issued and the enrollment it
// received, so a value that differs between the two makes the signature fail.
std::string presence_proof_lines(std::string_view challenge_id, std::string_view challenge_ref,
                                 std::string_view challenge,
                                 const account_service::KeysteadHostPresenceKeyEnrollment& e,
                                 std::string_view policy_evidence_digest) {
  std::string text = "quillmarsh.keystead-host-presence-key-enrollment-proof.v1\n";
  // The order of this list is part of the signed text. The line before the digest is a fixed true
  // and is not taken from the enrollment.
  for (const std::string_view line : {challenge_id, challenge_ref, challenge, std::string_view(e.algorithm),
                                      std::string_view(e.contractFamily), std::string_view(e.contractVersion),
                                      std::string_view(e.custodyClass), std::string_view(e.provider),
                                      std::string_view(e.publicKey), std::string_view("true"),
                                      policy_evidence_digest}) {
    text += line;
    text += '\n';
  }
  return text;
}

// ---- account service ------------------------------------------------------------

struct FakeHostAccountService::Shared {
  // Guards the members below. The answers run on the fake service's side while the test reads the
  // records or changes the script, so both go through this lock.
  std::mutex mutex;
  HostAccountServiceScript script;
  std::shared_ptr<HostPresenceKey> key;
  std::vector<std::string> operations;
  std::vector<account_service::KeysteadHostPresenceEnrollmentCommitRequest> commits;
  std::vector<account_service::KeysteadHostPresenceEnrollmentPreparationRequest> preparations;
  std::vector<account_service::FirstNativeKeysteadHostPresenceRequest> presence_requests;
};

namespace {

std::string presence_failure_code(platform::KeyStorageError e) {
  // As the account service words them: a declined or dismissed prompt is a
  // cancellation, anything else a failed prompt.
  if (e == platform::KeyStorageError::PresenceDeclined || e == platform::KeyStorageError::PresenceCancelled) {
    return "keystead_host_presence_cancelled";
  }
  return "keystead_host_presence_os_prompt_failed";
}

// Answers a presence request with a signed assertion, or with an outcome that carries only a state
// and a code. It reads the script and appends to the records, so the caller must hold the lock.
Value first_native_presence(FakeHostAccountService::Shared& s, const Value& payload) {
  auto request = json::read_value(account_service::kFirstNativeKeysteadHostPresenceRequest, payload);
  const auto outcome = [](std::string state, std::string code, std::optional<Value> assertion) {
    Value::Object o{{"contract", "quillmarsh.desktop.first-native-keystead-host-presence-outcome.v1"},
                    {"state", std::move(state)},
                    {"code", std::move(code)}};
    if (assertion) o.emplace("assertion", std::move(*assertion));
    return response("first_native_keystead_host_presence", Value(std::move(o)));
  };
  if (!request) return outcome("unavailable", "keystead_host_presence_request_invalid", std::nullopt);
  // Recorded before anything is signed, so a request whose prompt is later declined still shows up
  // in presence_requests().
  s.presence_requests.push_back(*request);

  FirstNativeKeysteadHostUserPresenceAssertion a;
  a.contract = "quillmarsh.userauth.first-native-keystead-host-user-presence-assertion.v1";
  a.activationIntent = request->activationIntent;
  a.actorRealm = request->actorRealm;
  a.actorRegistrationId = request->actorRegistrationId;
  a.appInstanceId = request->appInstanceId;
  a.applicationId = request->applicationId;
  // Both times come from the scripted clock, not the system's, so runs are repeatable: a now of
  // 10:00:00 with a lifetime of five minutes gives an expiresAt of 10:05:00.
  a.issuedAt = format_rfc3339_seconds(s.script.now);
  a.expiresAt = format_rfc3339_seconds(s.script.now + s.script.assertion_lifetime);
  a.hostKey = request->hostKey;
  a.platform = request->platform;
  a.presenceNonce = s.script.presence_nonce;
  a.principalId = request->principalId;
  // The public key is needed already, because the signed payload names it. The signature stays
  // empty until the end, and that emptiness is tested later.
  a.proof = {"ES256", s.key->public_key_text(), ""};
  const std::string key_digest = sha256_text(host_key_compact_json(a.hostKey));
  // The digests build on each other, so their order matters: the evidence digest covers the
  // members set above and the host key digest, and requestBodySha256 in turn covers the evidence
  // digest. Computing the body digest first would hash an empty evidence.
  a.userPresenceEvidence = {sha256_text(presence_evidence_text(a, key_digest)), "desktop_local_account_service"};
  a.requestBodySha256 = sha256_text(challenge_request_json(a.hostKey, a.userPresenceEvidence));
  // The change is made before signing, so a tampered assertion still carries a signature that
  // matches its altered contents. This lets a test reach checks of the contents that lie beyond
  // the signature check. The host key digest is worked out again below for the same reason, in
  // case the hook replaced the host key.
  if (s.script.tamper_assertion) s.script.tamper_assertion(a);
  auto signature = s.key->sign(presence_assertion_payload(a, sha256_text(host_key_compact_json(a.hostKey))));
  if (!signature) return outcome("unavailable", presence_failure_code(signature.error()), std::nullopt);
  // A signature the hook has put in is kept, which is how a test sends a wrong one. The key is
  // asked to sign in that case too, so the prompt is still part of the run.
  if (a.proof.signature.empty()) a.proof.signature = base64url_encode(std::span<const std::uint8_t>(*signature));
  return outcome("asserted", "first_native_keystead_host_presence_asserted",
                 json::to_value(account_service::kFirstNativeKeysteadHostUserPresenceAssertion, a));
}

// Builds the enrollment preparation for a challenge and signs it. A failure is reported by filling
// in error and returning an empty value, which the caller then does not send. As with the presence
// request, the caller holds the lock.
Value prepare(FakeHostAccountService::Shared& s, const Value& payload, std::string& error) {
  auto request = json::read_value(account_service::kKeysteadHostPresenceEnrollmentPreparationRequest, payload);
  if (!request) {
    error = "invalid preparation request";
    return {};
  }
  s.preparations.push_back(*request);
  const auto& d = s.script.descriptor;
  account_service::KeysteadHostPresenceEnrollmentPreparation p;
  p.contract = "quillmarsh.desktop.keystead-host-presence-enrollment-preparation.v1";
  p.challengeId = request->challengeId;
  p.enrollment = d.enrollment;
  // Ties the policy claims to this one challenge and app instance. The challenge, the installation
  // key and the presence key go in as digests, while the platform, the ids and the challenge
  // reference go in as they are.
  p.policyEvidence = {"quillmarsh.desktop.keystead-host-presence-key-policy-evidence.v1",
                      "locally_verified_by_account_service",
                      request->platform,
                      request->applicationId,
                      request->appInstanceId,
                      request->challengeRef,
                      sha256_text(request->challenge),
                      sha256_text(request->installationPublicKey),
                      sha256_text(d.enrollment.publicKey),
                      d.custodyMechanism,
                      d.userPresenceMechanism};
  // The digest is over the evidence as its schema writes it. on_complete writes the evidence it
  // has parsed with the same schema and so arrives at the same digest when no member has changed.
  const std::string evidence_digest =
      sha256_text(json::write_text(account_service::kDesktopKeysteadHostPresencePolicyEvidence, p.policyEvidence));
  auto signature = s.key->sign(
      presence_proof_lines(request->challengeId, request->challengeRef, request->challenge, p.enrollment, evidence_digest));
  if (!signature) {
    error = "user presence was not given";
    return {};
  }
  p.presenceKeyProof = {"ES256", base64url_encode(std::span<const std::uint8_t>(*signature))};
  // Unlike the assertion hook, this one runs after signing. Altering a member the proof covers,
  // such as the enrollment's public key, therefore leaves a signature that no longer fits, which
  // is what a test of the rejecting side needs.
  if (s.script.tamper_preparation) s.script.tamper_preparation(p);
  return response("keystead_host_presence_enrollment_preparation",
                  json::to_value(account_service::kKeysteadHostPresenceEnrollmentPreparation, p));
}

}  // namespace

namespace {

// The operations answer_presence takes on. An operation added to answer() that should also work
// through answer_presence must be listed here as well, or it is passed over there.
bool is_presence_operation(std::string_view operation) {
  return operation == "initialize_keystead_host_presence_enrollment" ||
         operation == "prepare_keystead_host_presence_enrollment" ||
         operation == "commit_keystead_host_presence_enrollment" ||
         operation == "first_native_keystead_host_presence";
}

}  // namespace

// Handles one request: records its operation, runs the test's hook, then builds the reply from the
// script. Unknown operations, and presence operations whose payload has no inner request, end in
// an error reply, not in a dropped connection.
testing::FakeAnswer FakeHostAccountService::answer(const testing::FakeRequest& r) {
  auto& shared = shared_;
  std::unique_lock lock(shared->mutex);
  const Value* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
  const std::string operation = request != nullptr ? presence_text_member(*request, "operation") : std::string();
  const Value* payload = request != nullptr && request->is_object() ? request->find("payload") : nullptr;
  // The presence operations carry their own request one level further down, at
  // request.payload.request of the envelope. It stays null when a level is missing or is no
  // object, and the branches below test for that.
  const Value* inner = payload != nullptr && payload->is_object() ? payload->find("request") : nullptr;
  shared->operations.push_back(operation);
  // The current request is already in the list, so the hook sees 1 at the first call of an
  // operation and 2 at the second. Other operations in between do not raise the number.
  const int count = static_cast<int>(std::count(shared->operations.begin(), shared->operations.end(), operation));
  if (shared->script.on_operation) {
    auto hook = shared->script.on_operation;
    // The hook runs without the lock so that it may call update() or the accessors, which take the
    // same mutex and would otherwise block forever. It is called through a copy, since update()
    // may replace the script that holds it. Changes it makes to the script apply to the answer
    // built below.
    lock.unlock();
    hook(operation, count);
    lock.lock();
  }
  // From here the lock stays held until the reply is built, signing included. Code that runs
  // during the signing, such as a presence approver, must therefore not wait on update() or the
  // accessors of this object.
  auto& s = *shared;
  Value answer;
  std::string error;
  if (operation == "list_accounts") {
    Value::Array accounts;
    for (const auto& a : s.script.accounts) accounts.push_back(json::to_value(account_service::desktop::kDeviceAccountSummary, a));
    answer = response("accounts", Value(std::move(accounts)));
  } else if (operation == "describe_caller") {
    answer = response("caller", json::to_value(account_service::kLocalApplicationIdentity, s.script.caller));
  } else if (operation == "initialize_keystead_host_presence_enrollment") {
    answer = response("keystead_host_presence_enrollment_descriptor",
                      json::to_value(account_service::kKeysteadHostPresenceEnrollmentDescriptor, s.script.descriptor));
  } else if (operation == "prepare_keystead_host_presence_enrollment" && inner != nullptr) {
    answer = prepare(s, *inner, error);
  } else if (operation == "commit_keystead_host_presence_enrollment" && inner != nullptr) {
    auto commit = json::read_value(account_service::kKeysteadHostPresenceEnrollmentCommitRequest, *inner);
    if (commit) {
      s.commits.push_back(*commit);
      answer = Value(Value::Object{{"result", "updated"}});
    } else {
      error = "invalid commit request";
    }
  } else if (operation == "first_native_keystead_host_presence" && inner != nullptr) {
    answer = first_native_presence(s, *inner);
  } else if (operation == "describe_fresh_identity_credential_slot" && s.script.slot) {
    // Reached only when the script has a slot; without one the same operation falls through to the
    // unsupported answer.
    answer = response("fresh_identity_credential_slot",
                      json::to_value(account_service::kFreshIdentityCredentialSlotRecord, *s.script.slot));
  } else {
    error = "unsupported operation";
  }
  if (!error.empty()) return testing::FakeAnswer::frame(testing::reply_with_error(r, error));
  return testing::FakeAnswer::frame(testing::reply_with_response(r, std::move(answer)));
}

// Makes the fake without opening a pipe, for use inside another fake that hands its requests to
// answer_presence.
std::unique_ptr<FakeHostAccountService> FakeHostAccountService::answering(
    HostAccountServiceScript script, std::shared_ptr<HostPresenceKey> presence_key) {
  std::unique_ptr<FakeHostAccountService> out(new FakeHostAccountService());
  out->shared_ = std::make_shared<Shared>();
  out->shared_->script = std::move(script);
  out->shared_->key = std::move(presence_key);
  return out;
}

std::unique_ptr<FakeHostAccountService> FakeHostAccountService::start(const std::string& pipe_name,
                                                                       HostAccountServiceScript script,
                                                                       std::shared_ptr<HostPresenceKey> presence_key) {
  auto out = answering(std::move(script), std::move(presence_key));
  // The handler keeps a plain pointer to the object, which stays valid when the unique_ptr is
  // moved out to the caller, because the object itself does not move.
  auto* self = out.get();
  out->service_ = testing::FakeAccountService::start(pipe_name, [self](const testing::FakeRequest& r) {
    return self->answer(r);
  });
  if (!out->service_) return nullptr;
  return out;
}

// Returns nothing for a request that is not a presence operation, so the surrounding service can
// answer it itself. Such a request is not added to operations(), because answer() is not reached.
std::optional<testing::FakeAnswer> FakeHostAccountService::answer_presence(const testing::FakeRequest& r) {
  const Value* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
  if (request == nullptr || !is_presence_operation(presence_text_member(*request, "operation"))) return std::nullopt;
  return answer(r);
}

// This and the three accessors below return copies made under the lock, so a test can go through
// the result while further requests arrive.
std::vector<std::string> FakeHostAccountService::operations() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->operations;
}
std::vector<account_service::KeysteadHostPresenceEnrollmentCommitRequest> FakeHostAccountService::commits() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->commits;
}
std::vector<account_service::KeysteadHostPresenceEnrollmentPreparationRequest> FakeHostAccountService::preparations()
    const {
  std::lock_guard lock(shared_->mutex);
  return shared_->preparations;
}
std::vector<account_service::FirstNativeKeysteadHostPresenceRequest> FakeHostAccountService::presence_requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->presence_requests;
}
// The change is applied under the lock, so no answer is built from a half-changed script. The
// function passed in must not call the accessors or update() itself, as the mutex is already held.
void FakeHostAccountService::update(const std::function<void(HostAccountServiceScript&)>& change) {
  std::lock_guard lock(shared_->mutex);
  change(shared_->script);
}

// ---- authentication service -------------------------------------------------------

FakePresenceEnrollmentUserauth::FakePresenceEnrollmentUserauth(FakeHttpService& http, Settings settings)
    : settings_(std::move(settings)) {
  std::array<std::uint8_t, 32> challenge{};
  // A fixed byte pattern makes the challenge the same in each run: 1, 8, 15 and so on up to 31 * 7
  // + 1 = 218, which still fits a byte.
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The fill characters give the texts the lengths of real ones: 43 is the length of 32 bytes in
  // base64url without padding, and 48 that of 24 bytes in hex, the sizes fresh_challenge uses.
  challenge_ = Value::Object{
      {"contractFamily", "userauth-keystead-host-presence-key-enrollment-challenge"},
      {"contractVersion", "1"},
      {"challengeId", "khpct1.session-part_1." + std::string(43, 'c')},
      {"challengeRef", "khpc_" + std::string(48, 'e')},
      {"challenge", base64url_encode(std::span<const std::uint8_t>(challenge))},
      {"provider", "desktop_local_account_service"},
      {"expiresAt", format_rfc3339_seconds(settings_.now + std::chrono::seconds(100))},
  };
  receipt_ = receipt_for(settings_, settings_.presence_public_key, false);
  receipt_["enrollmentRef"] = "khpe_0001";
  add_routes(http);
}

// With a resolver the service works per session. No fixed challenge or receipt is prepared,
// because each request gets its own, and whether resolve_ is set decides between the two ways of
// working throughout the class.
FakePresenceEnrollmentUserauth::FakePresenceEnrollmentUserauth(
    FakeHttpService& http, std::function<std::optional<Settings>(const ReceivedRequest&)> resolve)
    : resolve_(std::move(resolve)) {
  add_routes(http);
}

void FakePresenceEnrollmentUserauth::add_routes(FakeHttpService& http) {
  // The handlers hold a pointer to this object, so it must outlive the requests the HTTP service
  // passes to them.
  http.handle("POST", "/api/device-native/keystead-host-presence-key/challenge",
              [this](const ReceivedRequest& r) { return on_challenge(r); });
  http.handle("POST", "/api/device-native/keystead-host-presence-key/complete",
              [this](const ReceivedRequest& r) { return on_complete(r); });
}

// No settings means that the resolver knows no session for the request, which the handlers turn
// into a 401. Both handlers call this with the mutex held, so a resolver must not call back into
// this object, for instance through enrolled_presence_key.
std::optional<FakePresenceEnrollmentUserauth::Settings> FakePresenceEnrollmentUserauth::settings_for(
    const ReceivedRequest& request) const {
  if (!resolve_) return settings_;
  return resolve_(request);
}

// The result covers the bearer token and the content type; the routing header is reported apart in
// routing_ok, so that a test can tell which of the two was wrong.
bool FakePresenceEnrollmentUserauth::authorized(const Settings& settings, const ReceivedRequest& request,
                                                bool& routing_ok) {
  const auto routing = request.header("x-quillmarsh-native-authority-routing");
  // With an attestation the header must carry its base64url form. Without one the header must be
  // absent, so a routing header sent for a session that has none is refused too.
  routing_ok = settings.routing_attestation ? routing == base64url_encode(*settings.routing_attestation) : !routing;
  return request.header("authorization") == "Bearer " + settings.access_token &&
         request.header("content-type") == "application/json";
}

// A challenge of the service's own making: fresh random texts of the forms
// the desktop requires.
Value::Object FakePresenceEnrollmentUserauth::fresh_challenge(const Settings& settings) const {
  std::array<std::uint8_t, 32> challenge{};
  std::array<std::uint8_t, 32> id{};
  std::array<std::uint8_t, 24> ref{};
  crypto::system_random(challenge);
  crypto::system_random(id);
  crypto::system_random(ref);
  return Value::Object{
      {"contractFamily", "userauth-keystead-host-presence-key-enrollment-challenge"},
      {"contractVersion", "1"},
      {"challengeId", "khpct1.session-part_1." + base64url_encode(std::span<const std::uint8_t>(id))},
      {"challengeRef", "khpc_" + crypto::to_hex(ref)},
      {"challenge", base64url_encode(std::span<const std::uint8_t>(challenge))},
      {"provider", "desktop_local_account_service"},
      {"expiresAt", format_rfc3339_seconds(settings.now + std::chrono::seconds(100))},
  };
}

// Builds the receipt for a key and signs it when the settings have a receipt key. A new random
// enrollmentRef is drawn at each call, so two receipts for the same key differ even when the
// second is marked idempotent.
Value::Object FakePresenceEnrollmentUserauth::receipt_for(const Settings& settings, const std::string& presence_key,
                                                          bool idempotent) const {
  std::array<std::uint8_t, 24> ref{};
  crypto::system_random(ref);
  Value::Object receipt{
      {"contractFamily", "userauth-keystead-host-presence-key-enrollment-receipt"},
      {"contractVersion", "1"},
      {"enrollmentRef", "khpe_" + crypto::to_hex(ref)},
      {"provider", "desktop_local_account_service"},
      {"assuranceClass", "desktop_account_service_local_user_presence"},
      {"publicKeyDigest", sha256_text(presence_key)},
      {"verifiedAt", format_rfc3339_seconds(settings.now)},
      {"state", "enrolled"},
      {"idempotent", idempotent},
      {"sessionRefreshRequired", true},
      {"authorityKeyId", "userauth-receipt-key-1"},
      {"authoritySignature", "c2lnbmF0dXJl"},
  };
  // Without a receipt key the fixed key id and signature set above remain, which suits tests that
  // do not verify the receipt.
  if (settings.receipt_key == nullptr) return receipt;
  // The receipt text: the session's identity, then the receipt's members,
  // one a line.
  const Value r(receipt);
  std::string text = "quillmarsh.userauth.keystead-host-presence-key-enrollment-receipt.v1\n";
  // The order of these lines is what the receipt's reader must rebuild. The last two, idempotent
  // and sessionRefreshRequired, are spelled out because they are booleans in the receipt, and
  // presence_text_member would return an empty text for them.
  for (const std::string& line :
       {settings.principal_id, settings.actor_registration_id, settings.platform, settings.application_id,
        settings.app_instance_id, settings.app_instance_public_key, presence_text_member(r, "contractFamily"),
        presence_text_member(r, "contractVersion"), presence_text_member(r, "enrollmentRef"),
        presence_text_member(r, "provider"), presence_text_member(r, "assuranceClass"),
        presence_text_member(r, "publicKeyDigest"), presence_text_member(r, "verifiedAt"),
        presence_text_member(r, "state"), std::string(idempotent ? "true" : "false"), std::string("true")}) {
    text += line + "\n";
  }
  const auto signature = settings.receipt_key->sign(crypto::as_bytes(text));
  // The key id is not among the signed lines. The signature is in standard base64, not the
  // URL-safe form used for the presence signatures.
  receipt["authorityKeyId"] = settings.receipt_key_id;
  receipt["authoritySignature"] = base64_encode(std::span<const std::uint8_t>(signature));
  return receipt;
}

// Issues a challenge for a presence key. A wrong token or routing header gives 401; in the
// per-session mode a body that is not exactly the expected one gives 400, and a key already
// enrolled gets a receipt at once in place of a challenge.
ScriptedAnswer FakePresenceEnrollmentUserauth::on_challenge(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto settings = settings_for(request);
  bool routing_ok = false;
  // Without settings authorized() is not called, so routing_ok keeps its false and the request is
  // refused on both counts.
  const bool bearer_ok = settings && authorized(*settings, request, routing_ok);
  // With fixed settings the key is known; for a session, it is the key the
  // request names, so long as the request is exactly the one for that key.
  std::string presence_key = settings ? settings->presence_public_key : std::string();
  if (resolve_) {
    auto body = json::parse(request.body);
    presence_key = body ? presence_text_member(*body, "presencePublicKey") : std::string();
    // A text that is no valid P-256 key is treated like a missing one, so it cannot be enrolled.
    if (!crypto::parse_p256_public_key_text(presence_key)) presence_key.clear();
  }
  // The body is compared byte for byte with this text, so a request with the same members in
  // another order or with extra spaces does not match.
  const std::string expected =
      "{\"contractFamily\":\"userauth-keystead-host-presence-key-enrollment-challenge-request\","
      "\"contractVersion\":\"1\",\"presencePublicKey\":" +
      json_string(presence_key) + ",\"provider\":\"desktop_local_account_service\"}";
  // Holds the verdict on the latest challenge request. The test for an empty key is needed because
  // the expected text is built from the key named in the body: a body naming an empty key would
  // otherwise match itself.
  challenge_request_ok_ = bearer_ok && routing_ok && (!resolve_ || !presence_key.empty()) && request.body == expected;
  if (!bearer_ok || !routing_ok) return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
  // With fixed settings the body does not affect the answer; a test learns from
  // challenge_request_ok() whether it was right. A scripted challenge_answer_ takes the place of
  // the regular challenge.
  if (!resolve_) {
    if (challenge_answer_) return ScriptedAnswer::json(200, json::write_compact(*challenge_answer_));
    return ScriptedAnswer::json(200, json::write_compact(Value(challenge_)));
  }
  if (!challenge_request_ok_) return ScriptedAnswer::json(400, R"({"error":"invalid challenge request"})");
  auto enrolled = enrolled_.find(enrollment_key(*settings));
  // The same key asked for again is already enrolled, so the answer is a receipt with idempotent
  // set to true. A different key for the same account and app instance goes on to a new challenge
  // and replaces the old key once it is completed.
  if (enrolled != enrolled_.end() && enrolled->second == presence_key) {
    return ScriptedAnswer::json(200, json::write_compact(Value(receipt_for(*settings, presence_key, true))));
  }
  // There is one open challenge for each account and app instance. Asking again overwrites it, so
  // the id of the earlier challenge no longer completes.
  auto& open = open_[enrollment_key(*settings)];
  open = {fresh_challenge(*settings), presence_key};
  return ScriptedAnswer::json(200, json::write_compact(Value(open.challenge)));
}

// Checks a completion step by step and records each finding, then answers 401 for the token or
// routing header, 400 for the shape or a signature, or 200 with the receipt. The signature checks
// run only when the shape is right, so with a wrong shape both stay at their initial value.
ScriptedAnswer FakePresenceEnrollmentUserauth::on_complete(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  CompletionCheck check;
  auto settings = settings_for(request);
  const auto open = settings && resolve_ ? open_.find(enrollment_key(*settings)) : open_.end();
  if (settings && resolve_) {
    // Only a challenge this service issued to this app instance completes.
    if (open == open_.end()) settings.reset();
    else settings->presence_public_key = open->second.presence_key;
  }
  const Value challenge(open != open_.end() ? open->second.challenge : challenge_);
  check.bearer_ok = settings && authorized(*settings, request, check.routing_ok);
  auto body = json::parse(request.body);
  if (settings && body && body->is_object()) {
    const Value* enrollment = body->find("enrollment");
    const Value* evidence = body->find("policyEvidence");
    const Value* proof = body->find("proof");
    const Value* presence_proof = proof != nullptr && proof->is_object() ? proof->find("presenceKeyProof") : nullptr;
    // A missing member is turned into the same kind of read error as a malformed one, so the shape
    // check below needs to test only whether the read succeeded.
    auto e = enrollment != nullptr ? json::read_value(account_service::kKeysteadHostPresenceKeyEnrollment, *enrollment)
                                   : json::Read<account_service::KeysteadHostPresenceKeyEnrollment>(
                                         std::unexpected(json::missing_field("enrollment")));
    auto pe = evidence != nullptr
                  ? json::read_value(account_service::kDesktopKeysteadHostPresencePolicyEvidence, *evidence)
                  : json::Read<account_service::DesktopKeysteadHostPresencePolicyEvidence>(
                        std::unexpected(json::missing_field("policyEvidence")));
    // A presence proof can be found only inside a proof object, so the code under this check may
    // use proof without testing it again.
    check.shape_ok = e && pe && presence_proof != nullptr &&
                     presence_text_member(*body, "contractFamily") ==
                         "userauth-keystead-host-presence-key-enrollment-complete-request" &&
                     presence_text_member(*body, "contractVersion") == "1" &&
                     presence_text_member(*body, "challengeId") == presence_text_member(challenge, "challengeId") &&
                     e->publicKey == settings->presence_public_key;
    if (check.shape_ok) {
      const std::string evidence_digest =
          sha256_text(json::write_text(account_service::kDesktopKeysteadHostPresencePolicyEvidence, *pe));
      const std::string lines = presence_proof_lines(presence_text_member(challenge, "challengeId"),
                                                     presence_text_member(challenge, "challengeRef"),
                                                     presence_text_member(challenge, "challenge"), *e, evidence_digest);
      auto presence_key = crypto::parse_p256_public_key_text(settings->presence_public_key);
      auto raw = base64url_decode(presence_text_member(*presence_proof, "signature"));
      // The presence signature is expected raw, as two 32-byte numbers, hence the 64 bytes. A
      // missing signature member, a text that does not decode or another length counts as a failed
      // check.
      check.presence_signature_ok = presence_key && raw && raw->size() == 64 &&
                                    presence_key->verify(crypto::as_bytes(lines), *raw);
      // The binding as the service rebuilds it from the members it received.
      const std::string binding =
          "{\"challengeId\":" + json_string(presence_text_member(*body, "challengeId")) +
          ",\"enrollment\":" + json::write_text(account_service::kKeysteadHostPresenceKeyEnrollment, *e) +
          ",\"policyEvidenceSha256\":" + json_string(evidence_digest) + ",\"presenceKeyProof\":{" +
          "\"algorithm\":" + json_string(presence_text_member(*presence_proof, "algorithm")) +
          ",\"signature\":" + json_string(presence_text_member(*presence_proof, "signature")) + "}}";
      // The request line text the app instance signs: heading, method, path, digest of the
      // binding, challenge, app instance id and app instance key. Because the binding contains the
      // presence signature and the evidence digest, this second signature ties both to the app
      // instance.
      const std::string gateway_lines = "quillmarsh.keystead-gateway-request.v1\nPOST\n"
                                        "/api/device-native/keystead-host-presence-key/complete\n" +
                                        sha256_text(binding) + "\n" + presence_text_member(challenge, "challenge") +
                                        "\n" + settings->app_instance_id + "\n" + settings->app_instance_public_key +
                                        "\n";
      auto app_key = crypto::parse_p256_public_key_text(settings->app_instance_public_key);
      auto der = base64_decode(presence_text_member(*proof, "appInstanceProofSignature"));
      // The app instance's signature differs in form from the presence one: standard base64 around
      // a DER signature, checked against the digest of the lines.
      check.app_signature_ok = app_key && der && app_key->verify_digest_der(crypto::sha256(gateway_lines), *der);
    }
  }
  // Recorded before the answer is chosen, so refused completions appear in completions() as well,
  // with the checks that failed.
  completions_.push_back(check);
  if (!check.bearer_ok || !check.routing_ok) return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
  if (!check.shape_ok || !check.presence_signature_ok || !check.app_signature_ok) {
    return ScriptedAnswer::json(400, R"({"error":"invalid proof"})");
  }
  // With fixed settings the prepared receipt is returned each time and nothing is enrolled, so the
  // same completion can be sent again.
  if (!resolve_) return ScriptedAnswer::json(200, json::write_compact(Value(receipt_)));
  // A challenge completes once; the key is this account's on this app
  // instance from now on.
  enrolled_[enrollment_key(*settings)] = settings->presence_public_key;
  // The settings hold their own copy of the presence key, so the receipt below can be built after
  // the entry is gone. A second completion of this challenge finds nothing open and gets a 401.
  open_.erase(open);
  return ScriptedAnswer::json(200, json::write_compact(Value(receipt_for(*settings, settings->presence_public_key, false))));
}

std::string FakePresenceEnrollmentUserauth::enrollment_key(const Settings& settings) {
  return enrollment_key(settings.principal_id, settings.actor_registration_id, settings.app_instance_id);
}

// The newlines keep the parts apart: ab with c and a with bc would be the same text if simply
// joined. The same form serves as the key of open_ and enrolled_ and as the member name in the
// saved state.
std::string FakePresenceEnrollmentUserauth::enrollment_key(std::string_view principal_id,
                                                           std::string_view actor_registration_id,
                                                           std::string_view app_instance_id) {
  return std::string(principal_id) + "\n" + std::string(actor_registration_id) + "\n" + std::string(app_instance_id);
}

std::optional<std::string> FakePresenceEnrollmentUserauth::enrolled_presence_key(
    std::string_view principal_id, std::string_view actor_registration_id, std::string_view app_instance_id) const {
  std::lock_guard lock(mutex_);
  auto found = enrolled_.find(enrollment_key(principal_id, actor_registration_id, app_instance_id));
  if (found == enrolled_.end()) return std::nullopt;
  return found->second;
}

// Saves the enrolled keys alone. Open challenges and recorded completions are not part of the
// state, so an enrollment under way must start again after a restore.
json::Value FakePresenceEnrollmentUserauth::saved_state() const {
  std::lock_guard lock(mutex_);
  Value::Object keys;
  for (const auto& [enrollment, key] : enrolled_) keys.emplace(enrollment, Value(key));
  return Value(std::move(keys));
}

// Each key is checked before anything is changed, and the new map is put in place in one step. A
// state with one bad key returns false and leaves the present enrollments as they were; an
// accepted one replaces them, so an empty object clears them all.
bool FakePresenceEnrollmentUserauth::restore_state(const json::Value& state) {
  if (!state.is_object()) return false;
  std::map<std::string, std::string> keys;
  for (const auto& [enrollment, key] : state.as_object()) {
    if (!key.is_string() || !crypto::parse_p256_public_key_text(key.as_string())) return false;
    keys.emplace(enrollment, key.as_string());
  }
  std::lock_guard lock(mutex_);
  enrolled_ = std::move(keys);
  return true;
}

bool FakePresenceEnrollmentUserauth::challenge_request_ok() const {
  std::lock_guard lock(mutex_);
  return challenge_request_ok_;
}

std::vector<FakePresenceEnrollmentUserauth::CompletionCheck> FakePresenceEnrollmentUserauth::completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

// A receipt with fixed contents apart from the enrollment id. The signature member is a constant
// and is not computed from the other members, so it cannot serve a test that verifies it.
json::Value lifecycle_receipt_value(std::string_view enrollment_id) {
  return Value(Value::Object{
      {"contract", "quillmarsh.actor.lifecycle-receipt.v1"},
      {"receiptId", "alr_0001"},
      {"operation", "revoke_device_account_enrollment"},
      {"deviceAccountId", "dacct_0001"},
      {"enrollmentId", std::string(enrollment_id)},
      {"actorRuntimeId", "actor-runtime-1"},
      {"actorTrustKeyId", "actor-trust-key-1"},
      {"issuedAt", "2026-03-01T10:00:00Z"},
      {"expiresAt", "2026-03-01T10:05:00Z"},
      {"actorSignature", "c2lnbmF0dXJl"},
  });
}

}  // namespace quillmarsh::test_support
