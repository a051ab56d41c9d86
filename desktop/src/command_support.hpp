#pragma once

// Small steps the command bodies share: taking a shared state's lock with
// the state's unavailable sentence, the process-wide lock that admits one
// native account operation at a time, and running blocking work on the
// blocking pool with the sentence of a task that did not complete.

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/poison_mutex.hpp"
#include "base/core/result.hpp"
#include "base/core/worker_pool.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/services/core_error.hpp"
#include "desktop/src/activation_states.hpp"

namespace quillmarsh::desktop {

// The guard of a sound lock, or the sentence for a poisoned one (whose guard
// is released at once, so the state is never read).
template <class State>
auto lock_state(State& state, std::string_view unavailable) -> Outcome<typename State::Guard> {
  auto guard = state.lock();
  if (!guard) return fail(std::string(unavailable));
  return std::move(*guard);
}

// The lock steps of the bodies that take an activation state; each reports a
// poisoned lock with its state's sentence.
Outcome<PendingAccountSpacePartitionReview::Guard> lock_partition_review_state(PendingAccountSpacePartitionReview& state);
Outcome<PendingAccountSpacePartitionReview::Guard> lock_partition_review_state_for_approval(
    PendingAccountSpacePartitionReview& state);
Outcome<PendingNativeWebSignin::Guard> lock_native_web_signin_state(PendingNativeWebSignin& state);
Outcome<PendingBrokerActivation::Guard> lock_pending_activation_state(PendingBrokerActivation& pending);
Outcome<PendingHomeNativeOperation::Guard> lock_claimed_operation_state(PendingHomeNativeOperation& claimed);

// A core error's own sentence, for steps whose failure is a core error.
template <class T>
Outcome<T> map_core_error_to_message(Result<T, services::CoreError> result) {
  if (result) return std::move(*result);
  return fail(result.error().sentence());
}

// Fixed sentences that replace whatever error their step had.
inline constexpr std::string_view kFinishProtectedActivation = "Finish protected activation to synchronize this account.";
inline constexpr std::string_view kProtectedSigningCancelled = "Protected signing was cancelled, locked, or expired.";
inline constexpr std::string_view kProtectedWebSigninCancelled =
    "Protected web sign-in was cancelled, locked, or expired.";
inline constexpr std::string_view kHostBindingSigningCancelled =
    "Protected signing was cancelled, locked, or expired. Retry to finish this host's binding.";
// The contact-point exchange's own fixed sentences (an unwritable request,
// forbidden answer material, a client that cannot be set up) are given by
// core/contacts/contact_lifecycle.hpp, where each is returned.

// The value unchanged, or the fixed sentence in place of any error.
template <class T, class E>
Outcome<T> replace_error(Result<T, E> result, std::string_view sentence) {
  if (result) return std::move(*result);
  return fail(std::string(sentence));
}

// The chain network identifier: the variable's value when it is set and
// text (the empty text included), else "chain-testnet". The caller reads the
// variable.
std::string default_chain_network_id(const std::optional<std::string>& variable);

// None is never reached; otherwise reached at or after the deadline.
bool deadline_reached(const std::optional<UtcTime>& deadline, const Clock& clock);

// Whether any named field differs between two objects, an absent field
// counting as null; numbers compare by their held kind (1 is not 1.0).
bool any_json_field_differs(std::span<const std::string_view> fields, const json::Value& a, const json::Value& b);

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

// Told of every blocking task that ended by an exception, with the sentence
// its command then answers; none unless set. Such an end is a fault in the
// work, never a refusal the work gave, yet the person sees only the
// sentence: the fuzz targets set one that stops their run.
using BlockingTaskFailureHook = void (*)(std::string_view task_failed);
inline std::atomic<BlockingTaskFailureHook> blocking_task_failure_hook{nullptr};

// Runs `work` on the blocking pool and waits for it. When the work ends
// abnormally (an exception escapes it) the result is `task_failed`.
template <class T>
Outcome<T> run_blocking(WorkerPool& pool, std::function<Outcome<T>()> work, std::string_view task_failed) {
  auto future = pool.submit(std::move(work));
  try {
    return future.get();
  } catch (...) {
    if (auto hook = blocking_task_failure_hook.load(std::memory_order_acquire)) hook(task_failed);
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
