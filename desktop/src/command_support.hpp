#pragma once

// Small steps the command bodies share: taking a shared state's lock with
// the state's unavailable sentence, the process-wide lock that admits one
// native account operation at a time, and running blocking work on the
// blocking pool with the sentence of a task that did not complete.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/poison_mutex.hpp"
#include "base/core/result.hpp"
#include "base/core/worker_pool.hpp"

namespace quillmarsh::desktop {

// The guard of a sound lock, or the sentence for a poisoned one (whose guard
// is released at once, so the state is never read).
template <class State>
auto lock_state(State& state, std::string_view unavailable) -> Outcome<typename State::Guard> {
  auto guard = state.lock();
  if (!guard) return fail(std::string(unavailable));
  return std::move(*guard);
}

inline constexpr std::string_view kNativeOperationRunning = "A native account operation is already running.";

// One process-wide admission for native account operations. Taking it never
// waits: a second operation is refused at once. The holder releases it on
// every way out of its scope, an unwinding one included, so a failed body can
// never leave every later operation refused.
class NativeAccountOperationLock {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->held_.store(false, std::memory_order_release);
    }

   private:
    friend class NativeAccountOperationLock;
    explicit Hold(NativeAccountOperationLock& owner) : owner_(&owner) {}
    NativeAccountOperationLock* owner_;
  };

  // The hold, or "A native account operation is already running.".
  Outcome<Hold> try_take();
  bool is_held() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> held_{false};
};

NativeAccountOperationLock& native_account_operation_lock();

// Runs `work` on the blocking pool and waits for it. When the work ends
// abnormally (an exception escapes it) the result is `task_failed`.
template <class T>
Outcome<T> run_blocking(WorkerPool& pool, std::function<Outcome<T>()> work, std::string_view task_failed) {
  auto future = pool.submit(std::move(work));
  try {
    return future.get();
  } catch (...) {
    return fail(std::string(task_failed));
  }
}

// A blocking body under the native account operation lock: refused at once
// when another holds it, released whatever way the body ends.
template <class T>
Outcome<T> run_locked_blocking(WorkerPool& pool, std::function<Outcome<T>()> work, std::string_view task_failed,
                               NativeAccountOperationLock& lock = native_account_operation_lock()) {
  return run_blocking<T>(
      pool,
      [&lock, body = std::move(work)]() -> Outcome<T> {
        auto hold = lock.try_take();
        if (!hold) return unexpected(hold.error());
        return body();
      },
      task_failed);
}

}  // namespace quillmarsh::desktop
