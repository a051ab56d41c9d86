#pragma once

// The installation's platform settings: the file "installation-settings.json"
// beside the installation record, written by the installer like the record
// itself. Today it names how the TPM is reached; without the file the
// kernel's TPM resource manager is used.
//
//   {"contract":"quillmarsh.desktop.account-service.installation-settings.v1",
//    "tpmTcti":"device:/dev/tpmrm0"}
//
// The TPM location is never taken from the environment: whoever starts the
// account service or the desktop must not be able to point it at a TPM of
// their own choosing.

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

// The file's bytes: the exact two members, the contract and an allowed TCTI;
// "Windows Account Service installation settings are invalid" otherwise.
Outcome<InstallationSettings> parse_installation_settings(std::string_view bytes);

// The settings of the installation rooted at the folder: the defaults when
// the file is absent, else the file read through the installation's guarded
// reader (no link, a regular file, bounded) and parsed.
Outcome<InstallationSettings> load_installation_settings(std::string_view installation_root);

}  // namespace quillmarsh::installation
