#pragma once

// Where the network bootstrap's installed files are: a complete set of four
// override variables, or else the folders the application's start-up
// registers (or, before any registration, places derived from the running
// executable). Installed files are read bounded, and the policy only when
// its bytes hash to the independently installed pin.

#include <optional>
#include <string>
#include <string_view>

#include <mutex>
#include "base/core/result.hpp"

namespace quillmarsh::bootstrap {

inline constexpr std::string_view kDocumentFileName = "network-bootstrap.json";
inline constexpr std::string_view kPolicyFileName = "network-bootstrap-policy.json";
inline constexpr std::string_view kPinFileName = "network-bootstrap-policy.sha256";
inline constexpr std::size_t kInstalledResourceMaxBytes = 262144;

// Four values that always come together.
struct BootstrapInstalledLocations {
  std::string document_path;
  std::string policy_path;
  std::string policy_pin;  // 64 lower-case hex digits: SHA-256 of the policy file
  std::string cache_folder;
  friend bool operator==(const BootstrapInstalledLocations&, const BootstrapInstalledLocations&) = default;
};

// The application's resource folder and local data folder.
struct InstalledFolders {
  std::string resource_folder;
  std::string local_data_folder;
};

// A set-once cell: the first successful registration stays for the life of
// its holder; registering the same pair again succeeds and changes nothing.
class InstalledFoldersCell {
 public:
  // "Bootstrap installed locations must be absolute", "Bootstrap installed
  // locations were already configured differently".
  Outcome<void> configure(std::string resource_folder, std::string local_data_folder);
  std::optional<InstalledFolders> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<InstalledFolders> folders_;
};

// The process-wide cell, registered by the application's setup step.
InstalledFoldersCell& process_installed_folders();
Outcome<void> configure_bootstrap_installed_locations(std::string resource_folder, std::string local_data_folder);

// One environment variable: none when unset, its text when valid UTF-8 (an
// empty value is empty text), else "Bootstrap installation variable is not
// UTF-8".
Outcome<std::optional<std::string>> read_installation_variable(const char* name);

// None when no override variable is set; the four values when all are set
// and well formed; "Bootstrap installation requires document, pinned policy
// and protected cache paths together" for anything else.
Outcome<std::optional<BootstrapInstalledLocations>> bootstrap_locations_from_environment();

// The installed files of the registered folders (or, unregistered, of the
// executable's folder and the system's share folder); none when no candidate
// holds any of the three files. A missing cache folder is created.
Outcome<std::optional<BootstrapInstalledLocations>> default_bootstrap_locations();
Outcome<std::optional<BootstrapInstalledLocations>> default_bootstrap_locations_from(
    const std::optional<InstalledFolders>& folders);

// The text of an installed file: absolute path, links followed, not a
// folder, at most 262144 bytes, valid UTF-8.
Outcome<std::string> read_public_installation_resource(const std::string& path);

// The policy text, when its SHA-256 equals the locations' pin.
Outcome<std::string> read_pinned_bootstrap_policy(const BootstrapInstalledLocations& locations);

}  // namespace quillmarsh::bootstrap
