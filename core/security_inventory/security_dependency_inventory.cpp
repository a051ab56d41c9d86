/*
 * Reads owner summaries and whole inventories from parsed JSON and checks them against closed word
 * lists. The readers only build records; the rules live in the two verify functions, which the
 * readers do not call. The inventory check runs the owner check on each item and meanwhile
 * recomputes the summary flag, which must then match the one received.
 */
#include "core/security_inventory/security_dependency_inventory.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/security_inventory/name_lists.hpp"

namespace quillmarsh::security_inventory {
namespace {

constexpr std::size_t kMaxOwners = 64;
// Equal to the number of words in kDependencyCategories, so a new word there needs this limit
// raised as well.
constexpr std::size_t kMaxCategories = 8;

constexpr std::array<std::string_view, 8> kDependencyCategories = {
    "active_credentials", "active_sessions",      "onchain_activity",     "personal_namespaces",
    "runtime_applications", "storage_capabilities", "payments_or_requests", "messages_or_social_graph",
};
constexpr std::array<std::string_view, 4> kEvidenceStatuses = {"fresh_complete", "fresh_incomplete", "expired",
                                                               "missing"};
// "unknown" is absent here because it is accepted only beside "missing" evidence, where this list
// is not consulted.
constexpr std::array<std::string_view, 3> kCardinalities = {"none", "one", "multiple"};

bool categories_valid(const std::vector<std::string>& categories) {
  // Testing the size first bounds the word lookups and the copy that is sorted for repeats.
  if (categories.size() > kMaxCategories) return false;
  for (const auto& c : categories) {
    if (!one_of(c, kDependencyCategories)) return false;
  }
  return has_no_repeats(categories);
}

// Fails when either text does not parse, and also when both name the same instant: the observation
// must come strictly before the expiry.
bool times_in_order(std::string_view observed_at, std::string_view expires_at) {
  auto observed = parse_rfc3339(observed_at);
  auto expires = parse_rfc3339(expires_at);
  return observed && expires && *observed < *expires;
}

}  // namespace

json::Read<SecurityDependencyInventory> read_security_dependency_inventory_from_json_value(json::Value value) {
  return json::read_value(kSecurityDependencyInventory, std::move(value));
}

json::Read<SecurityDependencyOwnerSummary> read_security_dependency_owner_summary_from_json_value(json::Value value) {
  return json::read_value(kSecurityDependencyOwnerSummary, std::move(value));
}

json::Read<std::vector<SecurityDependencyOwnerSummary>> read_security_dependency_owner_summaries_from_json_value(
    json::Value value) {
  return json::read_list_value(kSecurityDependencyOwnerSummary, std::move(value));
}

bool verify_security_dependency_owner_summary(const SecurityDependencyOwnerSummary& owner) {
  if (!is_valid_opaque_id(owner.ownerFamily) || !is_valid_opaque_id(owner.ownerLane)) return false;
  if (!one_of(owner.evidenceStatus, kEvidenceStatuses)) return false;
  if (!categories_valid(owner.categories)) return false;
  // This case must come before the time and cardinality checks, since they refuse the "unknown"
  // that it requires.
  if (owner.evidenceStatus == "missing") {
    // Without evidence the service can state nothing about the owner.
    return owner.observedAt.empty() && owner.expiresAt.empty() && owner.activeCredentialCardinality == "unknown" &&
           owner.activeSessionCardinality == "unknown" && owner.categories.empty();
  }
  if (!times_in_order(owner.observedAt, owner.expiresAt)) return false;
  if (!one_of(owner.activeCredentialCardinality, kCardinalities) ||
      !one_of(owner.activeSessionCardinality, kCardinalities)) {
    return false;
  }
  // A category of active credentials or sessions is listed exactly when the
  // owner reports some.
  if (contains(owner.categories, "active_credentials") != (owner.activeCredentialCardinality != "none")) {
    return false;
  }
  // For example, "multiple" sessions without the "active_sessions" category fail, and so does that
  // category beside "none".
  return contains(owner.categories, "active_sessions") == (owner.activeSessionCardinality != "none");
}

bool verify_security_dependency_inventory(const SecurityDependencyInventory& inventory) {
  if (inventory.contractFamily != "actor-security-dependency-inventory") return false;
  if (inventory.contractVersion != "1") return false;
  if (inventory.evidenceClass != "owner_signed_latest_snapshot") return false;
  // An empty list has to be refused here: the loop below would not run and the flag would stay
  // true with no owner behind it.
  if (inventory.items.empty() || inventory.items.size() > kMaxOwners) return false;
  bool all_fresh_complete = true;
  for (const auto& owner : inventory.items) {
    if (!verify_security_dependency_owner_summary(owner)) return false;
    all_fresh_complete = all_fresh_complete && owner.evidenceStatus == "fresh_complete";
  }
  // The flag must match in both directions. Owners with "fresh_complete" and "expired" evidence
  // give false, so their inventory passes only if it says false; two "fresh_complete" owners fail
  // if it says false.
  return inventory.allOwnersFreshComplete == all_fresh_complete;
}

}  // namespace quillmarsh::security_inventory
