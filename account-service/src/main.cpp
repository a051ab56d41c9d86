// quillmarsh-desktop-account-service: see entry.hpp for the command line.

#include <string>
#include <vector>

#include "account-service/src/entry.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "quillmarsh/platform/process.hpp"
#include "quillmarsh/platform/tpm_library_log.hpp"

int main(int argc, char** argv) {
  using namespace quillmarsh;
  // The service holds the vault key and the vault in memory: no core file.
  (void)platform::disable_core_dumps();
  platform::silence_tpm_library_log();
  std::vector<std::string> args(argv + 1, argv + argc);
  account_service::ServeSettings settings{platform::make_key_storage, &system_random()};
  return account_service::run_account_service(args, settings, {});
}
