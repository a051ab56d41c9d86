#include <malloc.h>

#include <string>
#include <vector>

#include "custody-helper/src/entry.hpp"
#include "quillmarsh/platform/process.hpp"
#include "quillmarsh/platform/tpm_library_log.hpp"
#include "base/core/sanitized_build.hpp"

#if QM_SANITIZED_BUILD
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// A sanitized helper's leak check stops the process's threads by tracing
// them at exit. Started by a person from an image of the programs' group,
// the helper runs undumpable and without the right to trace, where that
// check cannot run and would end every such run with an error of its own:
// only there is it left out. Asked before the runtime is up, so by the
// kernel's own calls, and uninstrumented: the sanitizer's shadow of the
// stack is not yet there.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char* __lsan_default_options() {
  if (::syscall(SYS_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return "";
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) == 0 &&
      (data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) != 0) {
    return "";
  }
  return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
  // One request, then the process ends: memory given back is kept for the
  // next text of the request instead of being mapped afresh, page by page,
  // for each large one (a large vault's state and answer pass through
  // several texts of megabytes). Every buffer that held a secret is cleared
  // before it is given back, as before.
  (void)mallopt(M_MMAP_THRESHOLD, 64 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // The helper holds portable keys and recovery secrets in memory: no core file.
  (void)quillmarsh::platform::disable_core_dumps();
  quillmarsh::platform::silence_tpm_library_log();
  std::vector<std::string> args(argv, argv + argc);
  return quillmarsh::custody_helper::run_custody_helper(args);
}
