#pragma once

// Who may call the account service: a process of the same user, in whichever
// audit session (the service runs in the user manager's, the desktop in a
// log-in's), running one of the executables the installation names.
// The peer policy is built once from the installed executable identities;
// every connection is verified against it from scratch.
//
// On this platform the pipe is a socket only the user can open, the peer's
// user comes from the socket, and the executable is the image the peer runs,
// opened through its pidfd: the digest is of the running image, not of
// whatever file a path names now.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/installation_anchor.hpp"
#include "base/core/result.hpp"
#include "core/account_service/account_service_error.hpp"
#include "core/account_service/records.hpp"
#include "quillmarsh/platform/local_pipe.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kServicePlatform = "windows";
inline constexpr std::string_view kAccountServiceApplicationId = "com.tarnwick.desktop.accountservice";
inline constexpr std::string_view kDesktopApplicationId = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kChatterlyApplicationId = "com.tarnwick.desktop.chatterly";
// The caller's executable is hashed up to this size; a larger one is refused.
inline constexpr std::size_t kMaxCallerExecutableBytes = 536870912;

struct WindowsExecutableIdentity {
  std::string sha256;
  std::string applicationId;
  std::string installationIdentity;
  std::optional<InstallationIdentityAnchor> identityAnchor;
  std::string path;
  friend bool operator==(const WindowsExecutableIdentity&, const WindowsExecutableIdentity&) = default;
};
extern const json::RecordDesc<WindowsExecutableIdentity> kWindowsExecutableIdentity;

// The policy file: one JSON array of entries, only whitespace after it.
json::Read<std::vector<WindowsExecutableIdentity>> read_windows_executable_identities(std::string_view text);

struct CallerScope {
  std::string platform;
  std::string installationIdentity;
  std::set<std::string, std::less<>> acceptedApplicationIds;
};

// The scope every installed service runs with.
CallerScope installed_caller_scope(std::string installation_identity);

struct PeerPolicy {
  CallerScope scope;
  std::vector<WindowsExecutableIdentity> executableIdentities;
  // Each entry's canonical path as it resolved when the service read the
  // policy (remember_admitted_paths), in entry order; empty when not read.
  // Only a guide to the entry a caller's image may match: a match is
  // resolved again before it admits anyone.
  std::vector<std::optional<std::string>> admittedPaths = {};
};

// Resolves every entry's path once, for the connections to come.
void remember_admitted_paths(PeerPolicy& policy);

// Refuses (case 2) an empty list, two entries sharing a digest (any case),
// an application id or a path key, and any entry whose digest is not 64 hex
// digits, whose application id is empty, whose installation identity is not
// the scope's, or whose path is not absolute. Touches no file.
Result<PeerPolicy, AccountServiceError> build_peer_policy(CallerScope scope,
                                                          std::vector<WindowsExecutableIdentity> identities);

enum class PeerPlatform { macos, windows, linux };

struct VerifiedPeer {
  PeerPlatform platform = PeerPlatform::windows;
  bool sameUser = false;
  bool sameSession = false;
  bool executableMatched = false;
  std::string applicationId;
  std::string appInstanceId;
  std::string signerIdentity;
};

// The final acceptance test of a verified peer against the policy.
Result<LocalApplicationIdentity, AccountServiceError> verified_caller_from_peer(const PeerPolicy& policy,
                                                                                const VerifiedPeer& peer);

// The admitted entry for a running image at image_path (canonical), or null.
// image_digest (lowercase hex SHA-256 of the image, nullopt when it cannot be
// read) is called only when some entry's file is at that path, and at most
// once. The outcome is that of resolving every entry's path now; the
// remembered paths only spare resolving the entries that cannot match.
const WindowsExecutableIdentity* match_admitted_image(const PeerPolicy& policy, const std::string& image_path,
                                                      const std::function<std::optional<std::string>()>& image_digest);

// Verifies the process at the other end of the connection; reads and writes
// nothing on it. Every failure is case 2.
Result<LocalApplicationIdentity, AccountServiceError> verify_pipe_client(const PeerPolicy& policy,
                                                                         const platform::PipeConnection& connection);

}  // namespace quillmarsh::account_service
