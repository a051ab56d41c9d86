/*
 * Pairs each plain struct with a `json::record` constant that maps JSON keys to its members, so
 * reading follows the descriptor and the rest of the code works on typed fields. A nested struct
 * is read through its own descriptor, and key runs shared by two records come from small templates
 * that return a `json::FieldGroup`. In the preparation step, data goes from the answer, through
 * the intent and its authorization, to a review view, a signed approval, a retained approval and
 * at last a result. The descriptors hold no checks between members, so agreement between values is
 * left to the functions that use them. A descriptor must stay below the ones it nests, because it
 * needs them declared and initialized first.
 */
#pragma once

// The records of recovery promotion: the recovery scope every pending
// review and retained approval carries, the two authorizations the Actor
// service asks this host to sign, the signed approvals and their retained
// forms in the credential store, the Actor's answers, and the two review
// views the person sees. Integers are signed 64-bit throughout; where a
// value may not be negative the checks say so.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::recovery {

// Each retained form has its own contract text. The text is part of what goes into the credential
// store, so entries written before an edit here would still carry the old one.
inline constexpr std::string_view kRetainedPromotionContract = "quillmarsh.desktop.retained-recovery-promotion.v1";
inline constexpr std::string_view kRetainedPreparationContract =
    "quillmarsh.desktop.retained-recovery-promotion-preparation.v1";
inline constexpr std::string_view kTakeoverApprovalContract =
    "quillmarsh.keystead.protected-failover-takeover-authorization.v1";
// Easily confused with kPreparationAuthorizationContract: both texts end in
// "preparation-authorization.v1", but this one begins
// "quillmarsh.keystead.protected-failover-takeover" and the other
// "quillmarsh.protected-recovery-promotion". They are different values and cannot stand in for
// each other.
inline constexpr std::string_view kPreparationApprovalContract =
    "quillmarsh.keystead.protected-failover-takeover-preparation-authorization.v1";
// The two prefixes part at "pending" and "preparation", so neither is the start of the other and a
// name built on one cannot be taken for a name built on the other, even with the same text after
// the colon.
inline constexpr std::string_view kPromotionPendingEntryPrefix = "recovery-promotion-pending-v1:";
inline constexpr std::string_view kPreparationPendingEntryPrefix = "recovery-promotion-preparation-pending-v1:";

// The recovery scope: every text compared byte for byte.
struct RecoveryPromotionExpectation {
  std::string authorityRealmId;
  std::string ownerPrincipalId;
  std::string actorRegistrationId;
  std::string recoveryAuthorityId;
  std::string recoveryKeyRef;
  // The defaulted comparison takes in all five members, so scopes that differ only in letter case
  // are unequal. A new member joins the comparison by itself, but the descriptor below must be
  // extended by hand.
  friend bool operator==(const RecoveryPromotionExpectation&, const RecoveryPromotionExpectation&) = default;
};

// The keys are spelled out apart from the C++ members. Renaming a member leaves the JSON
// unchanged, while changing a quoted key changes what is read from entries already stored.
inline const auto kRecoveryPromotionExpectation = json::record<RecoveryPromotionExpectation>(
    "RecoveryPromotionExpectation",
    json::field("authorityRealmId", &RecoveryPromotionExpectation::authorityRealmId),
    json::field("ownerPrincipalId", &RecoveryPromotionExpectation::ownerPrincipalId),
    json::field("actorRegistrationId", &RecoveryPromotionExpectation::actorRegistrationId),
    json::field("recoveryAuthorityId", &RecoveryPromotionExpectation::recoveryAuthorityId),
    json::field("recoveryKeyRef", &RecoveryPromotionExpectation::recoveryKeyRef));

// The two steps' approvals have the same four members and differ in their
// contract; each is its own record, named as itself in its reading messages.
template <class Approval>
json::FieldGroup<Approval> approval_fields() {
  using A = Approval;
  // The members are found by name when the template is instantiated, so an approval type that
  // lacks one of the four, or spells it differently, fails to compile at its own descriptor rather
  // than here.
  return json::FieldGroup<A>(json::field("contract", &A::contract), json::field("intentId", &A::intentId),
                             json::field("authorizationDigest", &A::authorizationDigest),
                             json::field("signature", &A::signature));
}

// Has the same members as PreparationApproval but is a separate type, so the compiler refuses an
// approval of one step where the other is expected. With a shared struct only the contract text
// would tell them apart.
struct RecoveryPromotionApproval {
  std::string contract;
  std::string intentId;
  std::string authorizationDigest;
  std::string signature;
  friend bool operator==(const RecoveryPromotionApproval&, const RecoveryPromotionApproval&) = default;
};

inline const auto kRecoveryPromotionApproval = json::record<RecoveryPromotionApproval>(
    "RecoveryPromotionApproval", approval_fields<RecoveryPromotionApproval>());

struct PreparationApproval {
  std::string contract;
  std::string intentId;
  std::string authorizationDigest;
  std::string signature;
  friend bool operator==(const PreparationApproval&, const PreparationApproval&) = default;
};

inline const auto kPreparationApproval =
    json::record<PreparationApproval>("PreparationApproval", approval_fields<PreparationApproval>());

// The committed data as one value: a checkpoint, a digest and two counts. Authorizations, votes,
// evidence and the preparation's review all carry it in this form, so any two of them can be
// compared with a single `==`.
struct DataClosure {
  std::string checkpoint;
  std::string digest;
  // Being signed, the type itself admits -1. A count that must not be negative needs an explicit
  // check after reading.
  std::int64_t objectCount = 0;
  std::int64_t byteCount = 0;
  // Equality covers the counts as well as the digest: two closures with the same checkpoint and
  // digest but object counts of 3 and 4 are unequal.
  friend bool operator==(const DataClosure&, const DataClosure&) = default;
};

inline const auto kDataClosure = json::record<DataClosure>(
    "DataClosure", json::field("checkpoint", &DataClosure::checkpoint), json::field("digest", &DataClosure::digest),
    json::field("objectCount", &DataClosure::objectCount), json::field("byteCount", &DataClosure::byteCount));

// The members both takeover authorizations begin with, in their order.
template <class Authorization>
json::FieldGroup<Authorization> takeover_authorization_head() {
  using A = Authorization;
  // Stops at `currentWriterFenceDigest` because the two records part there: the preparation goes
  // on with `currentWriterMemberId`, the takeover with `expiresAt`. The order only looks
  // alphabetical. Sorting would put `authorityRealmId` before `authorizationId` and so change the
  // field order of both records.
  return json::FieldGroup<A>(
      json::field("authorizationId", &A::authorizationId), json::field("authorityRealmId", &A::authorityRealmId),
      json::field("candidateMemberId", &A::candidateMemberId),
      json::field("committedClosure", &A::committedClosure, kDataClosure),
      json::field("committedLogPosition", &A::committedLogPosition),
      json::field("committedOperationDigest", &A::committedOperationDigest),
      json::field("configurationDigest", &A::configurationDigest), json::field("contract", &A::contract),
      json::field("currentTerm", &A::currentTerm), json::field("currentWriterFenceDigest", &A::currentWriterFenceDigest));
}

// The takeover authorization as it is signed (no `signature` member).
struct RecoveryPromotionAuthorization {
  std::string authorizationId;
  std::string authorityRealmId;
  std::string candidateMemberId;
  DataClosure committedClosure;
  std::int64_t committedLogPosition = 0;
  std::string committedOperationDigest;
  std::string configurationDigest;
  std::string contract;
  // The term being left, with `proposedTerm` the one the candidate would take, for example 7 and
  // 8. They are independent integers, so the record alone does not hold the second to be the later
  // one.
  std::int64_t currentTerm = 0;
  std::string currentWriterFenceDigest;
  // An integer time, as is `issuedAt`. The signing intent and the results give their times as
  // text, so comparing across the two forms needs a conversion first.
  std::int64_t expiresAt = 0;
  // The same role is called `currentWriterMemberId` in PreparationAuthorization. The keys differ
  // too, so neither authorization can be read through the other's descriptor.
  std::string failedWriterMemberId;
  std::int64_t issuedAt = 0;
  std::string nonce;
  std::string ownerPrincipalId;
  // Binds the takeover to the evidence gathered in the first step. PreparationAuthorization has no
  // such member, since the evidence only comes with that step's result.
  std::string promotionEvidenceDigest;
  std::int64_t proposedTerm = 0;
  std::string purpose;
  std::string recoveryAuthorityId;
  std::string recoveryKeyRef;
};

inline const auto kRecoveryPromotionAuthorization = json::record<RecoveryPromotionAuthorization>(
    "RecoveryPromotionAuthorization", takeover_authorization_head<RecoveryPromotionAuthorization>(),
    json::field("expiresAt", &RecoveryPromotionAuthorization::expiresAt),
    json::field("failedWriterMemberId", &RecoveryPromotionAuthorization::failedWriterMemberId),
    json::field("issuedAt", &RecoveryPromotionAuthorization::issuedAt),
    json::field("nonce", &RecoveryPromotionAuthorization::nonce),
    json::field("ownerPrincipalId", &RecoveryPromotionAuthorization::ownerPrincipalId),
    json::field("promotionEvidenceDigest", &RecoveryPromotionAuthorization::promotionEvidenceDigest),
    json::field("proposedTerm", &RecoveryPromotionAuthorization::proposedTerm),
    json::field("purpose", &RecoveryPromotionAuthorization::purpose),
    json::field("recoveryAuthorityId", &RecoveryPromotionAuthorization::recoveryAuthorityId),
    json::field("recoveryKeyRef", &RecoveryPromotionAuthorization::recoveryKeyRef));

// What the first step's approval covers: which writer is to be fenced, which candidate is to be
// accepted, at which term and on what committed state. There is no `operator==`, so two
// authorizations have to be compared member by member or through their digests.
struct PreparationAuthorization {
  std::string authorizationId;
  std::string authorityRealmId;
  std::string candidateMemberId;
  DataClosure committedClosure;
  std::int64_t committedLogPosition = 0;
  std::string committedOperationDigest;
  std::string configurationDigest;
  std::string contract;
  std::int64_t currentTerm = 0;
  std::string currentWriterFenceDigest;
  // Sits between the shared head and `expiresAt`, which is why the head template cannot run any
  // further.
  std::string currentWriterMemberId;
  std::int64_t expiresAt = 0;
  std::int64_t issuedAt = 0;
  std::string nonce;
  std::string ownerPrincipalId;
  std::int64_t proposedTerm = 0;
  std::string purpose;
  std::string recoveryAuthorityId;
  std::string recoveryKeyRef;
  // Part of this record, unlike in the takeover authorization. It is not the approval's signature,
  // which is held in `PreparationApproval::signature`.
  std::string signature;
};

inline const auto kPreparationAuthorization = json::record<PreparationAuthorization>(
    "PreparationAuthorization", takeover_authorization_head<PreparationAuthorization>(),
    json::field("currentWriterMemberId", &PreparationAuthorization::currentWriterMemberId),
    json::field("expiresAt", &PreparationAuthorization::expiresAt),
    json::field("issuedAt", &PreparationAuthorization::issuedAt),
    json::field("nonce", &PreparationAuthorization::nonce),
    json::field("ownerPrincipalId", &PreparationAuthorization::ownerPrincipalId),
    json::field("proposedTerm", &PreparationAuthorization::proposedTerm),
    json::field("purpose", &PreparationAuthorization::purpose),
    json::field("recoveryAuthorityId", &PreparationAuthorization::recoveryAuthorityId),
    json::field("recoveryKeyRef", &PreparationAuthorization::recoveryKeyRef),
    json::field("signature", &PreparationAuthorization::signature));

// The members both retained approvals begin with, in their order: the
// approval, its recovery scope and the installation that holds it.
template <class Retained, class ApprovalRecord>
json::FieldGroup<Retained> retained_approval_head(const ApprovalRecord& approval) {
  using R = Retained;
  // The approval's descriptor is passed in because its type differs between the steps, while the
  // scope's descriptor is the same for both. `actorRegistrationId` is kept here and again inside
  // `expected`, and the two copies are separate strings that nothing in the record keeps equal.
  return json::FieldGroup<R>(
      json::field("contract", &R::contract), json::field("approval", &R::approval, approval),
      json::field("expected", &R::expected, kRecoveryPromotionExpectation), json::field("principalId", &R::principalId),
      json::field("actorRegistrationId", &R::actorRegistrationId), json::field("actorBaseUrl", &R::actorBaseUrl),
      json::field("applicationId", &R::applicationId), json::field("appInstanceId", &R::appInstanceId));
}

// Holds what is needed to finish a takeover after the review is gone. Of the authorization only
// four values are kept, and RecoveryPromotionResult has the same four under the same names, so a
// result can be compared with this record directly: a retained term of 8 against a result's term
// of 8.
struct RetainedRecoveryPromotionApproval {
  std::string contract;
  RecoveryPromotionApproval approval;
  RecoveryPromotionExpectation expected;
  std::string principalId;
  std::string actorRegistrationId;
  std::string actorBaseUrl;
  std::string applicationId;
  std::string appInstanceId;
  std::string authorizationId;
  std::string failedWriterMemberId;
  std::string writerMemberId;
  std::int64_t term = 0;
};

inline const auto kRetainedRecoveryPromotionApproval = json::record<RetainedRecoveryPromotionApproval>(
    "RetainedRecoveryPromotionApproval", retained_approval_head<RetainedRecoveryPromotionApproval>(kRecoveryPromotionApproval),
    json::field("authorizationId", &RetainedRecoveryPromotionApproval::authorizationId),
    json::field("failedWriterMemberId", &RetainedRecoveryPromotionApproval::failedWriterMemberId),
    json::field("writerMemberId", &RetainedRecoveryPromotionApproval::writerMemberId),
    json::field("term", &RetainedRecoveryPromotionApproval::term));

// Must be complete in itself. recovery_preparation_entry_name is given only the session, so the
// recovery scope has to be found in `expected`, and check_preparation_result is given only the
// answer, this record and the time, so whatever it compares the answer with has to be in here.
struct RetainedPreparationApproval {
  std::string contract;
  PreparationApproval approval;
  RecoveryPromotionExpectation expected;
  std::string principalId;
  std::string actorRegistrationId;
  // check_retained_preparation_context receives just the Actor client and this record, so the
  // address the approval was made for has to be stored with it.
  std::string actorBaseUrl;
  std::string applicationId;
  std::string appInstanceId;
  // Kept whole, unlike the four values of the takeover's retained form. The evidence and votes
  // repeat its realm, owner, candidate, closure and proposed term, and its `expiresAt` is what
  // lets a leftover entry be classified as expired.
  PreparationAuthorization authorization;
};

inline const auto kRetainedPreparationApproval = json::record<RetainedPreparationApproval>(
    "RetainedPreparationApproval", retained_approval_head<RetainedPreparationApproval>(kPreparationApproval),
    json::field("authorization", &RetainedPreparationApproval::authorization, kPreparationAuthorization));

// The preparation's result as it is read. PreparationResult is the smaller form handed on once the
// checks have passed, with just the intent id and the evidence.
struct PreparationResultWire {
  std::string contract;
  std::string intentId;
  std::string state;
  std::string authorizationId;
  std::string promotionEvidenceDigest;
  // Held as a plain JSON value with no descriptor, so reading this record says nothing about the
  // shape of what is inside. That has to be checked separately.
  json::Value takeoverRequest;
  std::string consumedAt;
};

inline const auto kPreparationResultWire = json::record<PreparationResultWire>(
    "PreparationResultWire", json::field("contract", &PreparationResultWire::contract),
    json::field("intentId", &PreparationResultWire::intentId), json::field("state", &PreparationResultWire::state),
    json::field("authorizationId", &PreparationResultWire::authorizationId),
    json::field("promotionEvidenceDigest", &PreparationResultWire::promotionEvidenceDigest),
    json::field("takeoverRequest", &PreparationResultWire::takeoverRequest),
    json::field("consumedAt", &PreparationResultWire::consumedAt));

// The records nested in the takeover-preparation intent. They are this
// intent's own, apart from the program's other signing-intent records.
struct Audience {
  // These short names live directly in `quillmarsh::recovery`. A different struct called
  // `Audience`, `PayloadHash` or `HumanSummary` in the same namespace would collide with them, so
  // other intents' records belong in another namespace.
  std::string kind;
  std::string id;
};
inline const auto kAudience =
    json::record<Audience>("Audience", json::field("kind", &Audience::kind), json::field("id", &Audience::id));

// Carries nothing: only {} and [] are read.
struct EmptyNetworkContext {};
inline const auto kEmptyNetworkContext = json::record<EmptyNetworkContext>("EmptyNetworkContext");

// The algorithm travels as text beside the hash, so `value` means nothing until `algorithm` has
// been compared with the one expected.
struct PayloadHash {
  std::string algorithm;
  std::string value;
};
inline const auto kPayloadHash = json::record<PayloadHash>(
    "PayloadHash", json::field("algorithm", &PayloadHash::algorithm), json::field("value", &PayloadHash::value));

struct HumanSummary {
  std::string title;
  // Must be the text that preparation_effect_text derives from the authorization. That ties the
  // sentence shown to the person to the values being signed, so a change of wording there has to
  // be matched by the sender of the intent.
  std::string effect;
  std::string risk;
};
inline const auto kHumanSummary =
    json::record<HumanSummary>("HumanSummary", json::field("title", &HumanSummary::title),
                               json::field("effect", &HumanSummary::effect), json::field("risk", &HumanSummary::risk));

// An answer holds two signatures that are easy to mix up: this one, on the intent, and the one
// inside the nested authorization. Only this one comes with a key id and an algorithm.
struct ActorAttestation {
  std::string algorithm;
  std::string keyId;
  std::string signature;
};
inline const auto kActorAttestation = json::record<ActorAttestation>(
    "ActorAttestation", json::field("algorithm", &ActorAttestation::algorithm),
    json::field("keyId", &ActorAttestation::keyId), json::field("signature", &ActorAttestation::signature));

// The takeover-preparation signing intent.
struct PreparationSigningIntent {
  std::string contract;
  std::string intentId;
  std::string actorHubId;
  std::string actorRegistrationRef;
  std::string requestedKeyRef;
  std::string requestedKeyClass;
  std::string operationKind;
  Audience audience;
  EmptyNetworkContext networkContext;
  PayloadHash payloadHash;
  HumanSummary humanSummary;
  // Starts false, so an intent that was never filled in does not pass for one that asks for the
  // person's approval.
  bool requiresInteractiveApproval = false;
  std::string nonce;
  std::string createdAt;
  // Text, while the nested authorization has its own integer `expiresAt`. The intent and the
  // authorization each carry an expiry and a nonce, so code must be clear about which of the two
  // it reads.
  std::string expiresAt;
  ActorAttestation actorAttestation;
  // The authorization itself, nested in full, so the answer brings the exact values behind
  // `authorizationDigest` and not just the digest.
  PreparationAuthorization protectedFailoverTakeoverPreparation;
};

// Named "SigningIntent" rather than after the C++ type, and that is the name a reading message
// shows. Searching for the struct's name will not find such a message.
inline const auto kPreparationSigningIntent = json::record<PreparationSigningIntent>(
    "SigningIntent", json::field("contract", &PreparationSigningIntent::contract),
    json::field("intentId", &PreparationSigningIntent::intentId),
    json::field("actorHubId", &PreparationSigningIntent::actorHubId),
    json::field("actorRegistrationRef", &PreparationSigningIntent::actorRegistrationRef),
    json::field("requestedKeyRef", &PreparationSigningIntent::requestedKeyRef),
    json::field("requestedKeyClass", &PreparationSigningIntent::requestedKeyClass),
    json::field("operationKind", &PreparationSigningIntent::operationKind),
    json::field("audience", &PreparationSigningIntent::audience, kAudience),
    json::field("networkContext", &PreparationSigningIntent::networkContext, kEmptyNetworkContext),
    json::field("payloadHash", &PreparationSigningIntent::payloadHash, kPayloadHash),
    json::field("humanSummary", &PreparationSigningIntent::humanSummary, kHumanSummary),
    json::field("requiresInteractiveApproval", &PreparationSigningIntent::requiresInteractiveApproval),
    json::field("nonce", &PreparationSigningIntent::nonce),
    json::field("createdAt", &PreparationSigningIntent::createdAt),
    json::field("expiresAt", &PreparationSigningIntent::expiresAt),
    json::field("actorAttestation", &PreparationSigningIntent::actorAttestation, kActorAttestation),
    json::field("protectedFailoverTakeoverPreparation",
                &PreparationSigningIntent::protectedFailoverTakeoverPreparation, kPreparationAuthorization));

// Repeats values that the intent's authorization also holds. A review with a proposed term of 8
// beside an authorization with 9 still fits both records, so their agreement has to be established
// when the answer is checked, not by reading it.
struct ReviewWire {
  std::string currentWriterMemberId;
  std::string candidateMemberId;
  std::int64_t currentTerm = 0;
  std::int64_t proposedTerm = 0;
  std::int64_t committedLogPosition = 0;
  std::string committedOperationDigest;
  DataClosure committedClosure;
  std::int64_t expiresAt = 0;
  std::string effect;
};

inline const auto kReviewWire = json::record<ReviewWire>(
    "ReviewWire", json::field("currentWriterMemberId", &ReviewWire::currentWriterMemberId),
    json::field("candidateMemberId", &ReviewWire::candidateMemberId),
    json::field("currentTerm", &ReviewWire::currentTerm), json::field("proposedTerm", &ReviewWire::proposedTerm),
    json::field("committedLogPosition", &ReviewWire::committedLogPosition),
    json::field("committedOperationDigest", &ReviewWire::committedOperationDigest),
    json::field("committedClosure", &ReviewWire::committedClosure, kDataClosure),
    json::field("expiresAt", &ReviewWire::expiresAt), json::field("effect", &ReviewWire::effect));

// The preparation answer and the takeover answer have the same five keys
// and both read as "PreparationResponse"; the preparation answer's intent
// and review are records, the takeover answer's are checked member by
// member from their values.
struct RecoveryPromotionPreparationResponse {
  // Reading this one record also reads the intent, its authorization and the review, so a wrong
  // type deep inside surfaces at once, before any comparison of values.
  std::string contract;
  PreparationSigningIntent intent;
  std::string authorizationDigest;
  std::string signingMessage;
  ReviewWire review;
};

// Shares its record name with kPreparationResponse, so a reading message naming
// "PreparationResponse" does not tell which of the two answers was being read.
inline const auto kRecoveryPromotionPreparationResponse = json::record<RecoveryPromotionPreparationResponse>(
    "PreparationResponse", json::field("contract", &RecoveryPromotionPreparationResponse::contract),
    json::field("intent", &RecoveryPromotionPreparationResponse::intent, kPreparationSigningIntent),
    json::field("authorizationDigest", &RecoveryPromotionPreparationResponse::authorizationDigest),
    json::field("signingMessage", &RecoveryPromotionPreparationResponse::signingMessage),
    json::field("review", &RecoveryPromotionPreparationResponse::review, kReviewWire));

struct PreparationResponse {
  std::string contract;
  // Left as a plain value, like `review` below: a successful read shows that the key is there but
  // nothing about its contents.
  json::Value intent;
  std::string authorizationDigest;
  std::string signingMessage;
  json::Value review;
};

inline const auto kPreparationResponse = json::record<PreparationResponse>(
    "PreparationResponse", json::field("contract", &PreparationResponse::contract),
    json::field("intent", &PreparationResponse::intent),
    json::field("authorizationDigest", &PreparationResponse::authorizationDigest),
    json::field("signingMessage", &PreparationResponse::signingMessage),
    json::field("review", &PreparationResponse::review));

// One member's signed promise. Eight of its members (realm, owner, candidate, closure, log
// position, operation digest, configuration digest and proposed term) have the same names in
// PromotionEvidence, so each vote can be held against the evidence that contains it. A vote has
// `issuedAt` but no expiry of its own.
struct PromotionVote {
  std::string authorityRealmId;
  std::string candidateMemberId;
  DataClosure committedClosure;
  std::int64_t committedLogPosition = 0;
  std::string committedOperationDigest;
  std::string configurationDigest;
  std::string contract;
  std::int64_t issuedAt = 0;
  // The member that votes, as distinct from `candidateMemberId`, the member voted for.
  std::string memberId;
  std::string ownerPrincipalId;
  std::int64_t proposedTerm = 0;
  std::string signature;
};

inline const auto kPromotionVote = json::record<PromotionVote>(
    "PromotionVote", json::field("authorityRealmId", &PromotionVote::authorityRealmId),
    json::field("candidateMemberId", &PromotionVote::candidateMemberId),
    json::field("committedClosure", &PromotionVote::committedClosure, kDataClosure),
    json::field("committedLogPosition", &PromotionVote::committedLogPosition),
    json::field("committedOperationDigest", &PromotionVote::committedOperationDigest),
    json::field("configurationDigest", &PromotionVote::configurationDigest),
    json::field("contract", &PromotionVote::contract), json::field("issuedAt", &PromotionVote::issuedAt),
    json::field("memberId", &PromotionVote::memberId),
    json::field("ownerPrincipalId", &PromotionVote::ownerPrincipalId),
    json::field("proposedTerm", &PromotionVote::proposedTerm), json::field("signature", &PromotionVote::signature));

struct PromotionEvidence {
  std::string authorityRealmId;
  std::string candidateMemberId;
  // The candidate's signature on the evidence as a whole. It is separate from the signature in
  // each vote, so a vote cast by the candidate does not replace it.
  std::string candidateSignature;
  DataClosure committedClosure;
  std::int64_t committedLogPosition = 0;
  std::string committedOperationDigest;
  std::string configurationDigest;
  std::string contract;
  std::int64_t expiresAt = 0;
  std::int64_t issuedAt = 0;
  std::string ownerPrincipalId;
  std::int64_t proposedTerm = 0;
  // A plain list that neither removes duplicates nor sets a minimum: entries from m1, m1 and m2
  // give a size of 3 but only two voters. A quorum therefore has to be counted over distinct
  // `memberId` values, and an empty list is a valid value of the type.
  std::vector<PromotionVote> votes;
};

// For the list, the descriptor given is that of one vote, applied to the elements. It has to be
// defined above this point.
inline const auto kPromotionEvidence = json::record<PromotionEvidence>(
    "PromotionEvidence", json::field("authorityRealmId", &PromotionEvidence::authorityRealmId),
    json::field("candidateMemberId", &PromotionEvidence::candidateMemberId),
    json::field("candidateSignature", &PromotionEvidence::candidateSignature),
    json::field("committedClosure", &PromotionEvidence::committedClosure, kDataClosure),
    json::field("committedLogPosition", &PromotionEvidence::committedLogPosition),
    json::field("committedOperationDigest", &PromotionEvidence::committedOperationDigest),
    json::field("configurationDigest", &PromotionEvidence::configurationDigest),
    json::field("contract", &PromotionEvidence::contract), json::field("expiresAt", &PromotionEvidence::expiresAt),
    json::field("issuedAt", &PromotionEvidence::issuedAt),
    json::field("ownerPrincipalId", &PromotionEvidence::ownerPrincipalId),
    json::field("proposedTerm", &PromotionEvidence::proposedTerm),
    json::field("votes", &PromotionEvidence::votes, kPromotionVote));

// The outcome of the takeover. It names the old writer, the new writer and the term reached, which
// are the values the retained takeover approval keeps for comparison.
struct RecoveryPromotionResult {
  std::string contract;
  std::string intentId;
  std::string state;
  std::string authorizationId;
  std::string failedWriterMemberId;
  std::string writerMemberId;
  std::int64_t term = 0;
  // Spelled `promotionEvidenceDigest` in the takeover authorization and in the preparation's
  // result. The JSON key differs in the same way, so the names cannot be aligned on one side only.
  std::string evidenceDigest;
  std::string consumedAt;
};

inline const auto kRecoveryPromotionResult = json::record<RecoveryPromotionResult>(
    "RecoveryPromotionResult", json::field("contract", &RecoveryPromotionResult::contract),
    json::field("intentId", &RecoveryPromotionResult::intentId), json::field("state", &RecoveryPromotionResult::state),
    json::field("authorizationId", &RecoveryPromotionResult::authorizationId),
    json::field("failedWriterMemberId", &RecoveryPromotionResult::failedWriterMemberId),
    json::field("writerMemberId", &RecoveryPromotionResult::writerMemberId),
    json::field("term", &RecoveryPromotionResult::term),
    json::field("evidenceDigest", &RecoveryPromotionResult::evidenceDigest),
    json::field("consumedAt", &RecoveryPromotionResult::consumedAt));

// The terms and the committed state both review views show, in their order.
template <class View>
json::FieldGroup<View> review_view_terms() {
  using V = View;
  // The views are flat: the closure's checkpoint and counts become members of their own, and its
  // digest has no place in either view. A view therefore cannot be used to rebuild or compare a
  // DataClosure.
  return json::FieldGroup<V>(
      json::field("currentTerm", &V::currentTerm), json::field("proposedTerm", &V::proposedTerm),
      json::field("committedLogPosition", &V::committedLogPosition),
      json::field("committedCheckpoint", &V::committedCheckpoint),
      json::field("committedObjectCount", &V::committedObjectCount),
      json::field("committedByteCount", &V::committedByteCount), json::field("expiresAt", &V::expiresAt));
}

// What the person reviews before the takeover.
struct RecoveryPromotionReviewView {
  std::string handle;
  std::string failedWriter;
  std::string replacementWriter;
  std::int64_t currentTerm = 0;
  std::int64_t proposedTerm = 0;
  std::int64_t committedLogPosition = 0;
  std::string committedCheckpoint;
  std::int64_t committedObjectCount = 0;
  std::int64_t committedByteCount = 0;
  std::int64_t expiresAt = 0;
  std::string confirmation;
};

// The shared terms are spliced in between the writers and the confirmation, so the JSON order
// follows the struct's. Moving the group would change the order for this view alone.
inline const auto kRecoveryPromotionReviewView = json::record<RecoveryPromotionReviewView>(
    "RecoveryPromotionReviewView", json::field("handle", &RecoveryPromotionReviewView::handle),
    json::field("failedWriter", &RecoveryPromotionReviewView::failedWriter),
    json::field("replacementWriter", &RecoveryPromotionReviewView::replacementWriter),
    review_view_terms<RecoveryPromotionReviewView>(),
    json::field("confirmation", &RecoveryPromotionReviewView::confirmation));

// What the person reviews before the preparation.
struct RecoveryPreparationReviewView {
  // Comes back together with `confirmation` as the arguments of
  // approve_and_retain_recovery_preparation, which also receives the pending review holding this
  // view. Both texts must therefore reach the person's side and return unchanged.
  std::string handle;
  std::string currentWriter;
  std::string proposedWriter;
  std::int64_t currentTerm = 0;
  std::int64_t proposedTerm = 0;
  std::int64_t committedLogPosition = 0;
  std::string committedCheckpoint;
  std::int64_t committedObjectCount = 0;
  std::int64_t committedByteCount = 0;
  std::int64_t expiresAt = 0;
  std::string warning;
  // Starts true, so a view built without setting it still says that this approval does not
  // complete the promotion. The takeover's view has no such member, since it is the second
  // approval.
  bool secondApprovalRequired = true;
  std::string confirmation;
};

inline const auto kRecoveryPreparationReviewView = json::record<RecoveryPreparationReviewView>(
    "RecoveryPreparationReviewView", json::field("handle", &RecoveryPreparationReviewView::handle),
    json::field("currentWriter", &RecoveryPreparationReviewView::currentWriter),
    json::field("proposedWriter", &RecoveryPreparationReviewView::proposedWriter),
    review_view_terms<RecoveryPreparationReviewView>(),
    json::field("warning", &RecoveryPreparationReviewView::warning),
    json::field("secondApprovalRequired", &RecoveryPreparationReviewView::secondApprovalRequired),
    json::field("confirmation", &RecoveryPreparationReviewView::confirmation));

}  // namespace quillmarsh::recovery
