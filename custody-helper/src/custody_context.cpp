/*
 * Holds what one request needs while it runs: policy, root key, purpose and approval. These are
 * kept per thread, so code on another thread sees empty slots, whereas the services are one object
 * shared by all threads without a lock.
 */
#include "custody-helper/src/custody_context.hpp"

namespace quillmarsh::custody_helper {

namespace {
thread_local std::optional<WindowsCustodyPolicy> t_context;
thread_local std::optional<SecretBytes> t_root_key;
thread_local std::string t_purpose;
thread_local std::optional<std::string> t_unwrap_approval;
VaultServices g_services;
}  // namespace

void set_vault_services(VaultServices services) { g_services = services; }
const VaultServices& vault_services() { return g_services; }

void install_custody_context(const WindowsCustodyPolicy& policy) { t_context = policy; }

Outcome<WindowsCustodyPolicy> current_custody_context() {
  if (!t_context) return fail("Windows Keystead custody helper context is unavailable");
  return *t_context;
}

void clear_custody_context() noexcept { t_context.reset(); }

// The pointer refers into this thread's slot and must not be used after the key is replaced or
// cleared.
const SecretBytes* cached_vault_root_key() noexcept { return t_root_key ? &*t_root_key : nullptr; }

void cache_vault_root_key(SecretBytes key) { t_root_key = std::move(key); }

void clear_vault_root_key_cache() noexcept {
  t_root_key.reset();
  // The approval belongs to the unwrapped key, so it goes together with it.
  t_unwrap_approval.reset();
}

void set_vault_purpose(std::string_view purpose) { t_purpose = std::string(purpose); }
const std::string& vault_purpose() noexcept { return t_purpose; }

void note_unwrap_approval(std::string purpose) { t_unwrap_approval = std::move(purpose); }

std::optional<std::string> take_unwrap_approval() noexcept {
  auto taken = std::move(t_unwrap_approval);
  // Moving from an optional leaves it engaged; without this reset a second take would still report
  // an approval.
  t_unwrap_approval.reset();
  return taken;
}

}  // namespace quillmarsh::custody_helper
