/*
 * Reads device access closure reports from JSON and decides whether their contents hold together.
 * Reading and verifying are separate: a value that reads without failure still has to go through
 * the verify functions. Verification runs from the inventory to its operations and from each
 * operation to its owner closures, and one failure at a lower level refuses the whole. An
 * operation's three states are also compared with facts gathered from its owners' statuses. The
 * verdict is a bare bool, so a caller does not learn which rule failed.
 */
#include "core/security_inventory/device_access_closure.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/security_inventory/name_lists.hpp"

namespace quillmarsh::security_inventory {
namespace {

constexpr std::size_t kMaxOperations = 32;
constexpr std::size_t kMaxOwnerClosures = 64;
constexpr std::size_t kMaxOwnerCategories = 5;
constexpr std::size_t kMaxFollowUps = 3;

// The list of known names is longer than the five that one owner closure may carry, so no single
// closure can name them all.
constexpr std::array<std::string_view, 10> kOwnerCategories = {
    "credentials",       "broker_grants",     "subscriptions",           "keystead_hosts",
    "enrollment_paths",  "recovery_policies", "backup_encryptors",       "browser_native_sessions",
    "selected_data_ownership", "exported_replicated_keys",
};
constexpr std::array<std::string_view, 3> kOwnerStatuses = {"pending", "completed", "needs_intervention"};
constexpr std::array<std::string_view, 3> kFollowUps = {"offline_copy_review", "portable_key_rotation",
                                                        "backup_replica_repair"};

bool is_time(std::string_view text) { return parse_rfc3339(text).has_value(); }

// The defaults are the answers for no owners at all: nothing pending, nothing needing
// intervention, and all completed.
struct OwnerFacts {
  bool some_pending = false;
  bool some_intervention = false;
  bool all_completed = true;
};

// Folds the owners' statuses into three flags. One completed and one pending owner give
// some_pending true and all_completed false. An unknown status only clears all_completed here; it
// is refused later, when the closure itself is verified.
OwnerFacts owner_facts(const std::vector<SecuritySeparationOwnerClosure>& closures) {
  OwnerFacts f;
  for (const auto& c : closures) {
    f.some_pending = f.some_pending || c.status == "pending";
    f.some_intervention = f.some_intervention || c.status == "needs_intervention";
    f.all_completed = f.all_completed && c.status == "completed";
  }
  return f;
}

// The combinations of boundary, authentication-service and access-closure
// states the closure protocol can be in, with what the owners must show.
bool statuses_consistent(const DeviceAccessClosureSummary& s, const OwnerFacts& f) {
  const std::string& b = s.boundaryStatus;
  const std::string& u = s.userauthStatus;
  const std::string& a = s.accessClosureStatus;
  // Before the boundary is committed the owners' statuses play no part in this decision.
  if (b == "boundary_prepared" && u == "not_started" && a == "not_started") return true;
  const bool userauth_under_way = u == "pending" || u == "delivered";
  // One pending owner is enough here, even if others are completed or need intervention.
  if (b == "boundary_committed" && userauth_under_way && a == "revocations_pending") return f.some_pending;
  if (b == "boundary_committed" && userauth_under_way && a == "remote_access_closed_follow_up_pending") {
    // This also holds for an empty owner list, which the summary check refuses afterwards.
    return f.all_completed;
  }
  if (a == "needs_intervention") {
    // A failed authentication-service part needs the person whatever the
    // owners say; otherwise an owner must be the one that needs them.
    if (u == "expired" || u == "invalid") return true;
    return f.some_intervention;
  }
  return false;
}

}  // namespace

json::Read<DeviceAccessClosureInventory> read_device_access_closure_inventory_from_json_value(json::Value value) {
  return json::read_value(kDeviceAccessClosureInventory, std::move(value));
}

json::Read<DeviceAccessClosureSummary> read_device_access_closure_summary_from_json_value(json::Value value) {
  return json::read_value(kDeviceAccessClosureSummary, std::move(value));
}

json::Read<SecuritySeparationOwnerClosure> read_security_separation_owner_closure_from_json_value(json::Value value) {
  return json::read_value(kSecuritySeparationOwnerClosure, std::move(value));
}

json::Read<std::vector<DeviceAccessClosureSummary>> read_device_access_closure_summaries_from_json_value(
    json::Value value) {
  return json::read_list_value(kDeviceAccessClosureSummary, std::move(value));
}

json::Read<std::vector<SecuritySeparationOwnerClosure>> read_security_separation_owner_closures_from_json_value(
    json::Value value) {
  return json::read_list_value(kSecuritySeparationOwnerClosure, std::move(value));
}

bool verify_security_separation_owner_closure(const SecuritySeparationOwnerClosure& closure) {
  for (const auto& c : closure.categories) {
    if (!one_of(c, kOwnerCategories)) return false;
  }
  if (!is_valid_opaque_id(closure.ownerFamily) || !is_valid_opaque_id(closure.ownerLane)) return false;
  if (!one_of(closure.status, kOwnerStatuses)) return false;
  // The loop above accepts an empty list because it has nothing to test, so emptiness is refused
  // here along with more than five entries.
  if (closure.categories.empty() || closure.categories.size() > kMaxOwnerCategories) return false;
  if (!has_no_repeats(closure.categories)) return false;
  if (!has_no_repeats(closure.residualExposureCategories)) return false;
  // Residual exposure may be empty, but it cannot go beyond the closure's own categories: with
  // "credentials" and "subscriptions" listed, a residual "credentials" passes and "broker_grants"
  // is refused.
  for (const auto& r : closure.residualExposureCategories) {
    if (!contains(closure.categories, r)) return false;
  }
  // A pending closure must carry no acknowledgement time. The other two statuses, "completed" and
  // "needs_intervention", both need one that parses.
  if (closure.status == "pending") return closure.acknowledgedAt.empty();
  return is_time(closure.acknowledgedAt);
}

bool verify_device_access_closure_summary(const DeviceAccessClosureSummary& summary) {
  if (!statuses_consistent(summary, owner_facts(summary.ownerClosure))) return false;
  if (!is_valid_opaque_id(summary.operationId)) return false;
  if (summary.ownerClosure.empty() || summary.ownerClosure.size() > kMaxOwnerClosures) return false;
  for (const auto& c : summary.ownerClosure) {
    if (!verify_security_separation_owner_closure(c)) return false;
  }
  // At least one owner must be "userauth"; several are accepted, since the search stops at the
  // first.
  const bool has_userauth_owner =
      std::any_of(summary.ownerClosure.begin(), summary.ownerClosure.end(),
                  [](const SecuritySeparationOwnerClosure& c) { return c.ownerFamily == "userauth"; });
  if (!has_userauth_owner) return false;
  // An empty follow-up list passes, even in the state that has follow-up in its name.
  if (summary.requiredFollowUp.size() > kMaxFollowUps) return false;
  for (const auto& f : summary.requiredFollowUp) {
    if (!one_of(f, kFollowUps)) return false;
  }
  if (!has_no_repeats(summary.requiredFollowUp)) return false;
  return is_time(summary.updatedAt);
}

bool verify_device_access_closure_inventory(const DeviceAccessClosureInventory& inventory) {
  if (inventory.contractFamily != "actor-device-access-closure-inventory") return false;
  if (inventory.contractVersion != "1") return false;
  if (inventory.items.size() > kMaxOperations) return false;
  // An inventory without items passes, since all_of holds for an empty range. The truncated flag
  // has no part in the verdict.
  return std::all_of(inventory.items.begin(), inventory.items.end(), verify_device_access_closure_summary);
}

}  // namespace quillmarsh::security_inventory
