#include <malloc.h>

#include <string>
#include <vector>

#include "custody-helper/src/entry.hpp"
#include "quillmarsh/platform/process.hpp"
#include "quillmarsh/platform/tpm_library_log.hpp"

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
