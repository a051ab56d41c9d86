#pragma once

// The rules of the device-account vault's records and of a whole snapshot,
// written here from the records' own tables rather than asked of the
// service's checks: what every snapshot the vault reads or stores holds
// (its bounds, its maps keyed by their records' own identifiers, the ties of
// deliveries and requests to their accounts, the audit order, the lineage
// and the migration journal), and what each account, bootstrap request and
// delivery holds on its own. Times are read by the RFC 3339 reader, whose
// own target holds it to the calendar.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account-service/src/vault/vault_records.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "fuzz/p256_key_text.hpp"
#include "fuzz/text_rules.hpp"

namespace quillmarsh::fuzz::vault {

using account_service::AppInstance;
using account_service::BootstrapDelivery;
using account_service::DeviceAccountRecord;
using account_service::EnrollmentHost;
using account_service::KeysteadHostPresenceEnrollmentBinding;
using account_service::LocalBootstrapRequest;
using account_service::VaultSnapshot;

inline bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 128 bytes, a letter or digit first, then letters, digits, "-", ".",
// ":" and "_".
inline bool is_identifier(std::string_view t) { return !t.empty() && is_alnum(t[0]) && is_word_text(t, 128); }

// 1 to 64 bytes of RFC 3339.
inline std::optional<UtcTime> vault_time(std::string_view t) {
  if (t.empty() || t.size() > 64) return std::nullopt;
  auto read = parse_rfc3339(t);
  if (!read) return std::nullopt;
  return *read;
}

inline bool one_of(std::string_view t, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), t) != words.end();
}

// 64 hexadecimal digits of either case.
inline bool is_any_case_hex64(std::string_view t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The key text a stored request names: the prefix and 32 to 4,096 bytes in
// all (the text after the prefix is not decoded here).
inline bool is_stored_key_text(std::string_view t) {
  return t.starts_with("p256:x963:") && t.size() >= 32 && t.size() <= 4096;
}

// A member name that names a secret, once capitals are lowered and " ",
// "-" and "_" dropped, at any depth.
inline bool names_a_secret(const json::Value& v) {
  if (v.is_array()) {
    const auto& items = v.as_array();
    return std::any_of(items.begin(), items.end(), [](const json::Value& e) { return names_a_secret(e); });
  }
  if (!v.is_object()) return false;
  for (const auto& [key, member] : v.as_object()) {
    std::string plain;
    for (char c : key.view()) {
      if (c == ' ' || c == '-' || c == '_') continue;
      plain += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (one_of(plain, {"wif", "seed", "password", "mnemonic", "privatekey", "accesstoken", "bearertoken", "keysteadkey",
                       "refreshtoken", "sessiontoken", "recoveryfactor"})) {
      return true;
    }
    if (names_a_secret(member)) return true;
  }
  return false;
}

inline bool app_instances_hold(const std::vector<AppInstance>& list, std::set<std::string>& ids) {
  for (const auto& a : list) {
    if (!is_identifier(a.appInstanceId) || !is_identifier(a.productId) ||
        !one_of(a.status, {"active", "revoked", "stale"}) || !vault_time(a.lastSeenAt) ||
        !ids.insert(a.appInstanceId).second) {
      return false;
    }
  }
  return true;
}

inline bool enrollment_hosts_hold(const std::vector<EnrollmentHost>& list, const std::set<std::string>& apps) {
  std::set<std::string> ids;
  for (const auto& h : list) {
    if (!is_identifier(h.enrollmentId) || !apps.contains(h.appInstanceId) ||
        !one_of(h.state, {"active", "rotated", "revoked", "expired"}) || !vault_time(h.lastValidatedAt) ||
        !ids.insert(h.enrollmentId).second) {
      return false;
    }
  }
  return true;
}

// A device-account registry record.
inline bool account_holds(const DeviceAccountRecord& r) {
  const std::string_view space = r.actorAccountSpaceId;
  const bool space_ok = space.size() >= 4 && space.size() <= 255 && space.starts_with("as_") &&
                        std::all_of(space.begin() + 3, space.end(),
                                    [](char c) { return is_alnum(c) || c == '_' || c == '-'; });
  if (r.contract != "quillmarsh.device-account.registry-record.v3" || !is_identifier(r.deviceAccountId) ||
      !is_identifier(r.actorRegistrationId) || !is_identifier(r.actorEndpointId) || !is_identifier(r.deviceFamilyId) ||
      !space_ok || r.actorAccountSpaceRevision < 1 || r.display.label.empty() || r.display.label.size() > 80 ||
      r.display.detail.value_or("").size() > 120 || (r.defaultAccount && !r.selected) ||
      !one_of(r.alignmentState, {"aligned", "pending", "unavailable", "reconciliation_required", "revoked", "stale"}) ||
      !vault_time(r.updatedAt)) {
    return false;
  }
  if (json::write_text(account_service::kDeviceAccountRecord, r).size() > 24576) return false;
  if (r.appInstances.size() > 64 || r.enrollmentHosts.size() > 64) return false;
  std::set<std::string> apps;
  return app_instances_hold(r.appInstances, apps) && enrollment_hosts_hold(r.enrollmentHosts, apps);
}

// A bootstrap request an app asked for.
inline bool request_holds(const LocalBootstrapRequest& r) {
  if (r.contract != "quillmarsh.desktop.local-app-bootstrap-request.v1") return false;
  for (const std::string* id : {&r.requestId, &r.deviceAccountId, &r.enrollmentId, &r.sourceAppInstanceId,
                                &r.targetProductId, &r.targetPlatform, &r.targetApplicationId, &r.targetAppInstanceId,
                                &r.targetSignerIdentity}) {
    if (!is_identifier(*id)) return false;
  }
  if (!one_of(r.targetPlatform, {"macos", "linux", "windows"}) || !is_stored_key_text(r.targetPublicKey) ||
      !is_any_case_hex64(r.challengeHash) || r.runtimeFamilies.empty() || r.runtimeFamilies.size() > 8 ||
      !std::all_of(r.runtimeFamilies.begin(), r.runtimeFamilies.end(),
                   [](const auto& f) { return is_identifier(f); }) ||
      !one_of(r.state, {"pending", "issued", "delivered", "rejected", "expired", "revoked", "completed"})) {
    return false;
  }
  const auto created = vault_time(r.createdAt);
  const auto expires = vault_time(r.expiresAt);
  return created && expires && *created < *expires;
}

// The delivery of an Actor grant.
inline bool delivery_holds(const BootstrapDelivery& d) {
  for (const std::string* id : {&d.localRequestId, &d.grantId, &d.deviceAccountId, &d.audienceApplicationId,
                                &d.audienceAppInstanceId, &d.audienceSignerIdentity}) {
    if (!is_identifier(*id)) return false;
  }
  if (d.actorGrantRef.size() < 31 || d.actorGrantRef.size() > 256 ||
      !d.actorGrantRef.starts_with("actor:device-account-bootstrap:") ||
      !one_of(d.state, {"issued", "delivered", "revoked"})) {
    return false;
  }
  const auto issued = vault_time(d.issuedAt);
  const auto expires = vault_time(d.expiresAt);
  if (!issued || !expires || !(*issued < *expires)) return false;
  const std::string delivered_at = d.deliveredAt.value_or("");
  if (!delivered_at.empty()) {
    const auto delivered = vault_time(delivered_at);
    if (!delivered || *delivered < *issued || !(*delivered < *expires)) return false;
  }
  if (d.state == "issued" && !delivered_at.empty()) return false;
  if (d.state == "delivered" && delivered_at.empty()) return false;
  return json::write_compact(d.actorGrant).size() <= 16384 && !names_a_secret(d.actorGrant);
}

// The account still serves the request: aligned, its source app instance
// active with an active enrollment host of the request's, and its target app
// instance, where the account lists it, active and of the request's product.
inline bool serves_request(const DeviceAccountRecord& account, const LocalBootstrapRequest& request) {
  if (account.alignmentState != "aligned") return false;
  const bool source = std::any_of(account.appInstances.begin(), account.appInstances.end(), [&](const auto& i) {
    return i.appInstanceId == request.sourceAppInstanceId && i.status == "active";
  });
  const bool host = std::any_of(account.enrollmentHosts.begin(), account.enrollmentHosts.end(), [&](const auto& h) {
    return h.enrollmentId == request.enrollmentId && h.appInstanceId == request.sourceAppInstanceId &&
           h.state == "active";
  });
  if (!source || !host) return false;
  for (const auto& i : account.appInstances) {
    if (i.appInstanceId == request.targetAppInstanceId) {
      return i.status == "active" && i.productId == request.targetApplicationId;
    }
  }
  return true;
}

// The app instances of an account that are active, each with its product;
// a later entry of the same id stands.
inline std::map<std::string, std::string> active_products(const DeviceAccountRecord& account) {
  std::map<std::string, std::string> out;
  for (const auto& i : account.appInstances) {
    if (i.status == "active") out.insert_or_assign(i.appInstanceId, i.productId);
  }
  return out;
}

// The hosts a new request of the app instance may name as its source:
// active hosts of another app instance that is active, in stored order, then
// the desktop's first and the rest by their app instance ids' bytes, hosts
// that compare the same keeping their stored order.
inline std::vector<const EnrollmentHost*> source_candidates(const DeviceAccountRecord& account,
                                                            std::string_view instance) {
  const auto products = active_products(account);
  std::vector<const EnrollmentHost*> out;
  for (const auto& h : account.enrollmentHosts) {
    if (h.state == "active" && h.appInstanceId != instance && products.contains(h.appInstanceId)) out.push_back(&h);
  }
  const auto is_desktop = [&](const EnrollmentHost* h) {
    const auto found = products.find(h->appInstanceId);
    return found != products.end() && found->second == "com.tarnwick.desktop.quillmarsh";
  };
  std::stable_sort(out.begin(), out.end(), [&](const EnrollmentHost* a, const EnrollmentHost* b) {
    if (is_desktop(a) != is_desktop(b)) return is_desktop(a);
    return a->appInstanceId < b->appInstanceId;
  });
  return out;
}

// 3 to 512 bytes, a letter or digit first, then letters, digits, "@", "+",
// "-", ".", ":" and "_".
inline bool is_presence_identifier(std::string_view t) {
  if (t.size() < 3 || t.size() > 512 || !is_alnum(t[0])) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return is_alnum(c) || c == '@' || c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// A time written as the UTC instant it reads as: YYYY-MM-DDTHH:MM:SSZ, or
// with three digits of milliseconds.
inline bool is_canonical_utc(std::string_view t) {
  if (t.size() != 20 && t.size() != 24) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool ok = i == 4 || i == 7   ? c == '-'
                    : i == 10          ? c == 'T'
                    : i == 13 || i == 16 ? c == ':'
                    : i == 19          ? (t.size() == 20 ? c == 'Z' : c == '.')
                    : i == 23          ? c == 'Z'
                                       : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return parse_rfc3339(t).has_value();
}

inline bool binding_holds(std::string_view key, const KeysteadHostPresenceEnrollmentBinding& b) {
  const bool mechanisms =
      (b.platform == "windows" && b.custodyMechanism == "windows_tpm_cng_p256_non_exportable" &&
       b.userPresenceMechanism == "windows_cng_high_protection_per_use") ||
      (b.platform == "macos" &&
       one_of(b.custodyMechanism, {"macos_keychain_access_control_p256", "macos_secure_enclave_p256_non_exportable"}) &&
       b.userPresenceMechanism == "macos_local_authentication_per_use") ||
      (b.platform == "linux" && b.custodyMechanism == "linux_tpm2_p256_non_exportable" &&
       b.userPresenceMechanism == "linux_polkit_pam_one_use");
  return key == b.actorRegistrationId && is_presence_identifier(b.actorRealm) &&
         is_presence_identifier(b.principalId) &&
         is_presence_identifier(b.actorRegistrationId) && b.applicationId == "com.tarnwick.desktop.quillmarsh" &&
         is_presence_identifier(b.appInstanceId) && is_presence_identifier(b.signerIdentity) &&
         is_p256_key_text(b.installationPublicKey) && is_p256_key_text(b.presencePublicKey) &&
         b.installationPublicKey != b.presencePublicKey && b.enrollmentRef.size() == 53 &&
         b.enrollmentRef.starts_with("khpe_") &&
         b.enrollmentRef.find_first_not_of("0123456789abcdef", 5) == std::string::npos &&
         b.assuranceClass == "desktop_account_service_local_user_presence" && is_canonical_utc(b.verifiedAt) &&
         one_of(b.state, {"active", "revoked"}) && mechanisms;
}

// 3 to 192 bytes, a letter or digit first, then letters, digits and "+",
// "-", ".", ":", "@", "_".
inline bool is_slot_instance(std::string_view t) {
  return t.size() >= 3 && t.size() <= 192 && is_alnum(t[0]) && std::all_of(t.begin(), t.end(), [](char c) {
           return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
         });
}

// A fresh identity's credential slot: its contract, its physical and active
// app instances, an update time, a pending candidate (another app instance)
// exactly with a pending expiry after the update and at most 7 days after
// it, and a completed closure operation that is empty or "fic_" and 48
// lowercase hexadecimal digits.
inline bool slot_holds(const account_service::FreshIdentityCredentialSlotRecord& s) {
  const auto updated = parse_rfc3339(s.updatedAt);
  if (s.contract != "quillmarsh.desktop.logical-credential-slot.v1" ||
      !is_slot_instance(s.physicalAppInstanceId) || !is_slot_instance(s.activeAppInstanceId) || !updated ||
      s.pendingExpiresAt.empty() != s.pendingCandidateAppInstanceId.empty()) {
    return false;
  }
  if (!s.pendingCandidateAppInstanceId.empty()) {
    const auto expires = parse_rfc3339(s.pendingExpiresAt);
    if (!is_slot_instance(s.pendingCandidateAppInstanceId) ||
        s.pendingCandidateAppInstanceId == s.activeAppInstanceId || !expires || !(*expires > *updated) ||
        *expires - *updated > std::chrono::seconds(604800)) {
      return false;
    }
  }
  const std::string_view closure = s.completedClosureOperationId;
  return closure.empty() || (closure.size() == 52 && closure.starts_with("fic_") &&
                             closure.find_first_not_of("0123456789abcdef", 4) == std::string_view::npos);
}

// Every rule of a snapshot the vault reads or stores.
inline bool snapshot_holds(const VaultSnapshot& s) {
  if (s.accounts.size() > 32 || s.deliveries.size() > 256 || s.bootstrapRequests.size() > 256 ||
      s.lifecycleCompletions.size() > 256 || s.audit.size() > 512 || s.accountSyncRevisions.size() > 32 ||
      s.keysteadHostPresenceBindings.size() > 32 || s.freshIdentityCredentialSlots.size() > 8) {
    return false;
  }
  for (const auto& [key, binding] : s.keysteadHostPresenceBindings) {
    if (!binding_holds(key, binding)) return false;
  }
  for (const auto& [key, slot] : s.freshIdentityCredentialSlots) {
    if (key != slot.physicalAppInstanceId || !is_identifier(slot.physicalAppInstanceId) ||
        !is_identifier(slot.activeAppInstanceId) ||
        (!slot.pendingCandidateAppInstanceId.empty() && !is_identifier(slot.pendingCandidateAppInstanceId)) ||
        !slot_holds(slot)) {
      return false;
    }
  }
  std::size_t selected = 0, defaults = 0;
  for (const auto& [key, account] : s.accounts) {
    if (!account_holds(*account) || key != account->deviceAccountId) return false;
    selected += account->selected ? 1 : 0;
    defaults += account->defaultAccount ? 1 : 0;
  }
  if (selected > 1 || defaults > 1) return false;
  for (const auto& [key, member] : s.deliveries) {
    const BootstrapDelivery& d = *member;
    const auto request = s.bootstrapRequests.find(d.localRequestId);
    const auto account = s.accounts.find(d.deviceAccountId);
    if (!delivery_holds(d) || request == s.bootstrapRequests.end() || account == s.accounts.end() ||
        key != d.grantId) {
      return false;
    }
    const LocalBootstrapRequest& q = *request->second;
    if (q.deviceAccountId != d.deviceAccountId || q.targetApplicationId != d.audienceApplicationId ||
        q.targetAppInstanceId != d.audienceAppInstanceId || q.targetSignerIdentity != d.audienceSignerIdentity) {
      return false;
    }
    if (d.state == "issued" || d.state == "delivered") {
      const DeviceAccountRecord& a = *account->second;
      const json::Value* space = d.actorGrant.is_object() ? d.actorGrant.find("accountSpaceId") : nullptr;
      const json::Value* revision = d.actorGrant.is_object() ? d.actorGrant.find("accountSpaceRevision") : nullptr;
      if (!serves_request(a, q) || space == nullptr || !space->is_string() ||
          space->as_string().view() != a.actorAccountSpaceId || revision == nullptr ||
          revision->kind() != json::Kind::unsigned_integer || revision->as_unsigned() != a.actorAccountSpaceRevision) {
        return false;
      }
    }
  }
  for (const auto& [key, request] : s.bootstrapRequests) {
    if (!request_holds(*request) || key != request->requestId || !s.accounts.contains(request->deviceAccountId)) {
      return false;
    }
  }
  for (const auto& [key, revision] : s.accountSyncRevisions) {
    if (!s.accounts.contains(key) || revision < 1) return false;
  }
  for (const auto& [key, c] : s.lifecycleCompletions) {
    if (key != c.receiptId || !is_identifier(c.receiptId) || !is_identifier(c.deviceAccountId) ||
        !is_identifier(c.enrollmentId) || !is_identifier(c.callerApplicationId) ||
        !is_identifier(c.callerAppInstanceId) || c.operation != "device_account_removal" ||
        !vault_time(c.completedAt)) {
      return false;
    }
  }
  std::uint64_t previous = 0;
  for (const auto& e : s.audit) {
    if (e.sequence <= previous || e.sequence > s.revision || !is_identifier(e.event) || !is_identifier(e.accountRef) ||
        !is_identifier(e.callerApplicationId) || !vault_time(e.occurredAt)) {
      return false;
    }
    previous = e.sequence;
  }
  if (s.legacyLineage) {
    const auto& l = *s.legacyLineage;
    if (l.contract != "quillmarsh.desktop.device-account-vault-lineage.v1" || l.sourceSchemaVersion != 2 ||
        !is_any_case_hex64(l.sourceFingerprint)) {
      return false;
    }
  }
  if (!s.migration) return true;
  const auto& m = *s.migration;
  if (m.contract != "quillmarsh.desktop.device-account-vault-migration.v1" || m.sourceSchemaVersion != 2 ||
      !is_any_case_hex64(m.sourceFingerprint) || !s.legacyLineage ||
      s.legacyLineage->sourceSchemaVersion != m.sourceSchemaVersion ||
      s.legacyLineage->sourceRevision != m.sourceRevision ||
      s.legacyLineage->sourceFingerprint != m.sourceFingerprint || m.state != "actor_resynchronization_required" ||
      m.pendingAccounts.empty() || m.pendingAccounts.size() > 32) {
    return false;
  }
  std::set<std::string> hinted;
  for (const auto& h : m.pendingAccounts) {
    if (!is_identifier(h.deviceAccountId) || s.accounts.contains(h.deviceAccountId) || h.display.label.empty() ||
        h.display.label.size() > 80 || h.display.detail.value_or("").size() > 120 || !vault_time(h.updatedAt) ||
        !hinted.insert(h.deviceAccountId).second) {
      return false;
    }
  }
  return s.accounts.size() + m.pendingAccounts.size() <= 32;
}

}  // namespace quillmarsh::fuzz::vault
