#pragma once

// The three helpers through which the desktop's features keep their small
// secrets under (service, account). A handle either carries a shared
// in-memory map, and then nothing reaches the platform, or carries none (the
// default), and then every secret goes through the sealed credential store.
// The helpers reduce that store's many failures to the few outcomes the
// features act on; failure details never reach the caller.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/core/poison_mutex.hpp"
#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "core/custody/sealed_credential_identity.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::custody {

using StoredCredentialMap = PoisonMutex<std::map<std::pair<std::string, std::string>, SecretBytes>>;

class CredentialStore {
 public:
  // The default handle: sealed credentials through the given platform parts.
  explicit CredentialStore(SealedCredentialPlatform platform) : platform_(std::move(platform)) {}
  // A handle over a shared map; copies share it.
  static CredentialStore in_memory(std::shared_ptr<StoredCredentialMap> map) {
    CredentialStore store;
    store.map_ = std::move(map);
    return store;
  }

  const std::shared_ptr<StoredCredentialMap>& map() const { return map_; }
  const std::optional<SealedCredentialPlatform>& platform() const { return platform_; }

 private:
  CredentialStore() = default;
  std::optional<SealedCredentialPlatform> platform_;
  std::shared_ptr<StoredCredentialMap> map_;
};

struct StoredCredentialRead {
  struct Found {
    SecretBytes bytes;
  };
  struct NotFound {};
  struct Unavailable {};
  std::variant<Found, NotFound, Unavailable> outcome;

  bool found() const { return std::holds_alternative<Found>(outcome); }
  bool not_found() const { return std::holds_alternative<NotFound>(outcome); }
  bool unavailable() const { return std::holds_alternative<Unavailable>(outcome); }
  const SecretBytes& bytes() const { return std::get<Found>(outcome).bytes; }
};

// Consumes the secret; on every path but the map insert its buffer is
// cleared before release.
Result<void, services::CoreError> write_stored_credential(const CredentialStore& store, std::string_view service,
                                                          std::string_view account, SecretBytes secret);
StoredCredentialRead read_stored_credential(const CredentialStore& store, std::string_view service,
                                            std::string_view account);
Result<void, services::CoreError> delete_stored_credential(const CredentialStore& store, std::string_view service,
                                                           std::string_view account);

// Held across a read, a decision and a write of one (service, account) entry,
// so that two threads of this process never interleave their sequences on
// the same entry (one would otherwise overwrite or delete what the other has
// just checked). Entries under other names are not held up. Not re-entrant:
// a holder never takes the same entry again.
class StoredCredentialEntryLock {
 public:
  StoredCredentialEntryLock(std::string_view service, std::string_view account);
  StoredCredentialEntryLock(const StoredCredentialEntryLock&) = delete;
  StoredCredentialEntryLock& operator=(const StoredCredentialEntryLock&) = delete;
  ~StoredCredentialEntryLock();

 private:
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace quillmarsh::custody
