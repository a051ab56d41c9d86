#pragma once

// The fixed rules the request handlers apply to vault records and the
// verified caller. Each is a pure function of what it is given: it changes
// nothing and cannot fail. Every text comparison is exact.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/vault/shared_member.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kActive = "active";

bool has_inactive_app_instance(const std::vector<AppInstance>& instances, std::string_view app_instance_id);
bool has_conflicting_app_instance(const std::vector<AppInstance>& instances, const LocalApplicationIdentity& caller);
bool has_enrollment_host(const std::vector<EnrollmentHost>& hosts, std::string_view enrollment_id);
bool has_active_enrollment_host(const std::vector<EnrollmentHost>& hosts, std::string_view enrollment_id,
                                std::string_view app_instance_id);
// The set and the map refer to texts of the records they were built from, so
// they cannot be built from a temporary list.
std::set<std::string_view> active_host_app_instance_ids(const std::vector<EnrollmentHost>& hosts);
std::set<std::string_view> active_host_app_instance_ids(std::vector<EnrollmentHost>&&) = delete;
std::map<std::string_view, std::string_view> active_app_instance_products(const std::vector<AppInstance>& instances);
std::map<std::string_view, std::string_view> active_app_instance_products(std::vector<AppInstance>&&) = delete;
// Desktop hosts first, then by app-instance id bytes; a stable sort keeps
// equal hosts in their stored order.
bool bootstrap_source_precedes(const std::map<std::string_view, std::string_view>& products, const EnrollmentHost& a,
                               const EnrollmentHost& b);
// The hosts a new bootstrap request of the caller may name as its source:
// active, of another app instance that `products` holds, in stored order and
// then stably sorted by bootstrap_source_precedes. The first is the source.
std::vector<const EnrollmentHost*> bootstrap_source_candidates(
    const std::vector<EnrollmentHost>& hosts, const std::map<std::string_view, std::string_view>& products,
    std::string_view caller_app_instance_id);

// An open request (issued, delivered or pending) of the account for the
// caller's app instance whose expiresAt is strictly after now.
const LocalBootstrapRequest* find_open_bootstrap_request(const SharedMemberMap<LocalBootstrapRequest>& requests,
                                                         std::string_view device_account_id,
                                                         const LocalApplicationIdentity& caller, UtcTime now);

// Any binding record with applicationId, appInstanceId, signerIdentity and
// state members.
template <class Binding>
bool has_active_presence_binding(const std::map<std::string, Binding>& bindings, const LocalApplicationIdentity& caller,
                                 std::string_view app_instance_id) {
  for (const auto& [key, b] : bindings) {
    if (b.applicationId == caller.applicationId && b.appInstanceId == app_instance_id &&
        b.signerIdentity == caller.signerIdentity && b.state == kActive) {
      return true;
    }
  }
  return false;
}

bool is_claimed_by_other_slot(const std::map<std::string, FreshIdentityCredentialSlotRecord>& slots,
                              std::string_view own_app_instance_id, std::string_view candidate_app_instance_id);

// The grant is an object naming the account's current account space: the id
// as a string, the revision as a non-negative whole number.
bool grant_names_account_space(const json::Value& grant, const DeviceAccountRecord& account);
bool accepts_bootstrap_request(const DeviceAccountRecord& account, const LocalBootstrapRequest& request);
bool delivery_matches_account(const BootstrapDelivery& delivery, const LocalBootstrapRequest& request,
                              const DeviceAccountRecord& account);

}  // namespace quillmarsh::account_service
