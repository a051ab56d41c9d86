#include "account-service/src/vault/vault_records.hpp"

namespace quillmarsh::account_service {

using json::defaulted;
using json::field;
using json::record;

const json::RecordDesc<AuditEvent> kAuditEvent = record<AuditEvent>(
    "AuditEvent", field("sequence", &AuditEvent::sequence), field("event", &AuditEvent::event),
    field("accountRef", &AuditEvent::accountRef), field("callerApplicationId", &AuditEvent::callerApplicationId),
    field("occurredAt", &AuditEvent::occurredAt));

const json::RecordDesc<LifecycleCompletion> kLifecycleCompletion = record<LifecycleCompletion>(
    "LifecycleCompletion", field("receiptId", &LifecycleCompletion::receiptId),
    field("operation", &LifecycleCompletion::operation), field("deviceAccountId", &LifecycleCompletion::deviceAccountId),
    field("enrollmentId", &LifecycleCompletion::enrollmentId),
    field("callerApplicationId", &LifecycleCompletion::callerApplicationId),
    field("callerAppInstanceId", &LifecycleCompletion::callerAppInstanceId),
    field("completedAt", &LifecycleCompletion::completedAt));

const json::RecordDesc<MigrationJournal> kMigrationJournal = record<MigrationJournal>(
    "MigrationJournal", field("contract", &MigrationJournal::contract),
    field("sourceSchemaVersion", &MigrationJournal::sourceSchemaVersion),
    field("sourceRevision", &MigrationJournal::sourceRevision),
    field("sourceFingerprint", &MigrationJournal::sourceFingerprint), field("state", &MigrationJournal::state),
    field("pendingAccounts", &MigrationJournal::pendingAccounts, kMigrationAccountHint));

const json::RecordDesc<LegacyLineage> kLegacyLineage = record<LegacyLineage>(
    "LegacyLineage", field("contract", &LegacyLineage::contract),
    field("sourceSchemaVersion", &LegacyLineage::sourceSchemaVersion),
    field("sourceRevision", &LegacyLineage::sourceRevision),
    field("sourceFingerprint", &LegacyLineage::sourceFingerprint));

using Binding = KeysteadHostPresenceEnrollmentBinding;
const json::RecordDesc<Binding> kKeysteadHostPresenceEnrollmentBinding = record<Binding>(
    "KeysteadHostPresenceEnrollmentBinding", field("actorRealm", &Binding::actorRealm),
    field("principalId", &Binding::principalId), field("actorRegistrationId", &Binding::actorRegistrationId),
    field("platform", &Binding::platform), field("applicationId", &Binding::applicationId),
    field("appInstanceId", &Binding::appInstanceId), field("signerIdentity", &Binding::signerIdentity),
    field("installationPublicKey", &Binding::installationPublicKey),
    field("presencePublicKey", &Binding::presencePublicKey), field("enrollmentRef", &Binding::enrollmentRef),
    field("assuranceClass", &Binding::assuranceClass), field("custodyMechanism", &Binding::custodyMechanism),
    field("userPresenceMechanism", &Binding::userPresenceMechanism), field("verifiedAt", &Binding::verifiedAt),
    field("state", &Binding::state));

// The maps after `audit` may be left out (or cut off by the array form) and
// then stay empty; null is refused there because a map must be an object.
// `migration` and `legacyLineage` read null as absent.
const json::RecordDesc<VaultSnapshot> kVaultSnapshot = record<VaultSnapshot>(
    "VaultSnapshot", field("schemaVersion", &VaultSnapshot::schemaVersion),
    field("revision", &VaultSnapshot::revision), field("accounts", &VaultSnapshot::accounts, kDeviceAccountRecord),
    field("deliveries", &VaultSnapshot::deliveries, kBootstrapDelivery),
    defaulted("bootstrapRequests", &VaultSnapshot::bootstrapRequests, kLocalBootstrapRequest),
    field("audit", &VaultSnapshot::audit, kAuditEvent),
    defaulted("accountSyncRevisions", &VaultSnapshot::accountSyncRevisions),
    defaulted("lifecycleCompletions", &VaultSnapshot::lifecycleCompletions, kLifecycleCompletion),
    defaulted("keysteadHostPresenceBindings", &VaultSnapshot::keysteadHostPresenceBindings,
              kKeysteadHostPresenceEnrollmentBinding),
    defaulted("freshIdentityCredentialSlots", &VaultSnapshot::freshIdentityCredentialSlots,
              kFreshIdentityCredentialSlotRecord),
    defaulted("migration", &VaultSnapshot::migration, kMigrationJournal),
    defaulted("legacyLineage", &VaultSnapshot::legacyLineage, kLegacyLineage));

using LegacyAccount = LegacyDeviceAccountRecordV2;
const json::RecordDesc<LegacyAccount> kLegacyDeviceAccountRecordV2 = record<LegacyAccount>(
    "LegacyDeviceAccountRecordV2", field("contract", &LegacyAccount::contract),
    field("deviceAccountId", &LegacyAccount::deviceAccountId),
    field("actorRegistrationId", &LegacyAccount::actorRegistrationId),
    field("actorEndpointId", &LegacyAccount::actorEndpointId), field("selected", &LegacyAccount::selected),
    field("defaultAccount", &LegacyAccount::defaultAccount), field("display", &LegacyAccount::display, kDisplayRecord),
    field("deviceFamilyId", &LegacyAccount::deviceFamilyId),
    field("enrollmentHosts", &LegacyAccount::enrollmentHosts, kEnrollmentHost),
    field("appInstances", &LegacyAccount::appInstances, kAppInstance),
    field("alignmentState", &LegacyAccount::alignmentState), field("updatedAt", &LegacyAccount::updatedAt));

using Legacy = LegacyVaultSnapshotV2;
const json::RecordDesc<Legacy> kLegacyVaultSnapshotV2 = record<Legacy>(
    "LegacyVaultSnapshotV2", field("schemaVersion", &Legacy::schemaVersion), field("revision", &Legacy::revision),
    field("accounts", &Legacy::accounts, kLegacyDeviceAccountRecordV2), field("deliveries", &Legacy::deliveries),
    defaulted("bootstrapRequests", &Legacy::bootstrapRequests), field("audit", &Legacy::audit),
    defaulted("accountSyncRevisions", &Legacy::accountSyncRevisions),
    defaulted("lifecycleCompletions", &Legacy::lifecycleCompletions));

json::Read<VaultSnapshot> deserialize_vault_snapshot(json::Value&& value) {
  return json::read_value(kVaultSnapshot, std::move(value));
}

json::Read<LegacyVaultSnapshotV2> read_legacy_vault_snapshot_v2(std::string_view text) {
  return json::read_text(kLegacyVaultSnapshotV2, text);
}

std::string serialize_vault_snapshot(const VaultSnapshot& snapshot) { return json::write_text(kVaultSnapshot, snapshot); }

void serialize_vault_snapshot(const VaultSnapshot& snapshot, std::string& out) {
  json::write_text(kVaultSnapshot, snapshot, out);
}

std::string serialize_device_account_record(const DeviceAccountRecord& record) {
  return json::write_text(kDeviceAccountRecord, record);
}

VaultSnapshot empty_vault_snapshot() { return VaultSnapshot{}; }

}  // namespace quillmarsh::account_service
