#include "quillmarsh/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform {

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  // Closing the only descriptor of this open file releases the flock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

PlatformResult<FileLock> try_lock_file(const std::string& path) {
  // flock locks belong to the open file description, so two opens in one
  // process exclude each other just as two processes do (classic fcntl
  // record locks would not).
  linux_impl::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return linux_impl::errno_failure(errno);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return platform_failure(PlatformErrc::busy);
    return linux_impl::errno_failure(errno);
  }
  return FileLock(fd.release(), path);
}

PlatformResult<FileLock> lock_file_with_retries(const std::string& path, LockRetry retry) {
  for (int attempt = 1;; ++attempt) {
    auto lock = try_lock_file(path);
    if (lock || lock.error().code != PlatformErrc::busy || attempt >= retry.attempts) return lock;
    std::this_thread::sleep_for(retry.pause);
  }
}

}  // namespace quillmarsh::platform
