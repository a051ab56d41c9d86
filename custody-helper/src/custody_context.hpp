#pragma once

// The two per-request slots of the helper, and the services its vault
// routines run against.
//
// The custody context holds the policy in force while one operation runs;
// the vault root key cache holds the vault root key once it has been
// unwrapped or made, so one request asks the person once for the operation
// it runs (an operation that reveals secrets or removes a key asks again
// unless that very approval named it). The
// request server fills the context before the operation and, whatever the
// outcome, wipes the key and empties both slots afterwards.
//
// The services (key storage, randomness, clock) are set once by the program
// at start and by tests; the routines never reach the system directly.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "core/custody/custody_policy.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::custody_helper {

using custody::WindowsCustodyPolicy;

struct VaultServices {
  platform::KeyStorage* storage = nullptr;
  Random* random = nullptr;
  const Clock* clock = nullptr;
};

void set_vault_services(VaultServices services);
const VaultServices& vault_services();

void install_custody_context(const WindowsCustodyPolicy& policy);
Outcome<WindowsCustodyPolicy> current_custody_context();
void clear_custody_context() noexcept;

// The cached key, when there is one.
const SecretBytes* cached_vault_root_key() noexcept;
// Replaces the cached key (the old one is wiped).
void cache_vault_root_key(SecretBytes key);
void clear_vault_root_key_cache() noexcept;

// What the request's operation is, in the helper's own fixed words: every
// use of the vault key names it, so the approval the person gives names it.
void set_vault_purpose(std::string_view purpose);
const std::string& vault_purpose() noexcept;

// The approval that unwrapped the cached key, until an operation that needs
// an approval of its own takes it (take_unwrap_approval): its purpose, or
// none once taken or when no approval was asked.
void note_unwrap_approval(std::string purpose);
std::optional<std::string> take_unwrap_approval() noexcept;

// Clears the slots when it goes, on every way out of a request.
class CustodyContextScope {
 public:
  explicit CustodyContextScope(const WindowsCustodyPolicy& policy, std::string_view purpose = {}) {
    install_custody_context(policy);
    set_vault_purpose(purpose);
  }
  ~CustodyContextScope() {
    clear_vault_root_key_cache();
    clear_custody_context();
    set_vault_purpose({});
  }
  CustodyContextScope(const CustodyContextScope&) = delete;
  CustodyContextScope& operator=(const CustodyContextScope&) = delete;
};

}  // namespace quillmarsh::custody_helper
