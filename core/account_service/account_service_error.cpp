/*
 * Builds the two texts of an error case: a message with the data the case carries, and a short
 * code for the reply. The factories store that data, three numbers or a detail string, and
 * message() picks by kind which of them to print, so kind and data have to be set together.
 * Neither switch has a default, which lets a compiler that warns about unhandled enumerators point
 * at a case added to the enum but not here.
 */
#include "core/account_service/account_service_error.hpp"

#include <cstring>

namespace quillmarsh::account_service {

// Nothing is compared here; the caller decides that the version is out of range. With found 5, low
// 1 and high 3 the message reads "vault schema version 5 is outside the readable range 1..=3",
// both ends included.
AccountServiceError AccountServiceError::vault_version(std::uint16_t found, std::uint16_t low, std::uint16_t high) {
  AccountServiceError e(AccountServiceErrorKind::IncompatibleVaultVersion);
  e.found_ = found;
  e.low_ = low;
  e.high_ = high;
  return e;
}

AccountServiceError AccountServiceError::io(int os_error) {
  // Copied into a string at once, because strerror may hand out storage that a later call
  // overwrites. The argument is read as a C errno value.
  std::string text = std::strerror(os_error);
  text += " (os error " + std::to_string(os_error) + ")";
  return AccountServiceError(AccountServiceErrorKind::DurableIo, std::move(text));
}

std::string AccountServiceError::message() const {
  using K = AccountServiceErrorKind;
  switch (kind_) {
    case K::InvalidPublicRecord: return "invalid public Device Account Vault record: " + detail_;
    case K::SecretMaterialForbidden: return "secret material is forbidden in the Device Account Vault";
    case K::Unauthorized: return "verified caller does not own this operation";
    case K::GrantUnavailable: return "bootstrap grant is unavailable, expired, revoked, or already delivered";
    case K::AccountUnavailable: return "device account does not exist";
    case K::AccountChoiceRequired: return "operation would create ambiguous account selection";
    case K::RemoteRevocationRequired: return "a fresh trusted Actor lifecycle receipt is required before local removal";
    case K::IncompatibleProtocol: return "protocol version is not compatible";
    case K::IncompatibleVaultVersion:
      return "vault schema version " + std::to_string(found_) + " is outside the readable range " +
             std::to_string(low_) + "..=" + std::to_string(high_);
    case K::CredentialUnavailable: return "protected vault credential is unavailable";
    case K::InstallationRecoveryRequired:
      return "The older installation identity needs verified recovery; existing vaults and keys have not been "
             "replaced";
    case K::VaultUnavailable: return "encrypted vault is corrupt or was copied without its OS credential";
    case K::VaultBusy: return "another account-service or maintenance process holds the vault lock";
    case K::DurableIo: return "durable vault I/O failed: " + detail_;
    case K::Serialization: return "vault serialization failed: " + detail_;
    case K::InvalidActorSync: return "Actor account synchronization assertion is invalid, untrusted, expired, or stale";
  }
  return {};
}

std::string_view account_service_error_code(AccountServiceErrorKind kind) noexcept {
  using K = AccountServiceErrorKind;
  switch (kind) {
    // Five kinds share this code, so the code alone can't tell a failed disk write from a bad
    // record; that difference stays in kind() and message().
    case K::InvalidPublicRecord:
    case K::SecretMaterialForbidden:
    case K::InstallationRecoveryRequired:
    case K::DurableIo:
    case K::Serialization:
      return "invalid_request";
    case K::Unauthorized: return "unauthorized";
    case K::GrantUnavailable: return "grant_unavailable";
    case K::AccountUnavailable: return "account_unavailable";
    case K::AccountChoiceRequired: return "account_choice_required";
    case K::RemoteRevocationRequired: return "remote_revocation_required";
    case K::IncompatibleProtocol: return "incompatible_protocol";
    case K::IncompatibleVaultVersion: return "incompatible_vault_version";
    case K::CredentialUnavailable: return "credential_unavailable";
    case K::VaultUnavailable: return "vault_unavailable";
    case K::VaultBusy: return "vault_busy";
    case K::InvalidActorSync: return "invalid_actor_sync";
  }
  // A value outside the enum still gets a code, not an empty text.
  return "invalid_request";
}

}  // namespace quillmarsh::account_service
