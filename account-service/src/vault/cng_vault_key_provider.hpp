#pragma once

// The installed service's vault key provider: the key wrapped under the
// installation's TPM key. The service unwraps it once, at its first use, and
// holds it for the provider's life (the service's) in locked secret memory
// (never swapped, left out of dumps and forks, wiped at the end), so a
// vault change does not go to the TPM. Where memory cannot be locked, no
// copy is held and every use unwraps it afresh. (The store is otherwise meant
// to hold no key material: this copy is a speed mend, sparing a TPM unwrap
// per store.)

#include <optional>

#include "account-service/src/vault/vault_file.hpp"
#include "account-service/src/vault_key_store.hpp"
#include "quillmarsh/platform/secret_memory.hpp"

namespace quillmarsh::account_service {

class CngVaultKeyProvider final : public VaultKeyProvider {
 public:
  explicit CngVaultKeyProvider(CngVaultKeyStore store) : store_(std::move(store)) {}

  VaultResult<std::optional<SecretBytes>> load_vault_key() override {
    if (held_) return std::optional<SecretBytes>(SecretBytes(held_->bytes()));
    auto loaded = store_.load_key();
    if (loaded && *loaded) {
      if (auto locked = platform::LockedSecret::hold((*loaded)->span())) held_.emplace(std::move(*locked));
    }
    return loaded;
  }
  VaultResult<void> store_vault_key(const SecretBytes& key) override { return store_.store_key(key); }
  VaultResult<std::optional<SecretBytes>> load_legacy_vault_key() override { return store_.legacy_key(); }
  void remove_interrupted_writes() override { store_.remove_interrupted_writes(); }

  // Whether the key is held (for tests of its life).
  bool holds_key() const noexcept { return held_.has_value(); }

 private:
  CngVaultKeyStore store_;
  std::optional<platform::LockedSecret> held_;
};

}  // namespace quillmarsh::account_service
