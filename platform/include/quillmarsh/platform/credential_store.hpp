#pragma once

// The system credential store: small secret texts kept for the current user,
// each entry addressed by a service (the application identifier) and an
// account (the entry's name). Reading tells "nothing stored" apart from a
// failure; writing replaces the whole text; deleting a missing entry succeeds.
//
// On Linux the store is the Secret Service (through libsecret). An in-memory
// store with fault injection stands in for it in unit tests.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"

namespace quillmarsh::platform {

// The largest secret one entry holds, in bytes of its stored (UTF-8) form.
inline constexpr std::size_t kCredentialBlobLimit = 2560;

enum class CredentialStoreErrorKind {
  NoEntry,          // nothing is stored under (service, account)
  PlatformFailure,  // the store failed; `detail` says how
  NoStorageAccess,  // the store is locked or cannot be reached
  BadEncoding,      // the stored or given text is not UTF-8
  TooLong,          // the text exceeds the blob limit
  Invalid,          // the service or account cannot address an entry
};

struct CredentialStoreError {
  CredentialStoreErrorKind kind = CredentialStoreErrorKind::PlatformFailure;
  // For PlatformFailure: the fixed sentence of whoever failed. Never secret.
  std::string detail;

  // The fixed sentence of the error.
  std::string sentence() const;
  bool is_no_entry() const { return kind == CredentialStoreErrorKind::NoEntry; }

  static CredentialStoreError no_entry() { return {CredentialStoreErrorKind::NoEntry, {}}; }
  static CredentialStoreError platform(std::string message) {
    return {CredentialStoreErrorKind::PlatformFailure, std::move(message)};
  }
  friend bool operator==(const CredentialStoreError&, const CredentialStoreError&) = default;
};

template <class T>
using CredentialResult = Result<T, CredentialStoreError>;

class CredentialStoreClient {
 public:
  virtual ~CredentialStoreClient() = default;
  // The text stored under (service, account), or NoEntry.
  virtual CredentialResult<SecretString> get(std::string_view service, std::string_view account) = 0;
  // Stores `text` under (service, account), replacing what was there. The
  // text must be UTF-8 of at most kCredentialBlobLimit bytes.
  virtual CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view text) = 0;
  // Removes the entry; succeeds when there was none.
  virtual CredentialResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the session bus, default collection.
std::unique_ptr<CredentialStoreClient> make_secret_service_credential_store();

// Checks shared by every implementation: both texts non-empty UTF-8 without
// NUL, the secret UTF-8 and within the blob limit.
CredentialResult<void> check_credential_address(std::string_view service, std::string_view account);
CredentialResult<void> check_credential_text(std::string_view text);

}  // namespace quillmarsh::platform
