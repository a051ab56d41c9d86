/*
 * Keeps a single closure receipt per store and service, as JSON under one fixed entry name, so
 * storing a new one replaces the last. The record carries the operation id and both instance ids
 * beside the receipt, and reuse hands the receipt back only when all of them match the caller's.
 * Storing counts as done only after the text has been read back.
 */
#include "core/fresh_identity/closure_receipt.hpp"

#include <span>

#include "base/json/writer.hpp"

namespace quillmarsh::fresh_identity {
namespace {

auto refuse(std::string_view sentence) { return unexpected(std::string(sentence)); }

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ReceiptResult<void> store_fresh_identity_closure_receipt(const ClosureReceiptEntry& entry,
                                                         std::string_view closure_operation_id,
                                                         std::string_view old_app_instance_id,
                                                         std::string_view candidate_app_instance_id,
                                                         const account_service::ActorLifecycleReceipt& receipt) {
  const PendingFreshIdentityClosureReceipt record{std::string(kClosureReceiptContract),
                                                  std::string(closure_operation_id), std::string(old_app_instance_id),
                                                  std::string(candidate_app_instance_id), receipt};
  const std::string text = json::write_text(kPendingFreshIdentityClosureReceipt, record);
  // Checked before the write, so an oversized record leaves the existing entry untouched.
  if (text.size() > kClosureReceiptLimit) return refuse(kClosureReceiptInvalid);
  if (!custody::write_stored_credential(entry.store, entry.service, kClosureReceiptEntry,
                                        SecretBytes(as_bytes(text)))) {
    return refuse(kClosureReceiptUnavailable);
  }
  auto back = custody::read_stored_credential(entry.store, entry.service, kClosureReceiptEntry);
  // A missing entry, a failed read and differing text all end here, and whatever was written stays
  // in place.
  if (!back.found() || as_text(back.bytes()) != text) return refuse(kClosureReceiptNotDurable);
  return {};
}

ReceiptResult<std::optional<account_service::ActorLifecycleReceipt>> reuse_fresh_identity_closure_receipt(
    const ClosureReceiptEntry& entry, std::string_view closure_operation_id, std::string_view old_app_instance_id,
    std::string_view candidate_app_instance_id) {
  auto stored = custody::read_stored_credential(entry.store, entry.service, kClosureReceiptEntry);
  // An empty optional is a success meaning nothing is stored; errors are kept for entries that
  // cannot be read or accepted.
  if (stored.not_found()) return std::optional<account_service::ActorLifecycleReceipt>();
  if (!stored.found()) return refuse(kClosureReceiptUnavailable);
  // The same limit as when storing, applied before parsing; a record of exactly the limit passes
  // both.
  if (stored.bytes().size() > kClosureReceiptLimit) return refuse(kClosureReceiptInvalid);
  auto record = json::read_text(kPendingFreshIdentityClosureReceipt, as_text(stored.bytes()));
  if (!record) return refuse(kClosureReceiptInvalid);
  // A record stored for operation "a" and requested for "b" is an error, not an absence, so the
  // caller is not told that the entry is free. The entry itself is left as it was.
  if (record->contract != kClosureReceiptContract || record->closureOperationId != closure_operation_id ||
      record->oldAppInstanceId != old_app_instance_id ||
      record->candidateAppInstanceId != candidate_app_instance_id) {
    return refuse(kClosureReceiptSubstituted);
  }
  return std::optional<account_service::ActorLifecycleReceipt>(std::move(record->lifecycleReceipt));
}

// The content is never parsed, so a record that reuse refuses as invalid or substituted can still
// be cleared.
ReceiptResult<void> clear_fresh_identity_closure_receipt(const ClosureReceiptEntry& entry) {
  auto stored = custody::read_stored_credential(entry.store, entry.service, kClosureReceiptEntry);
  if (stored.not_found()) return {};
  if (stored.unavailable()) return refuse(kClosureReceiptUnavailable);
  // An entry that disappears after the read above still gives success, since the delete helper
  // accepts a missing one.
  if (!custody::delete_stored_credential(entry.store, entry.service, kClosureReceiptEntry)) {
    return refuse(kClosureReceiptCleanupFailed);
  }
  return {};
}

}  // namespace quillmarsh::fresh_identity
