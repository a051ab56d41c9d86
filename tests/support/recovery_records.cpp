/*
 * Builds the records of a recovery, from the preparation through the promotion evidence to the
 * takeover, so that they fit together. Each later record copies its members and terms from an
 * earlier one or from the shared scope, so a chain built in order agrees with itself. Digests over
 * whole records and the messages to sign are computed from canonical JSON, while signatures and
 * the remaining digests are filler of the right form. Issue times come from the caller and the
 * clock is never read, so equal inputs give equal records.
 */
#include "tests/support/recovery_records.hpp"

#include <utility>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/record.hpp"
#include "base/time/rfc3339.hpp"
#include "core/recovery/recovery_promotion.hpp"
#include "core/recovery/recovery_promotion_preparation.hpp"

namespace quillmarsh::test_support {
namespace {

// Form only, like the signatures: digest_of('1') is "sha256:" and 64 ones. Callers pass a
// different digit for each role, so that digests put in the wrong place do not compare equal.
std::string digest_of(char c) { return "sha256:" + std::string(64, c); }
// Form only: 64 bytes in padded standard Base64.
std::string signature_64(std::uint8_t fill) { return base64_encode(std::vector<std::uint8_t>(64, fill)); }

// The result is dereferenced without a check, so the value must be one that has a canonical form.
std::string canonical(const json::Value& value) { return *recovery::canonical_json_text(value); }

// The intent carries its times as text, while the authorizations carry Unix seconds.
std::string time_text(std::int64_t seconds) { return format_rfc3339_seconds(UtcTime::from_unix_seconds(seconds)); }

}  // namespace

// Realm, owner, authority and key come from the scope; the rest is fixed. It is valid for 60
// seconds, so one issued at 1000 expires at 1060.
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
  // One above currentTerm. recovery_takeover_authorization counts back from this value, so the two
  // must stay one apart for both authorizations to name the same current term.
  a.proposedTerm = 4;
  a.purpose = "manual_actor_takeover_preparation";
  a.recoveryAuthorityId = scope.recoveryAuthorityId;
  a.recoveryKeyRef = scope.recoveryKeyRef;
  // Empty but present: the preparation answer hashes the authorization once with this member and
  // once without it.
  a.signature = "";
  return a;
}

// Wraps the authorization in a signing intent and a review. Every value they share is taken from
// it, so a test that changes the authorization before calling this still gets an answer that
// agrees with itself.
json::Value recovery_preparation_answer(const recovery::PreparationAuthorization& a, std::string intent_id,
                                        std::string actor_hub_id, std::string actor_registration_id) {
  const auto with_signature = json::to_value(recovery::kPreparationAuthorization, a);
  // Two forms are needed: the intent's payload hash covers the authorization with its empty
  // signature, while the digest and the message to sign cover it with the member removed
  // altogether.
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
  // Plain SHA-256 in hex over the form with the signature, unlike authorizationDigest below, which
  // is labeled and leaves the signature out.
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
  // The contract name, a newline and the canonical text: the same label and text that go into the
  // digest above.
  r.signingMessage = std::string(recovery::kPreparationAuthorizationContract) + "\n" + t2;
  r.review = {a.currentWriterMemberId, a.candidateMemberId,          a.currentTerm,
              a.proposedTerm,          a.committedLogPosition,       a.committedOperationDigest,
              a.committedClosure,      a.expiresAt,                  std::string(recovery::kSecondApprovalNotice)};
  return json::to_value(recovery::kRecoveryPromotionPreparationResponse, r);
}

// Carries the preparation's committed state and proposed term on to the evidence and to each vote.
// It expires with the preparation, not 60 seconds after its own issue: for a preparation that
// expires at 1060, evidence issued at 1030 still ends at 1060.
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
  // The votes copy from the evidence, so its members must be set before this loop. With votes = 2
  // the voters are "member-voter-1" and "member-voter-2", their signatures filled with 20 and 21
  // to tell them apart; 0 gives evidence without votes.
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

// Takes the JSON rather than the record, so the digest covers exactly the document a test sends,
// with any change made to it.
std::string recovery_evidence_digest(const json::Value& evidence) {
  return recovery::labeled_sha256_digest(recovery::kPromotionEvidenceContract, canonical(evidence));
}

// The evidence goes into the takeover request unchanged and its digest is taken from the same
// value, so the two match even for altered evidence. The intent id is not compared with anything:
// pass the one given to recovery_preparation_answer if the two are to belong together.
json::Value recovery_preparation_result(const recovery::PreparationAuthorization& a, std::string intent_id,
                                        const json::Value& evidence, std::string consumed_at) {
  json::Value::Object request{{"contract", json::Value(recovery::kTakeoverRequestContract)},
                              {"promotionEvidence", evidence}};
  // Filled by position, so the values must stay in the order in which PreparationResultWire
  // declares its members.
  recovery::PreparationResultWire w{std::string(recovery::kPreparationResultContract),
                                    std::move(intent_id),
                                    "evidence_ready",
                                    a.authorizationId,
                                    recovery_evidence_digest(evidence),
                                    json::Value(std::move(request)),
                                    std::move(consumed_at)};
  return json::to_value(recovery::kPreparationResultWire, w);
}

// The account and app come from the session and the expectation from the scope. Nothing is
// compared between them, so a test can also pair a session with a scope or authorization that does
// not belong to it.
recovery::RetainedPreparationApproval recovery_retained_preparation(const session::DesktopLinkedSession& session,
                                                                    const recovery::RecoveryPromotionExpectation& scope,
                                                                    recovery::PreparationApproval approval,
                                                                    recovery::PreparationAuthorization authorization) {
  recovery::RetainedPreparationApproval r;
  r.contract = std::string(recovery::kRetainedPreparationContract);
  r.approval = std::move(approval);
  r.expected = scope;
  r.principalId = session.principalId;
  r.actorRegistrationId = session.actorRegistrationId;
  r.actorBaseUrl = session.actorBaseUrl;
  r.applicationId = session.applicationId;
  r.appInstanceId = session.appInstanceId;
  r.authorization = std::move(authorization);
  return r;
}

// Identity members come from the scope; the candidate, committed state and proposed term come from
// the evidence. The digest is taken as given, so it should be recovery_evidence_digest of the same
// evidence unless a mismatch is wanted.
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
  // Evidence for term 4 gives current term 3, as in the preparation.
  a.currentTerm = e.proposedTerm - 1;
  // Differs from the preparation's fence digest, which is made of fours.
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

// Written out as JSON objects instead of through an intent record, with fewer members in the
// intent than the preparation answer has.
json::Value recovery_takeover_answer(const recovery::RecoveryPromotionAuthorization& a, std::string intent_id,
                                     const recovery::RecoveryPromotionExpectation& scope) {
  auto authorization = json::to_value(recovery::kRecoveryPromotionAuthorization, a);
  // Must be taken before the empty signature is added and the authorization is moved into the
  // intent: the digest and the message to sign both cover the text without a signature.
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
  // Repeats values of the authorization, so what is shown for approval agrees with what is signed.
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

}  // namespace quillmarsh::test_support
