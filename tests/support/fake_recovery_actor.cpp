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

constexpr std::string_view kIntents = "/actor/desktop/keystead/signing-intents/";
constexpr std::string_view kPreparationPath =
    "/actor/desktop/keystead/signing-intents/protected-failover-takeover-preparation";
constexpr std::string_view kTakeoverPath = "/actor/desktop/keystead/signing-intents/protected-failover-takeover";

std::string digest_of(char c) { return "sha256:" + std::string(64, c); }
// Form only: 64 bytes in padded standard Base64.
std::string signature_64(std::uint8_t fill) { return base64_encode(std::vector<std::uint8_t>(64, fill)); }

std::string canonical(const json::Value& value) { return *recovery::canonical_json_text(value); }

std::string time_text(std::int64_t seconds) { return format_rfc3339_seconds(UtcTime::from_unix_seconds(seconds)); }

ScriptedAnswer refusal(int status, std::string_view detail) {
  return ScriptedAnswer::json(status, R"({"error":")" + std::string(detail) + "\"}");
}

std::int64_t now_seconds() { return system_clock().now().unix_seconds(); }

}  // namespace

recovery::PreparationAuthorization recovery_preparation_authorization(
    const recovery::RecoveryPromotionExpectation& scope, std::int64_t issued_at) {
  recovery::PreparationAuthorization a;
  a.authorizationId = "pa-0001";
  a.authorityRealmId = scope.authorityRealmId;
  a.candidateMemberId = "member-candidate";
  a.committedClosure = {"checkpoint-7", digest_of('1'), 12, 4096};
  a.committedLogPosition = 41;
  a.committedOperationDigest = digest_of('2');
  a.configurationDigest = digest_of('3');
  a.contract = std::string(recovery::kPreparationAuthorizationContract);
  a.currentTerm = 3;
  a.currentWriterFenceDigest = digest_of('4');
  a.currentWriterMemberId = "member-lost";
  a.expiresAt = issued_at + 60;
  a.issuedAt = issued_at;
  a.nonce = "nonce-prep-0001";
  a.ownerPrincipalId = scope.ownerPrincipalId;
  a.proposedTerm = 4;
  a.purpose = "manual_actor_takeover_preparation";
  a.recoveryAuthorityId = scope.recoveryAuthorityId;
  a.recoveryKeyRef = scope.recoveryKeyRef;
  a.signature = "";
  return a;
}

json::Value recovery_preparation_answer(const recovery::PreparationAuthorization& a, std::string intent_id,
                                        std::string actor_hub_id, std::string actor_registration_id) {
  const auto with_signature = json::to_value(recovery::kPreparationAuthorization, a);
  auto without = with_signature;
  without.as_object().erase("signature");
  const std::string t2 = canonical(without);
  recovery::RecoveryPromotionPreparationResponse r;
  auto& i = r.intent;
  i.contract = "quillmarsh.keystead.signing-intent.v1";
  i.intentId = std::move(intent_id);
  i.actorHubId = actor_hub_id;
  i.actorRegistrationRef = std::move(actor_registration_id);
  i.requestedKeyRef = a.recoveryKeyRef;
  i.requestedKeyClass = "device_manager";
  i.operationKind = "protected_failover_takeover_preparation";
  i.audience = {"actor_hub", actor_hub_id};
  i.payloadHash = {"sha256", lower_hex_encode(crypto::sha256(canonical(with_signature)))};
  i.humanSummary = {"Prepare protected Actor recovery", recovery::preparation_effect_text(a), "high"};
  i.requiresInteractiveApproval = true;
  i.protectedFailoverTakeoverPreparation = a;
  i.nonce = a.nonce;
  i.createdAt = time_text(a.issuedAt);
  i.expiresAt = time_text(a.expiresAt);
  i.actorAttestation = {"Ed25519", "actor-attestation-1", signature_64(7)};
  r.contract = std::string(recovery::kPreparationAnswerContract);
  r.authorizationDigest = recovery::labeled_sha256_digest(recovery::kPreparationAuthorizationContract, t2);
  r.signingMessage = std::string(recovery::kPreparationAuthorizationContract) + "\n" + t2;
  r.review = {a.currentWriterMemberId, a.candidateMemberId,          a.currentTerm,
              a.proposedTerm,          a.committedLogPosition,       a.committedOperationDigest,
              a.committedClosure,      a.expiresAt,                  std::string(recovery::kSecondApprovalNotice)};
  return json::to_value(recovery::kRecoveryPromotionPreparationResponse, r);
}

recovery::PromotionEvidence recovery_promotion_evidence(const recovery::PreparationAuthorization& a,
                                                        std::int64_t issued_at, int votes) {
  recovery::PromotionEvidence e;
  e.authorityRealmId = a.authorityRealmId;
  e.candidateMemberId = a.candidateMemberId;
  e.candidateSignature = signature_64(9);
  e.committedClosure = a.committedClosure;
  e.committedLogPosition = a.committedLogPosition;
  e.committedOperationDigest = a.committedOperationDigest;
  e.configurationDigest = a.configurationDigest;
  e.contract = std::string(recovery::kPromotionEvidenceContract);
  e.expiresAt = a.expiresAt;
  e.issuedAt = issued_at;
  e.ownerPrincipalId = a.ownerPrincipalId;
  e.proposedTerm = a.proposedTerm;
  for (int n = 0; n < votes; ++n) {
    recovery::PromotionVote v;
    v.authorityRealmId = e.authorityRealmId;
    v.candidateMemberId = e.candidateMemberId;
    v.committedClosure = e.committedClosure;
    v.committedLogPosition = e.committedLogPosition;
    v.committedOperationDigest = e.committedOperationDigest;
    v.configurationDigest = e.configurationDigest;
    v.contract = std::string(recovery::kPromotionVoteContract);
    v.issuedAt = issued_at;
    v.memberId = "member-voter-" + std::to_string(n + 1);
    v.ownerPrincipalId = e.ownerPrincipalId;
    v.proposedTerm = e.proposedTerm;
    v.signature = signature_64(static_cast<std::uint8_t>(20 + n));
    e.votes.push_back(std::move(v));
  }
  return e;
}

std::string recovery_evidence_digest(const json::Value& evidence) {
  return recovery::labeled_sha256_digest(recovery::kPromotionEvidenceContract, canonical(evidence));
}

json::Value recovery_preparation_result(const recovery::PreparationAuthorization& a, std::string intent_id,
                                        const json::Value& evidence, std::string consumed_at) {
  json::Value::Object request{{"contract", json::Value(recovery::kTakeoverRequestContract)},
                              {"promotionEvidence", evidence}};
  recovery::PreparationResultWire w{json::Value(std::move(request)),
                                    std::string(recovery::kPreparationResultContract),
                                    std::move(intent_id),
                                    "evidence_ready",
                                    a.authorizationId,
                                    recovery_evidence_digest(evidence),
                                    std::move(consumed_at)};
  return json::to_value(recovery::kPreparationResultWire, w);
}

recovery::RecoveryPromotionAuthorization recovery_takeover_authorization(
    const recovery::RecoveryPromotionExpectation& scope, const recovery::PromotionEvidence& e,
    std::string evidence_digest, std::int64_t issued_at) {
  recovery::RecoveryPromotionAuthorization a;
  a.authorizationId = "ta-0001";
  a.authorityRealmId = scope.authorityRealmId;
  a.candidateMemberId = e.candidateMemberId;
  a.committedClosure = e.committedClosure;
  a.committedLogPosition = e.committedLogPosition;
  a.committedOperationDigest = e.committedOperationDigest;
  a.configurationDigest = e.configurationDigest;
  a.contract = std::string(recovery::kTakeoverAuthorizationContract);
  a.currentTerm = e.proposedTerm - 1;
  a.currentWriterFenceDigest = digest_of('5');
  a.expiresAt = issued_at + 60;
  a.failedWriterMemberId = "member-lost";
  a.issuedAt = issued_at;
  a.nonce = "nonce-takeover-0001";
  a.ownerPrincipalId = scope.ownerPrincipalId;
  a.promotionEvidenceDigest = std::move(evidence_digest);
  a.proposedTerm = e.proposedTerm;
  a.purpose = "manual_actor_takeover";
  a.recoveryAuthorityId = scope.recoveryAuthorityId;
  a.recoveryKeyRef = scope.recoveryKeyRef;
  return a;
}

json::Value recovery_takeover_answer(const recovery::RecoveryPromotionAuthorization& a, std::string intent_id,
                                     const recovery::RecoveryPromotionExpectation& scope) {
  auto authorization = json::to_value(recovery::kRecoveryPromotionAuthorization, a);
  const std::string c = canonical(authorization);
  authorization.as_object().emplace("signature", json::Value(""));
  json::Value::Object intent{
      {"contract", json::Value("quillmarsh.keystead.signing-intent.v1")},
      {"intentId", json::Value(std::move(intent_id))},
      {"operationKind", json::Value("protected_failover_takeover")},
      {"actorRegistrationRef", json::Value(scope.actorRegistrationId)},
      {"requestedKeyRef", json::Value(scope.recoveryKeyRef)},
      {"protectedFailoverTakeover",
       json::Value(json::Value::Object{{"authorization", std::move(authorization)}})},
  };
  json::Value::Object review{
      {"candidateMemberId", json::Value(a.candidateMemberId)},
      {"committedClosure", json::to_value(recovery::kDataClosure, a.committedClosure)},
      {"committedLogPosition", json::Value(a.committedLogPosition)},
      {"currentTerm", json::Value(a.currentTerm)},
      {"expiresAt", json::Value(a.expiresAt)},
      {"failedWriterMemberId", json::Value(a.failedWriterMemberId)},
      {"proposedTerm", json::Value(a.proposedTerm)},
  };
  json::Value::Object answer{
      {"authorizationDigest", json::Value(recovery::labeled_sha256_digest(recovery::kTakeoverAuthorizationContract, c))},
      {"contract", json::Value(recovery::kTakeoverAnswerContract)},
      {"intent", json::Value(std::move(intent))},
      {"review", json::Value(std::move(review))},
      {"signingMessage", json::Value(std::string(recovery::kTakeoverAuthorizationContract) + "\n" + c)},
  };
  return json::Value(std::move(answer));
}

FakeRecoveryActor::FakeRecoveryActor(FakeKeysteadActor& actor, recovery::RecoveryPromotionExpectation scope)
    : actor_(actor), scope_(std::move(scope)) {
  actor_.http().handle("POST", std::string(kPreparationPath),
                       [this](const ReceivedRequest& r) { return request_preparation(r); });
  actor_.http().handle("POST", std::string(kTakeoverPath),
                       [this](const ReceivedRequest& r) { return request_takeover(r); });
}

FakeRecoveryActor::FakeRecoveryActor(FakeKeysteadActor& actor, recovery::RecoveryPromotionExpectation scope,
                                     ProofCheckedByServer)
    : actor_(actor), scope_(std::move(scope)), proof_checked_by_server_(true) {}

std::optional<ScriptedAnswer> FakeRecoveryActor::answer_checked(const ReceivedRequest& request) {
  if (request.method != "POST") return std::nullopt;
  if (request.path == kPreparationPath) return request_preparation(request);
  if (request.path == kTakeoverPath) return request_takeover(request);
  if (!request.path.starts_with(kIntents)) return std::nullopt;
  const std::string rest = request.path.substr(kIntents.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string intent_id = rest.substr(0, slash);
  const std::string_view step = std::string_view(rest).substr(slash);
  bool preparation = false;
  bool takeover = false;
  {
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

bool FakeRecoveryActor::proof_holds(const ReceivedRequest& request) const {
  if (proof_checked_by_server_) return true;
  auto proof = request.header(std::string(gateway::kGatewayProofHeader));
  return proof && *proof == actor_.proofs()->proof_for(request.method, request.path, request.body);
}

bool FakeRecoveryActor::signature_holds(const json::Value& approval, const std::string& message,
                                        const std::string& intent_id, std::string_view contract) const {
  auto read = json::read_value(recovery::kRecoveryPromotionApproval, approval);
  if (!read || read->contract != contract || read->intentId != intent_id) return false;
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
  if (!proof_holds(request)) return refusal(401, "gateway proof");
  if (request.body != R"({"contract":"quillmarsh.actor-protected-profile-takeover-preparation-request.v1"})") {
    return refusal(400, "request");
  }
  std::string intent_id;
  json::Value answer;
  {
    std::lock_guard hold(lock_);
    ++preparation_requests_;
    if (preparation_request_failures > 0) {
      --preparation_request_failures;
      return refusal(503, "unavailable");
    }
    intent_id = "ksi-prep-" + std::to_string(next_intent_++);
    auto authorization = recovery_preparation_authorization(scope_, now_seconds());
    answer = recovery_preparation_answer(authorization, intent_id, "realm-main", scope_.actorRegistrationId);
    preparations_[intent_id] = {authorization, answer.find("signingMessage")->as_string()};
  }
  if (!proof_checked_by_server_) {
    actor_.http().handle("POST", std::string(kIntents) + intent_id + "/authorize-takeover-preparation",
                         [this, intent_id](const ReceivedRequest& r) { return authorize_preparation(r, intent_id); });
  }
  if (spoil_preparation_answer) spoil_preparation_answer(answer);
  return ScriptedAnswer::json(200, json::write_compact(answer));
}

ScriptedAnswer FakeRecoveryActor::authorize_preparation(const ReceivedRequest& request, const std::string& intent_id) {
  if (!proof_holds(request)) return refusal(401, "gateway proof");
  auto body = json::parse(request.body);
  std::lock_guard hold(lock_);
  approval_bodies_.push_back(request.body);
  if (preparation_authorize_failures > 0) {
    --preparation_authorize_failures;
    return refusal(503, "unavailable");
  }
  const auto& issued = preparations_.at(intent_id);
  if (!body || !signature_holds(*body, issued.signingMessage, intent_id, recovery::kPreparationApprovalContract)) {
    return refusal(403, "signature");
  }
  ++accepted_preparations_;
  const auto now = now_seconds();
  auto evidence = json::to_value(recovery::kPromotionEvidence,
                                 recovery_promotion_evidence(issued.authorization, issued.authorization.issuedAt));
  auto result = recovery_preparation_result(issued.authorization, intent_id, evidence, time_text(now));
  if (spoil_preparation_result) spoil_preparation_result(result);
  evidence_ = result.find("takeoverRequest")->find("promotionEvidence") != nullptr
                  ? std::optional<json::Value>(*result.find("takeoverRequest")->find("promotionEvidence"))
                  : std::nullopt;
  return ScriptedAnswer::json(200, json::write_compact(result));
}

ScriptedAnswer FakeRecoveryActor::request_takeover(const ReceivedRequest& request) {
  if (!proof_holds(request)) return refusal(401, "gateway proof");
  auto body = json::parse(request.body);
  std::string intent_id;
  json::Value answer;
  {
    std::lock_guard hold(lock_);
    ++takeover_requests_;
    if (takeover_request_failures > 0) {
      --takeover_request_failures;
      return refusal(503, "unavailable");
    }
    const auto* evidence_value = body ? body->find("promotionEvidence") : nullptr;
    if (!evidence_ || evidence_value == nullptr || *evidence_value != *evidence_ ||
        *body->find("contract") != json::Value(recovery::kTakeoverRequestContract)) {
      return refusal(409, "evidence");
    }
    auto evidence = json::read_value(recovery::kPromotionEvidence, *evidence_value);
    if (!evidence) return refusal(400, "evidence");
    intent_id = "ksi-takeover-" + std::to_string(next_intent_++);
    auto authorization =
        recovery_takeover_authorization(scope_, *evidence, recovery_evidence_digest(*evidence_value), now_seconds());
    answer = recovery_takeover_answer(authorization, intent_id, scope_);
    takeovers_[intent_id] = {authorization, answer.find("signingMessage")->as_string()};
  }
  if (!proof_checked_by_server_) {
    actor_.http().handle("POST", std::string(kIntents) + intent_id + "/authorize-takeover",
                         [this, intent_id](const ReceivedRequest& r) { return authorize_takeover(r, intent_id); });
  }
  if (spoil_takeover_answer) spoil_takeover_answer(answer);
  return ScriptedAnswer::json(200, json::write_compact(answer));
}

ScriptedAnswer FakeRecoveryActor::authorize_takeover(const ReceivedRequest& request, const std::string& intent_id) {
  if (!proof_holds(request)) return refusal(401, "gateway proof");
  auto body = json::parse(request.body);
  std::lock_guard hold(lock_);
  approval_bodies_.push_back(request.body);
  if (takeover_authorize_failures > 0) {
    --takeover_authorize_failures;
    return refusal(503, "unavailable");
  }
  const auto& issued = takeovers_.at(intent_id);
  if (!body || !signature_holds(*body, issued.signingMessage, intent_id, recovery::kTakeoverApprovalContract)) {
    return refusal(403, "signature");
  }
  ++accepted_takeovers_;
  const auto& a = issued.authorization;
  recovery::RecoveryPromotionResult result{std::string(recovery::kTakeoverResultContract),
                                           intent_id,
                                           "completed",
                                           a.authorizationId,
                                           a.failedWriterMemberId,
                                           a.candidateMemberId,
                                           a.proposedTerm,
                                           digest_of('6'),
                                           time_text(now_seconds())};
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
std::vector<std::string> FakeRecoveryActor::approval_bodies() const {
  std::lock_guard hold(lock_);
  return approval_bodies_;
}

}  // namespace quillmarsh::test_support
