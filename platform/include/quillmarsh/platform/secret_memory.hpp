#pragma once

// Memory for a secret a process keeps for a long time (the account service's
// vault key, held for the service's life): pages of its own, locked in RAM so
// they are never written to swap, left out of core dumps and out of any
// child the process forks, and wiped before they are given back.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quillmarsh/platform/error.hpp"

namespace quillmarsh::platform {

class LockedSecret {
 public:
  // A copy of `bytes` (at most one page) in fresh locked pages. Fails rather
  // than hold the secret in pages that could be swapped or dumped: the
  // caller then keeps no copy (access_denied when the lock limit is reached,
  // invalid_argument for an empty or oversized secret).
  static PlatformResult<LockedSecret> hold(std::span<const std::uint8_t> bytes);

  LockedSecret(LockedSecret&& other) noexcept;
  LockedSecret& operator=(LockedSecret&& other) noexcept;
  LockedSecret(const LockedSecret&) = delete;
  LockedSecret& operator=(const LockedSecret&) = delete;
  ~LockedSecret();  // wipes, unlocks and unmaps

  std::span<const std::uint8_t> bytes() const noexcept;
  // Overwrites the secret with zeros; the pages stay held until the end.
  void wipe() noexcept;
  // The start of the pages, for checks of how the system holds them.
  const void* pages() const noexcept { return pages_; }

 private:
  LockedSecret(void* pages, std::size_t size) noexcept : pages_(pages), size_(size) {}
  void release() noexcept;

  void* pages_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quillmarsh::platform
