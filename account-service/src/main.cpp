// quillmarsh-desktop-account-service: see entry.hpp for the command line.

#include <memory>
#include <string>
#include <vector>

#include "account-service/src/entry.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/known_folders.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace {

// Where the service's TPM keys live and how the TPM is reached: the TPM
// through QUILLMARSH_TPM_TCTI (the kernel's resource manager when unset),
// the key blobs in the user's local data folder.
quillmarsh::platform::KeyStorageSettings key_storage_settings() {
  namespace platform = quillmarsh::platform;
  platform::KeyStorageSettings settings;
  if (auto tcti = platform::environment_variable("QUILLMARSH_TPM_TCTI"); tcti && !tcti->empty()) {
    settings.tpm_tcti = *tcti;
  }
  if (auto root = platform::local_app_data_or_default()) {
    const std::string parent = platform::join_path(*root, "Quillmarsh");
    // The key storage makes only its own folder; a failure here shows as the
    // key storage being unavailable.
    (void)platform::create_directories(parent);
    settings.key_folder = platform::join_path(parent, "AccountServiceKeys");
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmarsh;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto storage = platform::make_key_storage(key_storage_settings());
  account_service::ServeSettings settings{storage.get(), &system_random()};
  return account_service::run_account_service(args, settings, {});
}
