/*
 * Gives command bodies their shared steps: taking a state's lock with that state's own error
 * sentence, admitting one native account operation at a time, and small checks on deadlines,
 * settings and JSON fields. The admission flag is a single atomic, set by try_take and cleared
 * when the returned hold is destroyed, so the caller must keep the hold for as long as the
 * operation runs.
 */
#include "desktop/src/command_support.hpp"

#include "base/text/utf8.hpp"

namespace quillmarsh::desktop {

Outcome<NativeAccountOperationLock::Hold> NativeAccountOperationLock::try_take() {
  bool expected = false;
  // The strong form is needed because the weak one may fail while the flag is free, which would
  // refuse an operation with none running. Its acquire side pairs with the release store in the
  // hold's destructor.
  if (!held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return fail(std::string(kNativeOperationRunning));
  }
  return Hold(*this);
}

Outcome<PendingAccountSpacePartitionReview::Guard> lock_partition_review_state(PendingAccountSpacePartitionReview& state) {
  return lock_state(state, "Partition review state is unavailable.");
}

Outcome<PendingAccountSpacePartitionReview::Guard> lock_partition_review_state_for_approval(
    PendingAccountSpacePartitionReview& state) {
  return lock_state(state, "Partition review state is unavailable.");
}

Outcome<PendingNativeWebSignin::Guard> lock_native_web_signin_state(PendingNativeWebSignin& state) {
  return lock_state(state, "Native web sign-in state is unavailable.");
}

Outcome<PendingBrokerActivation::Guard> lock_pending_activation_state(PendingBrokerActivation& pending) {
  return lock_state(pending, "Quillmarsh pending activation state is unavailable");
}

Outcome<PendingHomeNativeOperation::Guard> lock_claimed_operation_state(PendingHomeNativeOperation& claimed) {
  return lock_state(claimed, "Quillmarsh claimed operation state is unavailable");
}

std::string default_chain_network_id(const std::optional<std::string>& variable) {
  // A value that is not valid UTF-8 is treated as if the variable were unset.
  if (variable && is_valid_utf8(*variable)) return *variable;
  return "chain-testnet";
}

bool deadline_reached(const std::optional<UtcTime>& deadline, const Clock& clock) {
  return deadline.has_value() && clock.now() >= *deadline;
}

bool any_json_field_differs(std::span<const std::string_view> fields, const json::Value& a, const json::Value& b) {
  static const json::Value kNull;
  for (std::string_view field : fields) {
    // An argument that is not an object acts as one with no fields, so {} and {"x": null} agree on
    // "x", and so do two non-objects.
    const json::Value* left = a.is_object() ? a.find(field) : nullptr;
    const json::Value* right = b.is_object() ? b.find(field) : nullptr;
    if (!(*(left != nullptr ? left : &kNull) == *(right != nullptr ? right : &kNull))) return true;
  }
  return false;
}

NativeAccountOperationLock& native_account_operation_lock() {
  static NativeAccountOperationLock lock;
  return lock;
}

}  // namespace quillmarsh::desktop
