#include "account-service/src/vault/vault_records.hpp"

#include "base/json/writer.hpp"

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

void serialize_vault_snapshot(const VaultSnapshot& snapshot, std::string& out, AuditTexts&& last,
                              std::string_view last_text, AuditTexts& next) {
  next.clear();
  next.events.reserve(snapshot.audit.size());
  next.spans.reserve(snapshot.audit.size());
  // The members as the record writes them, but for the audit list.
  json::Writer wr(out);
  wr.begin_object();
  for (const auto& f : kVaultSnapshot.shape().fields) {
    if (f->skipped(&snapshot)) continue;
    wr.key(f->key());
    if (f->key() != "audit") {
      f->write(wr, &snapshot);
      continue;
    }
    // The compact writer puts a list's commas between its elements and
    // nothing else around them; the elements are placed here, each one a
    // text of its own.
    wr.begin_array();
    std::size_t j = 0;
    for (std::size_t i = 0; i < snapshot.audit.size(); ++i) {
      const AuditEvent& e = snapshot.audit[i];
      if (i != 0) out.push_back(',');
      const std::size_t at = out.size();
      // The events last written are found by sequence, in the order both
      // lists keep; each is used once at most.
      while (j < last.events.size() && last.events[j].sequence < e.sequence) ++j;
      const bool same = j < last.events.size() && last.events[j] == e &&
                        last.spans[j].offset <= last_text.size() &&
                        last.spans[j].length <= last_text.size() - last.spans[j].offset;
      if (same) {
        out.append(last_text.substr(last.spans[j].offset, last.spans[j].length));
        next.events.push_back(std::move(last.events[j]));
        ++j;
      } else {
        json::Writer event_writer(out);
        json::detail::write_record(kAuditEvent.shape(), event_writer, &e);
        next.events.push_back(e);
      }
      next.spans.push_back(AuditTexts::Span{at, out.size() - at});
    }
    wr.end_array();
  }
  wr.end_object();
  last.clear();
}

std::string serialize_device_account_record(const DeviceAccountRecord& record) {
  return json::write_text(kDeviceAccountRecord, record);
}

VaultSnapshot empty_vault_snapshot() { return VaultSnapshot{}; }

}  // namespace quillmarsh::account_service
