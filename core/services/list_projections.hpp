#pragma once

// Lists reduced to the members another document carries: the contact
// points a readable review shows (no proof keys), and the member consents a
// partition request names (no expiry). Each reduced entry is a JSON object,
// so it compares with, and sits inside, other JSON values.

#include <span>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/account_space/account_space_records.hpp"

namespace quillmarsh::services {

inline constexpr std::string_view kInvalidContactPoint = "Invalid contact point.";

// Each entry's `pointId`, `actorRef` and `baseUrl`, which must be strings;
// the first entry that is no object or lacks one of them refuses the whole
// list with "Invalid contact point.".
Outcome<json::Value::Array> project_contact_point_entries(const json::Value::Array& entries);

// Each consent's `issuerPrincipalId`, `consentId` and `consentDigest`.
json::Value::Array project_member_consents(std::span<const account_space::AccountSpacePartitionConsent> consents);

}  // namespace quillmarsh::services
