#include <cstdlib>
#include <mutex>

#include "quillmarsh/platform/tpm_library_log.hpp"

namespace quillmarsh::platform {

void silence_tpm_library_log() {
  // Every module of the library at level "none": its warning and error
  // lines would otherwise come before the program's one line on failure.
  static std::once_flag quiet;
  std::call_once(quiet, [] { ::setenv("TSS2_LOG", "all+none", 1); });
}

}  // namespace quillmarsh::platform
