#include "desktop/src/command_support.hpp"

namespace quillmarsh::desktop {

Outcome<NativeAccountOperationLock::Hold> NativeAccountOperationLock::try_take() {
  bool expected = false;
  if (!held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return fail(std::string(kNativeOperationRunning));
  }
  return Hold(*this);
}

NativeAccountOperationLock& native_account_operation_lock() {
  static NativeAccountOperationLock lock;
  return lock;
}

}  // namespace quillmarsh::desktop
