#pragma once

// The error of request handling in the account service. Each case has one
// fixed message, which stays inside the service, and one reply code, which
// is all that travels on the pipe.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh::account_service {

enum class AccountServiceErrorKind : std::uint8_t {
  InvalidPublicRecord,         // "invalid public Device Account Vault record: " + detail
  SecretMaterialForbidden,
  Unauthorized,                // "verified caller does not own this operation"
  GrantUnavailable,
  AccountUnavailable,
  AccountChoiceRequired,
  RemoteRevocationRequired,
  IncompatibleProtocol,
  IncompatibleVaultVersion,    // carries the found version and the readable range
  CredentialUnavailable,
  InstallationRecoveryRequired,
  VaultUnavailable,
  // The vault lock is held by another process; also the answer to a request
  // refused unstarted (its caller gone before its turn, or no turn within
  // the start wait), since no other code tells a caller its request was not
  // carried out and may be sent again.
  VaultBusy,
  DurableIo,                   // "durable vault I/O failed: " + the system error
  Serialization,               // "vault serialization failed: " + the reader's or writer's error
  InvalidActorSync,
};

class AccountServiceError {
 public:
  AccountServiceError(AccountServiceErrorKind kind) : kind_(kind) {}  // NOLINT: a case is an error
  AccountServiceError(AccountServiceErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static AccountServiceError vault_version(std::uint16_t found, std::uint16_t low, std::uint16_t high);
  // The durable I/O case for a system error number.
  static AccountServiceError io(int os_error);

  AccountServiceErrorKind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The fixed message with what the case carries.
  std::string message() const;

  friend bool operator==(const AccountServiceError&, const AccountServiceError&) = default;

 private:
  AccountServiceErrorKind kind_;
  std::string detail_;
  std::uint16_t found_ = 0;
  std::uint16_t low_ = 0;
  std::uint16_t high_ = 0;
};

// The reply code of a case: one of the twelve snake_case codes.
std::string_view account_service_error_code(AccountServiceErrorKind kind) noexcept;
inline std::string_view account_service_error_code(const AccountServiceError& e) noexcept {
  return account_service_error_code(e.kind());
}

}  // namespace quillmarsh::account_service
