#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "custody-helper/src/entry.hpp"
#include "quillmarsh/platform/process.hpp"
#include "quillmarsh/platform/tpm_library_log.hpp"

int main(int argc, char** argv) {
  // The helper holds portable keys and recovery secrets in memory: no core file.
  (void)quillmarsh::platform::disable_core_dumps();
  quillmarsh::platform::silence_tpm_library_log();
  // Each request starts the helper anew, and the crypto library would parse
  // the machine's whole configuration file (and make the object names it
  // lists) at its first use. The helper's checks and its sealing use the
  // library's built-in algorithms only and read nothing from that file.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::vector<std::string> args(argv, argv + argc);
  return quillmarsh::custody_helper::run_custody_helper(args);
}
