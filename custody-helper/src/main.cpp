#include <string>
#include <vector>

#include "custody-helper/src/entry.hpp"
#include "quillmarsh/platform/process.hpp"
#include "quillmarsh/platform/tpm_library_log.hpp"

int main(int argc, char** argv) {
  // The helper holds portable keys and recovery secrets in memory: no core file.
  (void)quillmarsh::platform::disable_core_dumps();
  quillmarsh::platform::silence_tpm_library_log();
  std::vector<std::string> args(argv, argv + argc);
  return quillmarsh::custody_helper::run_custody_helper(args);
}
