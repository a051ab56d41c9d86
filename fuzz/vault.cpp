// Reads arbitrary bytes as the device-account vault: as the decrypted
// snapshot, as the earlier form's snapshot and its migration, as the wrapped
// vault key file, and on disk as the vault file itself, as a vault sealed
// around the bytes and as a legacy vault sealed around them. A snapshot that
// reads writes back to text that reads as the same snapshot, a migrated one
// included; a load that refuses leaves every file as it was; a migration
// that is stored loads again as the same snapshot. A snapshot that reads
// from its text reads the same from its value tree and from the value it
// writes; written where the text before placed its accounts, deliveries and
// requests, it is the same bytes; and the open request found for a caller
// is open by the rule written here (its account, app instance, state and an
// expiry after the moment), none found only where none is; and the
// service's other rules of its records give what the rules written here
// give (record_rules).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account-service/src/record_predicates.hpp"
#include "account-service/src/vault/vault_file.hpp"
#include "account-service/src/vault/vault_records.hpp"
#include "account-service/src/vault_key_store.hpp"
#include "base/random/random.hpp"
#include "base/time/rfc3339.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/vault_rules.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;
using fuzz::check;
using Perms = std::filesystem::perms;

constexpr Perms kPrivate = Perms::owner_read | Perms::owner_write;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The moment the open requests are judged at; the seeds "members*" hold a
// request that expires at it and one a second after it.
constexpr std::string_view kNow = "2031-05-04T10:05:00Z";

// A date and time of the one form every request the service writes has,
// "YYYY-MM-DDTHH:MM:SSZ", in which the text's order is the time's order.
bool is_plain_utc_text(std::string_view text) {
  if (text.size() != 20) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i == 4 || i == 7 ? c == '-' : i == 10 ? c == 'T' : i == 13 || i == 16 ? c == ':'
                    : i == 19                              ? c == 'Z'
                                                           : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return true;
}

// A request open for the caller, as written here: for its account and app
// instance, issued, delivered or pending, and not yet expired. nullopt where
// its expiry is not of the plain form, which this rule leaves undecided.
std::optional<bool> is_open_for(const LocalBootstrapRequest& r, std::string_view account, std::string_view instance) {
  if (r.deviceAccountId != account || r.targetAppInstanceId != instance) return false;
  if (r.state != "issued" && r.state != "delivered" && r.state != "pending") return false;
  if (!is_plain_utc_text(r.expiresAt)) return std::nullopt;
  return r.expiresAt > kNow;
}

// For each request's account and app instance, the open request found is
// one of the snapshot's requests and open by the rule above, and none is
// found only where no request is open by it.
void open_requests(const VaultSnapshot& snapshot) {
  const UtcTime now = *parse_rfc3339(kNow);
  std::size_t asked = 0;
  for (const auto& [key, member] : snapshot.bootstrapRequests) {
    if (++asked > 16) break;
    LocalApplicationIdentity caller;
    caller.appInstanceId = member->targetAppInstanceId;
    const auto* found =
        find_open_bootstrap_request(snapshot.bootstrapRequests, member->deviceAccountId, caller, now);
    if (found != nullptr) {
      const auto held = std::find_if(snapshot.bootstrapRequests.begin(), snapshot.bootstrapRequests.end(),
                                     [&](const auto& entry) { return &entry.second.get() == found; });
      check(held != snapshot.bootstrapRequests.end());
      check(is_open_for(*found, member->deviceAccountId, caller.appInstanceId) != std::optional<bool>(false));
    } else {
      for (const auto& [other_key, other] : snapshot.bootstrapRequests)
        check(is_open_for(*other, member->deviceAccountId, caller.appInstanceId) != std::optional<bool>(true));
    }
  }
}

// The service's rules of the records a snapshot holds, each asked of every
// account, request and delivery the snapshot holds (a bounded number of
// them) and held to the rule written here (fuzz/vault_rules.hpp): whether an
// account still serves a request, whether a delivery's grant names the
// account's space, whether an app instance of an id is not active, whether an
// active enrollment host serves a request, which active app instances name
// which products, the hosts a request may take as its source in their order,
// whether a presence binding of the caller is active, and whether a slot of
// another app instance claims an app instance.
void record_rules(const VaultSnapshot& snapshot) {
  namespace vr = fuzz::vault;
  std::size_t asked = 0;
  for (const auto& [id, member] : snapshot.accounts) {
    if (++asked > 8) break;
    const DeviceAccountRecord& account = *member;
    const auto products = active_app_instance_products(account.appInstances);
    const auto own = vr::active_products(account);
    check(products.size() == own.size() &&
          std::all_of(products.begin(), products.end(), [&](const auto& p) {
            const auto found = own.find(std::string(p.first));
            return found != own.end() && found->second == p.second;
          }));
    for (const auto& instance : account.appInstances) {
      const bool inactive = std::any_of(account.appInstances.begin(), account.appInstances.end(), [&](const auto& i) {
        return i.appInstanceId == instance.appInstanceId && i.status != "active";
      });
      check(has_inactive_app_instance(account.appInstances, instance.appInstanceId) == inactive);
      const auto candidates = bootstrap_source_candidates(account.enrollmentHosts, products, instance.appInstanceId);
      const auto expected = vr::source_candidates(account, instance.appInstanceId);
      check(candidates == expected);
      for (std::size_t k = 1; k < candidates.size(); ++k) {
        check(!bootstrap_source_precedes(products, *candidates[k], *candidates[k - 1]));
      }
      LocalApplicationIdentity caller{"windows", instance.productId, instance.appInstanceId, "signer-1"};
      const bool bound = std::any_of(snapshot.keysteadHostPresenceBindings.begin(),
                                     snapshot.keysteadHostPresenceBindings.end(), [&](const auto& entry) {
                                       const auto& b = entry.second;
                                       return b.applicationId == caller.applicationId &&
                                              b.appInstanceId == instance.appInstanceId &&
                                              b.signerIdentity == caller.signerIdentity && b.state == "active";
                                     });
      check(has_active_presence_binding(snapshot.keysteadHostPresenceBindings, caller, instance.appInstanceId) ==
            bound);
      for (const auto& [key, slot] : snapshot.freshIdentityCredentialSlots) {
        const bool claimed = std::any_of(snapshot.freshIdentityCredentialSlots.begin(),
                                         snapshot.freshIdentityCredentialSlots.end(), [&](const auto& other) {
                                           const auto& s = other.second;
                                           return s.physicalAppInstanceId != key &&
                                                  (s.activeAppInstanceId == instance.appInstanceId ||
                                                   s.pendingCandidateAppInstanceId == instance.appInstanceId);
                                         });
        check(is_claimed_by_other_slot(snapshot.freshIdentityCredentialSlots, key, instance.appInstanceId) == claimed);
      }
    }
    std::size_t paired = 0;
    for (const auto& [key, request] : snapshot.bootstrapRequests) {
      if (++paired > 16) break;
      const LocalBootstrapRequest& q = *request;
      const bool host = std::any_of(account.enrollmentHosts.begin(), account.enrollmentHosts.end(), [&](const auto& h) {
        return h.enrollmentId == q.enrollmentId && h.appInstanceId == q.sourceAppInstanceId && h.state == "active";
      });
      check(has_active_enrollment_host(account.enrollmentHosts, q.enrollmentId, q.sourceAppInstanceId) == host);
      const bool serves = vr::serves_request(account, q);
      check(accepts_bootstrap_request(account, q) == serves);
      for (const auto& [grant, delivery] : snapshot.deliveries) {
        const json::Value& g = delivery->actorGrant;
        const json::Value* space = g.is_object() ? g.find("accountSpaceId") : nullptr;
        const json::Value* revision = g.is_object() ? g.find("accountSpaceRevision") : nullptr;
        const bool names = space != nullptr && space->is_string() &&
                           space->as_string().view() == account.actorAccountSpaceId && revision != nullptr &&
                           revision->kind() == json::Kind::unsigned_integer &&
                           revision->as_unsigned() == account.actorAccountSpaceRevision;
        check(grant_names_account_space(g, account) == names);
        check(delivery_matches_account(*delivery, q, account) == (serves && names));
      }
    }
  }
}

// Written where the text before placed every member, the text is the same
// bytes, each member copied from its place; and each place holds the
// member's own text.
template <class T>
void check_places(const std::string& text, const SharedMemberMap<T>& members, const MemberPlaces<T>& places,
                  const json::RecordDesc<T>& desc) {
  check(places.size() == members.size());
  for (const auto& [key, member] : members) {
    const auto* place = places.find(member);
    check(place != nullptr && place->begin <= place->end && place->end <= text.size() &&
          text.substr(place->begin, place->end - place->begin) == json::write_text(desc, *member));
  }
}

void member_writes(const VaultSnapshot& snapshot, const std::string& written) {
  std::string first;
  AuditTextSpans none;
  AuditTextSpans first_spans;
  MemberTexts first_members;
  serialize_vault_snapshot(snapshot, first, {}, none, first_spans, nullptr, &first_members);
  check(first == written);
  check_places(first, snapshot.accounts, first_members.accounts, kDeviceAccountRecord);
  check_places(first, snapshot.deliveries, first_members.deliveries, kBootstrapDelivery);
  check_places(first, snapshot.bootstrapRequests, first_members.requests, kLocalBootstrapRequest);
  std::string second;
  AuditTextSpans second_spans;
  MemberTexts second_members;
  serialize_vault_snapshot(snapshot, second, first, first_spans, second_spans, &first_members, &second_members);
  check(second == written);
}

void snapshot_roads(std::string_view text) {
  auto snapshot = read_vault_plaintext(text);
  if (!snapshot) return;
  check(fuzz::vault::snapshot_holds(*snapshot));
  const std::string written = serialize_vault_snapshot(*snapshot);
  auto again = read_vault_plaintext(written);
  check(again && *again == *snapshot && serialize_vault_snapshot(*again) == written);
  // The same snapshot from the text's value tree and from the value the
  // snapshot writes.
  auto tree = json::parse(text);
  check(tree.has_value());
  auto from_tree = deserialize_vault_snapshot(std::move(*tree));
  check(from_tree && *from_tree == *snapshot);
  auto from_value = deserialize_vault_snapshot(json::to_value(kVaultSnapshot, *snapshot));
  check(from_value && *from_value == *snapshot);
  member_writes(*snapshot, written);
  open_requests(*snapshot);
  record_rules(*snapshot);
}

void legacy_migration(std::string_view text) {
  auto legacy = read_legacy_vault_snapshot_v2(text);
  if (!legacy) {
    check(!legacy.error().sentence().empty());
    return;
  }
  auto migrated = migrate_legacy_vault(std::move(*legacy), bytes_of(text));
  if (!migrated) return;
  check(fuzz::vault::snapshot_holds(*migrated));
  // Whether the migrated snapshot is one the service may store is checked
  // when it is stored (on_disk); the one it stores reads back unchanged.
  if (auto current = read_vault_plaintext(serialize_vault_snapshot(*migrated))) check(*current == *migrated);
}

struct Disk {
  fuzz::ScratchFolder folder;
  MemoryVaultKeyProvider keys;
  DeterministicRandom random{1};
  Disk() { keys.key = SecretBytes(std::vector<std::uint8_t>(32, 0x5a)); }
  VaultLocation location() const { return {folder.path("vault.bin"), folder.path("legacy-vault.bin")}; }
};

Disk& disk() {
  static Disk d;
  return d;
}

// Loads the vault laid out in the folder; whenever the load refuses, the
// folder holds what it held before.
VaultResult<VaultSnapshot> load_and_check(Disk& d) {
  const auto before = d.folder.snapshot();
  auto loaded = load_vault(d.location(), d.keys, d.random);
  if (!loaded) check(d.folder.snapshot() == before);
  if (loaded) check(fuzz::vault::snapshot_holds(*loaded));
  return loaded;
}

void on_disk(std::span<const std::uint8_t> input) {
  Disk& d = disk();
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());

  // The bytes as the vault file.
  d.folder.clear();
  d.folder.write("vault.bin", input, kPrivate);
  auto raw = load_and_check(d);
  if (raw) check(d.folder.snapshot().at("vault.bin") == std::string(text));

  // The bytes as the vault's sealed content: it loads exactly when the
  // snapshot reader takes the bytes, as the same snapshot.
  d.folder.clear();
  auto sealed = seal_vault_bytes(input, d.keys.key->span(), d.random);
  check(sealed.has_value());
  d.folder.write("vault.bin", *sealed, kPrivate);
  auto loaded = load_and_check(d);
  auto expected = read_vault_plaintext(text);
  check(loaded.has_value() == expected.has_value());
  if (loaded) check(*loaded == *expected);

  // The bytes as a legacy vault beside an empty current one: a migration
  // that succeeds stores a vault that loads again as the migrated snapshot.
  d.folder.clear();
  auto empty = seal_vault_bytes(bytes_of(serialize_vault_snapshot(empty_vault_snapshot())), d.keys.key->span(),
                                d.random);
  auto legacy = seal_legacy_vault_bytes(input, d.keys.key->span(), d.random);
  check(empty && legacy);
  d.folder.write("vault.bin", *empty, kPrivate);
  d.folder.write("legacy-vault.bin", *legacy, kPrivate);
  if (auto migrated = load_and_check(d)) {
    auto again = load_vault(d.location(), d.keys, d.random);
    check(again && *again == *migrated);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  snapshot_roads(text);
  legacy_migration(text);
  fuzz::check_record_roads(kWrappedVaultKey, text,
                           [](std::string_view t) { return json::read_text(kWrappedVaultKey, t); });
  if (size <= 64 * 1024) on_disk(std::span(data, size));
  return 0;
}
