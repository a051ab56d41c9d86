/*
 * Start-up runs folder, lock, key and scope check in that order, returns at the first failure, and
 * builds the context only once all have succeeded. Dispatch then works from the request and the
 * caller alone and reads nothing from the context.
 */
#include "account-service/src/service_context.hpp"

#include "base/text/identifiers.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::account_service {

namespace {
using K = AccountServiceErrorKind;
}

Result<std::unique_ptr<AccountServiceContext>, AccountServiceError> open_account_service_context(
    VaultLocations locations, const CngVaultKeyStore& key_store, CallerScope scope,
    installation::TrustKeyMap actor_verification_keys, KeysteadPresenceKeyProvider presence_keys,
    installation::TrustKeyMap userauth_receipt_trust) {
  // The vault's folder is made on first start.
  if (const std::string folder(platform::path_parent(locations.vaultPath)); !folder.empty()) {
    if (auto made = platform::create_directories(folder); !made) {
      return unexpected(AccountServiceError::io(made.error().os_error));
    }
  }
  // The lock file lies beside the vault, so its folder must exist by now. Locking before the key
  // step lets only the lock's holder reach load_or_create_key.
  auto lock = platform::lock_file_with_retries(locations.vaultPath + ".lock");
  if (!lock) {
    if (lock.error().code == platform::PlatformErrc::busy) return unexpected<AccountServiceError>(K::VaultBusy);
    return unexpected(AccountServiceError::io(lock.error().os_error));
  }
  auto key = key_store.load_or_create_key();
  if (!key) return unexpected(key.error());
  // Checked last, so a refused scope can still leave the folder and key made.
  if (scope.platform.empty() || !is_bounded_identifier(scope.installationIdentity, 128) ||
      scope.acceptedApplicationIds.empty()) {
    return unexpected<AccountServiceError>(K::Unauthorized);
  }
  // Values follow the struct's member order; the two TrustKeyMap arguments share a type, so
  // swapping them would still compile.
  return std::make_unique<AccountServiceContext>(AccountServiceContext{
      std::move(locations), std::move(*lock), std::move(*key), std::move(scope), std::move(actor_verification_keys),
      std::move(presence_keys), std::move(userauth_receipt_trust)});
}

Result<IpcResponse, AccountServiceError> dispatch_ipc_request(AccountServiceContext&, IpcRequest request,
                                                              const LocalApplicationIdentity& caller) {
  if (const auto* n = std::get_if<Negotiate>(&request)) {
    // The caller's range must include kProtocolVersion, both ends counting; a reversed range never
    // does.
    if (n->minimumVersion > kProtocolVersion || n->maximumVersion < kProtocolVersion) {
      return unexpected<AccountServiceError>(K::IncompatibleProtocol);
    }
    return IpcResponse(describe_account_service_protocol());
  }
  if (std::holds_alternative<DescribeCaller>(request)) return IpcResponse(caller);
  return unexpected<AccountServiceError>(K::VaultUnavailable);
}

}  // namespace quillmarsh::account_service
