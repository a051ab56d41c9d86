#pragma once

// The serving mode: builds, in one fixed order, everything the listener
// needs from the installed artefacts, then serves until the listener cannot
// go on. The first failure ends start-up with one message.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/caller_verification.hpp"
#include "base/core/result.hpp"
#include "base/random/random.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::account_service {

// Opens the key storage once the installation has said where the TPM is
// and who approves protected key uses.
using KeyStorageFactory = std::function<std::unique_ptr<platform::KeyStorage>(platform::KeyStorageSettings)>;

struct ServeSettings {
  KeyStorageFactory makeKeyStorage;
  Random* random = nullptr;
};

// The key storage settings of an installation: the TPM its settings name,
// the keys in the user's local data folder, and every protected key use
// approved by the person in the running desktop session, asked through the
// presence relay of whose other end the peer policy says it is the desktop.
Outcome<platform::KeyStorageSettings> installed_key_storage_settings(std::string_view installation_root,
                                                                     const PeerPolicy& desktop_policy, Random& random);

// Returns only with a failure message.
std::string serve_installed(const std::vector<std::string>& args, const ServeSettings& settings);

}  // namespace quillmarsh::account_service
