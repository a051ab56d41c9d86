#pragma once

// Exclusive, non-waiting locks on a lock file. A lock conflicts with every
// other holder of the same file, in another process or in this one (each lock
// is its own open of the file), and is released when the FileLock is
// destroyed or the process ends. The lock file is created empty when missing,
// never truncated, and never removed here. A link at the lock path is refused
// (is_link), so the lock never lands on a file somewhere else.

#include <chrono>
#include <string>

#include "quillmarsh/platform/error.hpp"

namespace quillmarsh::platform {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::string& path() const noexcept { return path_; }
  // Releases the lock now (the destructor does the same).
  void release() noexcept;

 private:
  friend PlatformResult<FileLock> try_lock_file(const std::string& path);
  FileLock(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// One attempt: busy when another holder has the lock.
PlatformResult<FileLock> try_lock_file(const std::string& path);

struct LockRetry {
  int attempts = 26;  // the first try plus 25 retries
  std::chrono::milliseconds pause{2};
};

// Tries up to retry.attempts times, pausing between tries, while the lock is
// held elsewhere; busy after the last. Any other failure ends it at once.
PlatformResult<FileLock> lock_file_with_retries(const std::string& path, LockRetry retry = {});

}  // namespace quillmarsh::platform
