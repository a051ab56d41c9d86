/*
 * Answers yes-or-no questions about account records by scanning their lists, and picks the source
 * host and the open request for a bootstrap. For a source, the active instances are first mapped
 * to their products; hosts are then filtered against that map and sorted with desktop hosts first.
 * A delivery is later matched by running the request's rules again on the account as it stands and
 * then comparing the grant's account space. Several results are views or pointers into the records
 * passed in, so those must stay alive and unchanged while the result is used.
 */
#include "account-service/src/record_predicates.hpp"

#include <algorithm>

namespace quillmarsh::account_service {

namespace {
constexpr std::string_view kDesktopProductId = "com.tarnwick.desktop.quillmarsh";
}

// False also covers an id that is not in the list, so it does not mean the instance is active. If
// an id occurs twice, one inactive record is enough for true.
bool has_inactive_app_instance(const std::vector<AppInstance>& instances, std::string_view app_instance_id) {
  for (const auto& i : instances) {
    if (i.appInstanceId == app_instance_id && i.status != kActive) return true;
  }
  return false;
}

// An instance the account does not know yet is no conflict. A known one conflicts when it is
// inactive or was recorded for another product than the caller's.
bool has_conflicting_app_instance(const std::vector<AppInstance>& instances, const LocalApplicationIdentity& caller) {
  for (const auto& i : instances) {
    if (i.appInstanceId == caller.appInstanceId && (i.status != kActive || i.productId != caller.applicationId)) {
      return true;
    }
  }
  return false;
}

// Ignores the host's state, so a host that is no longer active still counts;
// has_active_enrollment_host is the stricter question.
bool has_enrollment_host(const std::vector<EnrollmentHost>& hosts, std::string_view enrollment_id) {
  for (const auto& h : hosts) {
    if (h.enrollmentId == enrollment_id) return true;
  }
  return false;
}

bool has_active_enrollment_host(const std::vector<EnrollmentHost>& hosts, std::string_view enrollment_id,
                                std::string_view app_instance_id) {
  // All three conditions must hold on one record; an active host of another instance does not make
  // up for an inactive one of this instance.
  for (const auto& h : hosts) {
    if (h.enrollmentId == enrollment_id && h.appInstanceId == app_instance_id && h.state == kActive) return true;
  }
  return false;
}

std::set<std::string_view> active_host_app_instance_ids(const std::vector<EnrollmentHost>& hosts) {
  std::set<std::string_view> out;
  for (const auto& h : hosts) {
    if (h.state == kActive) out.insert(h.appInstanceId);
  }
  return out;
}

std::map<std::string_view, std::string_view> active_app_instance_products(const std::vector<AppInstance>& instances) {
  std::map<std::string_view, std::string_view> out;
  for (const auto& i : instances) {
    // If two active records share an id, the later one's product wins.
    if (i.status == kActive) out.insert_or_assign(i.appInstanceId, i.productId);
  }
  return out;
}

// A strict order, as std::stable_sort requires. A desktop host with id "b" precedes another
// product's host with id "a"; between two desktop hosts, "a" comes first. Equal ids give false
// both ways, which makes them a tie. An instance missing from products counts as not desktop.
bool bootstrap_source_precedes(const std::map<std::string_view, std::string_view>& products, const EnrollmentHost& a,
                               const EnrollmentHost& b) {
  auto is_desktop = [&](const EnrollmentHost& h) {
    auto it = products.find(h.appInstanceId);
    return it != products.end() && it->second == kDesktopProductId;
  };
  const bool da = is_desktop(a), db = is_desktop(b);
  if (da != db) return da;
  // std::string compares bytes as unsigned char through char_traits.
  return a.appInstanceId < b.appInstanceId;
}

// Returns pointers into hosts, so adding to or erasing from that vector can leave them dangling.
// The result is empty when no other active instance has an active host.
std::vector<const EnrollmentHost*> bootstrap_source_candidates(
    const std::vector<EnrollmentHost>& hosts, const std::map<std::string_view, std::string_view>& products,
    std::string_view caller_app_instance_id) {
  std::vector<const EnrollmentHost*> out;
  for (const auto& h : hosts) {
    if (h.state == kActive && h.appInstanceId != caller_app_instance_id && products.contains(h.appInstanceId)) {
      out.push_back(&h);
    }
  }
  // Two hosts of one app instance compare equal; an unstable sort would let
  // the later one become the source, and retiring it would revoke a request
  // the stored order keeps.
  std::stable_sort(out.begin(), out.end(), [&](const EnrollmentHost* a, const EnrollmentHost* b) {
    return bootstrap_source_precedes(products, *a, *b);
  });
  return out;
}

// Returns the first match in the map's order, which need not be the newest or the last to expire.
// The pointer refers to a record the map holds.
const LocalBootstrapRequest* find_open_bootstrap_request(const SharedMemberMap<LocalBootstrapRequest>& requests,
                                                         std::string_view device_account_id,
                                                         const LocalApplicationIdentity& caller, UtcTime now) {
  for (const auto& [key, member] : requests) {
    const LocalBootstrapRequest& r = *member;
    if (r.deviceAccountId != device_account_id || r.targetAppInstanceId != caller.appInstanceId) continue;
    if (r.state != "issued" && r.state != "delivered" && r.state != "pending") continue;
    auto expires = parse_rfc3339(r.expiresAt);
    // A request whose expiry does not parse counts as not open, and so does one that expires
    // exactly now.
    if (expires && *expires > now) return &r;
  }
  return nullptr;
}

// Both the active and the pending instance of a slot count as claims, so a candidate that another
// slot is still moving to is already taken. Slots of the caller's own physical instance are
// skipped, so it does not block itself.
bool is_claimed_by_other_slot(const std::map<std::string, FreshIdentityCredentialSlotRecord>& slots,
                              std::string_view own_app_instance_id, std::string_view candidate_app_instance_id) {
  for (const auto& [key, s] : slots) {
    if (s.physicalAppInstanceId != own_app_instance_id &&
        (s.activeAppInstanceId == candidate_app_instance_id ||
         s.pendingCandidateAppInstanceId == candidate_app_instance_id)) {
      return true;
    }
  }
  return false;
}

// Needs an aligned account, an active source instance, and an active host that joins this
// enrollment to that source. These are read from the account as it is now, so a source made
// inactive since the request was issued makes it unacceptable.
bool accepts_bootstrap_request(const DeviceAccountRecord& account, const LocalBootstrapRequest& request) {
  if (account.alignmentState != "aligned") return false;
  bool source_active = false;
  for (const auto& i : account.appInstances) {
    if (i.appInstanceId == request.sourceAppInstanceId && i.status == kActive) source_active = true;
  }
  if (!source_active) return false;
  if (!has_active_enrollment_host(account.enrollmentHosts, request.enrollmentId, request.sourceAppInstanceId)) {
    return false;
  }
  // The target may be missing from the account, and the request is then accepted. If it is listed,
  // its first record decides: it must be active and of the product the request names.
  for (const auto& i : account.appInstances) {
    if (i.appInstanceId == request.targetAppInstanceId) {
      return i.status == kActive && i.productId == request.targetApplicationId;
    }
  }
  return true;
}

// Each pointer is tested for null and each kind checked before the value is read. For revision 7,
// the number 7 passes and the string "7" does not.
bool grant_names_account_space(const json::Value& grant, const DeviceAccountRecord& account) {
  if (!grant.is_object()) return false;
  const json::Value* space = grant.find("accountSpaceId");
  const json::Value* revision = grant.find("accountSpaceRevision");
  return space != nullptr && space->is_string() && space->as_string() == account.actorAccountSpaceId &&
         revision != nullptr && revision->kind() == json::Kind::unsigned_integer &&
         revision->as_unsigned() == account.actorAccountSpaceRevision;
}

// The request's rules run first, so the grant is looked at only for a request the account still
// accepts.
bool delivery_matches_account(const BootstrapDelivery& delivery, const LocalBootstrapRequest& request,
                              const DeviceAccountRecord& account) {
  return accepts_bootstrap_request(account, request) && grant_names_account_space(delivery.actorGrant, account);
}

}  // namespace quillmarsh::account_service
