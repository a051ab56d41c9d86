#pragma once

// The installation's platform settings: the file "installation-settings.json"
// beside the installation record, written by the installer like the record
// itself. It names how the TPM is reached and, optionally, the socket of the
// key guard that holds the protected keys. An installation whose services run
// on this machine (a development installation) may also pin each of them to
// the certificate it shows: the certificate is a file of the installation
// named with its SHA-256, so the pin is exactly as protected as the program
// beside it, and only loopback origins can be pinned this way.
//
//   {"contract":"quillmarsh.desktop.account-service.installation-settings.v1",
//    "tpmTcti":"device:/dev/tpmrm0",
//    "authorityPins":[{"origin":"https://127.0.0.1:8443",
//                      "certificatePath":"/abs/service.pem",
//                      "certificateSha256":"<64 lower-case hex>"}],
//    "keyGuardSocket":"/run/quillmarsh-key-guard/socket",
//    "keyGuardUser":"quillmarsh-key-guard"}
//
// A real TPM (a device or the access broker) is reached only through the key
// guard: at the socket the file names, else at the guard's standard socket.
// The programs talk only to a guard that runs as the user the file names
// (else the guard's standard system user) or as root.
// Only a TPM simulator (a development or test installation) may be reached
// directly, only when the file names no guard, and only by programs of a
// test build: a shipped program reaches every TPM through the guard.
// Without the file the guard at its standard socket is used.
//
// The TPM location is never taken from the environment: whoever starts the
// account service or the desktop must not be able to point it at a TPM of
// their own choosing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "core/services/http_client.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::installation {

inline constexpr std::string_view kInstallationSettingsFile = "installation-settings.json";
inline constexpr std::string_view kInstallationSettingsContract =
    "quillmarsh.desktop.account-service.installation-settings.v1";
inline constexpr std::string_view kDefaultTpmTcti = "device:/dev/tpmrm0";
inline constexpr std::size_t kMaxTpmTcti = 256;
inline constexpr std::size_t kMaxAuthorityPins = 8;

// A service on this machine and the certificate it must show.
struct InstalledAuthorityPin {
  std::string origin;             // "https://<loopback host>:<port>", as an origin is written
  std::string certificatePath;    // absolute
  std::string certificateSha256;  // 64 lower-case hex digits
  friend bool operator==(const InstalledAuthorityPin&, const InstalledAuthorityPin&) = default;
};

struct InstallationSettings {
  std::string contract = std::string(kInstallationSettingsContract);
  std::string tpmTcti = std::string(kDefaultTpmTcti);
  std::optional<std::vector<InstalledAuthorityPin>> authorityPins;
  std::optional<std::string> keyGuardSocket;
  std::optional<std::string> keyGuardUser;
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

// Whether `origin` is an https origin of a loopback host (localhost,
// 127.0.0.0/8, [::1]) written exactly as its serialization.
bool is_loopback_https_origin(std::string_view origin);

// A socket path the programs may connect to for the key guard: absolute,
// of letters, digits and "/._-" only, with no "." or ".." step, and one the
// programs can address (platform::kUnixSocketAddressBound bytes, or a longer
// path whose socket name is within platform::kUnixSocketNameBound). The
// settings refuse a path past those bounds in words that name them.
bool is_allowed_key_guard_socket(std::string_view path);

// The socket of the key guard the programs use for protected keys; empty
// when they reach the TPM directly (a simulator and no guard named, in a
// build that allows it: kDirectSimulatorAllowed).
std::string key_guard_socket(const InstallationSettings& settings, bool direct_simulator_allowed);
std::string key_guard_socket(const InstallationSettings& settings);

// Where the keys of the helpers the desktop starts from an installation
// with the settings `installed` (as load_installation_settings read them)
// live, as platform::set_child_approval_asker takes it: the one road from
// the settings to whether those helpers ask the system's authority. Their
// keys are the key guard's wherever a guard socket results (each protected
// use is then asked of whichever agent holds the helper's process, so a
// helper begins only once the desktop's holds it); none where the settings
// could not be read, which asks the authority as well (the helpers refuse
// to run on them anyway).
std::optional<platform::KeyStorageSettings> helper_key_storage(const Outcome<InstallationSettings>& installed);

// Whether the custody helper may run from an image that is not set-group-ID
// to its own group (so its keys are its user's, as any program's): only in a
// test build, whose tests and development stack run it from the build tree.
// A shipped helper refuses to run so.
bool unbound_custody_helper_allowed();
// Whether this build's programs may reach a TPM simulator directly: test
// builds only.
extern const bool kDirectSimulatorAllowed;

// A user name the file may give as the guard's: 1 to 32 of lower-case
// letters, digits, "_" and "-", not starting with a digit or "-".
bool is_allowed_key_guard_user(std::string_view name);

// The key storage settings of the installation's programs: the TPM, the
// guard's socket and the guard's user. The key folder and the approver are
// each program's own.
platform::KeyStorageSettings key_storage_settings(const InstallationSettings& settings);

// The file's bytes: the contract and an allowed TCTI, optionally 1 to
// kMaxAuthorityPins pins, each for a distinct loopback https origin with an
// absolute certificate path and a well-formed digest, and optionally an
// allowed guard socket and guard user; nothing else. "Windows Account Service installation
// settings are invalid" otherwise.
Outcome<InstallationSettings> parse_installation_settings(std::string_view bytes);

// The settings of the installation rooted at the folder: the defaults when
// the file is absent, else the file read through the installation's guarded
// reader (no link, a regular file, bounded) and parsed.
Outcome<InstallationSettings> load_installation_settings(std::string_view installation_root);

// The pinned certificates, each read through the installation's guarded
// reader and held to its digest; any that cannot be read fails them all
// ("Windows Account Service installation settings are invalid: " and why).
Outcome<std::vector<services::AuthorityPin>> load_authority_pins(const InstallationSettings& settings);

}  // namespace quillmarsh::installation
