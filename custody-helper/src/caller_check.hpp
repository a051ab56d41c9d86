#pragma once

// The helper acts only for the installed desktop program: its parent must
// run the policy's "foreground" executable (same file by canonical path, same
// running image by SHA-256) in the container the policy pins.
//
// The parent is taken through a process descriptor that proves it alive, and
// its image is the file it actually runs (opened through that descriptor),
// not whatever its reported path names by the time it is read, so a parent
// that exits and is replaced by another process under the same id, or an
// image swapped on disk, is not mistaken for the desktop.

#include <string>
#include <thread>
#include <vector>

#include "base/core/result.hpp"
#include "core/custody/custody_policy.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::custody_helper {

Outcome<void> verify_custody_caller(const custody::WindowsCustodyPolicy& policy);
Outcome<void> verify_custody_caller_identity(const custody::WindowsCustodyPolicy& policy,
                                             const platform::ProcessIdentity& caller);
// The caller's running image read and hashed on a thread of its own while
// the helper checks its own image: each start hashes both whole, and neither
// needs the other. The digest goes only into the process's memory of image
// digests, kept per file identity, where the caller's check then finds it;
// that check still opens and checks its caller afresh. Joined by `finish` or
// when it goes; a start that cannot have a thread hashes in the check.
class CallerImageWarmUp {
 public:
  CallerImageWarmUp();
  ~CallerImageWarmUp() { finish(); }
  CallerImageWarmUp(const CallerImageWarmUp&) = delete;
  CallerImageWarmUp& operator=(const CallerImageWarmUp&) = delete;
  void finish();

 private:
  std::thread thread_;
};
// The hex SHA-256 of each of the caller's container identities: its
// programs' group, then its person's own (app_container.hpp).
Outcome<std::vector<std::string>> caller_app_container_sid_sha256(const platform::ProcessIdentity& caller);

}  // namespace quillmarsh::custody_helper
