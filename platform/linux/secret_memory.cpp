#include "quillmarsh/platform/secret_memory.hpp"

#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/core/secret.hpp"
#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform {

namespace {

std::size_t page_size() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// The kernel's own call: a sanitizer's runtime replaces the library's mlock
// with one that locks nothing and reports success, which would leave the
// secret swappable while it is said to be locked.
int lock_pages(void* pages, std::size_t size) noexcept { return static_cast<int>(::syscall(SYS_mlock, pages, size)); }

}  // namespace

PlatformResult<LockedSecret> LockedSecret::hold(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > page_size()) return platform_failure(PlatformErrc::invalid_argument);
  void* pages = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return linux_impl::errno_failure(errno);
  // Locked before the secret is written, so it is never in a page that could
  // be swapped out; kept out of dumps and forks likewise.
  if (lock_pages(pages, page_size()) != 0 || ::madvise(pages, page_size(), MADV_DONTDUMP) != 0 ||
      ::madvise(pages, page_size(), MADV_WIPEONFORK) != 0) {
    const int err = errno;
    ::munmap(pages, page_size());
    if (err == ENOMEM || err == EPERM || err == EAGAIN) return platform_failure(PlatformErrc::access_denied, err);
    return linux_impl::errno_failure(err);
  }
  std::memcpy(pages, bytes.data(), bytes.size());
  return LockedSecret(pages, bytes.size());
}

LockedSecret::LockedSecret(LockedSecret&& other) noexcept
    : pages_(std::exchange(other.pages_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LockedSecret& LockedSecret::operator=(LockedSecret&& other) noexcept {
  if (this != &other) {
    release();
    pages_ = std::exchange(other.pages_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LockedSecret::~LockedSecret() { release(); }

std::span<const std::uint8_t> LockedSecret::bytes() const noexcept {
  return {static_cast<const std::uint8_t*>(pages_), size_};
}

void LockedSecret::wipe() noexcept {
  if (pages_ != nullptr) secure_clear(pages_, page_size());
}

void LockedSecret::release() noexcept {
  if (pages_ == nullptr) return;
  wipe();
  ::munlock(pages_, page_size());
  ::munmap(pages_, page_size());
  pages_ = nullptr;
  size_ = 0;
}

}  // namespace quillmarsh::platform
