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
  // It grows as the entries' room does, by doubling: room for one more
  // alone would move every stamp at each change until the next compaction
  // (the first 512 changes after an open, a full history's 4 KiB each).
  if (stamps_.size() == stamps_.capacity()) stamps_.reserve(std::max<std::size_t>(8, 2 * stamps_.capacity()));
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

// The accounts, the deliveries and the requests are read and written as a
// map of records is; each record read becomes a member of its own (SharedMember).
template <class T>
struct SharedMemberCodec {
  json::detail::RecordCodec<T> record;
  json::Status read_text(json::TextReader& r, SharedMember<T>& out) const {
    T value{};
    auto read = record.read_text(r, value);
    if (!read) {
      json::detail::clear_record(record.desc->shape(), &value);
      return read;
    }
    out = SharedMember<T>(std::move(value));
    return read;
  }
  template <class Tree>
  json::Status read_tree(Tree& v, SharedMember<T>& out, json::Wording w) const {
    T value{};
    auto read = record.read_tree(v, value, w);
    if (!read) {
      json::detail::clear_record(record.desc->shape(), &value);
      return read;
    }
    out = SharedMember<T>(std::move(value));
    return read;
  }
  void write(json::Writer& wr, const SharedMember<T>& member) const { record.write(wr, *member); }
  json::Value to_value(const SharedMember<T>& member) const { return record.to_value(*member); }
};

// A member of a snapshot that failed to read is cleared as a record is,
// since nothing else holds it yet (found by the map's clearing).
template <class T>
void clear_read(SharedMember<T>& member, const SharedMemberCodec<T>& codec) noexcept {
  member.wipe_if_alone([&](T& value) { json::detail::clear_record(codec.record.desc->shape(), &value); });
}

template <class T>
json::FieldSpec<VaultSnapshot> member_map_field(std::string_view key, SharedMemberMap<T> VaultSnapshot::*member,
                                                const json::RecordDesc<T>& desc, bool may_be_absent) {
  using Codec = json::detail::MapCodec<SharedMember<T>, SharedMemberCodec<T>>;
  Codec codec{SharedMemberCodec<T>{json::detail::RecordCodec<T>{&desc}}};
  return json::FieldSpec<VaultSnapshot>(std::make_unique<json::detail::Field<VaultSnapshot, SharedMemberMap<T>, Codec>>(
      key, member, std::move(codec), may_be_absent, may_be_absent));
}

json::FieldSpec<VaultSnapshot> accounts_field() {
  return member_map_field("accounts", &VaultSnapshot::accounts, kDeviceAccountRecord, false);
}
json::FieldSpec<VaultSnapshot> deliveries_field() {
  return member_map_field("deliveries", &VaultSnapshot::deliveries, kBootstrapDelivery, false);
}
json::FieldSpec<VaultSnapshot> requests_field() {
  return member_map_field("bootstrapRequests", &VaultSnapshot::bootstrapRequests, kLocalBootstrapRequest, true);
}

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
      accounts_field(), deliveries_field(), requests_field());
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

// The snapshot's members after the audit history, for the writer that puts
// the history's text before them (the head is written member by member):
// the tail's opening brace gives way to the history. It always writes
// accountSyncRevisions, so it is never empty.
const json::RecordDesc<VaultSnapshot> kVaultSnapshotTail =
    record<VaultSnapshot>("VaultSnapshot", snapshot_tail_fields());
// The head's first members, for the writer that writes the accounts, the
// deliveries and the requests after them member by member.
const json::RecordDesc<VaultSnapshot> kVaultSnapshotLead =
    record<VaultSnapshot>("VaultSnapshot", field("schemaVersion", &VaultSnapshot::schemaVersion),
                          field("revision", &VaultSnapshot::revision));

// Whether [begin, end) of `text` can hold a member's value at all: inside
// the text and an object there. Places this writer made for that text
// always do; any others are not used.
bool holds_object(std::string_view text, std::size_t begin, std::size_t end) {
  return begin < end && end <= text.size() && text[begin] == '{' && text[end - 1] == '}';
}

// `,"name":{` and each member as the map's writer writes it (its key, then
// its value), then `}`: a member `before` places in `before_text` is that
// very object written there, so its value is copied from there; every
// member's place goes into `now`.
template <class T>
void write_members(std::string_view name, const SharedMemberMap<T>& members, const json::RecordDesc<T>& desc,
                   json::Writer& wr, std::string& out, std::string_view before_text, const MemberPlaces<T>* before,
                   MemberPlaces<T>* now) {
  out += ",\"";
  out += name;
  out += "\":{";
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, key);
    out += ':';
    const std::size_t begin = out.size();
    const auto* place = before != nullptr ? before->find(member) : nullptr;
    if (place != nullptr && holds_object(before_text, place->begin, place->end)) {
      out.append(before_text.substr(place->begin, place->end - place->begin));
    } else {
      json::detail::write_record(desc.shape(), wr, &member.get());
    }
    if (now != nullptr) now->add(member, begin, out.size());
  }
  out += '}';
  if (now != nullptr) now->seal();
}

// The head as the kit writes it: its first members as a record, then the
// accounts, the deliveries and the requests, then its closing brace.
void write_head_by_member(const VaultSnapshot& snapshot, json::Writer& wr, std::string& out,
                          std::string_view before_text, const MemberTexts* before, MemberTexts* now) {
  json::detail::write_record(kVaultSnapshotLead.shape(), wr, &snapshot);
  out.pop_back();  // the closing brace of the first members
  write_members("accounts", snapshot.accounts, kDeviceAccountRecord, wr, out, before_text,
                before != nullptr ? &before->accounts : nullptr, now != nullptr ? &now->accounts : nullptr);
  write_members("deliveries", snapshot.deliveries, kBootstrapDelivery, wr, out, before_text,
                before != nullptr ? &before->deliveries : nullptr, now != nullptr ? &now->deliveries : nullptr);
  write_members("bootstrapRequests", snapshot.bootstrapRequests, kLocalBootstrapRequest, wr, out, before_text,
                before != nullptr ? &before->requests : nullptr, now != nullptr ? &now->requests : nullptr);
  out += '}';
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
                              const AuditTextSpans& before, AuditTextSpans& now, const MemberTexts* before_members,
                              MemberTexts* now_members) {
  now.clear();
  if (now_members != nullptr) now_members->clear();
  // One writer for every part: it only appends, and between the parts it
  // stands at the top level, where it adds nothing of its own.
  json::Writer wr(out);
  write_head_by_member(snapshot, wr, out, before_text, before_members, now_members);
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

void MemberTexts::checked_in(const VaultSnapshot& snapshot) {
  clear();
  for (const auto& [key, a] : snapshot.accounts) accounts.add(a, 0, 0);
  for (const auto& [key, d] : snapshot.deliveries) deliveries.add(d, 0, 0);
  for (const auto& [key, q] : snapshot.bootstrapRequests) requests.add(q, 0, 0);
  accounts.seal();
  deliveries.seal();
  requests.seal();
}

VaultSnapshot empty_vault_snapshot() { return VaultSnapshot{}; }

}  // namespace quillmarsh::account_service
