/*
 * Plays the contact-point management service on top of a fake keystead actor, holding one head
 * record for each pair of subject and scope. A change takes three requests in order: issue binds
 * it to a signing intent, consume checks the host's signature over that intent, and apply checks
 * the change's own signatures and moves the head. The management route also lists and reads heads.
 * Heads, intents, counters and refusal codes share one lock, which the request handlers take
 * themselves and which apply and refuse expect to be held already. Requests arrive through routes
 * installed on the actor's HTTP service or, behind another service, through answer_checked.
 */
#include "tests/support/fake_contact_points.hpp"

#include <chrono>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/contacts/contact_intent_checks.hpp"
#include "core/contacts/contact_point_set.hpp"
#include "core/contacts/contact_preparation.hpp"
#include "core/contacts/contact_reading.hpp"
#include "core/keystead/contact_signing_records.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/services/list_projections.hpp"

namespace quillmarsh::test_support {
namespace {

using json::Value;

// Both the routes that issue installs and the id cut out in answer_checked build on this prefix,
// so it must keep its closing slash.
constexpr std::string_view kIntentsPrefix = "/actor/desktop/keystead/signing-intents/";

ScriptedAnswer contact_answer_json(int status, const Value& value) {
  return ScriptedAnswer::json(status, json::write_compact(value));
}

// A missing member, a member of another type and a value that is no object all read as empty text,
// so comparing the result with a non-empty constant refuses them without a separate check.
std::string contact_text_at(const Value& value, std::string_view key) {
  const Value* found = value.is_object() ? value.find(key) : nullptr;
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

// Gives -1 when the member is absent or no integer. The JSON reader keeps unsigned and negative
// integers as separate kinds, so both are asked for.
std::int64_t contact_integer_at(const Value& value, std::string_view key) {
  const Value* found = value.is_object() ? value.find(key) : nullptr;
  if (found == nullptr) return -1;
  if (found->kind() == json::Kind::unsigned_integer) return static_cast<std::int64_t>(found->as_unsigned());
  if (found->kind() == json::Kind::negative_integer) return found->as_negative();
  return -1;
}

Value integer(std::int64_t n) { return Value(n); }

// An Ed25519 signature in standard base64 over `message` by the key in
// standard base64.
bool ed25519_holds(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Text that is not base64, or bytes that make no key, count as a signature that does not hold
  // and not as an error of their own.
  auto key_bytes = base64_decode(public_key);
  auto signature_bytes = base64_decode(signature);
  if (!key_bytes || !signature_bytes) return false;
  auto key = crypto::Ed25519PublicKey::from_bytes(*key_bytes);
  return key && key->verify(crypto::as_bytes(message), *signature_bytes).has_value();
}

// The set's digest and structure, and its signature under `controller`.
bool set_holds(const Value& set, std::string_view controller) {
  // The signature covers only the domain text followed by the digest text, so the digest must
  // first be shown to match the set. Without this check a good signature would say nothing about
  // the other members.
  if (!contacts::verify_contact_point_set(set)) return false;
  return ed25519_holds(controller, std::string(contacts::kSetSignatureDomain) + contact_text_at(set, "digest"),
                       contact_text_at(set, "signature"));
}

}  // namespace

// Installs the two fixed routes; those of a single intent are added by issue once its id is known.
// The handlers keep a pointer to this object, so it must outlive the requests of the HTTP service.
FakeContactPoints::FakeContactPoints(FakeKeysteadActor& actor, services::ActorRequestIdentity identity)
    : actor_(actor), identity_(std::move(identity)) {
  actor_.http().handle("POST", std::string(contacts::kContactPointsPath),
                       [this](const ReceivedRequest& r) { return points(r); });
  actor_.http().handle("POST", std::string(contacts::kContactIntentPath),
                       [this](const ReceivedRequest& r) { return issue(r); });
}

// Installs no routes, neither here nor in issue, and makes proof_holds accept each request,
// because the serving fake has checked the proof before calling answer_checked.
FakeContactPoints::FakeContactPoints(FakeKeysteadActor& actor, services::ActorRequestIdentity identity,
                                     ProofCheckedByServer)
    : actor_(actor), identity_(std::move(identity)), proof_checked_by_server_(true) {}

// Returns nothing for a request that is not for this fake, so the serving fake can go on to its
// other routes. A refusal, by contrast, is an answer and is returned as one.
std::optional<ScriptedAnswer> FakeContactPoints::answer_checked(const ReceivedRequest& request) {
  if (request.method == "POST" && request.path == contacts::kContactPointsPath) return points(request);
  if (request.method == "POST" && request.path == contacts::kContactIntentPath) return issue(request);
  if (!request.path.starts_with(kIntentsPrefix)) return std::nullopt;
  std::string id = request.path.substr(kIntentsPrefix.size());
  // For a POST whose path goes on after the prefix with "abc/consume", the last 8 characters are
  // dropped and the id is "abc". A GET of the same path keeps the ending, so it is looked up as
  // "abc/consume".
  const bool consuming = request.method == "POST" && id.ends_with("/consume");
  if (consuming) id.resize(id.size() - std::string_view("/consume").size());
  {
    // The lock covers just this lookup, since consume and read_intent take it again and would
    // deadlock if it were still held. No method here erases an intent, so the id can still be
    // found after the lock is released.
    std::lock_guard hold(lock_);
    if (!intents_.contains(id)) return std::nullopt;
  }
  if (consuming) return consume(request, id);
  if (request.method == "GET") return read_intent(request, id);
  return std::nullopt;
}

// Copies in key order, disabled records included, so the result stays valid when a later request
// changes the heads.
std::vector<Value> FakeContactPoints::records() const {
  std::lock_guard hold(lock_);
  std::vector<Value> out;
  for (const auto& [key, record] : heads_) out.push_back(record);
  return out;
}

// By the head's key (the canonical subject and scope): each record with
// its set and whether it is disabled.
Value FakeContactPoints::saved_records() const {
  std::lock_guard hold(lock_);
  Value::Object saved;
  for (const auto& [key, record] : heads_) saved.emplace(key, record);
  return Value(std::move(saved));
}

// All or nothing: one record with an empty key, a "disabled" that is no boolean or a "set" that is
// no object rejects the whole value. Digests and signatures are not looked at here.
std::optional<std::map<std::string, Value>> FakeContactPoints::read_records(const Value& saved) {
  if (!saved.is_object()) return std::nullopt;
  std::map<std::string, Value> heads;
  for (const auto& [key, record] : saved.as_object()) {
    const Value* disabled = record.is_object() ? record.find("disabled") : nullptr;
    const Value* set = record.is_object() ? record.find("set") : nullptr;
    if (key.empty() || disabled == nullptr || !disabled->is_bool() || set == nullptr || !set->is_object()) {
      return std::nullopt;
    }
    heads.emplace(key, record);
  }
  return heads;
}

bool FakeContactPoints::records_readable(const Value& saved) { return read_records(saved).has_value(); }

// The value is read in full before the lock is taken, so an unreadable one leaves the present
// heads as they were. Intents and counters stay too; an intent issued before the restore is still
// held against the restored head's digest in apply.
bool FakeContactPoints::restore_records(const Value& saved) {
  auto heads = read_records(saved);
  if (!heads) return false;
  std::lock_guard hold(lock_);
  heads_ = std::move(*heads);
  return true;
}

// Counts the intents given a number in issue; requests refused before that point do not count.
int FakeContactPoints::issued() const {
  std::lock_guard hold(lock_);
  return issued_;
}

// Counts results accepted by consume. An intent set by mark_consumed is not included.
int FakeContactPoints::consumed() const {
  std::lock_guard hold(lock_);
  return consumed_;
}

int FakeContactPoints::applied() const {
  std::lock_guard hold(lock_);
  return applied_;
}

// Holds the code each refusal was made with, even where refusal_text put another text into the
// answer.
std::vector<std::string> FakeContactPoints::refusals() const {
  std::lock_guard hold(lock_);
  return refusals_;
}

// Sets the flag without an intent hash. A later consume then answers 409, and apply still refuses
// the intent, because no result's hash equals the absent one. An unknown id is ignored.
void FakeContactPoints::mark_consumed(const std::string& intent_id) {
  std::lock_guard hold(lock_);
  if (auto found = intents_.find(intent_id); found != intents_.end()) found->second.consumed = true;
}

// The caller must hold the lock, since this appends to the refusal list. The code is recorded
// before refusal_text can replace it.
ScriptedAnswer FakeContactPoints::refuse(int status, std::string code) {
  refusals_.push_back(code);
  if (refusal_text) code = *refusal_text;
  return contact_answer_json(status, Value(Value::Object{{"error", std::move(code)}}));
}

// Makes the proof anew from the method, path and body received and compares, so a proof issued for
// any other request fails, as does a missing header.
bool FakeContactPoints::proof_holds(const ReceivedRequest& request) const {
  if (proof_checked_by_server_) return true;
  auto proof = request.header("x-quillmarsh-userauth-keystead-proof");
  return proof && *proof == actor_.proofs()->proof_for(request.method, request.path, request.body);
}

// The pair goes into one array so that the border between subject and scope is part of the key.
// issue builds the key from the request's JSON and apply from the scope kept in the binding, so
// both must come to the same bytes. Gives empty text when the pair has no canonical form.
std::string FakeContactPoints::key_of(const Value& subject, const Value& scope) {
  auto canonical = contacts::canonical_contact_bytes(Value(Value::Array{subject, scope}));
  return canonical ? *canonical : std::string();
}

// Keeps the lock until the answer is made, including through apply, which therefore must not take
// it. Proof, content type and body are checked in that order, so a request with several faults
// reports the first.
ScriptedAnswer FakeContactPoints::points(const ReceivedRequest& request) {
  std::lock_guard hold(lock_);
  if (!proof_holds(request)) return refuse(401, "gateway_proof_required");
  if (request.header("content-type") != "application/json") return refuse(415, "json_required");
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || contact_text_at(*body, "contract") != contacts::kManagementContract ||
      contact_text_at(*body, "principalId") != identity_.principalId) {
    return refuse(400, "invalid_management_request");
  }
  const std::string operation = contact_text_at(*body, "operation");
  // Answers with every head in a single page, disabled ones too; the null cursor says that no page
  // follows.
  if (operation == "list") {
    Value::Array items;
    for (const auto& [key, record] : heads_) items.push_back(record);
    return contact_answer_json(200, Value(Value::Object{{"contract", std::string(contacts::kListContract)},
                                                {"items", Value(std::move(items))},
                                                {"nextCursor", Value()}}));
  }
  // A disabled head is still found and answered with 200; its "disabled" member tells the caller.
  // 404 means that the pair has no head at all.
  if (operation == "read") {
    const Value* subject = body->find("subjectId");
    const Value* scope = body->find("scope");
    if (subject == nullptr || scope == nullptr) return refuse(400, "invalid_read_request");
    auto found = heads_.find(key_of(*subject, *scope));
    if (found == heads_.end()) return refuse(404, "contact_point_not_found");
    return contact_answer_json(200, Value(Value::Object{{"contract", std::string(contacts::kReadContract)},
                                                {"item", found->second}}));
  }
  if (operation == "apply") return apply(*body);
  return refuse(400, "unknown_operation");
}

ScriptedAnswer FakeContactPoints::issue(const ReceivedRequest& request) {
  // A lock that can be released part way, because the calls into the actor below are made without
  // it.
  std::unique_lock hold(lock_);
  if (!proof_holds(request)) return refuse(401, "gateway_proof_required");
  // With a value of 2, the next two requests that carry a good proof get 503 and the third goes
  // through. A request with a bad proof does not use one up.
  if (issue_failures > 0) {
    --issue_failures;
    return refuse(503, "intent_service_unavailable");
  }
  auto body = json::parse(request.body);
  const Value* change = body && body->is_object() ? body->find("request") : nullptr;
  if (change == nullptr || contact_text_at(*change, "principalId") != identity_.principalId) {
    return refuse(400, "invalid_mutation_request");
  }
  const std::string operation = contact_text_at(*change, "operation");
  const Value* set = change->find("set");
  Value subject;
  Value scope;
  // A change that carries a set names its subject and scope inside it; one without a set names
  // them in the request itself.
  if (set != nullptr) {
    subject = *set->find("subjectId");
    scope = *set->find("scope");
  } else {
    subject = *change->find("subjectId");
    scope = *change->find("scope");
  }
  const auto head = heads_.find(key_of(subject, scope));
  const Value* current = head != heads_.end() ? head->second.find("set") : nullptr;
  // Enrolling needs the head to be absent and every other operation needs it to be present; the
  // comparison covers both cases. A disabled head counts as present, so the pair cannot be
  // enrolled again. Past this line `current` is non-null for every operation but enroll.
  if ((operation == "enroll") != (current == nullptr)) return refuse(409, "contact_point_head_mismatch");
  auto read_scope = json::read_value(contacts::kContactScope, scope);
  auto canonical = contacts::canonical_contact_bytes(*change);
  if (!read_scope || !canonical || !subject.is_string()) return refuse(400, "invalid_mutation_request");

  // An enrollment names its controller key inside the binding it brings along; the other
  // operations name it directly in the request.
  const std::string controller = operation == "enroll" ? contact_text_at(*change->find("controllerBinding"), "controllerPublicKey")
                                                       : contact_text_at(*change, "controllerPublicKey");
  // Hashes the canonical bytes of the whole change, so the signed intent commits to each member of
  // it. The same hash goes into the binding with a "sha256:" prefix and into the intent as
  // algorithm and hex text.
  const std::string payload_hash = crypto::to_hex(crypto::sha256(*canonical));
  const auto host = actor_.host_state();
  // Digest and revision come from the new set, or from the current one when the change has none. A
  // set at revision 5 over a head at 4 gives 5 and current 4; a revocation without a set at 4
  // gives 4 and 4; an enrollment has no current digest and a current revision of 0.
  signing::ContactPointMutationIntentBinding binding{
      operation,
      identity_.principalId,
      subject.as_string(),
      *read_scope,
      controller,
      set != nullptr ? contact_text_at(*set, "digest") : contact_text_at(*current, "digest"),
      set != nullptr ? contact_integer_at(*set, "revision") : contact_integer_at(*current, "revision"),
      current != nullptr ? std::optional<std::string>(contact_text_at(*current, "digest")) : std::nullopt,
      current != nullptr ? contact_integer_at(*current, "revision") : 0,
      identity_.platform,
      "sha256:" + payload_hash};
  const std::string effect = operation == "revoke" ? "Permanently disables these contact points"
                                                   : "Publishes the listed contact points";
  signing::KeysteadSigningIntent intent{};
  // The counter keeps ids and nonces distinct: the first intent is "ksi_contact1000000000" with
  // nonce "nonce-contact-1-00000". The nonce reads the number that this line has just raised.
  intent.intentId = "ksi_contact" + std::to_string(++issued_) + "000000000";
  intent.requestedKeyRef = host && host->keyRef ? *host->keyRef : std::string();
  intent.requestedKeyClass = "device_manager";
  intent.operationKind = "contact_point_mutation";
  intent.networkContext = {"", read_scope->runtimeFamilyId, read_scope->runtimeNetworkLaneId};
  intent.payloadHash = {"sha256", payload_hash};
  intent.humanSummary = {"Change public contact points", effect, "high"};
  intent.requiresInteractiveApproval = true;
  intent.nonce = "nonce-contact-" + std::to_string(issued_) + "-00000";
  // Both times come from one reading of the clock, so they lie exactly the configured lifetime
  // apart.
  const UtcTime now = clock->now();
  intent.createdAt = format_rfc3339_seconds(now);
  intent.expiresAt = format_rfc3339_seconds(now + std::chrono::seconds(intent_lifetime_seconds.load()));
  intent.contactPointMutation = binding;
  // Other requests may change the heads from here on, and `current` points into them. Code below
  // must use the copies in `binding` instead; `set` and `change` point into the local body and
  // stay valid.
  hold.unlock();
  auto attested = actor_.issue_intent(intent);
  hold.lock();
  // The stored intent has an empty state. read_intent fills one in on its own copy, and consume
  // hashes the stored intent, so the state reported to readers does not alter the text that is
  // signed.
  attested.state.clear();

  // Values are given by position, so their order must follow the struct's fields. They come from
  // the intent the actor returned, not the one sent to it, so that the attestation goes with the
  // values beside it.
  keystead::ContactSigningIntent contact{attested.contract,          attested.intentId,
                                         attested.actorHubId,        attested.actorRegistrationRef,
                                         attested.requestedKeyRef,   attested.requestedKeyClass,
                                         attested.operationKind,     attested.audience,
                                         attested.networkContext,    attested.payloadHash,
                                         attested.humanSummary,      attested.requiresInteractiveApproval,
                                         attested.nonce,             attested.createdAt,
                                         attested.expiresAt,         attested.actorAttestation,
                                         binding,                    "",
                                         "",                         ""};
  Value::Object review{{"operation", operation},  {"risk", "high"},   {"principalId", identity_.principalId},
                       {"subjectId", subject},    {"scope", scope},   {"effect", effect}};
  // The review shows what the operation touches: an enrollment has only the new set's values, a
  // revocation without a set only the current ones, and an advance or rehome both.
  if (operation != "enroll") {
    review["currentRevision"] = integer(binding.currentRevision);
    review["currentSetDigest"] = binding.currentSetDigest.value_or("");
  }
  if (set != nullptr) {
    review["revision"] = *set->find("revision");
    review["setDigest"] = *set->find("digest");
    review["expiresAt"] = *set->find("expiresAt");
    review["points"] = Value(services::project_contact_point_entries(set->find("points")->as_array()).value());
  }
  // Keeps the change as it was received, because apply later demands an equal one. The intent must
  // be stored before its routes are installed, since their handlers look it up by id and expect to
  // find it.
  intents_[attested.intentId] = Issued{attested, *change, false, std::nullopt};
  const std::string id = attested.intentId;
  hold.unlock();
  // Behind another service's origin that service routes the intent's own
  // address here (answer_checked).
  if (!proof_checked_by_server_) {
    actor_.http().handle("POST", std::string(kIntentsPrefix) + id + "/consume",
                         [this, id](const ReceivedRequest& r) { return consume(r, id); });
    actor_.http().handle("GET", std::string(kIntentsPrefix) + id,
                         [this, id](const ReceivedRequest& r) { return read_intent(r, id); });
  }
  return contact_answer_json(200, Value(Value::Object{{"contract", std::string(contacts::kIssuanceContract)},
                                              {"request", *change},
                                              {"intent", json::to_value(keystead::kContactSigningIntent, contact)},
                                              {"review", Value(std::move(review))}}));
}

// The id must be a stored one, as the lookup throws otherwise; both ways of getting here make sure
// of it. The state is worked out from the consumed flag on a copy.
ScriptedAnswer FakeContactPoints::read_intent(const ReceivedRequest& request, const std::string& intent_id) {
  std::lock_guard hold(lock_);
  if (!proof_holds(request)) return refuse(401, "gateway_proof_required");
  auto copy = intents_.at(intent_id).intent;
  copy.state = intents_.at(intent_id).consumed ? "consumed" : "pending";
  return contact_answer_json(200, json::to_value(signing::kKeysteadSigningIntent, copy));
}

ScriptedAnswer FakeContactPoints::consume(const ReceivedRequest& request, const std::string& intent_id) {
  std::lock_guard hold(lock_);
  if (!proof_holds(request)) return refuse(401, "gateway_proof_required");
  auto body = json::parse(request.body);
  auto result = body ? json::read_value(keystead::kContactSigningResult, *body)
                     : json::Read<keystead::ContactSigningResult>(std::unexpected(json::Error{"not JSON"}));
  if (!result) return refuse(400, "invalid_signing_result");
  auto& issued = intents_.at(intent_id);
  // Checked before the signature, so repeating an accepted result answers 409. A result that fails
  // below leaves the flag unset, and a correct one can still follow.
  if (issued.consumed) return refuse(409, "intent_already_consumed");
  // The text is rebuilt from the stored intent, so nothing the caller sends decides what must have
  // been signed. The signature is then checked over this digest itself, without hashing it again.
  const auto text = signing::signing_intent_canonical_text(issued.intent);
  const auto digest = crypto::sha256(text);
  auto key = crypto::parse_p256_public_key_text(result->publicKey);
  auto der = base64_decode(result->signature);
  // The order matters: key and signature are tested for presence before the key is used, and the
  // host state before its public key is read. The result's key must also be the host's current
  // one, so a good signature by another key fails. Each of these failures gives the same 422.
  if (result->intentId != intent_id || result->outcome != "approved" ||
      result->contract != "quillmarsh.keystead.signing-result.v1" ||
      result->intentHash != lower_hex_encode(digest) || result->keyRef != issued.intent.requestedKeyRef || !key ||
      !der || !key->verify_digest_der(digest, *der) || !actor_.host_state() ||
      actor_.host_state()->publicKey != result->publicKey) {
    return refuse(422, "signing_result_does_not_verify");
  }
  issued.consumed = true;
  // This hash ties the accepted result to apply, which takes only a result that carries the same
  // one.
  issued.intentHash = result->intentHash;
  ++consumed_;
  return contact_answer_json(200, Value(Value::Object{{"intentId", intent_id}, {"state", "consumed"}}));
}

// Called from points with the lock held. The order of checks decides the code reported: an unknown
// intent, then a change that differs from the issued one, then an intent not yet consumed.
ScriptedAnswer FakeContactPoints::apply(const Value& body) {
  const Value* change = body.find("request");
  const Value* result_value = body.find("result");
  if (change == nullptr || result_value == nullptr) return refuse(400, "invalid_apply_request");
  auto result = json::read_value(keystead::kContactSigningResult, *result_value);
  if (!result) return refuse(400, "invalid_signing_result");
  auto found = intents_.find(result->intentId);
  if (found == intents_.end()) return refuse(404, "intent_not_found");
  auto& issued = found->second;
  if (!(issued.request == *change)) return refuse(409, "request_not_bound_to_intent");
  if (!issued.consumed || issued.intentHash != result->intentHash) return refuse(409, "intent_not_consumed");
  // Placed after the intent checks and before any change of a head, so the same request can be
  // sent again and succeed once the count is used up.
  if (apply_failures > 0) {
    --apply_failures;
    return refuse(503, "apply_unavailable");
  }
  const auto& binding = *issued.intent.contactPointMutation;
  const std::string operation = binding.operation;
  // The key is made from the binding fixed at issue, with the scope turned back into JSON so that
  // it gives the key the head is stored under.
  const Value scope = contacts::serialize_contact_scope(binding.scope);
  const std::string key = key_of(Value(binding.subjectId), scope);
  auto head = heads_.find(key);
  const Value* set = change->find("set");
  if (operation == "enroll") {
    // The head is looked for again because another enrollment may have been applied since issue.
    // The set must be signed by the controller key the binding names.
    if (head != heads_.end() || set == nullptr ||
        !set_holds(*set, contact_text_at(*change->find("controllerBinding"), "controllerPublicKey"))) {
      return refuse(422, "contact_set_does_not_verify");
    }
    heads_[key] = Value(Value::Object{{"disabled", false}, {"set", *set}});
  } else {
    // A disabled head refuses every further change, and no branch below sets it back to enabled.
    if (head == heads_.end() || head->second.find("disabled")->as_bool()) return refuse(409, "contact_point_revoked");
    const Value& current = *head->second.find("set");
    // Of two intents issued against the same head, the first advance or rehome applied moves the
    // digest on, and the second gets 409. This also stops one of those intents from taking effect
    // twice.
    if (contact_text_at(current, "digest") != binding.currentSetDigest.value_or("")) {
      return refuse(409, "contact_point_head_mismatch");
    }
    const std::string controller = contact_text_at(*change, "controllerPublicKey");
    if (operation == "advance") {
      // The new set must name the present set's digest as its predecessor, which keeps the sets in
      // an unbroken chain, and be signed by the controller key given in the request.
      if (set == nullptr || !set_holds(*set, controller) || contact_text_at(*set, "previousDigest") != contact_text_at(current, "digest")) {
        return refuse(422, "contact_set_does_not_verify");
      }
      head->second = Value(Value::Object{{"disabled", false}, {"set", *set}});
    } else if (operation == "rehome") {
      const Value* authorization = change->find("authorization");
      if (set == nullptr || authorization == nullptr) return refuse(400, "invalid_rehome_request");
      // A signature cannot cover itself, so it is removed from a copy before the canonical bytes
      // are made. Two keys must agree: the present controller signs the authorization, and the
      // next controller named in it signs the new set.
      Value unsigned_authorization = *authorization;
      unsigned_authorization.as_object().erase("signature");
      auto canonical = contacts::canonical_contact_bytes(unsigned_authorization);
      if (!canonical ||
          !ed25519_holds(controller, std::string(contacts::kRehomeDomain) + *canonical, contact_text_at(*authorization, "signature")) ||
          !set_holds(*set, contact_text_at(*authorization, "nextControllerPublicKey"))) {
        return refuse(422, "contact_rehome_does_not_verify");
      }
      head->second = Value(Value::Object{{"disabled", false}, {"set", *set}});
    } else if (operation == "revoke") {
      // The set stays in the record, so reads still show it and the receipt reports its revision
      // and digest.
      head->second.as_object()["disabled"] = true;
    } else {
      // issue lets an operation of another name through when a head exists, so it is turned away
      // here, before the applied count rises.
      return refuse(400, "unknown_operation");
    }
  }
  ++applied_;
  // Looked up again because `current` pointed into a record that an advance or rehome has just
  // replaced, and an enrollment had none.
  const Value& now_set = *heads_.at(key).find("set");
  // Built from the head as it stands after the change, with the request digest in its "sha256:"
  // form and the time in whole Unix seconds. spoil_receipt alters just the principal in the
  // answer; the change itself has already been made.
  Value receipt(Value::Object{{"contract", std::string(contacts::kReceiptContract)},
                              {"intentId", issued.intent.intentId},
                              {"intentHash", *issued.intentHash},
                              {"requestDigest", binding.requestDigest},
                              {"operation", operation},
                              {"principalId", spoil_receipt ? std::string("prn_other") : identity_.principalId},
                              {"subjectId", binding.subjectId},
                              {"resultingRevision", *now_set.find("revision")},
                              {"resultingSetDigest", *now_set.find("digest")},
                              {"disabled", heads_.at(key).find("disabled")->as_bool()},
                              {"appliedAt", std::uint64_t(clock->now().unix_seconds())}});
  return contact_answer_json(200, receipt);
}

}  // namespace quillmarsh::test_support
