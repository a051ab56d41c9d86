/*
 * Turns an Actor's preparation answer into a review a person can confirm, signs that approval with
 * the host key, keeps it in the credential store, and checks the result that comes back. The
 * signing message, digest and effect text are rebuilt here from the authorization and compared
 * with the Actor's copies. Building the review yields a pending record, approving it signs and
 * retains it, and loading reads the record back and validates it again before its result is
 * checked. The retained record is the shared state: it carries the scope, session fields and
 * authorization that the later steps compare against.
 */
#include "core/recovery/recovery_promotion_preparation.hpp"

#include <set>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"
#include "core/recovery/recovery_promotion.hpp"
#include "core/recovery/recovery_promotion_rules.hpp"

namespace quillmarsh::recovery {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using namespace promotion_rules;

// Nearly every refusal below returns this one error, so a caller learns that a check failed but
// not which one. Errors from the session check, the signer, the store and the canonical text are
// passed on or mapped separately.
auto preparation_mismatched() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }

// A double holds every integer up to this value exactly, so a term within it survives JSON readers
// that keep numbers as doubles. The canonical text itself allows the wider signed 64-bit range.
constexpr std::int64_t kMaxProposedTerm = 9'007'199'254'740'991;    // 2^53 - 1
constexpr std::size_t kMaxVotes = 64;

// Borrows the bytes without copying them, so the view must not outlive the SecretBytes it came
// from. Both callers parse it within the same expression.
std::string_view preparation_bytes_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The authorization's canonical text, with or without its signature member.
Result<std::string, CoreError> authorization_text(const PreparationAuthorization& a, bool with_signature) {
  // The two forms serve different checks: the full text feeds the intent's payload hash, while the
  // text without the signature member feeds the signing message and the authorization digest. The
  // member is erased from a fresh value, so the caller's authorization stays as it was.
  auto value = json::to_value(kPreparationAuthorization, a);
  if (!with_signature) value.as_object().erase("signature");
  return canonical_json_text(value);
}

// Recomputes the digest when a retained record is loaded. Label and text must stay the same as in
// build_recovery_preparation_review, or stored approvals would stop matching.
Result<std::string, CoreError> preparation_authorization_digest(const PreparationAuthorization& a) {
  auto text = authorization_text(a, false);
  if (!text) return unexpected(text.error());
  return labeled_sha256_digest(kPreparationAuthorizationContract, *text);
}

// The intent and the result carry RFC 3339 text while authorizations carry Unix seconds; this
// brings the former to the latter's unit. Text that does not parse gives nullopt, which the
// callers refuse.
std::optional<std::int64_t> whole_seconds(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return parsed->unix_seconds();
}

// The view shown to the person is filled from the authorization, not from the Actor's review. This
// comparison makes sure the two tell the same story, including the fixed notice that a second
// approval follows.
bool preparation_review_matches_authorization(const ReviewWire& r, const PreparationAuthorization& a) {
  return r.currentWriterMemberId == a.currentWriterMemberId && r.candidateMemberId == a.candidateMemberId &&
         r.currentTerm == a.currentTerm && r.proposedTerm == a.proposedTerm &&
         r.committedLogPosition == a.committedLogPosition && r.committedOperationDigest == a.committedOperationDigest &&
         r.committedClosure == a.committedClosure && r.expiresAt == a.expiresAt && r.effect == kSecondApprovalNotice;
}

// Ties the evidence to the authorization that was approved, then ties each vote to the evidence.
// The first failing check ends the validation.
Result<void, CoreError> validate_promotion_evidence(const PromotionEvidence& e, const PreparationAuthorization& a,
                                                    std::int64_t now) {
  if (e.contract != kPromotionEvidenceContract || e.authorityRealmId != a.authorityRealmId ||
      e.ownerPrincipalId != a.ownerPrincipalId || e.configurationDigest != a.configurationDigest ||
      e.candidateMemberId != a.candidateMemberId || e.proposedTerm != a.proposedTerm ||
      e.committedLogPosition != a.committedLogPosition || e.committedOperationDigest != a.committedOperationDigest ||
      e.committedClosure != a.committedClosure) {
    return preparation_mismatched();
  }
  // With an authorization running from 1000 to 1300 and now at 1100, evidence issued at 1050 and
  // expiring at 1200 passes. An expiry of 1100 is refused as already over, and 1301 because
  // evidence may not outlive its authorization. The clock allowance loosens only the check for an
  // issue time in the future.
  if (e.issuedAt < a.issuedAt || e.issuedAt > now + kClockAllowance || e.expiresAt <= now ||
      e.expiresAt <= e.issuedAt || e.expiresAt > a.expiresAt) {
    return preparation_mismatched();
  }
  // From 1 to 64 votes are accepted. The bound is tested before the loop, so an oversized list
  // costs no per-vote work.
  if (e.votes.empty() || e.votes.size() > kMaxVotes || !is_canonical_64_byte_signature_text(e.candidateSignature)) {
    return preparation_mismatched();
  }
  std::set<std::string> members;
  for (const auto& v : e.votes) {
    // insert reports false in its second field when the member is already in the set, so a second
    // vote from one member refuses the whole evidence instead of being counted or skipped.
    if (v.contract != kPromotionVoteContract || !is_recovery_identifier(v.memberId) ||
        !members.insert(v.memberId).second) {
      return preparation_mismatched();
    }
    // The closure is compared with the authorization's copy, which was already found equal to the
    // evidence's, so all three agree.
    if (v.authorityRealmId != e.authorityRealmId || v.ownerPrincipalId != e.ownerPrincipalId ||
        v.configurationDigest != e.configurationDigest || v.candidateMemberId != e.candidateMemberId ||
        v.proposedTerm != e.proposedTerm || v.committedLogPosition != e.committedLogPosition ||
        v.committedOperationDigest != e.committedOperationDigest || v.committedClosure != a.committedClosure) {
      return preparation_mismatched();
    }
    // The vote's window is half open: for an authorization from 1000 to 1300, votes issued at 1000
    // and 1299 pass and one issued at 1300 does not.
    if (v.issuedAt < a.issuedAt || v.issuedAt >= a.expiresAt || !is_canonical_64_byte_signature_text(v.signature)) {
      return preparation_mismatched();
    }
  }
  return {};
}

}  // namespace

// Saving, loading and classifying all use this name, giving one preparation entry per app instance
// under the application's service name. Changing the format would make entries already stored look
// absent.
std::string recovery_preparation_entry_name(const session::DesktopLinkedSession& session) {
  return std::string(kPreparationPendingEntryPrefix) + session.appInstanceId;
}

// The Actor's summary must equal this text byte for byte, so any change of wording here refuses
// answers that still use the old one. Candidate node-b, term 5 and position 40 give a text that
// begins "Authorize node-b to ask current replicas for durable term 5 promotion promises at
// committed log position 40".
std::string preparation_effect_text(const PreparationAuthorization& a) {
  return "Authorize " + a.candidateMemberId + " to ask current replicas for durable term " +
         std::to_string(a.proposedTerm) + " promotion promises at committed log position " +
         std::to_string(a.committedLogPosition) +
         ". A retained quorum irreversibly fences the previous writer, but does not install the replacement until a "
         "separate approval reviews complete evidence.";
}

// Three parties must agree: the session has to be current, the scope has to belong to that
// session, and the Actor client has to have been set up for the same account, app instance and
// address.
Result<void, CoreError> check_recovery_context(const services::ActorClient& actor,
                                               const RecoveryPromotionExpectation& scope,
                                               const session::DesktopLinkedSession& session,
                                               const services::VerifiedApplicationIdentity& identity,
                                               const Clock& clock) {
  if (auto current = session::verify_linked_session_current(session, identity, clock); !current) {
    return unexpected(current.error());
  }
  // Both addresses are compared as the href of a parsed Url rather than as raw text. A session
  // address that does not parse is refused.
  auto actor_url = Url::parse(session.actorBaseUrl);
  if (!actor_url) return preparation_mismatched();
  // The recovery authority is the session's own device, so a scope naming another device fails
  // even under the same principal.
  if (scope.ownerPrincipalId != session.principalId || scope.actorRegistrationId != session.actorRegistrationId ||
      scope.recoveryAuthorityId != session.deviceId) {
    return preparation_mismatched();
  }
  const auto& id = actor.identity;
  const services::VerifiedApplicationIdentity actor_application{id.platform, id.applicationId, id.signerIdentity};
  // The account space revision is compared as well, so a client set up under a different revision
  // is refused although its account matches.
  if (id.principalId != session.principalId || id.accountSpaceId != session.accountSpaceId ||
      id.accountSpaceRevision != session.accountSpaceRevision ||
      id.actorRegistrationId != session.actorRegistrationId || id.appInstanceId != session.appInstanceId ||
      actor_application != identity || actor.base_url.href() != actor_url->href()) {
    return preparation_mismatched();
  }
  return {};
}

// Runs on the Actor's fresh answer and again on every load of the retained record, each time with
// the time the caller passes in. It accepts only the unsigned form.
bool validate_preparation_authorization(const PreparationAuthorization& a, const RecoveryPromotionExpectation& scope,
                                        std::int64_t now) {
  // The signature member must be empty because the person's signature travels apart from the
  // authorization, in the approval record.
  if (a.contract != kPreparationAuthorizationContract || !a.signature.empty() ||
      a.purpose != "manual_actor_takeover_preparation") {
    return false;
  }
  if (a.authorityRealmId != scope.authorityRealmId || a.ownerPrincipalId != scope.ownerPrincipalId ||
      a.recoveryAuthorityId != scope.recoveryAuthorityId || a.recoveryKeyRef != scope.recoveryKeyRef) {
    return false;
  }
  // The candidate's id ends up in the confirmation phrase the person must repeat; the identifier
  // rule keeps spaces and line breaks out of it.
  for (const auto* id : {&a.authorizationId, &a.authorityRealmId, &a.ownerPrincipalId, &a.recoveryAuthorityId,
                         &a.recoveryKeyRef, &a.currentWriterMemberId, &a.candidateMemberId, &a.nonce}) {
    if (!is_recovery_identifier(*id)) return false;
  }
  if (a.candidateMemberId == a.currentWriterMemberId) return false;
  for (const auto* digest : {&a.configurationDigest, &a.currentWriterFenceDigest, &a.committedOperationDigest}) {
    if (!is_sha256_digest_text(*digest)) return false;
  }
  if (!valid_closure(a.committedClosure)) return false;
  // The current term starts at 1 and the proposed term must be higher, though not necessarily the
  // next: 4 to 5 and 4 to 9 pass, 4 to 4 does not. Log position 0 is allowed.
  if (a.currentTerm <= 0 || a.proposedTerm <= a.currentTerm || a.proposedTerm > kMaxProposedTerm ||
      a.committedLogPosition < 0) {
    return false;
  }
  return valid_window(a.issuedAt, a.expiresAt, now);
}

// Nothing is stored or signed here. The pending record is filled only after the whole answer has
// been checked, and approve_and_retain_recovery_preparation signs from that record.
Result<PendingRecoveryPreparation, CoreError> build_recovery_preparation_review(
    std::string_view answer, const RecoveryPromotionExpectation& scope, UtcTime now) {
  // The size is bounded before parsing; exactly 65,536 bytes still pass.
  if (answer.empty() || answer.size() > kRecoveryAnswerMaxBytes) return preparation_mismatched();
  auto response = json::read_text(kRecoveryPromotionPreparationResponse, answer);
  if (!response) return preparation_mismatched();
  const auto& intent = response->intent;
  const auto& a = intent.protectedFailoverTakeoverPreparation;
  auto t1 = authorization_text(a, true);
  if (!t1) return unexpected(t1.error());
  auto t2 = authorization_text(a, false);
  if (!t2) return unexpected(t2.error());
  // The message is the contract label, a line feed and the canonical text without the signature.
  // The digest below covers these same bytes, because labeled_sha256_digest joins label and text
  // in the same way.
  const std::string signing_message = std::string(kPreparationAuthorizationContract) + "\n" + *t2;
  const std::string digest = labeled_sha256_digest(kPreparationAuthorizationContract, *t2);
  auto created = whole_seconds(intent.createdAt);
  auto expires = whole_seconds(intent.expiresAt);
  if (!created || !expires) return preparation_mismatched();
  const std::string effect = preparation_effect_text(a);

  if (response->contract != kPreparationAnswerContract || intent.contract != "quillmarsh.keystead.signing-intent.v1" ||
      !is_recovery_identifier(intent.intentId) || !is_recovery_identifier(intent.actorHubId) ||
      intent.actorRegistrationRef != scope.actorRegistrationId || intent.requestedKeyRef != scope.recoveryKeyRef ||
      intent.requestedKeyClass != "device_manager" ||
      intent.operationKind != "protected_failover_takeover_preparation") {
    return preparation_mismatched();
  }
  // This hash differs from the authorization digest: it is plain lowercase hex without the
  // "sha256:" prefix, has no label in front, and covers the text with its signature member.
  if (intent.audience.kind != "actor_hub" || intent.audience.id != intent.actorHubId ||
      intent.payloadHash.algorithm != "sha256" || intent.payloadHash.value != lower_hex_encode(crypto::sha256(*t1))) {
    return preparation_mismatched();
  }
  if (intent.humanSummary.title != "Prepare protected Actor recovery" || intent.humanSummary.effect != effect ||
      intent.humanSummary.risk != "high" || !intent.requiresInteractiveApproval) {
    return preparation_mismatched();
  }
  // The outer intent repeats the nonce and times of the authorization inside it. Requiring
  // equality stops an intent from showing another lifetime than the one being signed.
  if (intent.nonce != a.nonce || *created != a.issuedAt || *expires != a.expiresAt) return preparation_mismatched();
  // The Actor's attestation is checked for its form only.
  if (intent.actorAttestation.algorithm != "Ed25519" || !is_recovery_identifier(intent.actorAttestation.keyId) ||
      !is_canonical_64_byte_signature_text(intent.actorAttestation.signature)) {
    return preparation_mismatched();
  }
  // The Actor's digest and message serve only for comparison; the locally built ones are kept and
  // later signed. Since the messages must be equal, the size limit on the Actor's copy bounds the
  // local one too.
  if (response->authorizationDigest != digest || response->signingMessage != signing_message ||
      response->signingMessage.size() > kRecoverySigningMessageMaxBytes) {
    return preparation_mismatched();
  }
  if (!preparation_review_matches_authorization(response->review, a)) return preparation_mismatched();
  if (!validate_preparation_authorization(a, scope, now.unix_seconds())) return preparation_mismatched();

  PendingRecoveryPreparation pending;
  pending.authorization = a;
  pending.authorizationDigest = digest;
  pending.signingMessage = signing_message;
  pending.intentId = intent.intentId;
  // The handle covers both the intent id and the signing message, so a handle from another review
  // fails at approval. An identifier cannot contain a line feed, so the boundary between the two
  // parts is unambiguous.
  pending.view = RecoveryPreparationReviewView{
      .handle = labeled_sha256_digest(kPreparationReviewHandleLabel, intent.intentId + "\n" + signing_message),
      .currentWriter = a.currentWriterMemberId,
      .proposedWriter = a.candidateMemberId,
      .currentTerm = a.currentTerm,
      .proposedTerm = a.proposedTerm,
      .committedLogPosition = a.committedLogPosition,
      .committedCheckpoint = a.committedClosure.checkpoint,
      .committedObjectCount = a.committedClosure.objectCount,
      .committedByteCount = a.committedClosure.byteCount,
      .expiresAt = a.expiresAt,
      .warning = std::string(kSecondApprovalNotice),
      .secondApprovalRequired = true,
      .confirmation = "PREPARE TAKEOVER AS " + a.candidateMemberId,
  };
  return pending;
}

// The order matters: session, scope, key, the person's confirmation and expiry are all checked
// before the key is used, and the record is written only after a second session check.
Result<void, CoreError> approve_and_retain_recovery_preparation(
    const PendingRecoveryPreparation& pending, std::string_view handle, std::string_view confirmation,
    const keystead::ProtectedHostKey& key, const RecoveryPromotionExpectation& scope,
    const session::DesktopLinkedSession& session, const services::VerifiedApplicationIdentity& identity,
    const custody::CredentialStore& store, const Clock& clock) {
  if (auto current = session::verify_linked_session_current(session, identity, clock); !current) {
    return unexpected(current.error());
  }
  if (scope.ownerPrincipalId != session.principalId || scope.actorRegistrationId != session.actorRegistrationId ||
      scope.recoveryAuthorityId != session.deviceId) {
    return preparation_mismatched();
  }
  // The reference is derived from the key's public half, so a key other than the one named in the
  // scope is turned away before it signs.
  if (keystead::desktop_key_ref(key.descriptor.publicKey) != scope.recoveryKeyRef) return preparation_mismatched();
  // Both are compared exactly. For candidate node-b the person must give "PREPARE TAKEOVER AS
  // node-b"; other letter case or an extra space is refused.
  if (handle != pending.view.handle || confirmation != pending.view.confirmation) return preparation_mismatched();
  // The expiry second itself already counts as expired, as it does in
  // classify_retained_recovery_preparation.
  if (clock.now().unix_seconds() >= pending.authorization.expiresAt) return preparation_mismatched();
  auto der = keystead::host_sign_recovery_promotion_preparation_authorization(key, pending.authorization.authorizationId,
                                                                              pending.signingMessage);
  if (!der) return unexpected(der.error());

  // The session may have changed while the key was signing. If it is no longer current, the
  // signature is dropped without being stored.
  if (auto current = session::verify_linked_session_current(session, identity, clock); !current) {
    return unexpected(current.error());
  }
  // The scope and session fields are stored beside the approval so that loading can prove the
  // record belongs to the same context.
  RetainedPreparationApproval retained{
      .contract = std::string(kRetainedPreparationContract),
      .approval = {std::string(kPreparationApprovalContract), pending.intentId, pending.authorizationDigest,
                   base64_encode(*der)},
      .expected = scope,
      .principalId = session.principalId,
      .actorRegistrationId = session.actorRegistrationId,
      .actorBaseUrl = session.actorBaseUrl,
      .applicationId = session.applicationId,
      .appInstanceId = session.appInstanceId,
      .authorization = pending.authorization,
  };
  // An entry already holding other bytes, even just another signature over the same message, is
  // left in place and the call fails. The first retained approval therefore wins.
  return retain_once(store, session.applicationId, recovery_preparation_entry_name(session),
                     json::write_text(kRetainedPreparationApproval, retained));
}

Result<RetainedPreparationApproval, CoreError> load_retained_recovery_preparation(
    const RecoveryPromotionExpectation& scope, const session::DesktopLinkedSession& session,
    const services::VerifiedApplicationIdentity& identity, const Clock& clock, const custody::CredentialStore& store) {
  if (auto current = session::verify_linked_session_current(session, identity, clock); !current) {
    return unexpected(current.error());
  }
  auto stored = custody::read_stored_credential(store, session.applicationId, recovery_preparation_entry_name(session));
  // An absent entry and an unusable store give different errors, so a caller can tell that nothing
  // was retained from not being able to look.
  if (stored.not_found()) return unexpected(CoreError(CoreErrorKind::ActorAccountLinkRequired));
  if (!stored.found()) return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
  auto retained = json::read_text(kRetainedPreparationApproval, preparation_bytes_text(stored.bytes()));
  if (!retained) return preparation_mismatched();
  const auto& r = *retained;
  if (r.contract != kRetainedPreparationContract || r.expected != scope || r.principalId != session.principalId ||
      r.actorRegistrationId != session.actorRegistrationId || r.actorBaseUrl != session.actorBaseUrl ||
      r.applicationId != session.applicationId || r.appInstanceId != session.appInstanceId ||
      r.approval.contract != kPreparationApprovalContract || !is_recovery_identifier(r.approval.intentId)) {
    return preparation_mismatched();
  }
  // The digest is recomputed from the stored authorization instead of being taken from the record,
  // so an authorization that no longer matches its approval is refused.
  auto digest = preparation_authorization_digest(r.authorization);
  if (!digest) return unexpected(digest.error());
  if (*digest != r.approval.authorizationDigest || !is_canonical_signature_text(r.approval.signature) ||
      !validate_preparation_authorization(r.authorization, scope, clock.now().unix_seconds())) {
    return preparation_mismatched();
  }
  // r refers into retained, so it must not be used once the record has been moved out.
  return std::move(*retained);
}

// Compares the retained record with the client that is to carry it, without needing the session.
// The record's own scope must also agree with its principal and registration.
Result<void, CoreError> check_retained_preparation_context(const services::ActorClient& actor,
                                                           const RetainedPreparationApproval& r) {
  const auto& id = actor.identity;
  // A failed parse is caught in the condition below, where the test of url has to stay ahead of
  // the call to href.
  auto url = Url::parse(r.actorBaseUrl);
  if (r.expected.ownerPrincipalId != r.principalId || r.expected.actorRegistrationId != r.actorRegistrationId ||
      r.applicationId != id.applicationId || r.appInstanceId != id.appInstanceId || r.principalId != id.principalId ||
      r.actorRegistrationId != id.actorRegistrationId || !url || url->href() != actor.base_url.href()) {
    return preparation_mismatched();
  }
  return {};
}

// Accepts a result only for the retained approval: intent id, authorization id and evidence must
// all lead back to it.
Result<PreparationResult, CoreError> check_preparation_result(std::string_view answer,
                                                              const RetainedPreparationApproval& retained,
                                                              UtcTime now) {
  if (answer.empty() || answer.size() > kRecoveryAnswerMaxBytes) return preparation_mismatched();
  auto result = json::read_text(kPreparationResultWire, answer);
  if (!result) return preparation_mismatched();
  auto consumed = whole_seconds(result->consumedAt);
  if (!consumed) return preparation_mismatched();
  const auto& request = result->takeoverRequest;
  // Besides refusing extra members, this guarantees that both names are present, which is why the
  // find results below are dereferenced without a null test.
  if (!has_exact_members(request, {"contract", "promotionEvidence"})) return preparation_mismatched();
  const auto* contract = request.find("contract");
  if (!contract->is_string() || contract->as_string() != kTakeoverRequestContract) return preparation_mismatched();
  const auto& evidence_value = *request.find("promotionEvidence");
  if (!evidence_value.is_object()) return preparation_mismatched();
  auto evidence = json::read_value(kPromotionEvidence, evidence_value);
  if (!evidence) return preparation_mismatched();
  const auto& a = retained.authorization;
  if (auto valid = validate_promotion_evidence(*evidence, a, now.unix_seconds()); !valid) {
    return unexpected(valid.error());
  }
  // The digest is taken over the canonical text of the typed evidence that was just validated, so
  // member order or spacing in the answer does not affect it.
  auto evidence_text = canonical_json_text(json::to_value(kPromotionEvidence, *evidence));
  if (!evidence_text) return unexpected(evidence_text.error());
  const std::string evidence_digest = labeled_sha256_digest(kPromotionEvidenceContract, *evidence_text);
  if (result->contract != kPreparationResultContract || result->intentId != retained.approval.intentId ||
      result->state != "evidence_ready" || result->authorizationId != a.authorizationId ||
      result->promotionEvidenceDigest != evidence_digest) {
    return preparation_mismatched();
  }
  if (*consumed < a.issuedAt || *consumed > now.unix_seconds() + kClockAllowance) return preparation_mismatched();
  // Hands on the evidence as the JSON value received, the form build_takeover_request_value takes,
  // rather than the typed copy used for checking.
  return PreparationResult{result->intentId, evidence_value};
}

// Only reports on the entry; it neither changes the store nor checks the digest or signature. That
// is why the best outcome is called usable_or_unproven, and load_retained_recovery_preparation
// still has to validate the record.
RetainedPreparationDisposition classify_retained_recovery_preparation(const session::DesktopLinkedSession& session,
                                                                      const custody::CredentialStore& store,
                                                                      UtcTime now) {
  auto stored = custody::read_stored_credential(store, session.applicationId, recovery_preparation_entry_name(session));
  if (stored.not_found()) return RetainedPreparationDisposition::absent;
  if (!stored.found()) return RetainedPreparationDisposition::unavailable;
  auto retained = json::read_text(kRetainedPreparationApproval, preparation_bytes_text(stored.bytes()));
  if (!retained) return RetainedPreparationDisposition::unreadable;
  // Another session's record is not this session's to judge.
  if (retained->contract != kRetainedPreparationContract || retained->principalId != session.principalId ||
      retained->applicationId != session.applicationId || retained->appInstanceId != session.appInstanceId) {
    return RetainedPreparationDisposition::usable_or_unproven;
  }
  // With an expiry of 1300, a record is still usable_or_unproven at 1299 and expired at 1300.
  if (now.unix_seconds() >= retained->authorization.expiresAt) return RetainedPreparationDisposition::expired;
  return RetainedPreparationDisposition::usable_or_unproven;
}

}  // namespace quillmarsh::recovery
