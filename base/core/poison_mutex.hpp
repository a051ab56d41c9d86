#pragma once

// A mutex that owns its value and remembers a holder that unwound while
// holding it: the value may be half-updated, so every later lock reports the
// poisoning and the caller answers with its "state is unavailable" sentence.

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace quillmarsh {

struct Poisoned {};

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
    }
    T& operator*() noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  std::expected<Guard, Poisoned> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(Poisoned{});
    return guard;
  }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace quillmarsh
