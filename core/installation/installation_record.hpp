#pragma once

// The JSON records the installation writes beside the installed programs:
// the account service's installation record and the custody policy. The
// readers check form and types only (strict keys, no nulls, object or array
// form); callers apply the value rules and replace any reading error with a
// fixed sentence of their own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace quillmarsh::installation {

// The contract of the account service's installation record, which both the
// service and its clients require.
inline constexpr std::string_view kInstallationContract = "quillmarsh.desktop.account-service.windows-installation.v2";

// "installation-record.json" of the account service.
struct WindowsInstallationRecord {
  std::string contract;
  std::string installationIdentity;
  std::string installationNonce;
  std::string servicePath;
  std::string serviceSha256;
  std::string executableIdentitiesPath;
  std::string executableIdentitiesSha256;
  std::string actorTrustKeysPath;
  std::string actorTrustKeysSha256;
  std::string keysteadPresenceTrustKeysPath;
  std::string keysteadPresenceTrustKeysSha256;
  std::string authorityBindingPath;
  std::string authorityBindingSha256;
  std::string vaultPath;
  std::string legacyVaultPath;
  std::uint16_t protocolVersion = 0;
  std::uint16_t vaultSchemaVersion = 0;
  std::uint16_t minimumReadableVaultSchemaVersion = 0;
  std::uint64_t releaseSequence = 0;
  friend bool operator==(const WindowsInstallationRecord&, const WindowsInstallationRecord&) = default;
};

const json::RecordDesc<WindowsInstallationRecord>& windows_installation_record_desc();
json::Read<WindowsInstallationRecord> deserialize_windows_installation_record(std::string_view bytes);

// "windows-custody-policy.json".
struct WindowsCustodyComponent {
  std::string role;
  std::string path;
  std::string sha256;
  friend bool operator==(const WindowsCustodyComponent&, const WindowsCustodyComponent&) = default;
};

struct WindowsCustodyPolicy {
  std::string contract;
  std::uint16_t version = 0;
  std::string custodyMode;
  std::string installationIdentity;
  std::string installationNonce;
  std::string appContainerSidSha256;
  std::string stateRoot;
  std::vector<WindowsCustodyComponent> components;  // file order; it enters the policy binding
  friend bool operator==(const WindowsCustodyPolicy&, const WindowsCustodyPolicy&) = default;
};

const json::RecordDesc<WindowsCustodyComponent>& windows_custody_component_desc();
const json::RecordDesc<WindowsCustodyPolicy>& windows_custody_policy_desc();
json::Read<WindowsCustodyPolicy> deserialize_windows_custody_policy(std::string_view bytes);

}  // namespace quillmarsh::installation
