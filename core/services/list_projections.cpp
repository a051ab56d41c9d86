#include "core/services/list_projections.hpp"

#include <array>
#include <string>

namespace quillmarsh::services {

Outcome<json::Value::Array> project_contact_point_entries(const json::Value::Array& entries) {
  static constexpr std::array<std::string_view, 3> kKeys{"pointId", "actorRef", "baseUrl"};
  json::Value::Array out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    json::Value::Object reduced;
    for (std::string_view key : kKeys) {
      const json::Value* found = entry.is_object() ? entry.find(key) : nullptr;
      if (found == nullptr || !found->is_string()) return fail(std::string(kInvalidContactPoint));
      reduced.emplace(std::string(key), *found);
    }
    out.emplace_back(std::move(reduced));
  }
  return out;
}

json::Value::Array project_member_consents(std::span<const account_space::AccountSpacePartitionConsent> consents) {
  json::Value::Array out;
  out.reserve(consents.size());
  for (const auto& consent : consents) {
    out.emplace_back(json::Value::Object{{"issuerPrincipalId", consent.issuerPrincipalId},
                                         {"consentId", consent.consentId},
                                         {"consentDigest", consent.consentDigest}});
  }
  return out;
}

}  // namespace quillmarsh::services
