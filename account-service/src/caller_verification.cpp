#include "account-service/src/caller_verification.hpp"

#include <tuple>

#include "base/core/bounded_memo.hpp"
#include "base/encoding/hex.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::account_service {

const json::RecordDesc<WindowsExecutableIdentity> kWindowsExecutableIdentity = json::record<WindowsExecutableIdentity>(
    "WindowsExecutableIdentity", json::field("sha256", &WindowsExecutableIdentity::sha256),
    json::field("applicationId", &WindowsExecutableIdentity::applicationId),
    json::field("installationIdentity", &WindowsExecutableIdentity::installationIdentity),
    json::defaulted("identityAnchor", &WindowsExecutableIdentity::identityAnchor, kInstallationIdentityAnchor),
    json::field("path", &WindowsExecutableIdentity::path));

namespace {

using K = AccountServiceErrorKind;

unexpected<AccountServiceError> refused() { return unexpected<AccountServiceError>(K::Unauthorized); }

// A caller this service could not look at for a failure of its own (out of
// descriptors or memory, say) is not refused: the service's own failure is
// told, and the caller may ask again.
unexpected<AccountServiceError> unidentified(const platform::PlatformError& e) {
  if (e.code == platform::PlatformErrc::os_error) return unexpected(AccountServiceError::io(e.os_error));
  return refused();
}

bool is_hex64_any_case(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// 1 to 128 characters, the first an ASCII letter or digit, all letters,
// digits, '-', '.', ':' or '_'.
bool is_caller_text(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(text.front())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// The app instance id of a caller whose entry has no anchor is a digest of
// the entry's application and installation identity and the image's path
// and size, and of nothing else: the same caller connecting again is given
// the id derived at its first connection. Bounded like the image digests,
// and shared by the workers.
std::string derived_app_instance_id(const WindowsExecutableIdentity& entry, const std::string& image_path,
                                    std::uint64_t size) {
  using Key = std::tuple<std::string, std::string, std::string, std::uint64_t>;
  constexpr std::size_t kMaxRemembered = 64;
  static BoundedMemo<Key, std::string> derived(kMaxRemembered);
  return derived.get_or_make(Key{entry.applicationId, entry.installationIdentity, image_path, size}, [&] {
    return derive_app_instance_id(kServicePlatform, entry.applicationId, entry.installationIdentity, image_path, size);
  });
}

std::string_view platform_text(PeerPlatform p) {
  switch (p) {
    case PeerPlatform::macos: return "macos";
    case PeerPlatform::windows: return "windows";
    case PeerPlatform::linux: return "linux";
  }
  return "";
}

}  // namespace

json::Read<std::vector<WindowsExecutableIdentity>> read_windows_executable_identities(std::string_view text) {
  return json::read_list_text(kWindowsExecutableIdentity, text);
}

CallerScope installed_caller_scope(std::string installation_identity) {
  return CallerScope{std::string(kServicePlatform), std::move(installation_identity),
                     {std::string(kAccountServiceApplicationId), std::string(kDesktopApplicationId),
                      std::string(kChatterlyApplicationId)}};
}

Result<PeerPolicy, AccountServiceError> build_peer_policy(CallerScope scope,
                                                          std::vector<WindowsExecutableIdentity> identities) {
  std::set<std::string> digests, applications, paths;
  for (const auto& e : identities) {
    digests.insert(ascii_lower(e.sha256));
    applications.insert(e.applicationId);
    paths.insert(platform::path_comparison_key(e.path));
  }
  const std::size_t n = identities.size();
  if (n == 0 || digests.size() != n || applications.size() != n || paths.size() != n) return refused();
  for (const auto& e : identities) {
    if (!is_hex64_any_case(e.sha256) || e.applicationId.empty() ||
        e.installationIdentity != scope.installationIdentity || !platform::is_absolute_path(e.path)) {
      return refused();
    }
  }
  return PeerPolicy{std::move(scope), std::move(identities)};
}

Result<LocalApplicationIdentity, AccountServiceError> verified_caller_from_peer(const PeerPolicy& policy,
                                                                                const VerifiedPeer& peer) {
  if (!peer.sameUser || !peer.sameSession || !peer.executableMatched) return refused();
  LocalApplicationIdentity caller{std::string(platform_text(peer.platform)), peer.applicationId, peer.appInstanceId,
                                  peer.signerIdentity};
  for (const auto* text : {&caller.platform, &caller.applicationId, &caller.appInstanceId, &caller.signerIdentity}) {
    if (!is_caller_text(*text)) return refused();
  }
  if (caller.platform != policy.scope.platform || caller.signerIdentity != policy.scope.installationIdentity ||
      !policy.scope.acceptedApplicationIds.contains(caller.applicationId)) {
    return refused();
  }
  return caller;
}

void remember_admitted_paths(PeerPolicy& policy) {
  policy.admittedPaths.clear();
  for (const auto& entry : policy.executableIdentities) {
    auto path = platform::canonical_path(entry.path);
    policy.admittedPaths.push_back(path ? std::optional<std::string>(std::move(*path)) : std::nullopt);
  }
}

const WindowsExecutableIdentity* match_admitted_image(
    const PeerPolicy& policy, const std::string& image_path,
    const std::function<std::optional<std::string>()>& image_digest) {
  // Paths first: an image that no entry names is refused without reading
  // it, so a refused caller cannot make the service hash a large file.
  using Entries = std::vector<const WindowsExecutableIdentity*>;
  std::optional<std::optional<std::string>> digest;
  auto with_digest = [&](const Entries& at_path) -> const WindowsExecutableIdentity* {
    if (at_path.empty()) return nullptr;
    if (!digest) digest = image_digest();
    if (!*digest) return nullptr;
    for (const auto* entry : at_path) {
      if (is_hex64_any_case(entry->sha256) && ascii_lower(entry->sha256) == **digest) return entry;
    }
    return nullptr;
  };
  auto resolves_to_image = [&](const WindowsExecutableIdentity& entry) {
    auto entry_path = platform::canonical_path(entry.path);
    return entry_path && platform::same_path(image_path, *entry_path);  // an entry whose file is gone is skipped
  };
  // The entries that named this image when the policy was read, each
  // resolved again now. Digests are unique across entries, so the one that
  // matches here is the one a resolution of every entry would find.
  Entries remembered;
  for (std::size_t i = 0; i < policy.admittedPaths.size() && i < policy.executableIdentities.size(); ++i) {
    const auto& known = policy.admittedPaths[i];
    const auto& entry = policy.executableIdentities[i];
    if (known && platform::same_path(image_path, *known) && resolves_to_image(entry)) remembered.push_back(&entry);
  }
  if (const auto* matched = with_digest(remembered)) return matched;
  // Otherwise every entry is resolved now, as a file may have moved since.
  Entries at_path;
  for (const auto& entry : policy.executableIdentities) {
    if (resolves_to_image(entry)) at_path.push_back(&entry);
  }
  return with_digest(at_path);
}

Result<LocalApplicationIdentity, AccountServiceError> verify_pipe_client(const PeerPolicy& policy,
                                                                         const platform::PipeConnection& connection) {
  auto peer = connection.peer();
  if (!peer) return unidentified(peer.error());
  if (peer->pid() == 0) return refused();
  if (peer->user_identity() != platform::current_user_identity()) return refused();

  // The running image: identifying the peer proved that its canonical path
  // names the running image, a regular file, and the image itself is
  // hashed, streamed and bounded.
  const std::string& image_path = peer->executable_path();
  if (image_path.empty()) return refused();
  std::optional<platform::PlatformError> unread;
  const WindowsExecutableIdentity* matched = match_admitted_image(policy, image_path, [&]() -> std::optional<std::string> {
    auto digest = peer->executable_sha256(kMaxCallerExecutableBytes);
    if (!digest) {
      unread = digest.error();
      return std::nullopt;
    }
    return lower_hex_encode(*digest);
  });
  if (matched == nullptr) return unread ? unidentified(*unread) : refused();

  std::string app_instance_id;
  if (matched->identityAnchor) {
    auto id = verify_installation_identity_anchor(*matched->identityAnchor, kServicePlatform, matched->applicationId,
                                                  matched->installationIdentity);
    if (!id) return refused();
    app_instance_id = *id;
  } else {
    auto size = peer->executable_size();
    if (!size) return refused();
    app_instance_id = derived_app_instance_id(*matched, image_path, *size);
  }
  VerifiedPeer verified{PeerPlatform::windows, true, true, true, matched->applicationId, std::move(app_instance_id),
                        matched->installationIdentity};
  return verified_caller_from_peer(policy, verified);
}

}  // namespace quillmarsh::account_service
