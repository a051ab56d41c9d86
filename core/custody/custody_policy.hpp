#pragma once

// The installed custody policy ("windows-custody-policy.json" beside the
// running executable) and what the sensitive programs derive from it. Both
// the desktop (role "foreground") and the custody helper (role
// "custody_helper") load it through the same checks, and both compute the
// policy binding from their own reading, so the byte layout here binds the
// two programs.
//
// On this platform:
// - paths are the platform's own (absolute means rooted at "/"; the
//   comparison form is the path text itself);
// - a protected folder must be owned by root, which stands for LocalSystem
//   and Administrators; the owner's own write right is therefore trusted, the
//   group's write right is trusted for the root group (Administrators) and,
//   on the state folder only, for the container group the policy pins; a
//   write right for others is never trusted. Permissions are not inherited
//   from the parent folder, so every folder counts as protected from
//   inheritance;
// - the container a policy names is the application's, the group of the
//   running image file, which the installation gives its programs and which
//   is the same for every person; or, for an installation of one person
//   alone, that person's own group (app_container.hpp);
// - a state folder that every person of the computer shares (one neither the
//   person who runs the helper nor their group owns) holds each person's
//   vault in a folder of that person's own (custody_state_folder).
//
// Nothing is cached: every load reads the file, the folders and the running
// executable again.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "core/installation/installation_record.hpp"
#include "quillmarsh/platform/app_container.hpp"

namespace quillmarsh::custody {

using installation::WindowsCustodyComponent;
using installation::WindowsCustodyPolicy;

inline constexpr std::string_view kCustodyPolicyFile = "windows-custody-policy.json";
inline constexpr std::string_view kCustodyPolicyContract = "quillmarsh.desktop.windows-sensitive-custody-policy.v1";
inline constexpr std::uint16_t kCustodyPolicyVersion = 1;
inline constexpr std::string_view kCustodyMode = "appcontainer_tpm_user_presence";
inline constexpr std::string_view kForegroundRole = "foreground";
inline constexpr std::string_view kCustodyHelperRole = "custody_helper";

// The whole environment the custody helper is started with: the folders it
// finds its keys, its runtime pipes and its temporary files by, taken from
// the starting program's own where set, and nothing else. No loader, locale
// or other variable of the desktop's carries over into the process that
// holds the vault's secrets (the helper refuses to run with a loader
// variable set).
std::vector<std::string> custody_helper_environment();
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::size_t kMaxCustodyPolicyBytes = 1u << 20;

// The whole load: file, record, folders, component placement, the running
// executable as the component of `role`, and the container.
Outcome<WindowsCustodyPolicy> load_windows_custody_policy(std::string_view role);
// The same with the running executable's path given (tests, and the
// platform layer's answer passed in).
Outcome<WindowsCustodyPolicy> load_windows_custody_policy_for(std::string_view executable_path, std::string_view role);

// Reader errors become "Windows custody policy is invalid"; then the value
// checks.
Outcome<WindowsCustodyPolicy> parse_windows_custody_policy(std::string_view bytes);
Outcome<void> validate_windows_custody_policy(const WindowsCustodyPolicy& policy);

// The first component whose role is exactly `role`.
Outcome<WindowsCustodyComponent> find_custody_component(const WindowsCustodyPolicy& policy, std::string_view role);

std::string compute_custody_policy_binding(const WindowsCustodyPolicy& policy);
std::string compute_custody_identity(const WindowsCustodyPolicy& policy);
Outcome<std::string> derive_cng_key_name(const WindowsCustodyPolicy& policy, std::string_view label);

// Owner and write rights of a protected folder (see the header comment).
Outcome<void> verify_custody_directory_security(const std::string& folder, std::string_view app_container_sid_sha256,
                                                bool admit_app_container);

std::string normalize_custody_path(std::string_view path);
bool is_absolute_custody_path(std::string_view path);

// The folder the helper keeps this person's vault and operation lock in:
// the policy's state folder where it is this person's, else this person's
// own folder in it, made where missing (app_container.hpp,
// user_state_folder). A folder that is a link or no folder is "Windows
// custody protected directory is invalid", one of another user's or that
// others may write "Windows custody directory grants untrusted write
// access", one made for an earlier account of the uid the administrator's
// sentence that says so and what to remove, any other failure "Windows
// custody protected directory is unavailable". Only the helper calls it: the
// vault is the helper's alone.
Outcome<std::string> custody_state_folder(const WindowsCustodyPolicy& policy);
// Whether that failure is its refusal of a folder made for an earlier
// account of the uid.
bool is_earlier_account_refusal(const Failure& failure);

// Plain file at the path: not a folder and not a link.
Outcome<void> check_custody_component_file(const std::string& path);
// The final path of an existing file or folder.
Outcome<std::string> canonicalize_custody_path(const std::string& path);
// SHA-256 of the whole file as lowercase hex.
Outcome<std::string> file_sha256_hex(const std::string& path);
// SHA-256 of a binary identity (1 to 256 bytes) as lowercase hex.
Outcome<std::string> sid_sha256_hex(const std::vector<std::uint8_t>& sid);
// The SHA-256 of each binary identity of `containers` as lowercase hex: the
// application's (its programs' group), then its person's own; a failure
// worded `unavailable` where one names no identity, `invalid` where one's is
// not 1 to 256 bytes. The policy's container must be one of them.
Outcome<std::vector<std::string>> app_container_sid_digests(const platform::AppContainers& containers,
                                                            const char* unavailable, const char* invalid);

}  // namespace quillmarsh::custody
