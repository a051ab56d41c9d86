#pragma once

// Who a process is: its id, its user and the executable it runs. The
// executable is the image the process was started from, opened while the
// process was verifiably alive, so the digest is of the file that actually
// runs, not of whatever a path names later.
//
// The user identity text stands where another system has a user SID text:
// "S-1-22-1-" followed by the decimal uid, which keeps to the SID text form
// (ASCII letters, digits and "-", at most 20 characters).
//
// No audit session is kept: the user manager and each log-in of one person
// get audit sessions of their own, so a process of that person is known by
// its uid and its image, whichever session it was started in.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quillmarsh/platform/error.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::platform {

class ProcessIdentity {
 public:
  ProcessIdentity(ProcessIdentity&& other) noexcept;
  ProcessIdentity& operator=(ProcessIdentity&& other) noexcept;
  ProcessIdentity(const ProcessIdentity&) = delete;
  ProcessIdentity& operator=(const ProcessIdentity&) = delete;
  ~ProcessIdentity();

  int pid() const noexcept { return pid_; }
  std::uint32_t uid() const noexcept { return uid_; }
  const std::string& user_identity() const noexcept { return user_identity_; }
  // The canonical path of the running image (links resolved): the kernel's
  // name for the image, which when the process was identified named that
  // very file, a regular one.
  const std::string& executable_path() const noexcept { return executable_path_; }

  // SHA-256 of the running image's whole content, streamed; too_large above
  // max_bytes.
  PlatformResult<Sha256Digest> executable_sha256(std::size_t max_bytes) const;
  PlatformResult<std::uint64_t> executable_size() const;
  // The group the running image file belongs to.
  std::uint32_t executable_group() const noexcept { return image_.group; }

  // What the kernel told of the image file when the process was identified.
  // A file a running process was started from cannot be written to, so this
  // holds for the identity's life and is not asked again.
  struct ImageFile {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t change_sec = 0, change_nsec = 0, modify_sec = 0, modify_nsec = 0;
    std::uint32_t group = 0;
  };

  // For the layer itself.
  struct Parts {
    int pid;
    std::uint32_t uid;
    std::string executable_path;
    int image_fd;
    ImageFile image;
  };
  explicit ProcessIdentity(Parts parts) noexcept;

 private:
  int pid_ = 0;
  std::uint32_t uid_ = 0;
  std::string user_identity_;
  std::string executable_path_;
  int image_fd_ = -1;
  ImageFile image_;
};

// "S-1-22-1-<uid>".
std::string user_identity_text(std::uint32_t uid);
// The user identity of this process (its effective uid).
std::string current_user_identity();

PlatformResult<ProcessIdentity> current_process_identity();
// The parent of this process. Once the starter has ended, the parent is the
// process that adopted this one (not_found when that is init), so callers
// still compare the executable before trusting it.
PlatformResult<ProcessIdentity> parent_process_identity();

}  // namespace quillmarsh::platform
