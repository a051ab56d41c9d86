#pragma once

// The security dependency inventory the actor service sends: one summary per
// owner of the person's security dependencies, and the check that makes the
// inventory fit to show (well formed and consistent in itself; no time in it
// is compared with the clock).

#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace quillmarsh::security_inventory {

struct SecurityDependencyOwnerSummary {
  std::string ownerFamily;
  std::string ownerLane;
  std::string evidenceStatus;
  std::vector<std::string> categories;
  std::string activeCredentialCardinality;
  std::string activeSessionCardinality;
  std::string observedAt;
  std::string expiresAt;
  friend bool operator==(const SecurityDependencyOwnerSummary&, const SecurityDependencyOwnerSummary&) = default;
};

inline const auto kSecurityDependencyOwnerSummary = json::record<SecurityDependencyOwnerSummary>(
    "SecurityDependencyOwnerSummary", json::field("ownerFamily", &SecurityDependencyOwnerSummary::ownerFamily),
    json::field("ownerLane", &SecurityDependencyOwnerSummary::ownerLane),
    json::field("evidenceStatus", &SecurityDependencyOwnerSummary::evidenceStatus),
    json::field("categories", &SecurityDependencyOwnerSummary::categories),
    json::field("activeCredentialCardinality", &SecurityDependencyOwnerSummary::activeCredentialCardinality),
    json::field("activeSessionCardinality", &SecurityDependencyOwnerSummary::activeSessionCardinality),
    json::field("observedAt", &SecurityDependencyOwnerSummary::observedAt),
    json::field("expiresAt", &SecurityDependencyOwnerSummary::expiresAt));

struct SecurityDependencyInventory {
  std::string contractFamily;
  std::string contractVersion;
  std::string evidenceClass;
  std::vector<SecurityDependencyOwnerSummary> items;
  bool allOwnersFreshComplete = false;
  friend bool operator==(const SecurityDependencyInventory&, const SecurityDependencyInventory&) = default;
};

inline const auto kSecurityDependencyInventory = json::record<SecurityDependencyInventory>(
    "SecurityDependencyInventory", json::field("contractFamily", &SecurityDependencyInventory::contractFamily),
    json::field("contractVersion", &SecurityDependencyInventory::contractVersion),
    json::field("evidenceClass", &SecurityDependencyInventory::evidenceClass),
    json::field("items", &SecurityDependencyInventory::items, kSecurityDependencyOwnerSummary),
    json::field("allOwnersFreshComplete", &SecurityDependencyInventory::allOwnersFreshComplete));

// Readers of the parsed (and screened) answer: an object by keys, an array by
// position; the failure is the reading message alone, without a position.
json::Read<SecurityDependencyInventory> read_security_dependency_inventory_from_json_value(json::Value value);
json::Read<SecurityDependencyOwnerSummary> read_security_dependency_owner_summary_from_json_value(json::Value value);
json::Read<std::vector<SecurityDependencyOwnerSummary>> read_security_dependency_owner_summaries_from_json_value(
    json::Value value);

// True when the inventory may be shown: its contract, 1 to 64 owners that
// each pass the owner check, and the summary flag true exactly when every
// owner's evidence is "fresh_complete".
bool verify_security_dependency_inventory(const SecurityDependencyInventory& inventory);

// True when one owner's identifiers, evidence status, categories, times and
// cardinalities agree with each other.
bool verify_security_dependency_owner_summary(const SecurityDependencyOwnerSummary& owner);

}  // namespace quillmarsh::security_inventory
