/*
 * Keeps the prepared and the pending stage of a contact change as JSON text in the credential
 * store, and decides which of them a caller may see or drop. A load reads the slot, parses the
 * text, wipes it and then checks the owner; a record that fails stays stored and gives an error.
 * Finding adds the operation id and device account checks, and cancelling tries the prepared slot
 * before the pending one. Storing one stage does not clear the other, so callers must do that
 * themselves.
 */
#include "core/contacts/retained_operations.hpp"

#include <openssl/crypto.h>

#include "base/time/rfc3339.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_input_rules.hpp"
#include "core/contacts/contact_point_set.hpp"

namespace quillmarsh::contacts {
namespace {

// The prefix keeps the two stages apart: instance app-1 gives public-contact-prepared-v1:app-1.
// The principal is not in the name, so another principal on the same instance meets the same entry
// and is turned away by owned().
std::string slot_account(std::string_view prefix, const ContactOwner& owner) {
  return std::string(prefix) + owner.appInstanceId;
}

// The slot's text: none when nothing is stored, a failure when the store
// cannot tell.
Outcome<std::optional<std::string>> read_slot(const ContactOwner& owner, std::string_view prefix) {
  const auto read = custody::read_stored_credential(owner.store, kContactApplicationId, slot_account(prefix, owner));
  if (read.not_found()) return std::optional<std::string>();
  // Reporting this as an empty slot would let a caller take a retained change for absent and start
  // another.
  if (!read.found()) return fail(std::string(kRetryStorageUnavailable));
  return std::optional<std::string>(std::string(read.bytes().begin(), read.bytes().end()));
}

Outcome<void> write_slot(const ContactOwner& owner, std::string_view prefix, std::string text) {
  // The secret has to be filled before text is wiped, or zeros would be stored. Wiping ahead of
  // the write clears this buffer whether or not the store accepts the entry.
  SecretBytes secret{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())};
  OPENSSL_cleanse(text.data(), text.size());
  if (!custody::write_stored_credential(owner.store, kContactApplicationId, slot_account(prefix, owner),
                                        std::move(secret))) {
    return fail(std::string(kRetryStorageUnavailable));
  }
  return {};
}

Outcome<void> clear_slot(const ContactOwner& owner, std::string_view prefix) {
  if (!custody::delete_stored_credential(owner.store, kContactApplicationId, slot_account(prefix, owner))) {
    return fail(std::string(kRetryStorageUnavailable));
  }
  return {};
}

// The operation is passed in because the two records keep it in different places. A replacement
// controller must be present for rehome and absent for the rest. A wrong contract also gives
// false, so the loaders report it as foreign, not as invalid.
template <class Record>
bool owned(const Record& record, std::string_view contract, const ContactOwner& owner, std::string_view operation) {
  return record.contract == contract && record.principalDigest == contact_principal_digest(owner.principalId) &&
         record.actorOrigin == owner.actorOrigin && record.appInstanceId == owner.appInstanceId &&
         record.replacementController.has_value() == (operation == "rehome");
}

bool intent_expired(const PendingMutation& pending, const Clock& clock) {
  auto expires = parse_rfc3339(pending.intent.expiresAt);
  // The expiry instant itself counts as expired: with expiry at 12:00:00, a clock at 12:00:00
  // gives true and 11:59:59 gives false. A time that cannot be parsed counts as not expired, which
  // keeps an approved result.
  return expires && clock.now() >= *expires;
}

}  // namespace

// Records hold this digest in place of the device account id, so find and cancel digest the
// caller's id and compare the digests.
std::string contact_account_digest(std::string_view device_account_id) {
  return contact_domain_digest(kAccountDigestDomain, device_account_id);
}

Outcome<std::optional<PreparedMutation>> load_prepared_contact_mutation(const ContactOwner& owner) {
  auto text = read_slot(owner, kPreparedSlotPrefix);
  if (!text) return unexpected(text.error());
  if (!*text) return std::optional<PreparedMutation>();
  auto record = deserialize_prepared_mutation(**text);
  // Wiped before the parse result is looked at, so the failure returns below leave no readable
  // text here either; it may hold a replacement controller's seed.
  OPENSSL_cleanse((*text)->data(), (*text)->size());
  if (!record) return fail(std::string(kPreparedInvalid));
  if (!owned(*record, kPreparedMutationContract, owner, record->operation)) return fail(std::string(kPreparedForeign));
  return std::optional<PreparedMutation>(std::move(*record));
}

Outcome<std::optional<PendingMutation>> load_pending_contact_mutation(const ContactOwner& owner) {
  auto text = read_slot(owner, kPendingSlotPrefix);
  if (!text) return unexpected(text.error());
  if (!*text) return std::optional<PendingMutation>();
  auto record = deserialize_pending_mutation(**text);
  OPENSSL_cleanse((*text)->data(), (*text)->size());
  if (!record) return fail(std::string(kPendingInvalid));
  if (!owned(*record, kPendingMutationContract, owner, record->intent.contactPointMutation.operation)) {
    return fail(std::string(kPendingForeign));
  }
  return std::optional<PendingMutation>(std::move(*record));
}

// Ownership is not checked on the way in: a record made for another owner is stored, and the next
// load refuses it.
Outcome<void> store_prepared_contact_mutation(const ContactOwner& owner, const PreparedMutation& record) {
  return write_slot(owner, kPreparedSlotPrefix, serialize_prepared_mutation(record));
}

Outcome<void> store_pending_contact_mutation(const ContactOwner& owner, const PendingMutation& record) {
  return write_slot(owner, kPendingSlotPrefix, serialize_pending_mutation(record));
}

Outcome<void> clear_prepared_contact_mutation(const ContactOwner& owner) { return clear_slot(owner, kPreparedSlotPrefix); }
Outcome<void> clear_pending_contact_mutation(const ContactOwner& owner) { return clear_slot(owner, kPendingSlotPrefix); }

Outcome<PendingMutation> find_pending_contact_mutation(const ContactOwner& owner, std::string_view device_account_id,
                                                       std::string_view operation_id) {
  // Bounds the id before the store is touched, so an unacceptable one fails without a read.
  if (auto ok = require_bounded_contact_id(operation_id, kOperationIdMaxBytes); !ok) return unexpected(ok.error());
  auto pending = load_pending_contact_mutation(owner);
  if (!pending) return unexpected(pending.error());
  if (!*pending) return fail(std::string(kNoRetainedOperation));
  if ((*pending)->operationId != operation_id || (*pending)->accountDigest != contact_account_digest(device_account_id)) {
    return fail(std::string(kPendingOtherAccount));
  }
  return std::move(**pending);
}

Outcome<std::string> cancel_retained_contact_operation(const ContactOwner& owner, std::string_view device_account_id,
                                                       std::string_view operation_id, const Clock& clock,
                                                       const IntentConsumedCheck& intent_consumed) {
  // A prepared stage settles the call: if its id or account differs, the pending slot is not
  // consulted. It carries no result, so it needs no approval check.
  auto prepared = load_prepared_contact_mutation(owner);
  if (!prepared) return unexpected(prepared.error());
  if (*prepared) {
    if ((*prepared)->operationId != operation_id ||
        (*prepared)->accountDigest != contact_account_digest(device_account_id)) {
      return fail(std::string(kPreparedOtherAccount));
    }
    if (auto cleared = clear_prepared_contact_mutation(owner); !cleared) return unexpected(cleared.error());
    return std::string(operation_id);
  }
  auto pending = find_pending_contact_mutation(owner, device_account_id, operation_id);
  if (!pending) return unexpected(pending.error());
  if (pending->result) {
    // An approved result may only be dropped once it can never be
    // submitted: the intent has expired, or the actor service says it was
    // already used.
    const bool dead = intent_expired(*pending, clock) ||
                      (intent_consumed && intent_consumed(*pending).value_or(false));
    // A missing callback or one that cannot tell leaves dead false, so doubt keeps the approved
    // result. The expiry is tested first, and an expired intent spares the question to the
    // service.
    if (!dead) return fail(std::string(kApprovedNotCancellable));
  }
  // The id is returned only after the slot is cleared, so a storage failure is not taken for a
  // cancellation.
  if (auto cleared = clear_pending_contact_mutation(owner); !cleared) return unexpected(cleared.error());
  return std::string(operation_id);
}

}  // namespace quillmarsh::contacts
