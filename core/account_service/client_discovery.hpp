#pragma once

// Where the installed account service is and how to reach it: from a
// complete set of five override variables, or from the installation record
// in the local application data folder, each installed artefact checked
// against the record before the location is handed out.
//
// On Linux the installation folder is $LOCALAPPDATA/Quillmarsh/AccountService
// and the service executable is "quillmarsh-desktop-account-service" (the
// program's own name, without the Windows ".exe"); paths are absolute POSIX
// paths compared component by component.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "core/account_service/client.hpp"
#include "core/installation/installation_record.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::account_service {

struct AccountServiceLocation {
  std::string pipe_name;
  std::string installation_identity;
  std::string executable_path;
  std::string executable_sha256;
  std::string server_nonce;
  friend bool operator==(const AccountServiceLocation&, const AccountServiceLocation&) = default;
};

using installation::kInstallationContract;
inline constexpr std::string_view kServiceExecutableName = "quillmarsh-desktop-account-service";

// Every failure is the account-service core error ("desktop account service
// request failed: " and the detail).
Result<AccountServiceLocation, services::CoreError> discover_account_service();

// The record file's bytes read and checked by the member rules; the detail
// "Account Service installation record is invalid" for any fault.
Result<installation::WindowsInstallationRecord, services::CoreError> check_installation_record(std::string_view bytes);

// Non-empty values, an absolute executable path and a 64-digit digest;
// otherwise "Account Service installation policy is invalid".
Result<AccountServiceLocation, services::CoreError> check_account_service_location(AccountServiceLocation location);

// The file's SHA-256 as 64 lowercase hex digits; "Account Service executable
// is unavailable" when it cannot be read.
Result<std::string, services::CoreError> file_sha256_hex(const std::string& path);

// Two paths naming the same place by their components: repeated and
// trailing separators do not count.
bool same_path_components(std::string_view a, std::string_view b);

// The client for a discovered location (the settings checked once more).
Result<AccountServiceClient, services::CoreError> account_service_client_for(const AccountServiceLocation& location);

}  // namespace quillmarsh::account_service
