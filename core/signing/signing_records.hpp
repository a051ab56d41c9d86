/*
 * Holds plain data records and, beside each, a constant that describes how its members map to JSON
 * keys. Nested descriptions come before the records that use them, because the outer description
 * takes the inner one as an argument. Field kinds set what a reader accepts: a plain field must be
 * there, while a defaulted one may be missing. The records mostly store text as received and judge
 * nothing; rules on values, such as allowed kinds, revisions and times, are applied by the signing
 * checks. A new member needs an entry in the description as well as in the struct.
 */
#pragma once

// The records of signing intents, their contact-point and protected-profile
// bindings, broker requests and results, and home native requests.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "core/services/actor_client.hpp"

namespace quillmarsh::signing {

// Says where a contact point applies. The two runtime ids must equal those in the intent's network
// context.
struct ContactPointMutationScope {
  std::string kind;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  // Empty for the "public" kind and required for "context" and "relationship".
  std::optional<std::string> contextId;
  friend bool operator==(const ContactPointMutationScope&, const ContactPointMutationScope&) = default;
};

// write_null puts a missing contextId out as an explicit null, the same form the canonical text
// uses for the scope.
inline const auto kContactPointMutationScope = json::record<ContactPointMutationScope>(
    "ContactPointMutationScope", json::field("kind", &ContactPointMutationScope::kind),
    json::field("runtimeFamilyId", &ContactPointMutationScope::runtimeFamilyId),
    json::field("runtimeNetworkLaneId", &ContactPointMutationScope::runtimeNetworkLaneId),
    json::optional("contextId", &ContactPointMutationScope::contextId).write_null());

// Describes one change to a contact-point set as a step from a current state to a proposed one.
// The operation decides how the two digests and the two revisions must relate.
struct ContactPointMutationIntentBinding {
  // One of "enroll", "advance" or "revoke"; verification refuses other texts.
  std::string operation;
  // Must be the principal of the identity that makes the request.
  std::string principalId;
  std::string subjectId;
  ContactPointMutationScope scope;
  // Canonical base64 of exactly 32 bytes.
  std::string controllerPublicKey;
  std::string proposedSetDigest;
  // 1 for an enrollment, one more than currentRevision for an advance, and equal to it for a
  // revocation.
  std::int64_t proposedRevision = 0;
  // Absent only for an enrollment, where there is no earlier set. A revocation needs it equal to
  // proposedSetDigest.
  std::optional<std::string> currentSetDigest;
  // 0 means that no set exists yet, so an advance or a revocation needs a value above 0.
  std::int64_t currentRevision = 0;
  // Has to match the requesting identity's platform and be one of the five names that verification
  // lists.
  std::string platform;
  // The intent's payload hash with "sha256:" in front, so the binding and the payload cannot be
  // swapped independently.
  std::string requestDigest;
  friend bool operator==(const ContactPointMutationIntentBinding&, const ContactPointMutationIntentBinding&) = default;
};

// The scope is read through its own description. A missing currentSetDigest is written as null,
// which keeps the key in the output for an enrollment as well.
inline const auto kContactPointMutationIntentBinding = json::record<ContactPointMutationIntentBinding>(
    "ContactPointMutationIntentBinding", json::field("operation", &ContactPointMutationIntentBinding::operation),
    json::field("principalId", &ContactPointMutationIntentBinding::principalId),
    json::field("subjectId", &ContactPointMutationIntentBinding::subjectId),
    json::field("scope", &ContactPointMutationIntentBinding::scope, kContactPointMutationScope),
    json::field("controllerPublicKey", &ContactPointMutationIntentBinding::controllerPublicKey),
    json::field("proposedSetDigest", &ContactPointMutationIntentBinding::proposedSetDigest),
    json::field("proposedRevision", &ContactPointMutationIntentBinding::proposedRevision),
    json::optional("currentSetDigest", &ContactPointMutationIntentBinding::currentSetDigest).write_null(),
    json::field("currentRevision", &ContactPointMutationIntentBinding::currentRevision),
    json::field("platform", &ContactPointMutationIntentBinding::platform),
    json::field("requestDigest", &ContactPointMutationIntentBinding::requestDigest));

// `consentJson` is a whole JSON document carried as one string, never as a
// nested object.
struct ProtectedProfileEnrollmentIntentBinding {
  // These members go into the canonical text in this same order. Their values are judged by the
  // profile check handed to verify_signing_intent, or by the default one when none is given.
  std::string enrollmentId;
  std::string localApprovingPrincipalId;
  std::string memberId;
  std::string proposalDigest;
  std::string initialClosureDigest;
  std::string controllerPublicKey;
  // Goes into the canonical text byte for byte, so parsing and rewriting this document, even with
  // just different spacing, changes the intent hash and breaks the attestation.
  std::string consentJson;
  friend bool operator==(const ProtectedProfileEnrollmentIntentBinding&,
                         const ProtectedProfileEnrollmentIntentBinding&) = default;
};

// The consent is described as an ordinary string field, so reading the binding does not look
// inside it.
inline const auto kProtectedProfileEnrollmentIntentBinding = json::record<ProtectedProfileEnrollmentIntentBinding>(
    "ProtectedProfileEnrollmentIntentBinding",
    json::field("enrollmentId", &ProtectedProfileEnrollmentIntentBinding::enrollmentId),
    json::field("localApprovingPrincipalId", &ProtectedProfileEnrollmentIntentBinding::localApprovingPrincipalId),
    json::field("memberId", &ProtectedProfileEnrollmentIntentBinding::memberId),
    json::field("proposalDigest", &ProtectedProfileEnrollmentIntentBinding::proposalDigest),
    json::field("initialClosureDigest", &ProtectedProfileEnrollmentIntentBinding::initialClosureDigest),
    json::field("controllerPublicKey", &ProtectedProfileEnrollmentIntentBinding::controllerPublicKey),
    json::field("consentJson", &ProtectedProfileEnrollmentIntentBinding::consentJson));

// Verification accepts just the kind "actor_hub", with an id equal to the intent's actorHubId.
struct SigningIntentAudience {
  std::string kind;
  std::string id;
  friend bool operator==(const SigningIntentAudience&, const SigningIntentAudience&) = default;
};
// All three ids are part of the canonical text, so the intent hash covers them. The family and
// lane ids are also compared with a contact-point scope when there is one.
struct SigningIntentNetworkContext {
  std::string chainNetworkId;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  friend bool operator==(const SigningIntentNetworkContext&, const SigningIntentNetworkContext&) = default;
};
// The algorithm must be "sha256" and the value 64 hex digits in either case, without the "sha256:"
// prefix that the contact-point requestDigest carries.
struct SigningIntentPayloadHash {
  std::string algorithm;
  std::string value;
  friend bool operator==(const SigningIntentPayloadHash&, const SigningIntentPayloadHash&) = default;
};
// The title, effect and risk are all in the canonical text, so the wording cannot change without
// changing the intent hash. A contact-point change requires the risk "high".
struct SigningIntentSummary {
  std::string title;
  std::string effect;
  std::string risk;
  friend bool operator==(const SigningIntentSummary&, const SigningIntentSummary&) = default;
};
// The signature over the canonical text, and so not part of that text. It is standard base64 of 64
// bytes, unlike the URL-safe form used for the text's values.
struct SigningIntentActorAttestation {
  std::string algorithm;
  // Looked up in the caller's map of trusted keys; an id not found there makes the attestation
  // untrusted.
  std::string keyId;
  std::string signature;
  friend bool operator==(const SigningIntentActorAttestation&, const SigningIntentActorAttestation&) = default;
};

// Both keys are required, unlike those of the network context.
inline const auto kSigningIntentAudience = json::record<SigningIntentAudience>(
    "SigningIntentAudience", json::field("kind", &SigningIntentAudience::kind),
    json::field("id", &SigningIntentAudience::id));
// Every member defaults to the empty text, so `[]` and `{}` both read; null
// is still refused.
inline const auto kSigningIntentNetworkContext = json::record<SigningIntentNetworkContext>(
    "SigningIntentNetworkContext", json::defaulted("chainNetworkId", &SigningIntentNetworkContext::chainNetworkId),
    json::defaulted("runtimeFamilyId", &SigningIntentNetworkContext::runtimeFamilyId),
    json::defaulted("runtimeNetworkLaneId", &SigningIntentNetworkContext::runtimeNetworkLaneId));
inline const auto kSigningIntentPayloadHash = json::record<SigningIntentPayloadHash>(
    "SigningIntentPayloadHash", json::field("algorithm", &SigningIntentPayloadHash::algorithm),
    json::field("value", &SigningIntentPayloadHash::value));
inline const auto kSigningIntentSummary = json::record<SigningIntentSummary>(
    "SigningIntentSummary", json::field("title", &SigningIntentSummary::title),
    json::field("effect", &SigningIntentSummary::effect), json::field("risk", &SigningIntentSummary::risk));
// The description checks presence only; that the algorithm is "Ed25519" is left to verification.
inline const auto kSigningIntentActorAttestation = json::record<SigningIntentActorAttestation>(
    "SigningIntentActorAttestation", json::field("algorithm", &SigningIntentActorAttestation::algorithm),
    json::field("keyId", &SigningIntentActorAttestation::keyId),
    json::field("signature", &SigningIntentActorAttestation::signature));

// The request to sign, as the actor service attests it. Its members up to expiresAt, then the
// bindings, make up the canonical text, so adding a member here does not put it under the
// signature until the text's line names and values list it too.
struct KeysteadSigningIntent {
  std::string contract;
  std::string intentId;
  std::string actorHubId;
  // Must equal the registration id of the requesting identity and, when a broker request is given,
  // the one in that request.
  std::string actorRegistrationRef;
  std::string requestedKeyRef;
  // Verification accepts only "device_manager".
  std::string requestedKeyClass;
  // Decides which binding must be present; a kind without a binding of its own must carry neither.
  std::string operationKind;
  SigningIntentAudience audience;
  SigningIntentNetworkContext networkContext;
  SigningIntentPayloadHash payloadHash;
  SigningIntentSummary humanSummary;
  // Verification refuses false, so an intent built in code has to set this explicitly.
  bool requiresInteractiveApproval = false;
  // At least 16 bytes long, measured on the text as it stands and not on a decoded form.
  std::string nonce;
  // Kept as RFC 3339 text because the canonical text uses the exact characters: writing the same
  // instant another way gives another hash.
  std::string createdAt;
  // Must be later than createdAt, by at most 300 whole seconds.
  std::string expiresAt;
  SigningIntentActorAttestation actorAttestation;
  // Present exactly when operationKind is "contact_point_mutation".
  std::optional<ContactPointMutationIntentBinding> contactPointMutation;
  // Present exactly when operationKind is "protected_profile_enrollment".
  std::optional<ProtectedProfileEnrollmentIntentBinding> protectedProfileEnrollment;
  // Absent reads as the empty text; null is refused.
  std::string state;
  // Like state and cancelledAt, this lies outside the canonical text, so recording progress leaves
  // the intent hash and the signature valid.
  std::string consumedAt;
  std::string cancelledAt;
  friend bool operator==(const KeysteadSigningIntent&, const KeysteadSigningIntent&) = default;
};

// Both bindings are defaulted, so an intent of an ordinary kind can leave their keys out. The
// lenient flag of the broker records is not set here.
inline const auto kKeysteadSigningIntent = json::record<KeysteadSigningIntent>(
    "KeysteadSigningIntent", json::field("contract", &KeysteadSigningIntent::contract),
    json::field("intentId", &KeysteadSigningIntent::intentId),
    json::field("actorHubId", &KeysteadSigningIntent::actorHubId),
    json::field("actorRegistrationRef", &KeysteadSigningIntent::actorRegistrationRef),
    json::field("requestedKeyRef", &KeysteadSigningIntent::requestedKeyRef),
    json::field("requestedKeyClass", &KeysteadSigningIntent::requestedKeyClass),
    json::field("operationKind", &KeysteadSigningIntent::operationKind),
    json::field("audience", &KeysteadSigningIntent::audience, kSigningIntentAudience),
    json::field("networkContext", &KeysteadSigningIntent::networkContext, kSigningIntentNetworkContext),
    json::field("payloadHash", &KeysteadSigningIntent::payloadHash, kSigningIntentPayloadHash),
    json::field("humanSummary", &KeysteadSigningIntent::humanSummary, kSigningIntentSummary),
    json::field("requiresInteractiveApproval", &KeysteadSigningIntent::requiresInteractiveApproval),
    json::field("nonce", &KeysteadSigningIntent::nonce), json::field("createdAt", &KeysteadSigningIntent::createdAt),
    json::field("expiresAt", &KeysteadSigningIntent::expiresAt),
    json::field("actorAttestation", &KeysteadSigningIntent::actorAttestation, kSigningIntentActorAttestation),
    json::defaulted("contactPointMutation", &KeysteadSigningIntent::contactPointMutation,
                    kContactPointMutationIntentBinding),
    json::defaulted("protectedProfileEnrollment", &KeysteadSigningIntent::protectedProfileEnrollment,
                    kProtectedProfileEnrollmentIntentBinding),
    json::defaulted("state", &KeysteadSigningIntent::state),
    json::defaulted("consumedAt", &KeysteadSigningIntent::consumedAt),
    json::defaulted("cancelledAt", &KeysteadSigningIntent::cancelledAt));

// A pending broker request and its outcome. Unknown keys are passed over.
struct BrokerRequest {
  std::string requestId;
  // Compared with the intent's actorRegistrationRef, so the two names stand for the same id.
  std::string actorRegistrationId;
  std::string callerAppInstanceId;
  services::VerifiedApplicationIdentity verifiedApplicationIdentity;
  std::string intentId;
  // Must equal signing_intent_hash of the intent exactly, so upper-case digits do not match.
  std::string intentHash;
  std::string requiredHostCapability;
  std::string requestedKeyClass;
  // Plain text here, because it is compared directly with the intent's own operationKind.
  std::string operationKind;
  std::string callbackMode;
  // verify_signing_intent does not look at the state or times of a broker request, so a caller
  // that depends on them has to check them itself.
  std::string state;
  std::string createdAt;
  std::string expiresAt;
  // May be missing in the JSON, as may consumedAt, and then reads as the empty text.
  std::string decidedAt;
  std::string consumedAt;
  friend bool operator==(const BrokerRequest&, const BrokerRequest&) = default;
};

// The lenient flag applies to this record's own keys; the nested identity follows the shared
// description passed with it.
inline const auto kBrokerRequest = json::record<BrokerRequest>(
    "BrokerRequest", json::lenient, json::field("requestId", &BrokerRequest::requestId),
    json::field("actorRegistrationId", &BrokerRequest::actorRegistrationId),
    json::field("callerAppInstanceId", &BrokerRequest::callerAppInstanceId),
    json::field("verifiedApplicationIdentity", &BrokerRequest::verifiedApplicationIdentity,
                services::kVerifiedApplicationIdentity),
    json::field("intentId", &BrokerRequest::intentId), json::field("intentHash", &BrokerRequest::intentHash),
    json::field("requiredHostCapability", &BrokerRequest::requiredHostCapability),
    json::field("requestedKeyClass", &BrokerRequest::requestedKeyClass),
    json::field("operationKind", &BrokerRequest::operationKind),
    json::field("callbackMode", &BrokerRequest::callbackMode), json::field("state", &BrokerRequest::state),
    json::field("createdAt", &BrokerRequest::createdAt), json::field("expiresAt", &BrokerRequest::expiresAt),
    json::defaulted("decidedAt", &BrokerRequest::decidedAt), json::defaulted("consumedAt", &BrokerRequest::consumedAt));

// Carries the outcome of a broker request without repeating the request's details; requestId and
// intentId link it back.
struct BrokerResult {
  std::string requestId;
  std::string intentId;
  std::string state;
  // This and errorCode may each be missing, and the record does not enforce that just one of them
  // is filled.
  std::string signedResultRef;
  std::string errorCode;
  std::string decidedAt;
  std::string consumedAt;
  friend bool operator==(const BrokerResult&, const BrokerResult&) = default;
};

// decidedAt is required here though optional in the request, since a result exists only with a
// decision time.
inline const auto kBrokerResult = json::record<BrokerResult>(
    "BrokerResult", json::lenient, json::field("requestId", &BrokerResult::requestId),
    json::field("intentId", &BrokerResult::intentId), json::field("state", &BrokerResult::state),
    json::defaulted("signedResultRef", &BrokerResult::signedResultRef),
    json::defaulted("errorCode", &BrokerResult::errorCode), json::field("decidedAt", &BrokerResult::decidedAt),
    json::defaulted("consumedAt", &BrokerResult::consumedAt));

// The enumerators are spelled like their JSON texts, but the link between them is made by the
// table below, not by the spelling.
enum class HomeNativeKeysteadOperation : std::uint8_t {
  home_keystead_overview,
  home_account_review,
  home_alignment_review,
  home_unlink_review,
  home_session_revoke_review,
  home_key_management,
  home_backup_management,
  home_restore_management,
};

// A new enumerator needs a row here as well, or it has no JSON text.
inline const auto kHomeNativeKeysteadOperation = json::choice<HomeNativeKeysteadOperation>({
    {"home_keystead_overview", HomeNativeKeysteadOperation::home_keystead_overview},
    {"home_account_review", HomeNativeKeysteadOperation::home_account_review},
    {"home_alignment_review", HomeNativeKeysteadOperation::home_alignment_review},
    {"home_unlink_review", HomeNativeKeysteadOperation::home_unlink_review},
    {"home_session_revoke_review", HomeNativeKeysteadOperation::home_session_revoke_review},
    {"home_key_management", HomeNativeKeysteadOperation::home_key_management},
    {"home_backup_management", HomeNativeKeysteadOperation::home_backup_management},
    {"home_restore_management", HomeNativeKeysteadOperation::home_restore_management},
});

using HomeNativeKeysteadApplicationIdentity = services::VerifiedApplicationIdentity;

// Identifies the runtime a Home request comes with. It is separate from the intent's network
// context, though both have family and lane ids.
struct HomeNativeKeysteadRuntimeContext {
  std::string runtimeId;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  std::string runtimeOrigin;
  std::string runtimePersonaId;
  friend bool operator==(const HomeNativeKeysteadRuntimeContext&, const HomeNativeKeysteadRuntimeContext&) = default;
};

// All these keys are required, whereas the network context lets its family and lane ids be
// missing.
inline const auto kHomeNativeKeysteadRuntimeContext = json::record<HomeNativeKeysteadRuntimeContext>(
    "HomeNativeKeysteadRuntimeContext", json::field("runtimeId", &HomeNativeKeysteadRuntimeContext::runtimeId),
    json::field("runtimeFamilyId", &HomeNativeKeysteadRuntimeContext::runtimeFamilyId),
    json::field("runtimeNetworkLaneId", &HomeNativeKeysteadRuntimeContext::runtimeNetworkLaneId),
    json::field("runtimeOrigin", &HomeNativeKeysteadRuntimeContext::runtimeOrigin),
    json::field("runtimePersonaId", &HomeNativeKeysteadRuntimeContext::runtimePersonaId));

// Has the members of BrokerRequest up to expiresAt, and adds a contract and a runtime context. It
// has no decidedAt or consumedAt, so it describes a request but not its outcome.
struct HomeNativeKeysteadRequest {
  std::string contract;
  std::string requestId;
  std::string actorRegistrationId;
  std::string callerAppInstanceId;
  // The alias names the same C++ type as in BrokerRequest; the stricter reading comes from the
  // description used for this member, not from the type.
  HomeNativeKeysteadApplicationIdentity verifiedApplicationIdentity;
  std::string intentId;
  std::string intentHash;
  std::string requiredHostCapability;
  std::string requestedKeyClass;
  // The default is a real operation and not a marker for "unset", so code that fills this record
  // by hand must choose the operation itself. When read from JSON the key is required.
  HomeNativeKeysteadOperation operationKind = HomeNativeKeysteadOperation::home_keystead_overview;
  std::string callbackMode;
  std::string state;
  std::string createdAt;
  std::string expiresAt;
  HomeNativeKeysteadRuntimeContext homeRuntimeContext;
  friend bool operator==(const HomeNativeKeysteadRequest&, const HomeNativeKeysteadRequest&) = default;
};

// The Home request's identity: the shared identity's fields under its own
// name, and unlike the shared one it refuses unknown keys.
inline const auto kHomeNativeKeysteadApplicationIdentity =
    services::application_identity_record("HomeNativeKeysteadApplicationIdentity", json::Flags{});

// No key is optional and the lenient flag is not set, so this reads more strictly than
// kBrokerRequest. It must also keep naming the Home identity description, because the shared one
// would let unknown identity keys through.
inline const auto kHomeNativeKeysteadRequest = json::record<HomeNativeKeysteadRequest>(
    "HomeNativeKeysteadRequest", json::field("contract", &HomeNativeKeysteadRequest::contract),
    json::field("requestId", &HomeNativeKeysteadRequest::requestId),
    json::field("actorRegistrationId", &HomeNativeKeysteadRequest::actorRegistrationId),
    json::field("callerAppInstanceId", &HomeNativeKeysteadRequest::callerAppInstanceId),
    json::field("verifiedApplicationIdentity", &HomeNativeKeysteadRequest::verifiedApplicationIdentity,
                kHomeNativeKeysteadApplicationIdentity),
    json::field("intentId", &HomeNativeKeysteadRequest::intentId),
    json::field("intentHash", &HomeNativeKeysteadRequest::intentHash),
    json::field("requiredHostCapability", &HomeNativeKeysteadRequest::requiredHostCapability),
    json::field("requestedKeyClass", &HomeNativeKeysteadRequest::requestedKeyClass),
    json::field("operationKind", &HomeNativeKeysteadRequest::operationKind, kHomeNativeKeysteadOperation),
    json::field("callbackMode", &HomeNativeKeysteadRequest::callbackMode),
    json::field("state", &HomeNativeKeysteadRequest::state),
    json::field("createdAt", &HomeNativeKeysteadRequest::createdAt),
    json::field("expiresAt", &HomeNativeKeysteadRequest::expiresAt),
    json::field("homeRuntimeContext", &HomeNativeKeysteadRequest::homeRuntimeContext,
                kHomeNativeKeysteadRuntimeContext));

}  // namespace quillmarsh::signing
