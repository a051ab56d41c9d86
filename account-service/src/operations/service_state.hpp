#pragma once

// The account service's working core: the state built once at start-up
// (vault lock, loaded vault, caller policy, trusted keys, presence provider)
// and `dispatch_request`, which admits the caller, maps it to its logical
// caller, applies the operation's pre-checks and runs its handler. Handlers
// change only the working snapshot and end with one audited commit, which
// stores the vault before the answer; any failure puts the working snapshot
// back to the last stored one, read again from the text it was stored as.
//
// One request at a time: the pipe server's thread owns the state, so
// nothing inside the process locks the snapshots. The vault lock keeps
// every other process away for the life of the state.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account-service/src/vault/vault_file.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "core/account_service/ipc.hpp"
#include "core/installation/public_resources.hpp"
#include "quillmarsh/platform/file_lock.hpp"

namespace quillmarsh::account_service {

class HostPresenceProvider;

struct CallerPolicy {
  std::string platform;
  std::string signerIdentity;
  std::set<std::string, std::less<>> acceptedApplicationIds;
};

using TrustKeyMap = installation::TrustKeyMap;

struct AccountServiceState {
  VaultLocation location;
  std::unique_ptr<VaultKeyProvider> keys;
  CallerPolicy policy;
  VaultSnapshot working;
  TrustKeyMap actorKeys;
  std::shared_ptr<HostPresenceProvider> presence;
  TrustKeyMap receiptKeys;
  platform::FileLock lock;
  const Clock* clock = nullptr;
  Random* random = nullptr;
  // The vault file as last opened or stored, so a store need not decrypt it
  // again to know it opens, with the plaintext of the snapshot last
  // committed, which a failed change is undone from.
  SeenVaultFile seen = {};
};

struct AccountServiceInputs {
  VaultLocation location;
  std::unique_ptr<VaultKeyProvider> keys;
  CallerPolicy policy;
  TrustKeyMap actorKeys;
  std::shared_ptr<HostPresenceProvider> presence;
  TrustKeyMap receiptKeys;
  const Clock* clock = nullptr;
  Random* random = nullptr;
};

// Takes the vault lock, loads (and if need be migrates) the vault, checks
// the policy. The lock is released again when any step fails.
VaultResult<std::unique_ptr<AccountServiceState>> open_account_service_state(AccountServiceInputs inputs);

VaultResult<IpcResponse> dispatch_request(AccountServiceState& state, IpcRequest request,
                                          const LocalApplicationIdentity& caller);

// ---- shared by the handlers ---------------------------------------------------

bool is_well_formed_caller(const LocalApplicationIdentity& caller);
ServiceResult check_caller_policy(const CallerPolicy& policy, const LocalApplicationIdentity& caller);
VaultResult<LocalApplicationIdentity> resolve_logical_caller(const AccountServiceState& state,
                                                             const LocalApplicationIdentity& caller);
VaultResult<LocalApplicationIdentity> resolve_caller_for_app_instance(const AccountServiceState& state,
                                                                      const LocalApplicationIdentity& caller,
                                                                      std::string_view app_instance_id, UtcTime time);

// The one way a handler's change reaches the vault: prune, number, audit,
// validate, seal, store; on failure the working snapshot is restored.
ServiceResult commit_audited_change(AccountServiceState& state, std::string_view event, std::string_view account_text,
                                    const LocalApplicationIdentity& caller, std::string_view occurred_at);
ServiceResult prune_bootstrap_history(AccountServiceState& state, std::string_view now);

// The verified process facts as the caller the service admits.
struct VerifiedProcessFacts {
  std::string applicationId;
  std::string signerIdentity;
  std::string appInstanceId;
};
VaultResult<LocalApplicationIdentity> verified_caller_identity(const CallerPolicy& policy,
                                                               const VerifiedProcessFacts& facts);

}  // namespace quillmarsh::account_service
