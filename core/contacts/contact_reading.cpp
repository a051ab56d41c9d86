/*
 * Fetches contact records from the actor service and combines them with what is held locally. Each
 * answer is checked for its exact keys, then its contract name, and then each record in it, before
 * anything is returned. Listing adds the account's unfinished operation, if there is one;
 * verification material pairs a fetched record with the local controller for the same subject and
 * scope.
 */
#include "core/contacts/contact_reading.hpp"

#include <array>

#include "core/contacts/contact_input_rules.hpp"
#include "core/contacts/contact_point_set.hpp"
#include "core/contacts/contact_preparation.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

}  // namespace

// Remote records come first and local state second, so a refused answer returns before any local
// mutation is loaded. The account only affects which unfinished operation is shown; the records
// are requested by principal.
Outcome<ContactRecords> list_contact_points(const ContactReadContext& context, std::string_view device_account_id) {
  const Value request(Value::Object{{"contract", std::string(kManagementContract)},
                                    {"operation", "list"},
                                    {"principalId", context.owner.principalId},
                                    {"cursor", Value()},
                                    {"limit", std::uint64_t{kListLimit}}});
  auto answer = send_contact_lifecycle_request(context.lifecycle, kContactPointsPath, request);
  if (!answer) return unexpected(answer.error());
  constexpr std::array<std::string_view, 3> keys{"contract", "items", "nextCursor"};
  if (auto exact = require_exact_contact_keys(*answer, keys); !exact) return unexpected(exact.error());
  const Value* contract = answer->find("contract");
  const Value* items = answer->find("items");
  // Asks for a single page and accepts only a complete one: a non-null nextCursor or more than
  // kListLimit items fails the call instead of giving a shortened list.
  if (!contract->is_string() || contract->as_string() != kListContract || !answer->find("nextCursor")->is_null() ||
      !items->is_array() || items->as_array().size() > kListLimit) {
    return fail(std::string(kInvalidContactList));
  }
  // One bad record fails the whole list, so callers never get a partly checked one.
  for (const auto& item : items->as_array()) {
    if (auto ok = check_public_contact_record(item); !ok) return unexpected(ok.error());
  }

  ContactRecords records;
  records.items.assign(items->as_array().begin(), items->as_array().end());
  // Local mutations store an account digest, so the id is digested the same way before comparing.
  // An operation of another account is passed over without an error.
  const std::string account_digest = contact_account_digest(device_account_id);
  auto pending = load_pending_contact_mutation(context.owner);
  if (!pending) return unexpected(pending.error());
  // A pending mutation wins over a prepared one, and the prepared one isn't even loaded when this
  // matches.
  if (*pending && (*pending)->accountDigest == account_digest) {
    records.pending = PendingContactOperation{(*pending)->operationId, (*pending)->reviewDigest,
                                              (*pending)->intent.contactPointMutation.operation,
                                              (*pending)->intent.expiresAt};
    return records;
  }
  auto prepared = load_prepared_contact_mutation(context.owner);
  if (!prepared) return unexpected(prepared.error());
  if (*prepared && (*prepared)->accountDigest == account_digest) {
    // Reached only when no pending mutation matches this account. The last field carries
    // kAwaitingReview where a pending mutation would give its intent's expiry.
    records.pending = PendingContactOperation{(*prepared)->operationId, "sha256:" + std::string(64, '0'),
                                              (*prepared)->operation, std::string(kAwaitingReview)};
  }
  return records;
}

// Reads one record. Transport errors, a wrong key set and a failed record check pass through
// unchanged; only a wrong contract name gives kInvalidContactRecord.
Outcome<json::Value> read_contact_point(const ContactReadContext& context, std::string_view subject_id,
                                        const ContactScope& scope) {
  const Value request(Value::Object{{"contract", std::string(kManagementContract)},
                                    {"operation", "read"},
                                    {"principalId", context.owner.principalId},
                                    {"subjectId", std::string(subject_id)},
                                    {"scope", serialize_contact_scope(scope)}});
  auto answer = send_contact_lifecycle_request(context.lifecycle, kContactPointsPath, request);
  if (!answer) return unexpected(answer.error());
  constexpr std::array<std::string_view, 2> keys{"contract", "item"};
  if (auto exact = require_exact_contact_keys(*answer, keys); !exact) return unexpected(exact.error());
  const Value* contract = answer->find("contract");
  if (!contract->is_string() || contract->as_string() != kReadContract) return fail(std::string(kInvalidContactRecord));
  if (auto ok = check_public_contact_record(*answer->find("item")); !ok) return unexpected(ok.error());
  return *answer->find("item");
}

// Needs both sides: the actor's checked record and a controller in the local store. If either
// can't be had, its error is returned and no material is built.
Outcome<ContactVerificationMaterial> contact_point_verification_material(const ContactReadContext& context,
                                                                         std::string_view subject_id,
                                                                         const ContactScope& scope,
                                                                         const Clock& clock) {
  // Checked before the request is sent, so a subject that doesn't fit its scope costs no round
  // trip.
  if (auto ok = validate_contact_subject_scope(subject_id, scope); !ok) return unexpected(ok.error());
  auto record = read_contact_point(context, subject_id, scope);
  if (!record) return unexpected(record.error());
  auto controller = load_contact_controller(context.owner.store, context.owner.principalId, subject_id, scope);
  if (!controller) return unexpected(controller.error());
  // The clock is read after the round trip, so the time passed on isn't older than the record.
  return contact_verification_material(*record, *controller, clock.now().unix_seconds());
}

}  // namespace quillmarsh::contacts
