#pragma once

// The account service's installation record the wrapped vault key tests
// bind their key to: fixed identity, nonce and digests, with the vault and
// the legacy vault in `vault_folder`.

#include <filesystem>
#include <string>

#include "core/installation/installation_record.hpp"

namespace quillmarsh::testing {

inline installation::WindowsInstallationRecord vault_key_installation(const std::filesystem::path& vault_folder) {
  installation::WindowsInstallationRecord r;
  r.contract = "quillmarsh.desktop.account-service.windows-installation.v2";
  r.installationIdentity = "inst-1";
  r.installationNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string d(64, 'a');
  r.serviceSha256 = r.executableIdentitiesSha256 = r.actorTrustKeysSha256 = d;
  r.keysteadPresenceTrustKeysSha256 = r.authorityBindingSha256 = d;
  r.servicePath = "/opt/q/s";
  r.executableIdentitiesPath = "/opt/q/i";
  r.actorTrustKeysPath = "/opt/q/a";
  r.keysteadPresenceTrustKeysPath = "/opt/q/p";
  r.authorityBindingPath = "/opt/q/b";
  r.vaultPath = (vault_folder / "device-account-vault-v3.enc").string();
  r.legacyVaultPath = (vault_folder / "device-account-vault-v2.enc").string();
  r.protocolVersion = r.vaultSchemaVersion = r.minimumReadableVaultSchemaVersion = 3;
  r.releaseSequence = 1;
  return r;
}

}  // namespace quillmarsh::testing
