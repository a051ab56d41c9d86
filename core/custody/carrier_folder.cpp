/*
 * Works out the paths of a credential's generation files and of its lock file, after making sure
 * of the folders that hold them. Both public functions go through checked_folder with a leaf of
 * their own and append a name built from the identity's binding. Folders may be created on the
 * way, the files themselves are not.
 */
#include "core/custody/carrier_folder.hpp"

#include "base/encoding/hex.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::custody {

namespace pf = platform;

namespace {

// LOCALAPPDATA/Quillmarsh/<leaf>, each level checked and the two inner ones
// created when missing.
CredentialOutcome<std::string> checked_folder(const SealedCredentialPlatform& platform, std::string_view leaf) {
  // An unset callback and one without an answer end in the same failure.
  const auto root = platform.local_app_data ? platform.local_app_data() : std::nullopt;
  if (!root) return credential_failure("Windows local application data is unavailable");

  const std::string product = pf::join_path(*root, "Quillmarsh");
  const std::string folder = pf::join_path(product, leaf);
  // Ordered from the outside in, so a folder is created only inside a parent that has already
  // passed the checks.
  const std::string chain[] = {*root, product, folder};
  for (std::size_t level = 0; level < 3; ++level) {
    const std::string& path = chain[level];
    // Level 0, the local application data folder, is never created; if it is missing, the status
    // check below fails.
    if (level > 0 && !pf::file_status(path)) {
      // Created one level at a time; a creation that loses a race fails,
      // and the next call finds the folder.
      if (!pf::create_directory(path, 0700)) return credential_failure("Windows credential carrier directory is unavailable");
    }
    // Asked again after a creation, so the checks judge what is on disk now.
    auto status = pf::file_status(path);
    if (!status) return credential_failure("Windows credential carrier directory is unavailable");
    if (status->kind != pf::FileKind::directory) return credential_failure("Windows credential carrier directory is invalid");
    if (auto checked = pf::check_private_folder(path); !checked) {
      switch (checked.error().code) {
        case pf::PlatformErrc::untrusted_owner: return credential_failure("Windows credential carrier owner is invalid");
        case pf::PlatformErrc::untrusted_write:
          return credential_failure("Windows credential carrier grants untrusted write access");
        case pf::PlatformErrc::is_link:
        case pf::PlatformErrc::not_directory: return credential_failure("Windows credential carrier directory is invalid");
        default: return credential_failure("Windows credential carrier security is unavailable");
      }
    }
  }
  return folder;
}

}  // namespace

CredentialOutcome<std::string> resolve_credential_carrier_path(const SealedCredentialPlatform& platform,
                                                               const SealedCredentialIdentity& identity,
                                                               std::string_view generation) {
  // Tested before the folders, so a bad generation creates nothing. Lower-case hex has no slash or
  // dot, so this part of the name cannot lead out of the folder.
  if (!is_lowercase_hex(generation, 32)) return credential_failure("Windows credential carrier generation is invalid");
  auto folder = checked_folder(platform, "SealedCredentials");
  if (!folder) return folder;
  return pf::join_path(*folder, identity.binding + "-" + std::string(generation) + ".sealed");
}

CredentialOutcome<std::string> resolve_credential_lock_path(const SealedCredentialPlatform& platform,
                                                            const SealedCredentialIdentity& identity) {
  auto folder = checked_folder(platform, "SealedCredentialLocks");
  if (!folder) return folder;
  // The generation is not part of the name, so all generations of one binding share a lock file.
  return pf::join_path(*folder, identity.binding + ".lock");
}

}  // namespace quillmarsh::custody
