#pragma once

// The records of the device-account vault: the snapshot the vault file seals,
// the records that live only inside it, and the records of the earlier
// vault form that migration reads. One descriptor per record serves the
// value-tree reader (the current vault is parsed first, so a repeated key
// keeps its later value), the array form, the direct text reader (the
// earlier form is read straight from its text, where a repeated key is
// refused) and the compact writer. A store's writer puts the audit history
// between the members before it and those after it, written alone, so that
// the entries a text already holds are copied from it (AuditHistory says
// why that is sound), and writes the accounts, the deliveries and the
// bootstrap requests member by member, copying from that text each one that is the very object
// written there (SharedMember says why that is sound); its text is the
// compact writer's, byte for byte.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/vault/shared_member.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/account_service/records.hpp"

namespace quillmarsh::account_service {

inline constexpr std::uint16_t kVaultSchemaVersion = 3;
inline constexpr std::uint16_t kLegacyVaultSchemaVersion = 2;

struct AuditEvent {
  std::uint64_t sequence = 0;
  std::string event;
  std::string accountRef;
  std::string callerApplicationId;
  std::string occurredAt;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The audit history: its entries in order, each fixed once it is in the
// list. An entry is only ever added at the end, and the oldest dropped from
// the front; every entry that comes into a list (added, assigned or read)
// gets a stamp no other entry has had in this process, and a copied list
// keeps its entries' stamps. So two entries with the same stamp are copies
// of one entry: what was once written or checked of an entry holds for any
// entry of that stamp, without comparing it. Elements are reached read-only
// for that reason.
class AuditHistory {
 public:
  using value_type = AuditEvent;
  using const_iterator = std::vector<AuditEvent>::const_iterator;
  using iterator = const_iterator;

  AuditHistory() = default;
  AuditHistory(std::initializer_list<AuditEvent> events);
  AuditHistory(const AuditHistory& other);
  AuditHistory(AuditHistory&& other) noexcept;
  AuditHistory& operator=(const AuditHistory& other);
  AuditHistory& operator=(AuditHistory&& other) noexcept;
  AuditHistory& operator=(std::initializer_list<AuditEvent> events);

  const_iterator begin() const { return events_.begin() + static_cast<std::ptrdiff_t>(first_); }
  const_iterator end() const { return events_.end(); }
  std::size_t size() const { return events_.size() - first_; }
  bool empty() const { return size() == 0; }
  const AuditEvent& operator[](std::size_t i) const { return events_[first_ + i]; }
  const AuditEvent& at(std::size_t i) const { return events_.at(first_ + i); }
  const AuditEvent& front() const { return events_[first_]; }
  const AuditEvent& back() const { return events_.back(); }
  // Each entry's stamp, in the entries' order.
  std::span<const std::uint64_t> stamps() const { return std::span<const std::uint64_t>(stamps_).subspan(first_); }

  void push_back(AuditEvent event);
  const_iterator erase(const_iterator first, const_iterator last);
  void clear() noexcept;

  // The entries as read into `events`, each stamped anew (the readers'
  // way in).
  void assign_read(std::vector<AuditEvent>&& events);
  // The entries, in order and side by side.
  std::span<const AuditEvent> events() const { return std::span<const AuditEvent>(events_).subspan(first_); }

  friend bool operator==(const AuditHistory& a, const AuditHistory& b) {
    return std::ranges::equal(a.events(), b.events());
  }

 private:
  void stamp_all();
  // Moves the entries to the front of their room, the dropped ones gone.
  void compact() noexcept;

  // The entries are events_[first_...]: dropping the oldest, as every
  // change to a full history does, only moves first_ on, and the entries
  // are moved down to the front once as many have been dropped as are held
  // (so each drop costs one move, not one per entry held).
  std::vector<AuditEvent> events_;
  std::vector<std::uint64_t> stamps_;  // one per entry, at the same places
  std::size_t first_ = 0;
};

struct LifecycleCompletion {
  std::string receiptId;
  std::string operation;
  std::string deviceAccountId;
  std::string enrollmentId;
  std::string callerApplicationId;
  std::string callerAppInstanceId;
  std::string completedAt;
  friend bool operator==(const LifecycleCompletion&, const LifecycleCompletion&) = default;
};

struct MigrationJournal {
  std::string contract;
  std::uint16_t sourceSchemaVersion = 0;
  std::uint64_t sourceRevision = 0;
  std::string sourceFingerprint;
  std::string state;
  std::vector<MigrationAccountHint> pendingAccounts;
  friend bool operator==(const MigrationJournal&, const MigrationJournal&) = default;
};

struct LegacyLineage {
  std::string contract;
  std::uint16_t sourceSchemaVersion = 0;
  std::uint64_t sourceRevision = 0;
  std::string sourceFingerprint;
  friend bool operator==(const LegacyLineage&, const LegacyLineage&) = default;
};

struct KeysteadHostPresenceEnrollmentBinding {
  std::string actorRealm;
  std::string principalId;
  std::string actorRegistrationId;
  std::string platform;
  std::string applicationId;
  std::string appInstanceId;
  std::string signerIdentity;
  std::string installationPublicKey;
  std::string presencePublicKey;
  std::string enrollmentRef;
  std::string assuranceClass;
  std::string custodyMechanism;
  std::string userPresenceMechanism;
  std::string verifiedAt;
  std::string state;
  friend bool operator==(const KeysteadHostPresenceEnrollmentBinding&,
                         const KeysteadHostPresenceEnrollmentBinding&) = default;
};

struct VaultSnapshot {
  std::uint16_t schemaVersion = kVaultSchemaVersion;
  std::uint64_t revision = 0;
  // Each account, delivery and request is one object shared by every copy
  // of the snapshot, replaced whole when it changes (SharedMember): a store
  // knows which ones it wrote before without comparing them.
  SharedMemberMap<DeviceAccountRecord> accounts;
  SharedMemberMap<BootstrapDelivery> deliveries;
  SharedMemberMap<LocalBootstrapRequest> bootstrapRequests;
  AuditHistory audit;
  std::map<std::string, std::uint64_t> accountSyncRevisions;
  std::map<std::string, LifecycleCompletion> lifecycleCompletions;
  std::map<std::string, KeysteadHostPresenceEnrollmentBinding> keysteadHostPresenceBindings;
  std::map<std::string, FreshIdentityCredentialSlotRecord> freshIdentityCredentialSlots;
  std::optional<MigrationJournal> migration;
  std::optional<LegacyLineage> legacyLineage;
  friend bool operator==(const VaultSnapshot&, const VaultSnapshot&) = default;
};

// The earlier vault form: its account record lacks the account space, and
// everything but the accounts is kept as plain JSON values.
struct LegacyDeviceAccountRecordV2 {
  std::string contract;
  std::string deviceAccountId;
  std::string actorRegistrationId;
  std::string actorEndpointId;
  bool selected = false;
  bool defaultAccount = false;
  DisplayRecord display;
  std::string deviceFamilyId;
  std::vector<EnrollmentHost> enrollmentHosts;
  std::vector<AppInstance> appInstances;
  std::string alignmentState;
  std::string updatedAt;
  friend bool operator==(const LegacyDeviceAccountRecordV2&, const LegacyDeviceAccountRecordV2&) = default;
};

struct LegacyVaultSnapshotV2 {
  std::uint16_t schemaVersion = 0;
  std::uint64_t revision = 0;
  std::map<std::string, LegacyDeviceAccountRecordV2> accounts;
  std::map<std::string, json::Value> deliveries;
  std::map<std::string, json::Value> bootstrapRequests;
  std::vector<json::Value> audit;
  std::map<std::string, std::uint64_t> accountSyncRevisions;
  std::map<std::string, json::Value> lifecycleCompletions;
  friend bool operator==(const LegacyVaultSnapshotV2&, const LegacyVaultSnapshotV2&) = default;
};

extern const json::RecordDesc<AuditEvent> kAuditEvent;
extern const json::RecordDesc<LifecycleCompletion> kLifecycleCompletion;
extern const json::RecordDesc<MigrationJournal> kMigrationJournal;
extern const json::RecordDesc<LegacyLineage> kLegacyLineage;
extern const json::RecordDesc<KeysteadHostPresenceEnrollmentBinding> kKeysteadHostPresenceEnrollmentBinding;
extern const json::RecordDesc<VaultSnapshot> kVaultSnapshot;
extern const json::RecordDesc<LegacyDeviceAccountRecordV2> kLegacyDeviceAccountRecordV2;
extern const json::RecordDesc<LegacyVaultSnapshotV2> kLegacyVaultSnapshotV2;

// The snapshot from its parsed value (object or array form).
json::Read<VaultSnapshot> deserialize_vault_snapshot(json::Value&& value);
// The earlier form straight from its decrypted text.
json::Read<LegacyVaultSnapshotV2> read_legacy_vault_snapshot_v2(std::string_view text);

// Where a text holds each audit entry it was written with: the entry of
// stamps[i] is the text's bytes [begins[i], ends[i]).
struct AuditTextSpans {
  std::vector<std::uint64_t> stamps;
  std::vector<std::size_t> begins;
  std::vector<std::size_t> ends;
  void clear() noexcept {
    stamps.clear();
    begins.clear();
    ends.clear();
  }
};

// Which members of one kind a text was written with, each the very object
// (kept alive here, so that its address names it and no other), and where
// the text holds its value: bytes [begin, end), the key before them not
// included. A member checked as part of a valid snapshot but not placed in a
// text (one an open read) has an empty place.
template <class T>
class MemberPlaces {
 public:
  struct Place {
    std::shared_ptr<const T> member;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  void add(const SharedMember<T>& member, std::size_t begin, std::size_t end) {
    places_.push_back(Place{member.held(), begin, end});
  }
  // Orders the places by the members' addresses, once all are added.
  void seal() {
    std::sort(places_.begin(), places_.end(),
              [](const Place& a, const Place& b) { return std::less<const T*>()(a.member.get(), b.member.get()); });
  }
  // The place of this very object, or none.
  const Place* find(const SharedMember<T>& member) const {
    const T* wanted = member.held().get();
    const auto at = std::lower_bound(places_.begin(), places_.end(), wanted, [](const Place& p, const T* m) {
      return std::less<const T*>()(p.member.get(), m);
    });
    return at != places_.end() && at->member.get() == wanted ? &*at : nullptr;
  }
  std::size_t size() const noexcept { return places_.size(); }
  void clear() noexcept { places_.clear(); }

 private:
  std::vector<Place> places_;
};

// The accounts, the deliveries and the bootstrap requests a text was
// written with.
struct MemberTexts {
  MemberPlaces<DeviceAccountRecord> accounts;
  MemberPlaces<BootstrapDelivery> deliveries;
  MemberPlaces<LocalBootstrapRequest> requests;
  void clear() noexcept {
    accounts.clear();
    deliveries.clear();
    requests.clear();
  }
  // Every member of the snapshot, as checked there and placed nowhere.
  void checked_in(const VaultSnapshot& snapshot);
};

// Compact text, members in declaration order, absent optionals left out.
std::string serialize_vault_snapshot(const VaultSnapshot& snapshot);
// The same appended to `out`.
void serialize_vault_snapshot(const VaultSnapshot& snapshot, std::string& out);
// The same, with the audit entries `before` places in `before_text` (a text
// this function wrote) copied from there instead of written again: an entry
// of the same stamp is the same entry, so its text is the same bytes. `now`
// is then where `out` holds each entry. So are the accounts, the deliveries
// and the bootstrap requests `before_members` places in `before_text` (where given),
// each the very object written there; `now_members` (where given) then tells
// which members `out` holds and where.
void serialize_vault_snapshot(const VaultSnapshot& snapshot, std::string& out, std::string_view before_text,
                              const AuditTextSpans& before, AuditTextSpans& now,
                              const MemberTexts* before_members = nullptr, MemberTexts* now_members = nullptr);
std::string serialize_device_account_record(const DeviceAccountRecord& record);

// A new installation's snapshot: version 3, revision 0, everything empty.
VaultSnapshot empty_vault_snapshot();

}  // namespace quillmarsh::account_service
