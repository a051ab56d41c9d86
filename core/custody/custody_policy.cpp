/*
 * Loads the custody policy beside an executable, checks it against the machine, and derives hashes
 * and key names from it. Loading runs from the policy's own values to the folders, the placement
 * of the components, the running executable and finally the container, and stops at the first
 * failure, so a caller gets a policy only when every step held. Hashing goes through two small
 * helpers that fix the field order and separators, which the desktop and the helper must share to
 * reach the same values. The rest wraps platform calls and turns their errors into fixed
 * sentences.
 */
#include "core/custody/custody_policy.hpp"

#include <algorithm>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/identifiers.hpp"
#include "core/custody/cng_keys.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::custody {

namespace {

// Hashed as the first field of a key name, which keeps that digest apart from the other hashes
// made here. Changing it changes every derived name, so keys stored under the old names would no
// longer be found.
constexpr std::string_view kCngKeyDomain = "quillmarsh/windows-cng-key/v1";
// 1 GiB (1,073,741,824 bytes), the size limit handed to the platform when an executable is hashed.
constexpr std::size_t kMaxExecutableBytes = std::size_t{1} << 30;
// Write rights of a folder: the owner's, the group's and everyone's.
constexpr std::uint32_t kGroupWrite = 0020;
constexpr std::uint32_t kOthersWrite = 0002;

// The zero byte marks where a field ends. Without it "ab","c" and "a","bc" would both feed "abc";
// with it they feed "ab\0c\0" and "a\0bc\0".
void add_field(crypto::Sha256& h, std::string_view text) {
  h.update(text);
  const std::uint8_t zero = 0;
  h.update(crypto::Bytes(&zero, 1));
}

// Order and choice of fields are part of the format: both the policy binding and the identity
// start with these, so any change here alters both, and the key names with them. The version and
// the components are not included.
void add_identity_fields(crypto::Sha256& h, const WindowsCustodyPolicy& p) {
  add_field(h, p.contract);
  add_field(h, p.custodyMode);
  add_field(h, p.installationIdentity);
  add_field(h, p.installationNonce);
  add_field(h, p.appContainerSidSha256);
  add_field(h, normalize_custody_path(p.stateRoot));
}

bool is_privileged_group(std::uint32_t gid) { return gid == 0; }

}  // namespace

std::string normalize_custody_path(std::string_view path) { return platform::path_comparison_key(path); }

bool is_absolute_custody_path(std::string_view path) { return platform::is_absolute_path(path); }

// The nonce is decoded first, so an undecodable one gets its own sentence; later failures share
// more general ones. Only the policy's values are checked here, nothing on disk.
Outcome<void> validate_windows_custody_policy(const WindowsCustodyPolicy& p) {
  auto nonce = base64url_decode(p.installationNonce);
  if (!nonce) return fail("Windows custody installation nonce is invalid");
  const auto invalid = [] { return fail("Windows custody policy is invalid"); };
  if (p.contract != kCustodyPolicyContract || p.version != kCustodyPolicyVersion || p.custodyMode != kCustodyMode) {
    return invalid();
  }
  if (!is_bounded_identifier(p.installationIdentity, 128)) return invalid();
  // Encoding the bytes again and comparing refuses alternative spellings. 32 bytes are 256 bits
  // and take 43 base64 characters, or 258 bits, so the last character has 2 spare bits that could
  // differ unnoticed. It matters because the nonce's text, not its bytes, is hashed into the
  // identity.
  if (nonce->size() != 32 || base64url_encode(*nonce) != p.installationNonce) return invalid();
  if (!is_lowercase_hex(p.appContainerSidSha256, 64)) return invalid();
  if (!is_absolute_custody_path(p.stateRoot)) return invalid();
  // Two is the least that can hold both required roles, since each role may appear only once.
  if (p.components.size() < 2 || p.components.size() > 8) return invalid();
  std::set<std::string> roles;
  std::set<std::string> paths;
  const std::string state_key = normalize_custody_path(p.stateRoot);
  for (const auto& c : p.components) {
    const std::string key = normalize_custody_path(c.path);
    // The inserts both record and test: `second` is false when the role or path was already there.
    // Two roles can therefore not share one file, and no component may be the state folder itself.
    if (!is_bounded_identifier(c.role, 64) || !is_absolute_custody_path(c.path) || !is_lowercase_hex(c.sha256, 64) ||
        !roles.insert(c.role).second || !paths.insert(key).second || key == state_key) {
      return fail("Windows custody component mapping is invalid");
    }
  }
  if (!roles.contains(std::string(kForegroundRole)) || !roles.contains(std::string(kCustodyHelperRole))) {
    return fail("Windows custody policy is incomplete");
  }
  return {};
}

Outcome<WindowsCustodyPolicy> parse_windows_custody_policy(std::string_view bytes) {
  auto policy = installation::deserialize_windows_custody_policy(bytes);
  if (!policy) return fail("Windows custody policy is invalid");
  if (auto ok = validate_windows_custody_policy(*policy); !ok) return unexpected(ok.error());
  return std::move(*policy);
}

// Returns a copy. In a validated policy roles are unique, so the first match is the only one.
Outcome<WindowsCustodyComponent> find_custody_component(const WindowsCustodyPolicy& policy, std::string_view role) {
  for (const auto& c : policy.components) {
    if (c.role == role) return c;
  }
  return fail("Windows custody component role is unavailable");
}

// Covers the identity fields and then every component in the order the policy lists them. Swapping
// two components or replacing one executable's digest gives a different binding.
std::string compute_custody_policy_binding(const WindowsCustodyPolicy& policy) {
  crypto::Sha256 h;
  add_identity_fields(h, policy);
  for (const auto& c : policy.components) {
    add_field(h, c.role);
    add_field(h, normalize_custody_path(c.path));
    add_field(h, c.sha256);
  }
  return lower_hex_encode(h.finish());
}

// Leaves the components out, so a policy that differs only in its executables' paths or digests
// keeps the same identity, and with it the same key names.
std::string compute_custody_identity(const WindowsCustodyPolicy& policy) {
  crypto::Sha256 h;
  add_identity_fields(h, policy);
  return lower_hex_encode(h.finish());
}

// The name is the prefix, the label and the first 16 digest bytes as 32 hex digits. For the label
// "vault" that makes 15 + 5 + 1 + 32 = 53 characters. The label needs no zero byte after it
// because it is the last thing hashed.
Outcome<std::string> derive_cng_key_name(const WindowsCustodyPolicy& policy, std::string_view label) {
  if (!is_bounded_identifier(label, 48)) return fail("Windows custody key purpose is invalid");
  const std::string identity = compute_custody_identity(policy);
  crypto::Sha256 h;
  add_field(h, kCngKeyDomain);
  add_field(h, identity);
  h.update(label);
  const auto digest = h.finish();
  return "quillmarsh-cng-" + std::string(label) + "-" +
         lower_hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

// Looks at the path itself, not at the folders above it; load_windows_custody_policy_for covers
// those by comparing canonical parents.
Outcome<void> check_custody_component_file(const std::string& path) {
  auto st = platform::file_status(path);
  if (!st) return fail("Windows custody component is unavailable");
  if (st->kind == platform::FileKind::directory || st->kind == platform::FileKind::symlink) {
    return fail("Windows custody component is a reparse mapping");
  }
  return {};
}

Outcome<std::string> canonicalize_custody_path(const std::string& path) {
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail("Windows custody component path is unavailable");
  return std::move(*canonical);
}

Outcome<std::string> file_sha256_hex(const std::string& path) {
  auto digest = platform::file_sha256(path, kMaxExecutableBytes, platform::Links::follow);
  if (!digest) return fail("Windows custody component is unreadable");
  return lower_hex_encode(*digest);
}

Outcome<std::string> sid_sha256_hex(const std::vector<std::uint8_t>& sid) {
  if (sid.empty() || sid.size() > 256) return fail("Windows custody directory trustee SID is invalid");
  return lower_hex_encode(crypto::sha256(sid));
}

// Both identities must convert: if either fails, the whole call fails, even where the other would
// have matched. The caller supplies the two sentences so they fit its own context.
Outcome<std::vector<std::string>> app_container_sid_digests(const platform::AppContainers& containers,
                                                            const char* unavailable, const char* invalid) {
  std::vector<std::string> digests;
  for (const std::string* identity : {&containers.application, &containers.person}) {
    auto sid = sid_from_string_sid(*identity);
    if (!sid) return fail(unavailable);
    if (sid->empty() || sid->size() > 256) return fail(invalid);
    digests.push_back(lower_hex_encode(crypto::sha256(*sid)));
  }
  return digests;
}

// The kind is tested on the plain status first, which refuses a link, and again on the security
// record, which comes from a separate call. The owner must be uid 0, and write access for others
// is refused before the group is looked at.
Outcome<void> verify_custody_directory_security(const std::string& folder, std::string_view app_container_sid_sha256,
                                                bool admit_app_container) {
  auto st = platform::file_status(folder);
  if (!st) return fail("Windows custody protected directory is unavailable");
  if (st->kind != platform::FileKind::directory) return fail("Windows custody protected directory is invalid");
  auto security = platform::folder_security(folder);
  if (!security || security->kind != platform::FileKind::directory) {
    return fail("Windows custody directory security is unavailable");
  }
  // The privileged identities exist on every system; converting them keeps
  // the failure of the conversion where it belongs.
  for (std::string_view sid : {kLocalSystemSid, kAdministratorsSid}) {
    if (auto converted = sid_from_string_sid(sid); !converted) return unexpected(converted.error());
  }
  if (security->owner_uid != 0) return fail("Windows custody directory owner is not privileged");
  if ((security->mode & kOthersWrite) != 0) return fail("Windows custody directory grants untrusted write access");
  // With mode 0755 the group bit is clear and the group does not matter. With 0775 it is set, so
  // the group must be root's or, where admitted, the pinned container's. A group whose identity
  // cannot be converted or hashed leaves `trusted` false and is refused.
  if ((security->mode & kGroupWrite) != 0 && !is_privileged_group(security->group_gid)) {
    bool trusted = false;
    if (admit_app_container) {
      auto sid = sid_from_string_sid(platform::group_identity_text(security->group_gid));
      if (sid) {
        auto digest = sid_sha256_hex(*sid);
        trusted = digest && *digest == app_container_sid_sha256;
      }
    }
    if (!trusted) return fail("Windows custody directory grants untrusted write access");
  }
  return {};
}

// The policy has to be read before the folders can be checked, because it names the state folder
// and the container digest. Until the last check passes its contents are only claims, so nothing
// from it is returned earlier.
Outcome<WindowsCustodyPolicy> load_windows_custody_policy_for(std::string_view executable_path, std::string_view role) {
  const std::string exe(executable_path);
  const std::string root(platform::path_parent(exe));
  if (root.empty()) return fail("Windows custody installation root is unavailable");
  const std::string policy_path = platform::join_path(root, kCustodyPolicyFile);
  if (auto ok = check_custody_component_file(policy_path); !ok) return unexpected(ok.error());
  auto bytes = platform::read_file(policy_path, kMaxCustodyPolicyBytes);
  if (!bytes) return fail("Windows custody policy is unavailable");
  auto policy = parse_windows_custody_policy(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!policy) return unexpected(policy.error());
  // The installation folder does not admit the container group, so programs running in it cannot
  // have write access to the executables and the policy. The state folder below does admit it.
  if (auto ok = verify_custody_directory_security(root, policy->appContainerSidSha256, false); !ok) {
    return unexpected(ok.error());
  }
  if (auto ok = verify_custody_directory_security(policy->stateRoot, policy->appContainerSidSha256, true); !ok) {
    return unexpected(ok.error());
  }
  auto canonical_root = canonicalize_custody_path(root);
  if (!canonical_root) return unexpected(canonical_root.error());
  for (const auto& c : policy->components) {
    if (auto ok = check_custody_component_file(c.path); !ok) return unexpected(ok.error());
    const std::string parent(platform::path_parent(c.path));
    if (parent.empty()) return fail("Windows custody component installation root is invalid");
    auto canonical_parent = canonicalize_custody_path(parent);
    if (!canonical_parent) return unexpected(canonical_parent.error());
    // The parent must be the root itself, not just lie under it: with root /opt/q, a component at
    // /opt/q/bin/helper fails. Canonical forms are compared so that a link among the folders
    // cannot hide a different place.
    if (*canonical_parent != *canonical_root) {
      return fail("Windows custody component escaped the protected installation root");
    }
  }
  auto component = find_custody_component(*policy, role);
  if (!component) return unexpected(component.error());
  auto canonical_exe = canonicalize_custody_path(exe);
  if (!canonical_exe) return unexpected(canonical_exe.error());
  auto canonical_component = canonicalize_custody_path(component->path);
  if (!canonical_component) return unexpected(canonical_component.error());
  // Both sides are canonical, so starting the program through another spelling of its path still
  // matches. The digest below is compared for the component of `role` only; the others are checked
  // for kind and placement.
  if (*canonical_exe != *canonical_component) return fail("Windows custody executable mapping is substituted");
  auto digest = file_sha256_hex(exe);
  if (!digest) return unexpected(digest.error());
  if (*digest != component->sha256) return fail("Windows custody executable mapping is substituted");
  auto containers = platform::current_app_containers();
  if (!containers) return fail("Windows custody AppContainer SID is unavailable");
  auto digests = app_container_sid_digests(*containers, "Windows custody AppContainer SID is unavailable",
                                           "Windows custody AppContainer SID is invalid");
  if (!digests) return unexpected(digests.error());
  // The pinned digest may match either the application's container or the person's own.
  if (std::find(digests->begin(), digests->end(), policy->appContainerSidSha256) == digests->end()) {
    return fail("Windows custody AppContainer identity is invalid");
  }
  return std::move(*policy);
}

Outcome<WindowsCustodyPolicy> load_windows_custody_policy(std::string_view role) {
  auto exe = platform::current_executable_path();
  if (!exe) return fail("Windows custody executable identity is unavailable");
  return load_windows_custody_policy_for(*exe, role);
}

// Reduces the platform's error codes to the custody sentences. The another_account detail passes
// through word for word, because is_earlier_account_refusal recognizes it by how it begins.
Outcome<std::string> custody_state_folder(const WindowsCustodyPolicy& policy) {
  auto folder = platform::user_state_folder(policy.stateRoot);
  if (folder) return std::move(*folder);
  switch (folder.error().code) {
    case platform::PlatformErrc::is_link:
    case platform::PlatformErrc::not_directory: return fail("Windows custody protected directory is invalid");
    case platform::PlatformErrc::untrusted_owner:
    case platform::PlatformErrc::untrusted_write: return fail("Windows custody directory grants untrusted write access");
    // The administrator's sentence: which account the folder was made for,
    // and what to remove before this one uses it.
    case platform::PlatformErrc::another_account: return fail(folder.error().detail);
    default: return fail("Windows custody protected directory is unavailable");
  }
}

// Failure carries the reason here only as text, so wrapping or prefixing that message on its way
// would make this return false.
bool is_earlier_account_refusal(const Failure& failure) {
  return failure.message.starts_with(platform::kCustodyFolderRefusalHead);
}

// The list is an allow list: a variable not named here, such as LD_PRELOAD or PATH, does not reach
// the helper, and one it comes to need must be added.
std::vector<std::string> custody_helper_environment() {
  return platform::environment_subset(
      {"HOME", "USER", "LOGNAME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "LOCALAPPDATA", "TMPDIR"});
}

}  // namespace quillmarsh::custody
