/*
 * Runs a takeover as two rounds of issue and approve, each keyed by an intent id made here. The
 * issue step stores the authorization together with the signing message it sent out, and the
 * authorize step looks both up again to check the signature. The rounds are chained through
 * evidence_: an accepted preparation sets it and a takeover request must send the same value back,
 * so the preparation has to be approved first. Requests come in through installed routes or
 * through answer_checked, and both ways end in the same four handlers. lock_ guards the intents,
 * counters, evidence and host key.
 */
#include "tests/support/fake_recovery_actor.hpp"

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/recovery/recovery_promotion.hpp"
#include "core/recovery/recovery_promotion_preparation.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr std::string_view kRecoveryActorIntents = "/actor/desktop/keystead/signing-intents/";
constexpr std::string_view kRecoveryActorPreparationPath =
    "/actor/desktop/keystead/signing-intents/protected-failover-takeover-preparation";
constexpr std::string_view kRecoveryActorTakeoverPath =
    "/actor/desktop/keystead/signing-intents/protected-failover-takeover";

// Repeats one character 64 times, the length of a SHA-256 in hex, so '6' gives "sha256:" and 64
// sixes: the shape of a digest with nothing hashed.
std::string recovery_digest_of(char c) { return "sha256:" + std::string(64, c); }
std::string recovery_time_text(std::int64_t seconds) {
  return format_rfc3339_seconds(UtcTime::from_unix_seconds(seconds));
}

// The detail goes into the JSON text unescaped, so it must hold no quotes, backslashes or control
// characters; the callers pass short fixed words.
ScriptedAnswer recovery_refusal(int status, std::string_view detail) {
  return ScriptedAnswer::json(status, R"({"error":")" + std::string(detail) + "\"}");
}

std::int64_t now_seconds() { return system_clock().now().unix_seconds(); }

}  // namespace

// Only the two fixed paths are installed here, because an authorize path contains an intent id
// that does not exist yet. The handlers capture this, so the object must outlive their use by the
// server.
FakeRecoveryActor::FakeRecoveryActor(FakeKeysteadActor& actor, recovery::RecoveryPromotionExpectation scope)
    : actor_(actor), scope_(std::move(scope)) {
  actor_.http().handle("POST", std::string(kRecoveryActorPreparationPath),
                       [this](const ReceivedRequest& r) { return request_preparation(r); });
  actor_.http().handle("POST", std::string(kRecoveryActorTakeoverPath),
                       [this](const ReceivedRequest& r) { return request_takeover(r); });
}

FakeRecoveryActor::FakeRecoveryActor(FakeKeysteadActor& actor, recovery::RecoveryPromotionExpectation scope,
                                     ProofCheckedByServer)
    : actor_(actor), scope_(std::move(scope)), proof_checked_by_server_(true) {}

std::optional<ScriptedAnswer> FakeRecoveryActor::answer_checked(const ReceivedRequest& request) {
  if (request.method != "POST") return std::nullopt;
  if (request.path == kRecoveryActorPreparationPath) return request_preparation(request);
  if (request.path == kRecoveryActorTakeoverPath) return request_takeover(request);
  // The fixed paths above share this prefix, so they are compared first. For a path ending in
  // "signing-intents/ksi-prep-1/authorize-takeover", rest is "ksi-prep-1/authorize-takeover", the
  // id is "ksi-prep-1" and step keeps its leading slash.
  if (!request.path.starts_with(kRecoveryActorIntents)) return std::nullopt;
  const std::string rest = request.path.substr(kRecoveryActorIntents.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string intent_id = rest.substr(0, slash);
  const std::string_view step = std::string_view(rest).substr(slash);
  bool preparation = false;
  bool takeover = false;
  {
    // Held only for the lookup, with the outcome kept in the two flags: the authorize handlers
    // take lock_ themselves, and std::mutex cannot be locked twice by one thread. Intents are not
    // erased, so one found here is still there when the handler calls at().
    std::lock_guard hold(lock_);
    preparation = step == "/authorize-takeover-preparation" && preparations_.contains(intent_id);
    takeover = step == "/authorize-takeover" && takeovers_.contains(intent_id);
  }
  if (preparation) return authorize_preparation(request, intent_id);
  if (takeover) return authorize_takeover(request, intent_id);
  return std::nullopt;
}

void FakeRecoveryActor::set_host_public_key(std::string key) {
  std::lock_guard hold(lock_);
  host_public_key_ = std::move(key);
}

// The header must equal, as text, the proof the actor makes for this method, path and body; a
// missing header fails too.
bool FakeRecoveryActor::proof_holds(const ReceivedRequest& request) const {
  if (proof_checked_by_server_) return true;
  auto proof = request.header(std::string(gateway::kGatewayProofHeader));
  return proof && *proof == actor_.proofs()->proof_for(request.method, request.path, request.body);
}

// The caller must hold lock_, since the host key is read here. The approval has to name the
// expected contract and intent and carry the right digest before its signature is looked at.
bool FakeRecoveryActor::signature_holds(const json::Value& approval, const std::string& message,
                                        const std::string& intent_id, std::string_view contract) const {
  auto read = json::read_value(recovery::kRecoveryPromotionApproval, approval);
  if (!read || read->contract != contract || read->intentId != intent_id) return false;
  // The first line of the message is the label of the digest, and the + 1 skips its newline. For
  // "label\nrest" the digest is made with "label" over "rest", while the signature below covers
  // the whole message. The message must contain a newline, or the substr would start past its end
  // and throw.
  const auto label = message.substr(0, message.find('\n'));
  if (read->authorizationDigest !=
      recovery::labeled_sha256_digest(label, std::string_view(message).substr(label.size() + 1))) {
    return false;
  }
  auto der = base64_decode(read->signature);
  auto key = crypto::parse_p256_public_key_text(host_public_key_);
  return der && key && key->verify_digest_der(crypto::sha256(message), *der);
}

ScriptedAnswer FakeRecoveryActor::request_preparation(const ReceivedRequest& request) {
  if (!proof_holds(request)) return recovery_refusal(401, "gateway proof");
  // Compared byte for byte, so the same JSON with other spacing is refused as well.
  if (request.body != R"({"contract":"quillmarsh.actor-protected-profile-takeover-preparation-request.v1"})") {
    return recovery_refusal(400, "request");
  }
  std::string intent_id;
  json::Value answer;
  {
    std::lock_guard hold(lock_);
    // Counted before the scripted failure, so requests answered 503 are included, while those
    // refused with 401 or 400 are not.
    ++preparation_requests_;
    if (preparation_request_failures > 0) {
      --preparation_request_failures;
      return recovery_refusal(503, "unavailable");
    }
    // Both kinds of intent draw from one counter: after ksi-prep-1 the first takeover is
    // ksi-takeover-2.
    intent_id = "ksi-prep-" + std::to_string(next_intent_++);
    auto authorization = recovery_preparation_authorization(scope_, now_seconds());
    // The expiry has to change before the answer is built, so that the answer and the stored
    // authorization agree.
    authorization.expiresAt = authorization.issuedAt + preparation_lifetime_seconds;
    answer = recovery_preparation_answer(authorization, intent_id, "realm-main", scope_.actorRegistrationId);
    // Keeps the message as it was before any spoiling, so an approval is checked against the
    // consistent text even when the caller was sent a changed one.
    preparations_[intent_id] = {authorization, answer.find("signingMessage")->as_string()};
  }
  // The route is installed before the answer is returned, so it already exists when the caller
  // learns the intent id.
  if (!proof_checked_by_server_) {
    actor_.http().handle("POST", std::string(kRecoveryActorIntents) + intent_id + "/authorize-takeover-preparation",
                         [this, intent_id](const ReceivedRequest& r) { return authorize_preparation(r, intent_id); });
  }
  if (spoil_preparation_answer) spoil_preparation_answer(answer);
  return ScriptedAnswer::json(200, json::write_compact(answer));
}

ScriptedAnswer FakeRecoveryActor::authorize_preparation(const ReceivedRequest& request, const std::string& intent_id) {
  if (!proof_holds(request)) return recovery_refusal(401, "gateway proof");
  auto body = json::parse(request.body);
  std::lock_guard hold(lock_);
  // Recorded ahead of the scripted failure and the signature check, so approval_bodies also shows
  // attempts that were refused with 503 or 403.
  approval_bodies_.push_back(request.body);
  if (preparation_authorize_failures > 0) {
    --preparation_authorize_failures;
    return recovery_refusal(503, "unavailable");
  }
  const auto& issued = preparations_.at(intent_id);
  if (!body || !signature_holds(*body, issued.signingMessage, intent_id, recovery::kPreparationApprovalContract)) {
    return recovery_refusal(403, "signature");
  }
  ++accepted_preparations_;
  const auto now = now_seconds();
  auto evidence = json::to_value(recovery::kPromotionEvidence,
                                 recovery_promotion_evidence(issued.authorization, issued.authorization.issuedAt));
  auto result = recovery_preparation_result(issued.authorization, intent_id, evidence, recovery_time_text(now));
  if (spoil_preparation_result) spoil_preparation_result(result);
  // Read after the spoiler has run, so the takeover must echo the evidence that was really sent. A
  // spoiler that removes promotionEvidence leaves evidence_ empty, and takeover requests then get
  // 409; it must leave takeoverRequest in place, since that is dereferenced here.
  evidence_ = result.find("takeoverRequest")->find("promotionEvidence") != nullptr
                  ? std::optional<json::Value>(*result.find("takeoverRequest")->find("promotionEvidence"))
                  : std::nullopt;
  return ScriptedAnswer::json(200, json::write_compact(result));
}

ScriptedAnswer FakeRecoveryActor::request_takeover(const ReceivedRequest& request) {
  if (!proof_holds(request)) return recovery_refusal(401, "gateway proof");
  auto body = json::parse(request.body);
  std::string intent_id;
  json::Value answer;
  {
    std::lock_guard hold(lock_);
    ++takeover_requests_;
    if (takeover_request_failures > 0) {
      --takeover_request_failures;
      return recovery_refusal(503, "unavailable");
    }
    const auto* evidence_value = body ? body->find("promotionEvidence") : nullptr;
    // Evidence is compared as a JSON value, not as text. Without an accepted preparation there is
    // nothing to match, and the request is refused.
    if (!evidence_ || evidence_value == nullptr || *evidence_value != *evidence_ ||
        *body->find("contract") != json::Value(recovery::kTakeoverRequestContract)) {
      return recovery_refusal(409, "evidence");
    }
    auto evidence = json::read_value(recovery::kPromotionEvidence, *evidence_value);
    if (!evidence) return recovery_refusal(400, "evidence");
    intent_id = "ksi-takeover-" + std::to_string(next_intent_++);
    // The digest is taken over the evidence as received, which ties the new authorization to that
    // value.
    auto authorization =
        recovery_takeover_authorization(scope_, *evidence, recovery_evidence_digest(*evidence_value), now_seconds());
    answer = recovery_takeover_answer(authorization, intent_id, scope_);
    takeovers_[intent_id] = {authorization, answer.find("signingMessage")->as_string()};
  }
  if (!proof_checked_by_server_) {
    actor_.http().handle("POST", std::string(kRecoveryActorIntents) + intent_id + "/authorize-takeover",
                         [this, intent_id](const ReceivedRequest& r) { return authorize_takeover(r, intent_id); });
  }
  if (spoil_takeover_answer) spoil_takeover_answer(answer);
  return ScriptedAnswer::json(200, json::write_compact(answer));
}

ScriptedAnswer FakeRecoveryActor::authorize_takeover(const ReceivedRequest& request, const std::string& intent_id) {
  if (!proof_holds(request)) return recovery_refusal(401, "gateway proof");
  auto body = json::parse(request.body);
  std::lock_guard hold(lock_);
  approval_bodies_.push_back(request.body);
  if (takeover_authorize_failures > 0) {
    --takeover_authorize_failures;
    return recovery_refusal(503, "unavailable");
  }
  // The id was issued here, so at() finds it. The intent stays stored after success, so a repeated
  // valid approval is accepted and counted again.
  const auto& issued = takeovers_.at(intent_id);
  if (!body || !signature_holds(*body, issued.signingMessage, intent_id, recovery::kTakeoverApprovalContract)) {
    return recovery_refusal(403, "signature");
  }
  ++accepted_takeovers_;
  const auto& a = issued.authorization;
  // The ids and the term are copied from the issued authorization, so the result matches what was
  // signed for.
  recovery::RecoveryPromotionResult result{std::string(recovery::kTakeoverResultContract),
                                           intent_id,
                                           "completed",
                                           a.authorizationId,
                                           a.failedWriterMemberId,
                                           a.candidateMemberId,
                                           a.proposedTerm,
                                           recovery_digest_of('6'),
                                           recovery_time_text(now_seconds())};
  auto value = json::to_value(recovery::kRecoveryPromotionResult, result);
  if (spoil_takeover_result) spoil_takeover_result(value);
  return ScriptedAnswer::json(200, json::write_compact(value));
}

std::size_t FakeRecoveryActor::preparation_requests() const {
  std::lock_guard hold(lock_);
  return preparation_requests_;
}
std::size_t FakeRecoveryActor::accepted_preparations() const {
  std::lock_guard hold(lock_);
  return accepted_preparations_;
}
std::size_t FakeRecoveryActor::takeover_requests() const {
  std::lock_guard hold(lock_);
  return takeover_requests_;
}
std::size_t FakeRecoveryActor::accepted_takeovers() const {
  std::lock_guard hold(lock_);
  return accepted_takeovers_;
}
// Returns a copy made under the lock, so the caller can walk it while further approvals arrive.
std::vector<std::string> FakeRecoveryActor::approval_bodies() const {
  std::lock_guard hold(lock_);
  return approval_bodies_;
}

}  // namespace quillmarsh::test_support
