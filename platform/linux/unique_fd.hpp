#pragma once

// Private helpers of the Linux layer: an owned descriptor and errno mapping.

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "quillmarsh/platform/error.hpp"

namespace quillmarsh::platform::linux_impl {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The case a failed system call's errno belongs to; the errno is kept so the
// sentence can carry the system's text.
PlatformError error_from_errno(int err);

inline unexpected<PlatformError> errno_failure(int err) { return unexpected<PlatformError>(error_from_errno(err)); }

}  // namespace quillmarsh::platform::linux_impl
