/*
 * Plain value structs hold the pipe records in memory, and a constant descriptor for each struct
 * ties its members to JSON. Larger records hold smaller ones by value, so a nested struct has to
 * be declared before the struct that contains it, and copying a record copies everything in it. A
 * reply that may carry empty optional texts is read through its descriptor, then passed to
 * drop_empty_texts where an overload takes it, and only then compared. The structs themselves
 * check nothing: contract names, states, times, digests and signatures are ordinary texts here, so
 * a filled record proves its shape and not its content.
 */
#pragma once

// The records that travel on the account-service pipe: the payload records
// a request carries and the records a reply carries. Both programs read and
// write them through these descriptors, so one declaration per record fixes
// its keys, their order and their kinds.
//
// Members "left out when empty" are held as std::optional<std::string>: the
// reader gives none for an absent member (and for the empty text, after
// `drop_empty_texts`), and the writer leaves a none out. null is refused
// there, as for every other text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace quillmarsh::account_service {

// ---- device accounts --------------------------------------------------------

struct DisplayRecord {
  std::string label;
  // None and an empty text are two different values to the comparison below: std::nullopt does not
  // equal an optional holding "". Code that sets this member should use none for "no detail".
  std::optional<std::string> detail;
  // The defaulted comparison goes through the members in declaration order, so a member added
  // later takes part without an edit here. It needs every member type to have its own ==, or the
  // operator is deleted and the first use fails to compile.
  friend bool operator==(const DisplayRecord&, const DisplayRecord&) = default;
};

struct EnrollmentHost {
  std::string enrollmentId;
  std::string appInstanceId;
  std::string state;
  // Times are kept as text and compared as text: "2024-01-01T00:00:00Z" and
  // "2024-01-01T00:00:00+00:00" name one instant but make two records unequal. Parse them before
  // ordering or comparing instants.
  std::string lastValidatedAt;
  friend bool operator==(const EnrollmentHost&, const EnrollmentHost&) = default;
};

struct AppInstance {
  std::string appInstanceId;
  std::string productId;
  std::string status;
  std::string lastSeenAt;
  friend bool operator==(const AppInstance&, const AppInstance&) = default;
};

struct DeviceAccountRecord {
  std::string contract;
  std::string deviceAccountId;
  std::string actorRegistrationId;
  std::string actorAccountSpaceId;
  // The initializer matters: the strings start out empty by themselves, but a number or bool
  // without one would be indeterminate in a default-initialized record, and comparing it would be
  // undefined. The same holds for the flags in the records below.
  std::uint64_t actorAccountSpaceRevision = 0;
  std::string actorEndpointId;
  // Independent of defaultAccount: the struct allows both, either or neither to be true, and
  // nothing here limits how many records in a list are selected.
  bool selected = false;
  bool defaultAccount = false;
  DisplayRecord display;
  std::string deviceFamilyId;
  // Order and repeats count in the comparison: hosts {A, B} do not equal {B, A}, nor {A, A, B}. An
  // empty vector is a valid value and equals only another empty one.
  std::vector<EnrollmentHost> enrollmentHosts;
  std::vector<AppInstance> appInstances;
  std::string alignmentState;
  std::string updatedAt;
  friend bool operator==(const DeviceAccountRecord&, const DeviceAccountRecord&) = default;
};

// A cut-down form of DeviceAccountRecord: the members here have the same names and types there. No
// overload of drop_empty_texts declared below takes this record, but its display can be passed to
// the DisplayRecord one.
struct MigrationAccountHint {
  std::string deviceAccountId;
  DisplayRecord display;
  bool selected = false;
  std::string updatedAt;
  friend bool operator==(const MigrationAccountHint&, const MigrationAccountHint&) = default;
};

// The two ids are optional independently of each other and of state, so the type admits all four
// combinations of present and absent. Test each one before dereferencing it.
struct AccountBootstrapDisposition {
  std::string state;
  std::optional<std::string> deviceAccountId;
  std::optional<std::string> sourceAppInstanceId;
  friend bool operator==(const AccountBootstrapDisposition&, const AccountBootstrapDisposition&) = default;
};

// The same four facts appear in LocalBootstrapRequest with the prefix "target", and three of them,
// without the platform, in BootstrapDelivery with the prefix "audience". All are plain strings, so
// matching one record against another means pairing the members by hand, and the compiler will not
// notice a crossed pair.
struct LocalApplicationIdentity {
  std::string platform;
  std::string applicationId;
  std::string appInstanceId;
  std::string signerIdentity;
  friend bool operator==(const LocalApplicationIdentity&, const LocalApplicationIdentity&) = default;
};

// ---- bootstrap --------------------------------------------------------------

struct LocalBootstrapRequest {
  std::string contract;
  std::string requestId;
  std::string deviceAccountId;
  std::string enrollmentId;
  // Two app instances meet in this record, the source here and the target in targetAppInstanceId.
  // They have the same type, so exchanging them compiles without a warning.
  std::string sourceAppInstanceId;
  std::string targetProductId;
  std::string targetPlatform;
  std::string targetApplicationId;
  std::string targetAppInstanceId;
  std::string targetSignerIdentity;
  std::string targetPublicKey;
  std::string challengeHash;
  // A list of plain texts whose order is significant to ==, with duplicates kept as they are.
  std::vector<std::string> runtimeFamilies;
  std::string state;
  std::string createdAt;
  std::string expiresAt;
  friend bool operator==(const LocalBootstrapRequest&, const LocalBootstrapRequest&) = default;
};

struct BootstrapDelivery {
  std::string localRequestId;
  std::string grantId;
  std::string deviceAccountId;
  std::string audienceApplicationId;
  std::string audienceAppInstanceId;
  std::string audienceSignerIdentity;
  std::string actorGrantRef;
  // Held as a generic JSON value and not as a struct, so no descriptor in this header fixes its
  // members. Code that uses the grant has to check its shape itself.
  json::Value actorGrant;
  std::string issuedAt;
  std::string expiresAt;
  std::string state;
  // The only optional member of this record; issuedAt and expiresAt are always present as texts,
  // even if empty.
  std::optional<std::string> deliveredAt;
  friend bool operator==(const BootstrapDelivery&, const BootstrapDelivery&) = default;
};

// ---- Actor-signed records ---------------------------------------------------

struct ActorAccountSyncAssertion {
  std::string contract;
  std::string assertionId;
  std::string actorRuntimeId;
  std::string actorTrustKeyId;
  std::uint64_t revision = 0;
  std::string issuedAt;
  std::string expiresAt;
  // The whole account record is embedded by value, with its display, hosts and instances, so a
  // member added to DeviceAccountRecord changes this type and its comparison as well.
  DeviceAccountRecord record;
  std::string actorSignature;
  friend bool operator==(const ActorAccountSyncAssertion&, const ActorAccountSyncAssertion&) = default;
};

// Refers to the account and the enrollment by id alone, where ActorAccountSyncAssertion carries
// the full record.
struct ActorLifecycleReceipt {
  std::string contract;
  std::string receiptId;
  std::string operation;
  std::string deviceAccountId;
  std::string enrollmentId;
  std::string actorRuntimeId;
  std::string actorTrustKeyId;
  std::string issuedAt;
  std::string expiresAt;
  std::string actorSignature;
  friend bool operator==(const ActorLifecycleReceipt&, const ActorLifecycleReceipt&) = default;
};

// ---- host presence ----------------------------------------------------------

struct FirstNativeKeysteadHostKey {
  std::string algorithm;
  std::string custodyClass;
  std::string publicKey;
  bool userPresenceRequired = false;
  friend bool operator==(const FirstNativeKeysteadHostKey&, const FirstNativeKeysteadHostKey&) = default;
};

// Apart from installationPublicKey, the members here appear again by name in
// FirstNativeKeysteadHostUserPresenceAssertion, though in another order, so copy them by name and
// never by position.
struct FirstNativeKeysteadHostPresenceRequest {
  std::string contract;
  std::string activationIntent;
  std::string actorRealm;
  std::string principalId;
  std::string actorRegistrationId;
  std::string platform;
  std::string applicationId;
  std::string appInstanceId;
  std::string installationPublicKey;
  FirstNativeKeysteadHostKey hostKey;
  friend bool operator==(const FirstNativeKeysteadHostPresenceRequest&,
                         const FirstNativeKeysteadHostPresenceRequest&) = default;
};

struct FirstNativeKeysteadHostPresenceProof {
  std::string algorithm;
  std::string publicKey;
  std::string signature;
  friend bool operator==(const FirstNativeKeysteadHostPresenceProof&,
                         const FirstNativeKeysteadHostPresenceProof&) = default;
};

struct FirstNativeKeysteadHostUserPresenceEvidence {
  std::string evidenceDigest;
  std::string provider;
  friend bool operator==(const FirstNativeKeysteadHostUserPresenceEvidence&,
                         const FirstNativeKeysteadHostUserPresenceEvidence&) = default;
};

// After `contract`, members stand in ascending byte order of their names.
struct FirstNativeKeysteadHostUserPresenceAssertion {
  // Stands outside the sorted run: by byte order "activationIntent" would come before it.
  std::string contract;
  std::string activationIntent;
  std::string actorRealm;
  std::string actorRegistrationId;
  // Comes before applicationId because the names first differ at the fourth character, where 'I'
  // (0x49) is below 'l' (0x6C). A new member goes in by the same rule: "hostName" would follow
  // hostKey, since 'K' is below 'N'.
  std::string appInstanceId;
  std::string applicationId;
  std::string expiresAt;
  FirstNativeKeysteadHostKey hostKey;
  std::string issuedAt;
  std::string platform;
  std::string presenceNonce;
  std::string principalId;
  FirstNativeKeysteadHostPresenceProof proof;
  std::string requestBodySha256;
  FirstNativeKeysteadHostUserPresenceEvidence userPresenceEvidence;
  friend bool operator==(const FirstNativeKeysteadHostUserPresenceAssertion&,
                         const FirstNativeKeysteadHostUserPresenceAssertion&) = default;
};

struct FirstNativeKeysteadHostPresenceOutcome {
  std::string contract;
  std::string state;
  std::string code;
  // Either a complete assertion or none. The type does not tie its presence to state or code, so
  // test it before use whatever those say.
  std::optional<FirstNativeKeysteadHostUserPresenceAssertion> assertion;
  friend bool operator==(const FirstNativeKeysteadHostPresenceOutcome&,
                         const FirstNativeKeysteadHostPresenceOutcome&) = default;
};

struct KeysteadHostPresenceEnrollmentPreparationRequest {
  std::string contract;
  std::string challengeId;
  std::string challengeRef;
  std::string challenge;
  std::string expiresAt;
  std::string actorRealm;
  std::string principalId;
  std::string actorRegistrationId;
  std::string platform;
  std::string applicationId;
  std::string appInstanceId;
  std::string installationPublicKey;
  friend bool operator==(const KeysteadHostPresenceEnrollmentPreparationRequest&,
                         const KeysteadHostPresenceEnrollmentPreparationRequest&) = default;
};

struct KeysteadHostPresenceEnrollmentReceipt {
  std::string contractFamily;
  std::string contractVersion;
  std::string enrollmentRef;
  std::string provider;
  std::string assuranceClass;
  std::string publicKeyDigest;
  std::string verifiedAt;
  std::string state;
  // These structs are aggregates, so a brace list without names fills members by position.
  // Swapping this flag with the next, or two neighbouring strings, still compiles and silently
  // changes what such a list means.
  bool idempotent = false;
  bool sessionRefreshRequired = false;
  std::string authorityKeyId;
  std::string authoritySignature;
  friend bool operator==(const KeysteadHostPresenceEnrollmentReceipt&,
                         const KeysteadHostPresenceEnrollmentReceipt&) = default;
};

// Repeats seven members of the preparation request, actorRealm to installationPublicKey, in the
// same order, and carries the receipt in place of the challenge members and expiry.
struct KeysteadHostPresenceEnrollmentCommitRequest {
  std::string contract;
  std::string actorRealm;
  std::string principalId;
  std::string actorRegistrationId;
  std::string platform;
  std::string applicationId;
  std::string appInstanceId;
  std::string installationPublicKey;
  KeysteadHostPresenceEnrollmentReceipt receipt;
  friend bool operator==(const KeysteadHostPresenceEnrollmentCommitRequest&,
                         const KeysteadHostPresenceEnrollmentCommitRequest&) = default;
};

struct KeysteadHostPresenceEnrollmentRevocationRequest {
  std::string contract;
  std::string actorRegistrationId;
  std::string enrollmentRef;
  friend bool operator==(const KeysteadHostPresenceEnrollmentRevocationRequest&,
                         const KeysteadHostPresenceEnrollmentRevocationRequest&) = default;
};

// Shared by the descriptor and the preparation below, so a change here alters both. It names its
// contract by family and version, as the receipt does, and not by a single contract text.
struct KeysteadHostPresenceKeyEnrollment {
  std::string algorithm;
  std::string contractFamily;
  std::string contractVersion;
  std::string custodyClass;
  std::string provider;
  std::string publicKey;
  bool userAuthenticationRequired = false;
  friend bool operator==(const KeysteadHostPresenceKeyEnrollment&, const KeysteadHostPresenceKeyEnrollment&) = default;
};

struct DesktopKeysteadHostPresencePolicyEvidence {
  std::string contract;
  std::string assuranceScope;
  std::string platform;
  std::string applicationId;
  std::string appInstanceId;
  std::string challengeRef;
  std::string challengeSha256;
  std::string installationPublicKeySha256;
  std::string presencePublicKeySha256;
  std::string custodyMechanism;
  std::string userPresenceMechanism;
  friend bool operator==(const DesktopKeysteadHostPresencePolicyEvidence&,
                         const DesktopKeysteadHostPresencePolicyEvidence&) = default;
};

struct KeysteadHostPresenceEnrollmentProof {
  std::string algorithm;
  std::string signature;
  friend bool operator==(const KeysteadHostPresenceEnrollmentProof&,
                         const KeysteadHostPresenceEnrollmentProof&) = default;
};

// Carries the two mechanism names directly; in KeysteadHostPresenceEnrollmentPreparation they sit
// inside policyEvidence.
struct KeysteadHostPresenceEnrollmentDescriptor {
  std::string contract;
  KeysteadHostPresenceKeyEnrollment enrollment;
  std::string custodyMechanism;
  std::string userPresenceMechanism;
  friend bool operator==(const KeysteadHostPresenceEnrollmentDescriptor&,
                         const KeysteadHostPresenceEnrollmentDescriptor&) = default;
};

struct KeysteadHostPresenceEnrollmentPreparation {
  std::string contract;
  std::string challengeId;
  KeysteadHostPresenceKeyEnrollment enrollment;
  DesktopKeysteadHostPresencePolicyEvidence policyEvidence;
  KeysteadHostPresenceEnrollmentProof presenceKeyProof;
  friend bool operator==(const KeysteadHostPresenceEnrollmentPreparation&,
                         const KeysteadHostPresenceEnrollmentPreparation&) = default;
};

// ---- fresh identity ---------------------------------------------------------

struct FreshIdentityCredentialSlotRecord {
  // No member here is optional, so a slot without a pending candidate or a completed closure
  // cannot be told by a none; in memory the only blank these members can hold is the empty text.
  std::string contract;
  std::string physicalAppInstanceId;
  std::string activeAppInstanceId;
  std::string pendingCandidateAppInstanceId;
  std::string pendingExpiresAt;
  std::string completedClosureOperationId;
  std::string updatedAt;
  friend bool operator==(const FreshIdentityCredentialSlotRecord&, const FreshIdentityCredentialSlotRecord&) = default;
};

// ---- descriptors ------------------------------------------------------------

// The field lists of the nested account records, under the name that the
// reading program gives them (the desktop names them apart).
json::RecordDesc<EnrollmentHost> enrollment_host_record(std::string_view name);
// The name comes in as a view, which does not own its characters; a string literal is the simplest
// argument, as its text lasts as long as the program.
json::RecordDesc<AppInstance> app_instance_record(std::string_view name);

// extern is needed because a const at namespace scope is otherwise private to each source file.
// Unless their definitions are constant-initialized, these objects may not be ready while another
// source file's globals are being initialized, so do not use them from there.
extern const json::RecordDesc<DisplayRecord> kDisplayRecord;
extern const json::RecordDesc<EnrollmentHost> kEnrollmentHost;
extern const json::RecordDesc<AppInstance> kAppInstance;
extern const json::RecordDesc<DeviceAccountRecord> kDeviceAccountRecord;
extern const json::RecordDesc<MigrationAccountHint> kMigrationAccountHint;
extern const json::RecordDesc<AccountBootstrapDisposition> kAccountBootstrapDisposition;
extern const json::RecordDesc<LocalApplicationIdentity> kLocalApplicationIdentity;
extern const json::RecordDesc<LocalBootstrapRequest> kLocalBootstrapRequest;
extern const json::RecordDesc<BootstrapDelivery> kBootstrapDelivery;
extern const json::RecordDesc<ActorAccountSyncAssertion> kActorAccountSyncAssertion;
extern const json::RecordDesc<ActorLifecycleReceipt> kActorLifecycleReceipt;
extern const json::RecordDesc<FirstNativeKeysteadHostKey> kFirstNativeKeysteadHostKey;
extern const json::RecordDesc<FirstNativeKeysteadHostPresenceRequest> kFirstNativeKeysteadHostPresenceRequest;
extern const json::RecordDesc<FirstNativeKeysteadHostPresenceProof> kFirstNativeKeysteadHostPresenceProof;
extern const json::RecordDesc<FirstNativeKeysteadHostUserPresenceEvidence>
    kFirstNativeKeysteadHostUserPresenceEvidence;
extern const json::RecordDesc<FirstNativeKeysteadHostUserPresenceAssertion>
    kFirstNativeKeysteadHostUserPresenceAssertion;
extern const json::RecordDesc<FirstNativeKeysteadHostPresenceOutcome> kFirstNativeKeysteadHostPresenceOutcome;
extern const json::RecordDesc<KeysteadHostPresenceEnrollmentPreparationRequest>
    kKeysteadHostPresenceEnrollmentPreparationRequest;
extern const json::RecordDesc<KeysteadHostPresenceEnrollmentReceipt> kKeysteadHostPresenceEnrollmentReceipt;
extern const json::RecordDesc<KeysteadHostPresenceEnrollmentCommitRequest>
    kKeysteadHostPresenceEnrollmentCommitRequest;
extern const json::RecordDesc<KeysteadHostPresenceEnrollmentRevocationRequest>
    kKeysteadHostPresenceEnrollmentRevocationRequest;
extern const json::RecordDesc<KeysteadHostPresenceKeyEnrollment> kKeysteadHostPresenceKeyEnrollment;
extern const json::RecordDesc<DesktopKeysteadHostPresencePolicyEvidence> kDesktopKeysteadHostPresencePolicyEvidence;
extern const json::RecordDesc<KeysteadHostPresenceEnrollmentProof> kKeysteadHostPresenceEnrollmentProof;
extern const json::RecordDesc<KeysteadHostPresenceEnrollmentDescriptor> kKeysteadHostPresenceEnrollmentDescriptor;
extern const json::RecordDesc<KeysteadHostPresenceEnrollmentPreparation> kKeysteadHostPresenceEnrollmentPreparation;
extern const json::RecordDesc<FreshIdentityCredentialSlotRecord> kFreshIdentityCredentialSlotRecord;

// An empty text where the writer leaves the member out reads as none, so a
// record read back compares equal to the one written.
void drop_empty_texts(DisplayRecord& r);
// Works in place. Of everything in this record only display.detail can be none, so with detail
// read as "" the record equals one built with none only after this call.
void drop_empty_texts(DeviceAccountRecord& r);
// Concerns deliveredAt, the one optional text of the record.
void drop_empty_texts(BootstrapDelivery& r);
// The optional text lies two levels down, at record.display.detail; the assertion's own members
// are all required texts or numbers.
void drop_empty_texts(ActorAccountSyncAssertion& r);

}  // namespace quillmarsh::account_service
