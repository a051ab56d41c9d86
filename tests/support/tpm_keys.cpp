/*
 * Starts the software TPM first, since the key storage is built from its TCTI string, and gives
 * the storage the same approver that the caller gets back.
 */
#include "tests/support/tpm_keys.hpp"

namespace quillmarsh::testing {

std::unique_ptr<TpmKeys> start_tpm_keys(const std::filesystem::path& folder) {
  auto keys = std::make_unique<TpmKeys>();
  keys->tpm = Swtpm::start(folder / "tpm-state");
  if (!keys->tpm) return nullptr;
  keys->approver = std::make_shared<ScriptedPresenceApprover>();
  platform::KeyStorageSettings settings;
  settings.tpm_tcti = keys->tpm->tcti();
  settings.key_folder = folder / "keys";
  settings.presence = keys->approver;
  keys->storage = platform::make_key_storage(std::move(settings));
  return keys;
}

}  // namespace quillmarsh::testing
