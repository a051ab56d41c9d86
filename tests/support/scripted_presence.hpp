/*
 * Plays back presence outcomes from a queue and keeps a copy of every request it was asked. One
 * mutex covers both the queue and the record, so a test may swap the script or read the requests
 * while other threads ask.
 */
#pragma once

// A presence approver that answers from a script, for tests: each request
// takes the next outcome (the last one repeats) and is recorded.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding/hex.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/presence.hpp"
#include "tests/support/installed_digest.hpp"

namespace quillmarsh::testing {

class ScriptedPresenceApprover final : public platform::PresenceApprover {
 public:
  explicit ScriptedPresenceApprover(std::deque<platform::PresenceOutcome> script = {platform::PresenceOutcome::Approved})
      : script_(std::move(script)) {}

  platform::PresenceOutcome request_presence(const platform::PresenceRequest& request) override {
    std::lock_guard hold(lock_);
    requests_.push_back(request);
    // Reached only when an empty script was given, since playback itself never removes the last
    // outcome.
    if (script_.empty()) return platform::PresenceOutcome::Cancelled;
    const auto outcome = script_.front();
    // With Approved then Cancelled scripted, three requests get Approved, Cancelled, Cancelled.
    if (script_.size() > 1) script_.pop_front();
    return outcome;
  }

  void set_script(std::deque<platform::PresenceOutcome> script) {
    std::lock_guard hold(lock_);
    script_ = std::move(script);
  }
  std::vector<platform::PresenceRequest> requests() const {
    std::lock_guard hold(lock_);
    return requests_;
  }

 private:
  mutable std::mutex lock_;
  std::deque<platform::PresenceOutcome> script_;
  std::vector<platform::PresenceRequest> requests_;
};

}  // namespace quillmarsh::testing
