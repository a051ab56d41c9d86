#pragma once

// A private software TPM with the real key storage over it, for tests of
// keys that never leave the TPM: every protected use is answered by a
// scripted approver that the test can change and whose questions it can
// read back.

#include <filesystem>
#include <memory>

#include "quillmarsh/platform/key_storage.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::testing {

struct TpmKeys {
  std::unique_ptr<Swtpm> tpm;
  std::shared_ptr<ScriptedPresenceApprover> approver;
  std::shared_ptr<platform::KeyStorage> storage;
};

// swtpm with its state under `folder`, and keys in `folder`/keys; null when
// swtpm cannot be started.
std::unique_ptr<TpmKeys> start_tpm_keys(const std::filesystem::path& folder);

}  // namespace quillmarsh::testing
