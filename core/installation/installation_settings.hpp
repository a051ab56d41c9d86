#pragma once

// The installation's platform settings: the file "installation-settings.json"
// beside the installation record, written by the installer like the record
// itself. It names how the TPM is reached and, optionally, the socket of the
// key guard that holds the protected keys:
//
//   {"contract":"quillmarsh.desktop.account-service.installation-settings.v1",
//    "tpmTcti":"device:/dev/tpmrm0",
//    "keyGuardSocket":"/run/quillmarsh-key-guard/socket"}
//
// A real TPM (a device or the access broker) is reached only through the key
// guard: at the socket the file names, else at the guard's standard socket.
// Only a TPM simulator (a development or test installation) may be reached
// directly, and only when the file names no guard. Without the file the
// guard at its standard socket is used.
//
// The TPM location is never taken from the environment: whoever starts the
// account service or the desktop must not be able to point it at a TPM of
// their own choosing.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace quillmarsh::installation {

inline constexpr std::string_view kInstallationSettingsFile = "installation-settings.json";
inline constexpr std::string_view kInstallationSettingsContract =
    "quillmarsh.desktop.account-service.installation-settings.v1";
inline constexpr std::string_view kDefaultTpmTcti = "device:/dev/tpmrm0";
inline constexpr std::size_t kMaxTpmTcti = 256;

struct InstallationSettings {
  std::string contract = std::string(kInstallationSettingsContract);
  std::string tpmTcti = std::string(kDefaultTpmTcti);
  std::optional<std::string> keyGuardSocket;
  friend bool operator==(const InstallationSettings&, const InstallationSettings&) = default;
};

// A TCTI the service may load: "device:" with an absolute path under /dev,
// or "swtpm:", "mssim:" or "tabrmd:" with a configuration of letters,
// digits and ".,:=_-/" only, at most kMaxTpmTcti bytes. The TCTI loader
// takes any other name for a library to load, so nothing else is accepted.
// "swtpm:" and "mssim:" reach a TPM on this machine only: "host=" a loopback
// host (localhost, 127.0.0.0/8, ::1) with an optional "port=", or "path=" of
// a local socket.
bool is_allowed_tpm_tcti(std::string_view tcti);

// A socket path the programs may connect to for the key guard: absolute,
// at most 107 bytes (a socket address's room), of letters, digits and
// "/._-" only, with no "." or ".." step.
bool is_allowed_key_guard_socket(std::string_view path);

// The socket of the key guard the programs use for protected keys; empty
// when they reach the TPM directly (a simulator and no guard named).
std::string key_guard_socket(const InstallationSettings& settings);

// The file's bytes: the contract and an allowed TCTI, and optionally an
// allowed guard socket, nothing else; "Windows Account Service installation
// settings are invalid" otherwise.
Outcome<InstallationSettings> parse_installation_settings(std::string_view bytes);

// The settings of the installation rooted at the folder: the defaults when
// the file is absent, else the file read through the installation's guarded
// reader (no link, a regular file, bounded) and parsed.
Outcome<InstallationSettings> load_installation_settings(std::string_view installation_root);

}  // namespace quillmarsh::installation
