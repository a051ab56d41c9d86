#pragma once

// The device access closure operations the actor service reports: for each
// operation its boundary, authentication-service and access-closure states,
// the closure of each owner's access, and the follow-up work left to the
// person; with the checks that an operation's states are ones the closure
// protocol can be in and agree with its owners' states.

#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace quillmarsh::security_inventory {

struct SecuritySeparationOwnerClosure {
  std::string ownerFamily;
  std::string ownerLane;
  std::string status;
  std::vector<std::string> categories;
  std::vector<std::string> residualExposureCategories;
  std::string acknowledgedAt;
  friend bool operator==(const SecuritySeparationOwnerClosure&, const SecuritySeparationOwnerClosure&) = default;
};

inline const auto kSecuritySeparationOwnerClosure = json::record<SecuritySeparationOwnerClosure>(
    "SecuritySeparationOwnerClosure", json::field("ownerFamily", &SecuritySeparationOwnerClosure::ownerFamily),
    json::field("ownerLane", &SecuritySeparationOwnerClosure::ownerLane),
    json::field("status", &SecuritySeparationOwnerClosure::status),
    json::field("categories", &SecuritySeparationOwnerClosure::categories),
    json::field("residualExposureCategories", &SecuritySeparationOwnerClosure::residualExposureCategories),
    json::field("acknowledgedAt", &SecuritySeparationOwnerClosure::acknowledgedAt));

struct DeviceAccessClosureSummary {
  std::string operationId;
  std::string boundaryStatus;
  std::string accessClosureStatus;
  std::string userauthStatus;
  std::vector<SecuritySeparationOwnerClosure> ownerClosure;
  std::vector<std::string> requiredFollowUp;
  std::string updatedAt;
  friend bool operator==(const DeviceAccessClosureSummary&, const DeviceAccessClosureSummary&) = default;
};

inline const auto kDeviceAccessClosureSummary = json::record<DeviceAccessClosureSummary>(
    "DeviceAccessClosureSummary", json::field("operationId", &DeviceAccessClosureSummary::operationId),
    json::field("boundaryStatus", &DeviceAccessClosureSummary::boundaryStatus),
    json::field("accessClosureStatus", &DeviceAccessClosureSummary::accessClosureStatus),
    json::field("userauthStatus", &DeviceAccessClosureSummary::userauthStatus),
    json::field("ownerClosure", &DeviceAccessClosureSummary::ownerClosure, kSecuritySeparationOwnerClosure),
    json::field("requiredFollowUp", &DeviceAccessClosureSummary::requiredFollowUp),
    json::field("updatedAt", &DeviceAccessClosureSummary::updatedAt));

struct DeviceAccessClosureInventory {
  std::string contractFamily;
  std::string contractVersion;
  std::vector<DeviceAccessClosureSummary> items;
  bool truncated = false;
  friend bool operator==(const DeviceAccessClosureInventory&, const DeviceAccessClosureInventory&) = default;
};

inline const auto kDeviceAccessClosureInventory = json::record<DeviceAccessClosureInventory>(
    "DeviceAccessClosureInventory", json::field("contractFamily", &DeviceAccessClosureInventory::contractFamily),
    json::field("contractVersion", &DeviceAccessClosureInventory::contractVersion),
    json::field("items", &DeviceAccessClosureInventory::items, kDeviceAccessClosureSummary),
    json::field("truncated", &DeviceAccessClosureInventory::truncated));

// Readers of the parsed (and screened) answer: an object by keys, an array by
// position; the failure is the reading message alone, without a position.
json::Read<DeviceAccessClosureInventory> read_device_access_closure_inventory_from_json_value(json::Value value);
json::Read<DeviceAccessClosureSummary> read_device_access_closure_summary_from_json_value(json::Value value);
json::Read<SecuritySeparationOwnerClosure> read_security_separation_owner_closure_from_json_value(json::Value value);
// The list readers: a JSON array of the records, in order; the first element
// that fails gives its own failure.
json::Read<std::vector<DeviceAccessClosureSummary>> read_device_access_closure_summaries_from_json_value(
    json::Value value);
json::Read<std::vector<SecuritySeparationOwnerClosure>> read_security_separation_owner_closures_from_json_value(
    json::Value value);

// True when the inventory may be shown: its contract family and version, at
// most 32 operations, and every operation passing
// verify_device_access_closure_summary. One failing operation refuses all.
bool verify_device_access_closure_inventory(const DeviceAccessClosureInventory& inventory);

// True when one operation's three states form a combination the closure
// protocol allows and its owners' states support, its id is an opaque id, it
// has 1 to 64 well-formed owner closures of which one is the authentication
// service's ("userauth"), at most three distinct known follow-ups, and an
// RFC 3339 update time.
bool verify_device_access_closure_summary(const DeviceAccessClosureSummary& summary);

// True when one owner closure names 1 to 5 distinct known categories, residual
// exposure only within them, a known status, and an acknowledgement time
// exactly when the closure is no longer pending.
bool verify_security_separation_owner_closure(const SecuritySeparationOwnerClosure& closure);

}  // namespace quillmarsh::security_inventory
