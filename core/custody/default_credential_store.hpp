#pragma once

// The process-wide default credential store. The program hands over its
// platform parts once at start-up (key storage, credential-store client,
// where the local application data folder is); they live as long as the
// process, so every handle given out stays valid on any thread. Until parts
// are registered the default store is unavailable.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/custody/stored_credentials.hpp"
#include "quillmarsh/platform/credential_store.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::custody {

struct DefaultCredentialPlatform {
  std::unique_ptr<platform::KeyStorage> keys;
  std::unique_ptr<platform::CredentialStoreClient> credentials;
  std::function<std::optional<std::string>()> local_app_data = local_app_data_from_environment;
};

// Takes the parts for the rest of the process. Refused (false) when a part is
// missing or parts were already registered: a store in use never changes.
bool register_default_credential_platform(DefaultCredentialPlatform parts);

// The sealed store over the registered parts; none while nothing is
// registered.
std::optional<CredentialStore> default_credential_store();

}  // namespace quillmarsh::custody
