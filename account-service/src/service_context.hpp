#pragma once

// The account-service context: the operation state of the running service,
// shared by reference with every dispatch for the life of the listener.
//
// Until the device-account vault and its operations are in place, the
// context holds what start-up already gives it (the vault lock, the vault
// key from the key store, the caller scope and the trusted keys) and the
// dispatcher answers the two operations that need no vault: `negotiate` and
// `describe_caller`. Every other operation answers "vault_unavailable".

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account-service/src/caller_verification.hpp"
#include "account-service/src/vault_key_store.hpp"
#include "core/account_service/ipc.hpp"
#include "core/installation/public_resources.hpp"
#include "quillmarsh/platform/file_lock.hpp"

namespace quillmarsh::account_service {

struct VaultLocations {
  std::string vaultPath;
  std::optional<std::string> legacyVaultPath;
};

struct KeysteadPresenceKeyProvider {
  std::string keyName;
};

struct AccountServiceContext {
  VaultLocations locations;
  platform::FileLock vaultLock;
  SecretBytes vaultKey;
  CallerScope callerScope;
  installation::TrustKeyMap actorVerificationKeys;
  KeysteadPresenceKeyProvider presenceKeys;
  installation::TrustKeyMap userauthReceiptTrust;
};

// Takes the vault's lock file (the vault path + ".lock", exclusively, 25
// retries 2 ms apart) for the life of the context, obtains the vault key and
// checks the caller scope. Case 12 when another process holds the lock.
Result<std::unique_ptr<AccountServiceContext>, AccountServiceError> open_account_service_context(
    VaultLocations locations, const CngVaultKeyStore& key_store, CallerScope scope,
    installation::TrustKeyMap actor_verification_keys, KeysteadPresenceKeyProvider presence_keys,
    installation::TrustKeyMap userauth_receipt_trust);

Result<IpcResponse, AccountServiceError> dispatch_ipc_request(AccountServiceContext& context, IpcRequest request,
                                                              const LocalApplicationIdentity& caller);

}  // namespace quillmarsh::account_service
