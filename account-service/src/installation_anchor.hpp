#pragma once

// The installation identity anchor: taken from a trusted executable before
// an upgrade replaces it, it keeps the application's app-instance id (which
// is otherwise derived from the executable's path and size) across the
// upgrade, and with it the application's credentials in the vault.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kAnchorContract = "quillmarsh.desktop.installation-identity-anchor.v1";
inline constexpr std::uint64_t kMaxAnchoredExecutableBytes = 536870912;  // 512 MiB
inline constexpr std::string_view kPreviousInstallationUnverified =
    "The previous trusted installation could not be verified. Keep the existing app and account vault; prepare the "
    "credential-preserving upgrade before replacing the app.";

struct InstallationIdentityAnchor {
  std::string contract;
  std::string platform;
  std::string applicationId;
  std::string installationIdentity;
  std::string originalExecutable;
  std::string originalSha256;
  std::uint64_t originalByteCount = 0;
  std::string appInstanceId;
  friend bool operator==(const InstallationIdentityAnchor&, const InstallationIdentityAnchor&) = default;
};
extern const json::RecordDesc<InstallationIdentityAnchor> kInstallationIdentityAnchor;

// "desktop-instance-" + lowercase hex SHA-256 over platform, application id,
// installation identity and executable path (each followed by one zero
// byte) and the byte count as 8 big-endian bytes.
std::string derive_app_instance_id(std::string_view platform, std::string_view application_id,
                                   std::string_view installation_identity, std::string_view executable_path,
                                   std::uint64_t byte_count);

// The identity field rules: a known platform, one of the two desktop
// applications, an installation identity of 1 to 256 bytes and an absolute
// executable path of at most 4096 bytes, both UTF-8 without control
// characters.
bool validate_identity_fields(std::string_view platform, std::string_view application_id,
                              std::string_view installation_identity, std::string_view executable_path);

// Reads the executable (no link, not a folder, 1 byte to 512 MiB), requires
// its digest to be expected_sha256 (either case), and builds the anchor.
Outcome<InstallationIdentityAnchor> create_installation_identity_anchor(std::string_view platform,
                                                                        std::string_view application_id,
                                                                        std::string_view installation_identity,
                                                                        const std::string& executable_path,
                                                                        std::string_view expected_sha256);

// Proves the anchor well formed, of the given identity, and carrying the id
// derived from what it names. Touches no file.
Outcome<std::string> verify_installation_identity_anchor(const InstallationIdentityAnchor& anchor,
                                                         std::string_view platform, std::string_view application_id,
                                                         std::string_view installation_identity);

bool anchor_matches_executable(const InstallationIdentityAnchor& anchor, std::string_view executable_path,
                               std::string_view sha256);

}  // namespace quillmarsh::account_service
