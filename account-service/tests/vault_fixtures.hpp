#pragma once

// Records and snapshots the vault and operation tests build on: a valid
// registry record, a key provider in memory, a fixed clock.

#include <string>

#include "account-service/src/vault/vault_file.hpp"
#include "account-service/src/vault/vault_records.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::account_service::testdata {

inline UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

inline const std::string kDesktop = "com.tarnwick.desktop.quillmarsh";
inline const std::string kChatterly = "com.tarnwick.desktop.chatterly";
inline const std::string kSigner = "quillmarsh-local-installation-v1";

// An aligned account listing two active app instances, "desk-1" (desktop)
// and "chat-1" (sibling), each with an active enrollment host.
inline DeviceAccountRecord account(std::string id, bool selected = false) {
  DeviceAccountRecord r;
  r.contract = "quillmarsh.device-account.registry-record.v3";
  r.deviceAccountId = id;
  r.actorRegistrationId = "reg-" + id;
  r.actorAccountSpaceId = "as_space";
  r.actorAccountSpaceRevision = 1;
  r.actorEndpointId = "endpoint-1";
  r.selected = selected;
  r.defaultAccount = selected;
  r.display = DisplayRecord{"Account " + id, std::nullopt};
  r.deviceFamilyId = "family-1";
  r.appInstances = {AppInstance{"desk-1", kDesktop, "active", "2031-05-04T10:00:00Z"},
                    AppInstance{"chat-1", kChatterly, "active", "2031-05-04T10:00:00Z"}};
  r.enrollmentHosts = {EnrollmentHost{"enr-desk", "desk-1", "active", "2031-05-04T10:00:00Z"},
                       EnrollmentHost{"enr-chat", "chat-1", "active", "2031-05-04T10:00:00Z"}};
  r.alignmentState = "aligned";
  r.updatedAt = "2031-05-04T10:00:00Z";
  return r;
}

inline VaultSnapshot snapshot_with(std::initializer_list<DeviceAccountRecord> accounts) {
  VaultSnapshot s = empty_vault_snapshot();
  for (const auto& a : accounts) s.accounts[a.deviceAccountId] = a;
  return s;
}

inline std::unique_ptr<MemoryVaultKeyProvider> memory_keys(std::uint8_t fill = 7) {
  auto k = std::make_unique<MemoryVaultKeyProvider>();
  k->key = SecretBytes(std::vector<std::uint8_t>(32, fill));
  return k;
}

}  // namespace quillmarsh::account_service::testdata
