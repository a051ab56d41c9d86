/*
 * Each helper first looks for a map in the handle and, if there is one, works on it under its lock
 * and returns. Otherwise it derives an identity from service and account and calls the sealed
 * store, folding failures into one error or the unavailable outcome. None of the helpers takes an
 * entry lock, so a caller that reads, decides and writes must hold a StoredCredentialEntryLock
 * around the whole sequence.
 */
#include "core/custody/stored_credentials.hpp"

#include "core/custody/sealed_credential_store.hpp"

namespace quillmarsh::custody {
namespace {

unexpected<services::CoreError> gateway_proof_unavailable() {
  return unexpected(services::CoreError(services::CoreErrorKind::GatewayProofUnavailable));
}

// One mutex per entry name, kept while someone holds or waits for it; a name
// nobody holds is dropped the next time the table grows past a few entries.
struct EntryLockTable {
  // Guards the map alone; it is released before anyone waits on an entry's mutex, so a long wait
  // on one name does not block others.
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<std::mutex>> entries;
};

EntryLockTable& entry_lock_table() {
  static EntryLockTable table;
  return table;
}

std::shared_ptr<std::mutex> entry_mutex(std::string_view service, std::string_view account) {
  auto& table = entry_lock_table();
  std::lock_guard guard(table.mutex);
  auto& slot = table.entries[{std::string(service), std::string(account)}];
  // Yields null for a new name and for one whose last holder has gone; both get a fresh mutex.
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  // The new entry survives this sweep because the local pointer still owns its mutex. If more than
  // 64 names are in use, the table simply stays larger.
  if (table.entries.size() > 64) std::erase_if(table.entries, [](const auto& e) { return e.second.expired(); });
  return mutex;
}

}  // namespace

StoredCredentialEntryLock::StoredCredentialEntryLock(std::string_view service, std::string_view account)
    : mutex_(entry_mutex(service, account)) {
  mutex_->lock();
}

// Must run on the thread that took the lock, as std::mutex requires. The member pointer is
// released only after this body, so the mutex still exists here.
StoredCredentialEntryLock::~StoredCredentialEntryLock() { mutex_->unlock(); }

Result<void, services::CoreError> write_stored_credential(const CredentialStore& store, std::string_view service,
                                                          std::string_view account, SecretBytes secret) {
  if (store.map()) {
    auto guard = store.map()->lock();
    if (!guard) return gateway_proof_unavailable();
    // The replaced value is a SecretBytes: cleared as it is assigned over.
    (**guard).insert_or_assign({std::string(service), std::string(account)}, std::move(secret));
    return {};
  }
  auto identity = derive_cng_credential_name(service, account);
  if (!identity) return gateway_proof_unavailable();
  // Without a map the handle must carry platform parts, because the optional is dereferenced
  // without a test.
  if (!seal_and_store_credential(*store.platform(), *identity, secret.span())) return gateway_proof_unavailable();
  return {};
}

StoredCredentialRead read_stored_credential(const CredentialStore& store, std::string_view service,
                                            std::string_view account) {
  if (store.map()) {
    auto guard = store.map()->lock();
    // A failed lock must not read as "not found", or the caller would take an existing secret for
    // absent.
    if (!guard) return {StoredCredentialRead::Unavailable{}};
    auto it = (**guard).find({std::string(service), std::string(account)});
    if (it == (**guard).end()) return {StoredCredentialRead::NotFound{}};
    return {StoredCredentialRead::Found{it->second}};
  }
  auto identity = derive_cng_credential_name(service, account);
  if (!identity) return {StoredCredentialRead::Unavailable{}};
  auto text = load_sealed_credential(*store.platform(), *identity);
  if (!text) {
    if (text.error().is_no_entry()) return {StoredCredentialRead::NotFound{}};
    return {StoredCredentialRead::Unavailable{}};
  }
  return {StoredCredentialRead::Found{SecretBytes(text->bytes())}};
}

Result<void, services::CoreError> delete_stored_credential(const CredentialStore& store, std::string_view service,
                                                           std::string_view account) {
  if (store.map()) {
    auto guard = store.map()->lock();
    if (!guard) return gateway_proof_unavailable();
    (**guard).erase({std::string(service), std::string(account)});
    return {};
  }
  auto identity = derive_cng_credential_name(service, account);
  if (!identity) return gateway_proof_unavailable();
  auto deleted = delete_sealed_credential(*store.platform(), *identity);
  // A missing entry counts as deleted, just as erasing an absent key from the map does.
  if (!deleted && !deleted.error().is_no_entry()) return gateway_proof_unavailable();
  return {};
}

}  // namespace quillmarsh::custody
