#pragma once

// The threads a target's desktop code and stand-in services run on: a few,
// the same for the whole run. Under the address sanitizer each thread that
// runs instrumented code has a fake stack of about 11 MB (where it keeps the
// frames it checks for use after return), and its frames fill that stack
// round-robin, so a process's resident size grows until every thread has
// been once through its own. On the product's blocking pool (16 threads) and
// the HTTP library's serving pool (a thread a core) the inputs were spread
// so thin that a target grew for many minutes, which a campaign cannot tell
// from a leak; on two of each the stacks are gone through in the first
// minute and the peak stays flat after it.

#include <cstddef>

#include "base/core/worker_pool.hpp"

namespace quillmarsh::fuzz {

// The requests a target's loopback service answers at once.
inline constexpr std::size_t kServingThreads = 2;

// The desktop's blocking work (DesktopServices::blocking) in a target.
inline WorkerPool& blocking_workers() {
  static WorkerPool pool(2);
  return pool;
}

}  // namespace quillmarsh::fuzz
