/*
 * Answers the enrollment requests of a protected profile: workflow, proposals, issuing a signing
 * intent and consuming its signed result. issue writes a consent, binds it into an intent, has the
 * actor issue that and keeps the result in intents_; consume finds it there by id and verifies the
 * signature over the same consent text. Requests arrive either through routes installed on the
 * actor's HTTP service, with the proof checked here, or through answer_checked from a server that
 * has checked it already. Counters, bodies, refusals and intents share one lock.
 */
#include "tests/support/fake_protected_profile_enrollment.hpp"

#include <chrono>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/protected_profile/enrollment_exchange.hpp"
#include "core/protected_profile/enrollment_records.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::test_support {
namespace {

using json::Value;
namespace pp = protected_profile;

ScriptedAnswer enrollment_answer_json(int status, const Value& value) {
  return ScriptedAnswer::json(status, json::write_compact(value));
}

// An absent member, one that is not text and an empty text all give the empty string, so a caller
// cannot tell them apart.
std::string enrollment_text_at(const Value& value, std::string_view key) {
  const Value* found = value.is_object() ? value.find(key) : nullptr;
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

}  // namespace

// Installs the four fixed routes. The consume route is missing here because its path contains the
// intent's id, which is known only once issue has run. The handlers capture this, so the object
// must outlive their use.
FakeProtectedProfileEnrollment::FakeProtectedProfileEnrollment(FakeKeysteadActor& actor,
                                                               services::ActorRequestIdentity identity)
    : actor_(actor), identity_(std::move(identity)) {
  actor_.http().handle("GET", std::string(pp::kWorkflowPath),
                       [this](const ReceivedRequest& r) { return workflow(r, false); });
  actor_.http().handle("POST", std::string(pp::kWorkflowPath),
                       [this](const ReceivedRequest& r) { return workflow(r, true); });
  actor_.http().handle("GET", std::string(pp::kEnrollmentIntentsPath),
                       [this](const ReceivedRequest& r) { return proposals(r); });
  actor_.http().handle("POST", std::string(pp::kEnrollmentIntentsPath),
                       [this](const ReceivedRequest& r) { return issue(r); });
}

// Installs no routes and turns the proof check off, so requests should come in only through
// answer_checked, after the server has checked them.
FakeProtectedProfileEnrollment::FakeProtectedProfileEnrollment(FakeKeysteadActor& actor,
                                                               services::ActorRequestIdentity identity,
                                                               ProofCheckedByServer)
    : actor_(actor), identity_(std::move(identity)), proof_checked_by_server_(true) {}

// Every route, the consume of an intent issued here included (a fake
// behind another installs none of its own).
std::optional<ScriptedAnswer> FakeProtectedProfileEnrollment::answer_checked(const ReceivedRequest& request) {
  // No answer means that the request is not for this fake, which leaves the caller free to handle
  // it some other way; a refusal is an answer.
  const bool get = request.method == "GET";
  if (!get && request.method != "POST") return std::nullopt;
  if (request.path == pp::kWorkflowPath) return workflow(request, !get);
  if (request.path == pp::kEnrollmentIntentsPath) return get ? proposals(request) : issue(request);
  const std::string_view prefix = pp::kSigningIntentsPrefix;
  if (get || !request.path.starts_with(prefix) || !request.path.ends_with("/consume")) return std::nullopt;
  // Cuts the id out between the prefix and "/consume", whose length is the 8: a path ending in
  // "ksi_enroll1000000000/consume" gives "ksi_enroll1000000000".
  const std::string id = request.path.substr(prefix.size(), request.path.size() - prefix.size() - 8);
  {
    // Held only for the lookup, since consume takes lock_ itself. No function here removes an
    // intent, so the id is still known when consume looks it up.
    std::lock_guard hold(lock_);
    if (!intents_.contains(id)) return std::nullopt;
  }
  return consume(request, id);
}

void FakeProtectedProfileEnrollment::set_proposals(Value::Array proposals) {
  std::lock_guard hold(lock_);
  proposals_ = std::move(proposals);
}

// The value is sent as it stands, to reads and starts alike; a start does not change it.
void FakeProtectedProfileEnrollment::set_workflow(Value workflow) {
  std::lock_guard hold(lock_);
  workflow_ = std::move(workflow);
}

int FakeProtectedProfileEnrollment::workflow_reads() const {
  std::lock_guard hold(lock_);
  return workflow_reads_;
}
int FakeProtectedProfileEnrollment::workflow_starts() const {
  std::lock_guard hold(lock_);
  return workflow_starts_;
}
int FakeProtectedProfileEnrollment::preparations() const {
  std::lock_guard hold(lock_);
  return preparations_;
}
// Counts the recorded bodies, so it includes attempts that were refused later on, but not those
// without a valid proof.
int FakeProtectedProfileEnrollment::consume_attempts() const {
  std::lock_guard hold(lock_);
  return static_cast<int>(consume_bodies_.size());
}
int FakeProtectedProfileEnrollment::accepted() const {
  std::lock_guard hold(lock_);
  return accepted_;
}
std::vector<std::string> FakeProtectedProfileEnrollment::consume_bodies() const {
  std::lock_guard hold(lock_);
  return consume_bodies_;
}
std::vector<std::string> FakeProtectedProfileEnrollment::refusals() const {
  std::lock_guard hold(lock_);
  return refusals_;
}

// Touches refusals_ without locking, so the caller must hold lock_. The code is copied into the
// list before it is moved into the answer; the other way round, the list could get an emptied
// string.
ScriptedAnswer FakeProtectedProfileEnrollment::refuse(int status, std::string code) {
  refusals_.push_back(code);
  return enrollment_answer_json(status, Value(Value::Object{{"error", std::move(code)}}));
}

// The proof is recomputed from method, path and body, so one made for another request does not
// match. A missing header fails as well.
bool FakeProtectedProfileEnrollment::proof_holds(const ReceivedRequest& request) const {
  if (proof_checked_by_server_) return true;
  auto proof = request.header("x-quillmarsh-userauth-keystead-proof");
  return proof && *proof == actor_.proofs()->proof_for(request.method, request.path, request.body);
}

ScriptedAnswer FakeProtectedProfileEnrollment::workflow(const ReceivedRequest& request, bool start) {
  std::lock_guard hold(lock_);
  if (!proof_holds(request)) return refuse(401, "gateway_proof_required");
  if (start) {
    // The body is compared as text, so even "{ }" is refused. The counters move only after these
    // checks, so refused requests are not counted as starts or reads.
    if (request.body != "{}" || request.header("content-type") != "application/json") {
      return refuse(400, "invalid_workflow_start");
    }
    ++workflow_starts_;
  } else {
    // A read must carry neither a body nor a content type, even an otherwise valid one.
    if (!request.body.empty() || request.header("content-type")) return refuse(400, "unexpected_body");
    ++workflow_reads_;
  }
  return enrollment_answer_json(200, workflow_);
}

ScriptedAnswer FakeProtectedProfileEnrollment::proposals(const ReceivedRequest& request) {
  std::lock_guard hold(lock_);
  if (!proof_holds(request)) return refuse(401, "gateway_proof_required");
  return enrollment_answer_json(200, Value(Value::Object{{"contract", std::string(pp::kProposalListContract)},
                                              {"proposals", Value(proposals_)}}));
}

// Uses a unique_lock because the lock has to be let go around the calls into the actor. The values
// needed after that are locals, so they do not depend on what other requests change meanwhile.
ScriptedAnswer FakeProtectedProfileEnrollment::issue(const ReceivedRequest& request) {
  std::unique_lock hold(lock_);
  if (!proof_holds(request)) return refuse(401, "gateway_proof_required");
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || body->as_object().size() != 2) return refuse(400, "invalid_preparation");
  const std::string enrollment_id = enrollment_text_at(*body, "enrollmentId");
  const std::string member_id = enrollment_text_at(*body, "memberId");
  // Counts before the host is checked, so a 409 uses up a number too: after one such refusal, the
  // next intent is number 2.
  ++preparations_;
  const auto host = actor_.host_state();
  if (!host || !host->keyRef) return refuse(409, "host_not_ready");

  const std::int64_t now = clock->now().unix_seconds();
  // Derived from the ids alone, so preparing the same enrollment again gives the same digests. The
  // closure digest depends on the enrollment only, the proposal digest also on the member.
  const std::string closure_digest = sha256_prefixed_hex("closure-" + enrollment_id);
  const std::string proposal_digest = sha256_prefixed_hex("proposal-" + enrollment_id + "-" + member_id);
  // The signature fields stay empty: the controller's signature arrives later in the signing
  // result and is checked over this text, which therefore cannot contain it. The key named here is
  // the host's, and consume accepts no other.
  const Value consent(Value::Object{
      {"actorId", "actor-main"},
      {"actorOrigin", actor_.base_url()},
      {"actorSignature", ""},
      {"configurationDigest", sha256_prefixed_hex("configuration")},
      {"consentId", "consent-" + enrollment_id},
      {"contract", std::string(pp::kConsentContract)},
      {"controllerPublicKey", host->publicKey},
      {"controllerSignature", ""},
      {"expiresAt", Value(now + 3600)},
      {"initialClosure", Value(Value::Object{{"byteCount", Value(std::int64_t{4096})},
                                             {"checkpoint", "cp-1"},
                                             {"digest", closure_digest},
                                             {"objectCount", Value(std::int64_t{12})}})},
      {"intent", std::string(pp::kConsentIntent)},
      {"issuedAt", Value(now)},
      {"localApprovingPrincipalId", identity_.principalId},
      {"memberId", member_id},
      {"memberRole", "voter"},
      {"proposalDigest", proposal_digest},
  });
  // Serialized once. The payload hash, the binding, the signature check and the final
  // consentDigest all rest on these exact bytes, so writing the value out again in another form
  // would break them.
  const std::string consent_text = json::write_compact(consent);

  signing::KeysteadSigningIntent intent{};
  // The first preparation gives "ksi_enroll1000000000" and, below, the nonce
  // "nonce-enroll-1-000000".
  intent.intentId = "ksi_enroll" + std::to_string(preparations_) + "000000000";
  intent.requestedKeyRef = *host->keyRef;
  intent.requestedKeyClass = "device_manager";
  intent.operationKind = "protected_profile_enrollment";
  intent.networkContext = {"", "actor", "protected"};
  // The bare hex of the consent's hash, without the domain prefix that consume puts in front for
  // the signature.
  intent.payloadHash = {"sha256", crypto::to_hex(crypto::sha256(consent_text))};
  intent.humanSummary = {"Enroll a protected member", "Adds " + member_id + " as a voter", "high"};
  intent.requiresInteractiveApproval = true;
  intent.nonce = "nonce-enroll-" + std::to_string(preparations_) + "-000000";
  const UtcTime issued_at = clock->now();
  intent.createdAt = format_rfc3339_seconds(issued_at);
  // The intent lasts 120 seconds, much less than the review (600) and the consent (3600). Its
  // times are RFC 3339 text, while those are Unix seconds.
  intent.expiresAt = format_rfc3339_seconds(issued_at + std::chrono::seconds(120));
  intent.protectedProfileEnrollment = signing::ProtectedProfileEnrollmentIntentBinding{
      enrollment_id, identity_.principalId, member_id, proposal_digest, closure_digest, host->publicKey, consent_text};
  // Released so that the actor's code does not run under this object's lock; it is taken again to
  // store the result.
  hold.unlock();
  auto attested = actor_.issue_intent(intent);
  hold.lock();
  // Cleared before the intent is both stored and sent, so that the hash consume computes is over
  // the same content the client was given.
  attested.state.clear();
  intents_[attested.intentId] = attested;
  const std::string id = attested.intentId;
  hold.unlock();
  // The route is in place before the answer leaves, so the client can consume at once. Behind
  // another server, answer_checked finds the id in intents_ instead.
  if (!proof_checked_by_server_) {
    actor_.http().handle("POST", std::string(pp::kSigningIntentsPrefix) + id + "/consume",
                         [this, id](const ReceivedRequest& r) { return consume(r, id); });
  }

  // review_member changes only the memberId shown here; the effect text, the intent and the
  // consent keep the requested one, which lets a test make the review disagree with the intent.
  const Value review(Value::Object{{"enrollmentId", enrollment_id},
                                   {"memberId", review_member.value_or(member_id)},
                                   {"memberRole", "voter"},
                                   {"effect", "Adds " + member_id + " as a voter of the protected profile."},
                                   {"expiresAt", Value(now + 600)},
                                   {"enrollmentExpiresAt", Value(now + 3600)}});
  return enrollment_answer_json(200, Value(Value::Object{{"contract", std::string(pp::kPreparationContract)},
                                              {"intent", json::to_value(signing::kKeysteadSigningIntent, attested)},
                                              {"review", review}}));
}

ScriptedAnswer FakeProtectedProfileEnrollment::consume(const ReceivedRequest& request, const std::string& intent_id) {
  std::lock_guard hold(lock_);
  if (!proof_holds(request)) return refuse(401, "gateway_proof_required");
  // Recorded before the failure switch and the parsing, so consume_bodies also shows what was sent
  // in attempts that failed.
  consume_bodies_.push_back(request.body);
  // Counts down one per attempt: with 2 set, two attempts get a 500 and the third is judged
  // normally.
  if (consume_failures > 0) {
    --consume_failures;
    return refuse(500, "consume_unavailable");
  }
  auto body = json::parse(request.body);
  // Text that is not JSON is turned into a read error, so it ends in the same 400 as JSON of the
  // wrong shape.
  auto result = body ? json::read_value(keystead::kProtectedProfileEnrollmentSigningResult, *body)
                     : json::Read<keystead::ProtectedProfileEnrollmentSigningResult>(
                           std::unexpected(json::Error{"not JSON"}));
  if (!result) return refuse(400, "invalid_signing_result");
  const auto& intent = intents_.at(intent_id);
  const auto& binding = *intent.protectedProfileEnrollment;
  // The prefix ties the signature to enrollment consents; one made over the bare consent text does
  // not verify.
  const auto digest = crypto::sha256(std::string(keystead::kDomainEnrollmentConsentPrefix) + binding.consentJson);
  auto key = crypto::parse_p256_public_key_text(result->publicKey);
  auto der = base64_decode(result->controllerSignature);
  // The tests for key and der must stay in front of the verification, which dereferences both; the
  // chain stops at the first mismatch. The intent hash is recomputed from the stored intent, so a
  // result for a different or altered intent fails.
  if (result->contract != keystead::kProtectedProfileEnrollmentSigningResultContract ||
      result->outcome != "approved" || result->intentId != intent_id ||
      result->intentHash != signing::signing_intent_hash(intent) || result->keyRef != intent.requestedKeyRef ||
      result->publicKey != binding.controllerPublicKey || !key || !der || !key->verify_digest_der(digest, *der)) {
    return refuse(422, "signing_result_does_not_verify");
  }
  ++accepted_;
  // approval_member can make the approval name another member than the consent does. consentDigest
  // covers the consent without the domain prefix, so it is not the digest that was signed.
  return enrollment_answer_json(200, Value(Value::Object{{"contract", std::string(pp::kApprovalContract)},
                                              {"state", "approved"},
                                              {"enrollmentId", binding.enrollmentId},
                                              {"memberId", approval_member.value_or(binding.memberId)},
                                              {"consentDigest", sha256_prefixed_hex(binding.consentJson)}}));
}

}  // namespace quillmarsh::test_support
