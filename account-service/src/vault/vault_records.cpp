#include "account-service/src/vault/vault_records.hpp"

#include <atomic>
#include <memory>

namespace quillmarsh::account_service {

// ---- the audit history ------------------------------------------------------

namespace {

// Stamps are handed out once each, in rising order, by the whole process.
std::atomic<std::uint64_t> next_audit_stamp{1};

std::uint64_t take_audit_stamps(std::size_t count) {
  return next_audit_stamp.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace

AuditHistory::AuditHistory(std::initializer_list<AuditEvent> events) : events_(events) { stamp_all(); }

// A copy holds the entries alone, not the room of those dropped.
AuditHistory::AuditHistory(const AuditHistory& other)
    : events_(other.begin(), other.end()), stamps_(other.stamps().begin(), other.stamps().end()) {}

AuditHistory::AuditHistory(AuditHistory&& other) noexcept
    : events_(std::move(other.events_)), stamps_(std::move(other.stamps_)), first_(other.first_) {
  other.clear();
}

AuditHistory& AuditHistory::operator=(const AuditHistory& other) {
  if (this != &other) {
    // Both made aside first, so that a failure leaves this list as it was.
    std::vector<std::uint64_t> stamps(other.stamps().begin(), other.stamps().end());
    std::vector<AuditEvent> events(other.begin(), other.end());
    events_ = std::move(events);
    stamps_ = std::move(stamps);
    first_ = 0;
  }
  return *this;
}

AuditHistory& AuditHistory::operator=(AuditHistory&& other) noexcept {
  if (this != &other) {
    events_ = std::move(other.events_);
    stamps_ = std::move(other.stamps_);
    first_ = other.first_;
    other.clear();
  }
  return *this;
}

AuditHistory& AuditHistory::operator=(std::initializer_list<AuditEvent> events) {
  clear();
  events_.assign(events);
  stamp_all();
  return *this;
}

void AuditHistory::push_back(AuditEvent event) {
  // Room freed at the front serves before the list grows into new room.
  if (first_ > 0 && events_.size() == events_.capacity()) compact();
  // The stamp's room first, so that a failure leaves the two lists alike.
  stamps_.reserve(stamps_.size() + 1);
  events_.push_back(std::move(event));
  stamps_.push_back(take_audit_stamps(1));
}

AuditHistory::const_iterator AuditHistory::erase(const_iterator first, const_iterator last) {
  const auto from = static_cast<std::size_t>(first - begin());
  const auto to = static_cast<std::size_t>(last - begin());
  if (from == to) return begin() + static_cast<std::ptrdiff_t>(from);
  if (from == 0) {
    // The oldest entries go: their text is let go now, their places once
    // the list is compacted.
    for (std::size_t i = first_; i < first_ + to; ++i) events_[i] = AuditEvent{};
    first_ += to;
    if (first_ >= size()) compact();
    return begin();
  }
  compact();
  stamps_.erase(stamps_.begin() + static_cast<std::ptrdiff_t>(from), stamps_.begin() + static_cast<std::ptrdiff_t>(to));
  return events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(from),
                       events_.begin() + static_cast<std::ptrdiff_t>(to));
}

void AuditHistory::clear() noexcept {
  events_.clear();
  stamps_.clear();
  first_ = 0;
}

void AuditHistory::assign_read(std::vector<AuditEvent>&& events) {
  clear();
  events_ = std::move(events);
  stamp_all();
}

void AuditHistory::stamp_all() {
  stamps_.clear();
  stamps_.reserve(events_.size());
  const std::uint64_t first = take_audit_stamps(events_.size());
  for (std::size_t i = 0; i < events_.size(); ++i) stamps_.push_back(first + i);
}

void AuditHistory::compact() noexcept {
  if (first_ == 0) return;
  // Moving strings and integers down throws nothing.
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(first_));
  stamps_.erase(stamps_.begin(), stamps_.begin() + static_cast<std::ptrdiff_t>(first_));
  first_ = 0;
}

// ---- descriptors --------------------------------------------------------------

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

namespace {

// The audit history is read and written as the list of its entries, the way
// the record library reads and writes a list of records; every entry read
// is stamped anew.
using EventList = std::vector<AuditEvent>;
using EventListCodec =
    decltype(json::detail::make_codec<EventList>(static_cast<const json::RecordDesc<AuditEvent>*>(nullptr)));

struct AuditHistoryCodec {
  EventListCodec list;
  json::Status read_text(json::TextReader& r, AuditHistory& out) const {
    EventList events(out.begin(), out.end());
    auto read = list.read_text(r, events);
    out.assign_read(std::move(events));
    return read;
  }
  template <class Tree>
  json::Status read_tree(Tree& v, AuditHistory& out, json::Wording w) const {
    EventList events(out.begin(), out.end());
    auto read = list.read_tree(v, events, w);
    out.assign_read(std::move(events));
    return read;
  }
  // As the list codec writes a list, from the entries where they are.
  void write(json::Writer& wr, const AuditHistory& history) const {
    wr.begin_array();
    for (const auto& e : history) list.elem.write(wr, e);
    wr.end_array();
  }
  json::Value to_value(const AuditHistory& history) const {
    json::Value::Array a;
    a.reserve(history.size());
    for (const auto& e : history) a.push_back(list.elem.to_value(e));
    return json::Value(std::move(a));
  }
};

json::FieldSpec<VaultSnapshot> audit_field() {
  AuditHistoryCodec codec{json::detail::make_codec<EventList>(&kAuditEvent)};
  return json::FieldSpec<VaultSnapshot>(
      std::make_unique<json::detail::Field<VaultSnapshot, AuditHistory, AuditHistoryCodec>>(
          "audit", &VaultSnapshot::audit, std::move(codec), false, false));
}

// The members before the audit history and those after it. The snapshot's
// record is the two around the history; a store's writer writes each alone,
// around the history's text.
json::FieldGroup<VaultSnapshot> snapshot_head_fields() {
  return json::FieldGroup<VaultSnapshot>(
      field("schemaVersion", &VaultSnapshot::schemaVersion), field("revision", &VaultSnapshot::revision),
      field("accounts", &VaultSnapshot::accounts, kDeviceAccountRecord),
      field("deliveries", &VaultSnapshot::deliveries, kBootstrapDelivery),
      defaulted("bootstrapRequests", &VaultSnapshot::bootstrapRequests, kLocalBootstrapRequest));
}

json::FieldGroup<VaultSnapshot> snapshot_tail_fields() {
  return json::FieldGroup<VaultSnapshot>(
      defaulted("accountSyncRevisions", &VaultSnapshot::accountSyncRevisions),
      defaulted("lifecycleCompletions", &VaultSnapshot::lifecycleCompletions, kLifecycleCompletion),
      defaulted("keysteadHostPresenceBindings", &VaultSnapshot::keysteadHostPresenceBindings,
                kKeysteadHostPresenceEnrollmentBinding),
      defaulted("freshIdentityCredentialSlots", &VaultSnapshot::freshIdentityCredentialSlots,
                kFreshIdentityCredentialSlotRecord),
      defaulted("migration", &VaultSnapshot::migration, kMigrationJournal),
      defaulted("legacyLineage", &VaultSnapshot::legacyLineage, kLegacyLineage));
}

}  // namespace

// The maps after `audit` may be left out (or cut off by the array form) and
// then stay empty; null is refused there because a map must be an object.
// `migration` and `legacyLineage` read null as absent.
const json::RecordDesc<VaultSnapshot> kVaultSnapshot =
    record<VaultSnapshot>("VaultSnapshot", snapshot_head_fields(), audit_field(), snapshot_tail_fields());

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

namespace {

// The snapshot's members before the audit history and after it, for the
// writer that puts the history's text between them: written as two records,
// the first's closing brace and the second's opening one give way to the
// history. The second always writes accountSyncRevisions, so it is never
// empty.
const json::RecordDesc<VaultSnapshot> kVaultSnapshotHead =
    record<VaultSnapshot>("VaultSnapshot", snapshot_head_fields());
const json::RecordDesc<VaultSnapshot> kVaultSnapshotTail =
    record<VaultSnapshot>("VaultSnapshot", snapshot_tail_fields());
// The head again in three parts, for the writer that tells where the text
// holds the deliveries and the bootstrap requests.
const json::RecordDesc<VaultSnapshot> kVaultSnapshotLead = record<VaultSnapshot>(
    "VaultSnapshot", field("schemaVersion", &VaultSnapshot::schemaVersion),
    field("revision", &VaultSnapshot::revision), field("accounts", &VaultSnapshot::accounts, kDeviceAccountRecord));
const json::RecordDesc<VaultSnapshot> kVaultSnapshotDeliveries =
    record<VaultSnapshot>("VaultSnapshot", field("deliveries", &VaultSnapshot::deliveries, kBootstrapDelivery));
const json::RecordDesc<VaultSnapshot> kVaultSnapshotRequests = record<VaultSnapshot>(
    "VaultSnapshot", defaulted("bootstrapRequests", &VaultSnapshot::bootstrapRequests, kLocalBootstrapRequest));

// The head as the three parts write it, its closing brace left for the
// caller: each part's opening brace gives way to a comma after the part
// before, whose closing brace goes.
void write_head_in_sections(const VaultSnapshot& snapshot, json::Writer& wr, std::string& out,
                            VaultTextSections& sections) {
  json::detail::write_record(kVaultSnapshotLead.shape(), wr, &snapshot);
  const auto member = [&](const json::RecordDesc<VaultSnapshot>& part) {
    out.pop_back();  // the closing brace before
    const std::size_t at = out.size();
    json::detail::write_record(part.shape(), wr, &snapshot);
    out[at] = ',';
    return VaultTextSections::Span{at + 1, out.size() - 1};
  };
  sections.deliveries = member(kVaultSnapshotDeliveries);
  sections.requests = member(kVaultSnapshotRequests);
}

// Whether `spans` can place entries in `text` at all: one span per stamp,
// each inside the text and holding an object there. Spans this writer made
// for that text always do; any others are not used.
bool places_within(const AuditTextSpans& spans, std::string_view text) {
  if (spans.begins.size() != spans.stamps.size() || spans.ends.size() != spans.stamps.size()) return false;
  for (std::size_t i = 0; i < spans.stamps.size(); ++i) {
    const std::size_t begin = spans.begins[i];
    const std::size_t end = spans.ends[i];
    if (begin >= end || end > text.size() || text[begin] != '{' || text[end - 1] != '}') return false;
  }
  return true;
}

}  // namespace

void serialize_vault_snapshot(const VaultSnapshot& snapshot, std::string& out, std::string_view before_text,
                              const AuditTextSpans& before, AuditTextSpans& now, VaultTextSections* sections) {
  now.clear();
  // One writer for every part: it only appends, and between the parts it
  // stands at the top level, where it adds nothing of its own.
  json::Writer wr(out);
  if (sections != nullptr) {
    write_head_in_sections(snapshot, wr, out, *sections);
  } else {
    json::detail::write_record(kVaultSnapshotHead.shape(), wr, &snapshot);
  }
  out.back() = ',';  // the head's closing brace
  out += "\"audit\":[";
  const auto stamps = snapshot.audit.stamps();
  const bool usable = places_within(before, before_text);
  const std::size_t kept = usable ? before.stamps.size() : 0;
  now.stamps.reserve(stamps.size());
  now.begins.reserve(stamps.size());
  now.ends.reserve(stamps.size());
  // Both lists hold their stamps in rising order (entries are only added at
  // the end, each with a newer stamp), so one pass over each finds every
  // entry they share. Entries shared one after another, and written one
  // after another in the text before (a comma between), are copied as one
  // run: a change keeps all but the oldest and the newest, and copying them
  // one by one cost more than their bytes.
  std::size_t k = 0;
  for (std::size_t i = 0; i < stamps.size();) {
    if (i > 0) out += ',';
    const std::size_t begin = out.size();
    while (k < kept && before.stamps[k] < stamps[i]) ++k;
    if (k == kept || before.stamps[k] != stamps[i]) {
      json::detail::write_record(kAuditEvent.shape(), wr, &snapshot.audit[i]);
      now.stamps.push_back(stamps[i]);
      now.begins.push_back(begin);
      now.ends.push_back(out.size());
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run < stamps.size() && k + run < kept && before.stamps[k + run] == stamps[i + run] &&
           before.begins[k + run] == before.ends[k + run - 1] + 1 && before_text[before.ends[k + run - 1]] == ',') {
      ++run;
    }
    const std::size_t from = before.begins[k];
    out.append(before_text.substr(from, before.ends[k + run - 1] - from));
    for (std::size_t r = 0; r < run; ++r) {
      now.stamps.push_back(stamps[i + r]);
      now.begins.push_back(begin + (before.begins[k + r] - from));
      now.ends.push_back(begin + (before.ends[k + r] - from));
    }
    i += run;
    k += run;
  }
  out += ']';
  const std::size_t tail = out.size();
  json::detail::write_record(kVaultSnapshotTail.shape(), wr, &snapshot);
  out[tail] = ',';  // the tail's opening brace
}

std::string serialize_device_account_record(const DeviceAccountRecord& record) {
  return json::write_text(kDeviceAccountRecord, record);
}

VaultSnapshot empty_vault_snapshot() { return VaultSnapshot{}; }

}  // namespace quillmarsh::account_service
