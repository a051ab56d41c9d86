#pragma once

// What the sealed credential store's operations share: the identity of one
// credential, the platform parts they reach, and the store's error type (the
// credential-store client's: its no-entry result, its own failures, or a
// platform failure carrying one of the store's fixed sentences).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "quillmarsh/platform/credential_store.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::custody {

using CredentialError = platform::CredentialStoreError;
template <class T>
using CredentialOutcome = Result<T, CredentialError>;

inline unexpected<CredentialError> credential_failure(std::string message) {
  return unexpected(CredentialError::platform(std::move(message)));
}

struct SealedCredentialIdentity {
  std::string service;
  std::string account;
  std::string binding;   // 64 lowercase hex digits
  std::string key_name;  // "quillmarsh-cng-credential-" + 32 lowercase hex digits
  friend bool operator==(const SealedCredentialIdentity&, const SealedCredentialIdentity&) = default;
};

// The platform parts the store works through. `local_app_data` gives the
// local application data folder (the `LOCALAPPDATA` variable), read on every
// call; none when it is not set.
struct SealedCredentialPlatform {
  platform::KeyStorage& keys;
  platform::CredentialStoreClient& credentials;
  std::function<std::optional<std::string>()> local_app_data;
};

// The `LOCALAPPDATA` variable of this process.
std::optional<std::string> local_app_data_from_environment();

CredentialOutcome<SealedCredentialIdentity> derive_cng_credential_name(std::string_view service,
                                                                       std::string_view account);

}  // namespace quillmarsh::custody
