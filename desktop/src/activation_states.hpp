#pragma once

// The eight application-wide states that park activations and work in
// progress between the window event loop and the commands. Each is a type of
// its own (states of the same shape must never be confused) holding its value
// behind a poisoning lock: a holder that unwound leaves the state unavailable
// for the rest of the process, never half-changed.

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/core/poison_mutex.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::desktop {

// One replay entry: a replay key ("foreground_" + request id) and the id.
struct ReplayEntry {
  std::string key;
  std::string request_id;
};

// The work records of the account-space reviews and of a claimed Home native
// operation belong to their own commands; until those exist, the states keep
// the record's JSON form.
using PendingRecord = std::optional<json::Value>;

#define QM_ACTIVATION_STATE(Name, ValueType)                 \
  struct Name : PoisonMutex<ValueType> {                     \
    using PoisonMutex<ValueType>::PoisonMutex;               \
  }

QM_ACTIVATION_STATE(PendingNativeWebSignin, std::optional<std::string>);
QM_ACTIVATION_STATE(PendingDirectNavigation, std::optional<std::string>);
QM_ACTIVATION_STATE(PendingBrokerActivation, std::optional<std::string>);
QM_ACTIVATION_STATE(PendingPrivateObjectFile, std::optional<std::string>);
QM_ACTIVATION_STATE(PendingAccountSpaceUnlinkReview, PendingRecord);
QM_ACTIVATION_STATE(PendingAccountSpacePartitionReview, PendingRecord);
QM_ACTIVATION_STATE(PendingHomeNativeOperation, PendingRecord);
QM_ACTIVATION_STATE(ForegroundActivationReplay, std::deque<ReplayEntry>);

#undef QM_ACTIVATION_STATE

// The states in their registration order, made once with the start-up values.
struct ActivationStates {
  PendingNativeWebSignin native_web_signin;
  PendingDirectNavigation direct_navigation;
  PendingBrokerActivation broker_activation;
  PendingPrivateObjectFile private_object_file;
  PendingAccountSpaceUnlinkReview account_space_unlink_review;
  PendingAccountSpacePartitionReview account_space_partition_review;
  PendingHomeNativeOperation home_native_operation;
  ForegroundActivationReplay foreground_replay;

  ActivationStates() = default;
  ActivationStates(std::optional<std::string> web_signin, std::optional<std::string> destination,
                   std::optional<std::string> broker, std::optional<std::string> carrier)
      : native_web_signin(std::move(web_signin)),
        direct_navigation(std::move(destination)),
        broker_activation(std::move(broker)),
        private_object_file(std::move(carrier)) {}
  ActivationStates(const ActivationStates&) = delete;
  ActivationStates& operator=(const ActivationStates&) = delete;
};

}  // namespace quillmarsh::desktop
