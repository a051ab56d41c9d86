/*
 * Holds one process-wide pointer to the platform parts, written under a mutex and read without
 * one. The release store pairs with the acquire loads, so a thread that sees the pointer also sees
 * the finished parts.
 */
#include "core/custody/default_credential_store.hpp"

#include <atomic>
#include <mutex>

namespace quillmarsh::custody {

namespace {

// Published once and never freed: handles given out hold references into it.
std::atomic<const DefaultCredentialPlatform*> registered{nullptr};
std::mutex registering;

}  // namespace

bool register_default_credential_platform(DefaultCredentialPlatform parts) {
  if (!parts.keys || !parts.credentials || !parts.local_app_data) return false;
  // Makes the check and the store one step; without it two racing calls could both find null and
  // both return true.
  std::lock_guard hold(registering);
  if (registered.load(std::memory_order_acquire) != nullptr) return false;
  registered.store(new DefaultCredentialPlatform(std::move(parts)), std::memory_order_release);
  return true;
}

std::optional<CredentialStore> default_credential_store() {
  const DefaultCredentialPlatform* parts = registered.load(std::memory_order_acquire);
  if (parts == nullptr) return std::nullopt;
  return CredentialStore(SealedCredentialPlatform{*parts->keys, *parts->credentials, parts->local_app_data});
}

}  // namespace quillmarsh::custody
