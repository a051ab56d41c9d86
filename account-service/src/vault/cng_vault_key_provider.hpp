#pragma once

// The installed service's vault key provider: the key wrapped under the
// installation's TPM key, unwrapped afresh at every use.

#include "account-service/src/vault/vault_file.hpp"
#include "account-service/src/vault_key_store.hpp"

namespace quillmarsh::account_service {

class CngVaultKeyProvider final : public VaultKeyProvider {
 public:
  explicit CngVaultKeyProvider(CngVaultKeyStore store) : store_(std::move(store)) {}
  VaultResult<std::optional<SecretBytes>> load_vault_key() override { return store_.load_key(); }
  VaultResult<void> store_vault_key(const SecretBytes& key) override { return store_.store_key(key); }
  VaultResult<std::optional<SecretBytes>> load_legacy_vault_key() override { return store_.legacy_key(); }

 private:
  CngVaultKeyStore store_;
};

}  // namespace quillmarsh::account_service
