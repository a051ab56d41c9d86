/*
 * Binds the members of the account service's records to their JSON keys, in one descriptor per
 * record, which callers such as the reply writer hand to the json functions. Larger records pass
 * the descriptors of the records nested in them, so a change to a small descriptor also changes
 * the form of those that contain it. Two helpers cover recurring cases: optional texts that are
 * left out when empty, and the group of keys that identifies an installation. The drop_empty_texts
 * overloads at the end apply the same view of empty texts to records in memory.
 */
#include "core/account_service/records.hpp"

namespace quillmarsh::account_service {

namespace {

// A text left out when empty: it may be absent or cut off by the end of the
// array form (none), but null is refused like any other non-string.
template <class T>
json::FieldSpec<T> left_out_when_empty(std::string_view key, std::optional<std::string> T::*member) {
  // The member is plain text, so there is no nested descriptor to pass. The cast gives the null
  // pointer a concrete type, which a bare nullptr does not have.
  return json::detail::make_field<T, std::optional<std::string>>(
      key, member, static_cast<const json::detail::NoRecord*>(nullptr), true, true, true);
}

// Makes "no text" have a single form in memory. An unset optional and one holding "" compare
// unequal, so two records that mean the same could differ without this step.
void drop_if_empty(std::optional<std::string>& text) {
  // The first test guards the dereference, as reading an unset optional is undefined. Unset stays
  // unset, "" becomes unset, and " " is kept because blanks are not trimmed.
  if (text && text->empty()) text.reset();
}

}  // namespace

using json::field;
using json::record;

namespace {

// The installation a host presence request speaks for, as every such request
// names it, in its order.
template <class Request>
json::FieldGroup<Request> requesting_installation() {
  using R = Request;
  // Being a template, this needs no common base class: any request with these seven member names
  // can use it. The order is shared by the requests that include the group, so moving a field here
  // moves it in all of them at once.
  return json::FieldGroup<R>(field("actorRealm", &R::actorRealm), field("principalId", &R::principalId),
                             field("actorRegistrationId", &R::actorRegistrationId), field("platform", &R::platform),
                             field("applicationId", &R::applicationId), field("appInstanceId", &R::appInstanceId),
                             field("installationPublicKey", &R::installationPublicKey));
}

}  // namespace

// Dynamic initialisation within one source file runs from top to bottom, so a nested descriptor
// such as this one has to stand above the records that pass it. Across source files the order is
// not fixed, so code run while another file's globals are being built should not count on these
// objects.
const json::RecordDesc<DisplayRecord> kDisplayRecord = record<DisplayRecord>(
    "DisplayRecord", field("label", &DisplayRecord::label), left_out_when_empty("detail", &DisplayRecord::detail));

// The record name is a parameter, so the same fields can be described under another name without
// repeating the list. A field added here reaches each descriptor built through this function.
json::RecordDesc<EnrollmentHost> enrollment_host_record(std::string_view name) {
  return record<EnrollmentHost>(name, field("enrollmentId", &EnrollmentHost::enrollmentId),
                                field("appInstanceId", &EnrollmentHost::appInstanceId),
                                field("state", &EnrollmentHost::state),
                                field("lastValidatedAt", &EnrollmentHost::lastValidatedAt));
}

// Built the same way as enrollment_host_record: the caller picks the name, while the keys and
// their order stay fixed here.
json::RecordDesc<AppInstance> app_instance_record(std::string_view name) {
  return record<AppInstance>(name, field("appInstanceId", &AppInstance::appInstanceId),
                             field("productId", &AppInstance::productId), field("status", &AppInstance::status),
                             field("lastSeenAt", &AppInstance::lastSeenAt));
}

// The shared instances under the plain type names. They come before kDeviceAccountRecord, which
// passes both of them for its nested members.
const json::RecordDesc<EnrollmentHost> kEnrollmentHost = enrollment_host_record("EnrollmentHost");
const json::RecordDesc<AppInstance> kAppInstance = app_instance_record("AppInstance");

// The display member brings its own rule along: an empty detail inside it is left out, while the
// fields declared directly here use plain field and have no such treatment. This descriptor is
// itself nested in kActorAccountSyncAssertion, so a key changed here changes in synchronised
// records as well as in account lists.
const json::RecordDesc<DeviceAccountRecord> kDeviceAccountRecord = record<DeviceAccountRecord>(
    "DeviceAccountRecord", field("contract", &DeviceAccountRecord::contract),
    field("deviceAccountId", &DeviceAccountRecord::deviceAccountId),
    field("actorRegistrationId", &DeviceAccountRecord::actorRegistrationId),
    field("actorAccountSpaceId", &DeviceAccountRecord::actorAccountSpaceId),
    field("actorAccountSpaceRevision", &DeviceAccountRecord::actorAccountSpaceRevision),
    field("actorEndpointId", &DeviceAccountRecord::actorEndpointId), field("selected", &DeviceAccountRecord::selected),
    field("defaultAccount", &DeviceAccountRecord::defaultAccount),
    field("display", &DeviceAccountRecord::display, kDisplayRecord),
    field("deviceFamilyId", &DeviceAccountRecord::deviceFamilyId),
    field("enrollmentHosts", &DeviceAccountRecord::enrollmentHosts, kEnrollmentHost),
    field("appInstances", &DeviceAccountRecord::appInstances, kAppInstance),
    field("alignmentState", &DeviceAccountRecord::alignmentState), field("updatedAt", &DeviceAccountRecord::updatedAt));

// A short form of a device account: its four keys also occur in DeviceAccountRecord under the same
// names, and both use kDisplayRecord, so the display part looks alike in the two lists.
const json::RecordDesc<MigrationAccountHint> kMigrationAccountHint = record<MigrationAccountHint>(
    "MigrationAccountHint", field("deviceAccountId", &MigrationAccountHint::deviceAccountId),
    field("display", &MigrationAccountHint::display, kDisplayRecord), field("selected", &MigrationAccountHint::selected),
    field("updatedAt", &MigrationAccountHint::updatedAt));

// The two optional texts stand last because the array form can only be cut off at its end. One,
// two or three elements are possible: the state alone, the state with deviceAccountId, or all
// three. A new required field belongs before them, not after.
const json::RecordDesc<AccountBootstrapDisposition> kAccountBootstrapDisposition = record<AccountBootstrapDisposition>(
    "AccountBootstrapDisposition", field("state", &AccountBootstrapDisposition::state),
    left_out_when_empty("deviceAccountId", &AccountBootstrapDisposition::deviceAccountId),
    left_out_when_empty("sourceAppInstanceId", &AccountBootstrapDisposition::sourceAppInstanceId));

// Describes the payload named "caller". LocalBootstrapRequest repeats these four values in the
// same order under keys that begin with "target", such as targetPlatform for platform.
const json::RecordDesc<LocalApplicationIdentity> kLocalApplicationIdentity = record<LocalApplicationIdentity>(
    "LocalApplicationIdentity", field("platform", &LocalApplicationIdentity::platform),
    field("applicationId", &LocalApplicationIdentity::applicationId),
    field("appInstanceId", &LocalApplicationIdentity::appInstanceId),
    field("signerIdentity", &LocalApplicationIdentity::signerIdentity));

// Serves both the single payload "bootstrap_request" and each element of the "bootstrap_requests"
// list, so the two results cannot drift apart. All sixteen fields are plain ones, and none is
// dropped for being empty.
const json::RecordDesc<LocalBootstrapRequest> kLocalBootstrapRequest = record<LocalBootstrapRequest>(
    "LocalBootstrapRequest", field("contract", &LocalBootstrapRequest::contract),
    field("requestId", &LocalBootstrapRequest::requestId), field("deviceAccountId", &LocalBootstrapRequest::deviceAccountId),
    field("enrollmentId", &LocalBootstrapRequest::enrollmentId),
    field("sourceAppInstanceId", &LocalBootstrapRequest::sourceAppInstanceId),
    field("targetProductId", &LocalBootstrapRequest::targetProductId),
    field("targetPlatform", &LocalBootstrapRequest::targetPlatform),
    field("targetApplicationId", &LocalBootstrapRequest::targetApplicationId),
    field("targetAppInstanceId", &LocalBootstrapRequest::targetAppInstanceId),
    field("targetSignerIdentity", &LocalBootstrapRequest::targetSignerIdentity),
    field("targetPublicKey", &LocalBootstrapRequest::targetPublicKey),
    field("challengeHash", &LocalBootstrapRequest::challengeHash),
    field("runtimeFamilies", &LocalBootstrapRequest::runtimeFamilies), field("state", &LocalBootstrapRequest::state),
    field("createdAt", &LocalBootstrapRequest::createdAt), field("expiresAt", &LocalBootstrapRequest::expiresAt));

// deliveredAt is the twelfth and last field and the one text here that may be missing, so an array
// of eleven elements is still complete. Putting a field after it would take that short form away.
const json::RecordDesc<BootstrapDelivery> kBootstrapDelivery = record<BootstrapDelivery>(
    "BootstrapDelivery", field("localRequestId", &BootstrapDelivery::localRequestId),
    field("grantId", &BootstrapDelivery::grantId), field("deviceAccountId", &BootstrapDelivery::deviceAccountId),
    field("audienceApplicationId", &BootstrapDelivery::audienceApplicationId),
    field("audienceAppInstanceId", &BootstrapDelivery::audienceAppInstanceId),
    field("audienceSignerIdentity", &BootstrapDelivery::audienceSignerIdentity),
    field("actorGrantRef", &BootstrapDelivery::actorGrantRef), field("actorGrant", &BootstrapDelivery::actorGrant),
    field("issuedAt", &BootstrapDelivery::issuedAt), field("expiresAt", &BootstrapDelivery::expiresAt),
    field("state", &BootstrapDelivery::state), left_out_when_empty("deliveredAt", &BootstrapDelivery::deliveredAt));

// Holds a whole DeviceAccountRecord under "record" instead of copying its keys, so the account's
// updatedAt stays apart from the assertion's own issuedAt and expiresAt.
const json::RecordDesc<ActorAccountSyncAssertion> kActorAccountSyncAssertion = record<ActorAccountSyncAssertion>(
    "ActorAccountSyncAssertion", field("contract", &ActorAccountSyncAssertion::contract),
    field("assertionId", &ActorAccountSyncAssertion::assertionId),
    field("actorRuntimeId", &ActorAccountSyncAssertion::actorRuntimeId),
    field("actorTrustKeyId", &ActorAccountSyncAssertion::actorTrustKeyId),
    field("revision", &ActorAccountSyncAssertion::revision), field("issuedAt", &ActorAccountSyncAssertion::issuedAt),
    field("expiresAt", &ActorAccountSyncAssertion::expiresAt),
    field("record", &ActorAccountSyncAssertion::record, kDeviceAccountRecord),
    field("actorSignature", &ActorAccountSyncAssertion::actorSignature));

// Points to the account by deviceAccountId and enrollmentId instead of nesting its record as the
// sync assertion does. The keys for runtime, trust key, validity times and signature are spelled
// as in that assertion.
const json::RecordDesc<ActorLifecycleReceipt> kActorLifecycleReceipt = record<ActorLifecycleReceipt>(
    "ActorLifecycleReceipt", field("contract", &ActorLifecycleReceipt::contract),
    field("receiptId", &ActorLifecycleReceipt::receiptId), field("operation", &ActorLifecycleReceipt::operation),
    field("deviceAccountId", &ActorLifecycleReceipt::deviceAccountId),
    field("enrollmentId", &ActorLifecycleReceipt::enrollmentId),
    field("actorRuntimeId", &ActorLifecycleReceipt::actorRuntimeId),
    field("actorTrustKeyId", &ActorLifecycleReceipt::actorTrustKeyId),
    field("issuedAt", &ActorLifecycleReceipt::issuedAt), field("expiresAt", &ActorLifecycleReceipt::expiresAt),
    field("actorSignature", &ActorLifecycleReceipt::actorSignature));

// Passed by both the presence request and the presence assertion, which keeps the host key in the
// same form on the two sides.
const json::RecordDesc<FirstNativeKeysteadHostKey> kFirstNativeKeysteadHostKey = record<FirstNativeKeysteadHostKey>(
    "FirstNativeKeysteadHostKey", field("algorithm", &FirstNativeKeysteadHostKey::algorithm),
    field("custodyClass", &FirstNativeKeysteadHostKey::custodyClass),
    field("publicKey", &FirstNativeKeysteadHostKey::publicKey),
    field("userPresenceRequired", &FirstNativeKeysteadHostKey::userPresenceRequired));

// The installation group is spliced in between the plain fields: contract and activationIntent
// come first, the group takes places three to nine, and hostKey is tenth. Inserting a field before
// the group shifts everything after it in the array form.
const json::RecordDesc<FirstNativeKeysteadHostPresenceRequest> kFirstNativeKeysteadHostPresenceRequest =
    record<FirstNativeKeysteadHostPresenceRequest>(
        "FirstNativeKeysteadHostPresenceRequest", field("contract", &FirstNativeKeysteadHostPresenceRequest::contract),
        field("activationIntent", &FirstNativeKeysteadHostPresenceRequest::activationIntent),
        requesting_installation<FirstNativeKeysteadHostPresenceRequest>(),
        field("hostKey", &FirstNativeKeysteadHostPresenceRequest::hostKey, kFirstNativeKeysteadHostKey));

// Carries the public key beside the signature, unlike kKeysteadHostPresenceEnrollmentProof, which
// has the algorithm and signature alone. The two are not interchangeable.
const json::RecordDesc<FirstNativeKeysteadHostPresenceProof> kFirstNativeKeysteadHostPresenceProof =
    record<FirstNativeKeysteadHostPresenceProof>(
        "FirstNativeKeysteadHostPresenceProof", field("algorithm", &FirstNativeKeysteadHostPresenceProof::algorithm),
        field("publicKey", &FirstNativeKeysteadHostPresenceProof::publicKey),
        field("signature", &FirstNativeKeysteadHostPresenceProof::signature));

// Kept as a nested record of its own, so its provider key sits one level below the keys of the
// assertion.
const json::RecordDesc<FirstNativeKeysteadHostUserPresenceEvidence> kFirstNativeKeysteadHostUserPresenceEvidence =
    record<FirstNativeKeysteadHostUserPresenceEvidence>(
        "FirstNativeKeysteadHostUserPresenceEvidence",
        field("evidenceDigest", &FirstNativeKeysteadHostUserPresenceEvidence::evidenceDigest),
        field("provider", &FirstNativeKeysteadHostUserPresenceEvidence::provider));

const json::RecordDesc<FirstNativeKeysteadHostUserPresenceAssertion> kFirstNativeKeysteadHostUserPresenceAssertion =
    record<FirstNativeKeysteadHostUserPresenceAssertion>(
        "FirstNativeKeysteadHostUserPresenceAssertion",
        field("contract", &FirstNativeKeysteadHostUserPresenceAssertion::contract),
        field("activationIntent", &FirstNativeKeysteadHostUserPresenceAssertion::activationIntent),
        field("actorRealm", &FirstNativeKeysteadHostUserPresenceAssertion::actorRealm),
        field("actorRegistrationId", &FirstNativeKeysteadHostUserPresenceAssertion::actorRegistrationId),
        field("appInstanceId", &FirstNativeKeysteadHostUserPresenceAssertion::appInstanceId),
        field("applicationId", &FirstNativeKeysteadHostUserPresenceAssertion::applicationId),
        field("expiresAt", &FirstNativeKeysteadHostUserPresenceAssertion::expiresAt),
        field("hostKey", &FirstNativeKeysteadHostUserPresenceAssertion::hostKey, kFirstNativeKeysteadHostKey),
        field("issuedAt", &FirstNativeKeysteadHostUserPresenceAssertion::issuedAt),
        field("platform", &FirstNativeKeysteadHostUserPresenceAssertion::platform),
        field("presenceNonce", &FirstNativeKeysteadHostUserPresenceAssertion::presenceNonce),
        field("principalId", &FirstNativeKeysteadHostUserPresenceAssertion::principalId),
        field("proof", &FirstNativeKeysteadHostUserPresenceAssertion::proof, kFirstNativeKeysteadHostPresenceProof),
        field("requestBodySha256", &FirstNativeKeysteadHostUserPresenceAssertion::requestBodySha256),
        field("userPresenceEvidence", &FirstNativeKeysteadHostUserPresenceAssertion::userPresenceEvidence,
              kFirstNativeKeysteadHostUserPresenceEvidence));

// The assertion goes through json::defaulted, not field, so it is treated differently from
// contract, state and code, and it stands last. Its descriptor relies in turn on those for the
// host key, the proof and the evidence, which is why all four are defined above.
const json::RecordDesc<FirstNativeKeysteadHostPresenceOutcome> kFirstNativeKeysteadHostPresenceOutcome =
    record<FirstNativeKeysteadHostPresenceOutcome>(
        "FirstNativeKeysteadHostPresenceOutcome", field("contract", &FirstNativeKeysteadHostPresenceOutcome::contract),
        field("state", &FirstNativeKeysteadHostPresenceOutcome::state),
        field("code", &FirstNativeKeysteadHostPresenceOutcome::code),
        json::defaulted("assertion", &FirstNativeKeysteadHostPresenceOutcome::assertion,
                        kFirstNativeKeysteadHostUserPresenceAssertion));

// The challenge comes before the installation, so the group fills places six to twelve here, not
// three to nine as in the first presence request. The keys challengeId and challengeRef return in
// the preparation and its policy evidence, which lets an answer be matched to its request.
const json::RecordDesc<KeysteadHostPresenceEnrollmentPreparationRequest>
    kKeysteadHostPresenceEnrollmentPreparationRequest = record<KeysteadHostPresenceEnrollmentPreparationRequest>(
        "KeysteadHostPresenceEnrollmentPreparationRequest",
        field("contract", &KeysteadHostPresenceEnrollmentPreparationRequest::contract),
        field("challengeId", &KeysteadHostPresenceEnrollmentPreparationRequest::challengeId),
        field("challengeRef", &KeysteadHostPresenceEnrollmentPreparationRequest::challengeRef),
        field("challenge", &KeysteadHostPresenceEnrollmentPreparationRequest::challenge),
        field("expiresAt", &KeysteadHostPresenceEnrollmentPreparationRequest::expiresAt),
        requesting_installation<KeysteadHostPresenceEnrollmentPreparationRequest>());

// Splits the contract into contractFamily and contractVersion, as
// kKeysteadHostPresenceKeyEnrollment does, where other records use one contract key. Code that
// reads a contract key from every record will not find it in these two.
const json::RecordDesc<KeysteadHostPresenceEnrollmentReceipt> kKeysteadHostPresenceEnrollmentReceipt =
    record<KeysteadHostPresenceEnrollmentReceipt>(
        "KeysteadHostPresenceEnrollmentReceipt",
        field("contractFamily", &KeysteadHostPresenceEnrollmentReceipt::contractFamily),
        field("contractVersion", &KeysteadHostPresenceEnrollmentReceipt::contractVersion),
        field("enrollmentRef", &KeysteadHostPresenceEnrollmentReceipt::enrollmentRef),
        field("provider", &KeysteadHostPresenceEnrollmentReceipt::provider),
        field("assuranceClass", &KeysteadHostPresenceEnrollmentReceipt::assuranceClass),
        field("publicKeyDigest", &KeysteadHostPresenceEnrollmentReceipt::publicKeyDigest),
        field("verifiedAt", &KeysteadHostPresenceEnrollmentReceipt::verifiedAt),
        field("state", &KeysteadHostPresenceEnrollmentReceipt::state),
        field("idempotent", &KeysteadHostPresenceEnrollmentReceipt::idempotent),
        field("sessionRefreshRequired", &KeysteadHostPresenceEnrollmentReceipt::sessionRefreshRequired),
        field("authorityKeyId", &KeysteadHostPresenceEnrollmentReceipt::authorityKeyId),
        field("authoritySignature", &KeysteadHostPresenceEnrollmentReceipt::authoritySignature));

// The installation keys lie flat beside contract, while the receipt stays nested under its own
// key. Its state and provider are therefore read from inside receipt, not from the request itself.
const json::RecordDesc<KeysteadHostPresenceEnrollmentCommitRequest> kKeysteadHostPresenceEnrollmentCommitRequest =
    record<KeysteadHostPresenceEnrollmentCommitRequest>(
        "KeysteadHostPresenceEnrollmentCommitRequest",
        field("contract", &KeysteadHostPresenceEnrollmentCommitRequest::contract),
        requesting_installation<KeysteadHostPresenceEnrollmentCommitRequest>(),
        field("receipt", &KeysteadHostPresenceEnrollmentCommitRequest::receipt, kKeysteadHostPresenceEnrollmentReceipt));

// Names its target by actorRegistrationId and enrollmentRef alone, the latter under the same key
// as in the receipt. It does not use requesting_installation, which would demand all seven
// installation members of the request type.
const json::RecordDesc<KeysteadHostPresenceEnrollmentRevocationRequest>
    kKeysteadHostPresenceEnrollmentRevocationRequest = record<KeysteadHostPresenceEnrollmentRevocationRequest>(
        "KeysteadHostPresenceEnrollmentRevocationRequest",
        field("contract", &KeysteadHostPresenceEnrollmentRevocationRequest::contract),
        field("actorRegistrationId", &KeysteadHostPresenceEnrollmentRevocationRequest::actorRegistrationId),
        field("enrollmentRef", &KeysteadHostPresenceEnrollmentRevocationRequest::enrollmentRef));

// Nested in both the descriptor and the preparation, so a key has the same description in either
// answer. Its last key is userAuthenticationRequired, where the first native host key has
// userPresenceRequired; the two records look similar but do not share a form.
const json::RecordDesc<KeysteadHostPresenceKeyEnrollment> kKeysteadHostPresenceKeyEnrollment =
    record<KeysteadHostPresenceKeyEnrollment>(
        "KeysteadHostPresenceKeyEnrollment", field("algorithm", &KeysteadHostPresenceKeyEnrollment::algorithm),
        field("contractFamily", &KeysteadHostPresenceKeyEnrollment::contractFamily),
        field("contractVersion", &KeysteadHostPresenceKeyEnrollment::contractVersion),
        field("custodyClass", &KeysteadHostPresenceKeyEnrollment::custodyClass),
        field("provider", &KeysteadHostPresenceKeyEnrollment::provider),
        field("publicKey", &KeysteadHostPresenceKeyEnrollment::publicKey),
        field("userAuthenticationRequired", &KeysteadHostPresenceKeyEnrollment::userAuthenticationRequired));

// Where the preparation request has challenge and installationPublicKey, this record has
// challengeSha256 and installationPublicKeySha256. The values themselves have no key here, so a
// reader needs the request to compare against.
const json::RecordDesc<DesktopKeysteadHostPresencePolicyEvidence> kDesktopKeysteadHostPresencePolicyEvidence =
    record<DesktopKeysteadHostPresencePolicyEvidence>(
        "DesktopKeysteadHostPresencePolicyEvidence",
        field("contract", &DesktopKeysteadHostPresencePolicyEvidence::contract),
        field("assuranceScope", &DesktopKeysteadHostPresencePolicyEvidence::assuranceScope),
        field("platform", &DesktopKeysteadHostPresencePolicyEvidence::platform),
        field("applicationId", &DesktopKeysteadHostPresencePolicyEvidence::applicationId),
        field("appInstanceId", &DesktopKeysteadHostPresencePolicyEvidence::appInstanceId),
        field("challengeRef", &DesktopKeysteadHostPresencePolicyEvidence::challengeRef),
        field("challengeSha256", &DesktopKeysteadHostPresencePolicyEvidence::challengeSha256),
        field("installationPublicKeySha256", &DesktopKeysteadHostPresencePolicyEvidence::installationPublicKeySha256),
        field("presencePublicKeySha256", &DesktopKeysteadHostPresencePolicyEvidence::presencePublicKeySha256),
        field("custodyMechanism", &DesktopKeysteadHostPresencePolicyEvidence::custodyMechanism),
        field("userPresenceMechanism", &DesktopKeysteadHostPresencePolicyEvidence::userPresenceMechanism));

// Has no public key of its own. In a preparation the key stands in the neighbouring enrollment
// member, so the proof has to be read together with it.
const json::RecordDesc<KeysteadHostPresenceEnrollmentProof> kKeysteadHostPresenceEnrollmentProof =
    record<KeysteadHostPresenceEnrollmentProof>(
        "KeysteadHostPresenceEnrollmentProof", field("algorithm", &KeysteadHostPresenceEnrollmentProof::algorithm),
        field("signature", &KeysteadHostPresenceEnrollmentProof::signature));

// Answers two operations: describing and initialising an enrollment both map to result kind 6 in
// kResultOfOperation. A change to its keys is seen by callers of either one.
const json::RecordDesc<KeysteadHostPresenceEnrollmentDescriptor> kKeysteadHostPresenceEnrollmentDescriptor =
    record<KeysteadHostPresenceEnrollmentDescriptor>(
        "KeysteadHostPresenceEnrollmentDescriptor",
        field("contract", &KeysteadHostPresenceEnrollmentDescriptor::contract),
        field("enrollment", &KeysteadHostPresenceEnrollmentDescriptor::enrollment, kKeysteadHostPresenceKeyEnrollment),
        field("custodyMechanism", &KeysteadHostPresenceEnrollmentDescriptor::custodyMechanism),
        field("userPresenceMechanism", &KeysteadHostPresenceEnrollmentDescriptor::userPresenceMechanism));

// Combines three nested records, each with an algorithm, contract or platform key of its own as
// needed; nesting keeps the enrollment's algorithm apart from the one in presenceKeyProof.
const json::RecordDesc<KeysteadHostPresenceEnrollmentPreparation> kKeysteadHostPresenceEnrollmentPreparation =
    record<KeysteadHostPresenceEnrollmentPreparation>(
        "KeysteadHostPresenceEnrollmentPreparation",
        field("contract", &KeysteadHostPresenceEnrollmentPreparation::contract),
        field("challengeId", &KeysteadHostPresenceEnrollmentPreparation::challengeId),
        field("enrollment", &KeysteadHostPresenceEnrollmentPreparation::enrollment, kKeysteadHostPresenceKeyEnrollment),
        field("policyEvidence", &KeysteadHostPresenceEnrollmentPreparation::policyEvidence,
              kDesktopKeysteadHostPresencePolicyEvidence),
        field("presenceKeyProof", &KeysteadHostPresenceEnrollmentPreparation::presenceKeyProof,
              kKeysteadHostPresenceEnrollmentProof));

// Shared by the four credential slot operations, which all map to result kind 8. The pending and
// completed members use plain field, not left_out_when_empty, so the rule that omits empty texts
// does not apply to them.
const json::RecordDesc<FreshIdentityCredentialSlotRecord> kFreshIdentityCredentialSlotRecord =
    record<FreshIdentityCredentialSlotRecord>(
        "FreshIdentityCredentialSlotRecord", field("contract", &FreshIdentityCredentialSlotRecord::contract),
        field("physicalAppInstanceId", &FreshIdentityCredentialSlotRecord::physicalAppInstanceId),
        field("activeAppInstanceId", &FreshIdentityCredentialSlotRecord::activeAppInstanceId),
        field("pendingCandidateAppInstanceId", &FreshIdentityCredentialSlotRecord::pendingCandidateAppInstanceId),
        field("pendingExpiresAt", &FreshIdentityCredentialSlotRecord::pendingExpiresAt),
        field("completedClosureOperationId", &FreshIdentityCredentialSlotRecord::completedClosureOperationId),
        field("updatedAt", &FreshIdentityCredentialSlotRecord::updatedAt));

// The end of the chain that the record overloads below lead to. It changes the record in place and
// touches detail but not label, which is no optional text and may stay empty.
void drop_empty_texts(DisplayRecord& r) { drop_if_empty(r.detail); }
// Passes on the display member, not the record, so overload resolution picks the DisplayRecord
// version. Passing r itself would call this function again without end.
void drop_empty_texts(DeviceAccountRecord& r) { drop_empty_texts(r.display); }
// A deliveredAt of "" becomes unset, the same state as a delivery read without that key. The other
// texts of the delivery are left as they are.
void drop_empty_texts(BootstrapDelivery& r) { drop_if_empty(r.deliveredAt); }
// Reaches the text two levels down: the assertion passes its record, the record passes its
// display, and a detail of "" is reset there. Running it twice does no more than running it once.
void drop_empty_texts(ActorAccountSyncAssertion& r) { drop_empty_texts(r.record); }

}  // namespace quillmarsh::account_service
