/*
 * Carries a contact-point change from request to verified receipt, keeping its state in the
 * owner's retained records rather than in memory. A change is first stored as prepared, then
 * replaced by a pending record once the actor service has issued an intent that passes its checks.
 * Approval adds the signing result to that pending record, which is stored again before anything
 * is submitted. Submission consumes the intent, applies the change, checks the receipt and only
 * then clears the record. A retry enters at whichever stage is still retained.
 */
#include "core/contacts/contact_mutations.hpp"

#include "base/crypto/hash.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/time/rfc3339.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_input_rules.hpp"
#include "core/contacts/contact_point_set.hpp"
#include "core/contacts/contact_reading.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// Describes the issuance answer for json::read_value; the request and review stay raw JSON values,
// so they can be compared and put into canonical bytes as received.
const json::RecordDesc<ContactIssuance> kContactIssuance = json::record<ContactIssuance>(
    "Issuance", json::field("contract", &ContactIssuance::contract),
    json::field("request", &ContactIssuance::request),
    json::field("intent", &ContactIssuance::intent, keystead::kContactSigningIntent),
    json::field("review", &ContactIssuance::review));

ContactReadContext read_context(const ContactMutationContext& context) {
  return ContactReadContext{context.lifecycle, context.owner};
}

Outcome<void> recheck(const ContactMutationContext& context) { return context.lifecycle.recheck_host_registration(); }

// The id shown with a review is that of the pending record, which is the intent id and no longer
// the "cprep_" one.
ContactReview review_of(const PendingMutation& pending) {
  return ContactReview{pending.operationId, pending.reviewDigest, pending.review, pending.intent.expiresAt};
}

// For a rehome: when the actor service's current head is the set the
// replacement controller signed, the rehome was applied there, and the
// replacement must take over whatever became of the receipt.
void adopt_replacement_if_applied(const ContactMutationContext& context, const PendingMutation& pending) {
  // Both conditions are needed: other operations keep their controller, and without a replacement
  // record there is no key to take over.
  if (pending.intent.contactPointMutation.operation != "rehome" || !pending.replacementController) return;
  const auto& replacement = *pending.replacementController;
  auto head = read_contact_point(read_context(context), replacement.subjectId, replacement.scope);
  // Every early return here is silent, because the callers are already returning an error of their
  // own and keep the pending record for another try.
  if (!head) return;
  const Value* set = head->find("set");
  const Value* digest = set != nullptr ? set->find("digest") : nullptr;
  if (digest == nullptr || !digest->is_string() ||
      digest->as_string() != pending.intent.contactPointMutation.proposedSetDigest) {
    return;
  }
  // The digest compared above is only a text field of the answer, so the set's signature is also
  // checked against the replacement's own seed before that controller is stored.
  if (!verify_contact_point_set_signature(*set, replacement.seedBase64)) return;
  (void)store_replacement_contact_controller(context.owner.store, pending);
}

}  // namespace

// Any operation other than the two named gets the change phrase, so "enroll" and "advance" share
// it.
std::string_view contact_confirmation_phrase(std::string_view operation) {
  if (operation == "revoke") return kRevokePhrase;
  if (operation == "rehome") return kRehomePhrase;
  return kChangePhrase;
}

// Builds the request for one change, retains it and has it issued at once. Nothing is stored until
// the request has been built, so a failure before that point leaves no operation to finish or
// cancel.
Outcome<ContactReview> prepare_contact_mutation(const ContactMutationContext& context,
                                                std::string_view device_account_id,
                                                const ContactChangeRequest& change) {
  if (auto ok = validate_contact_subject_scope(change.subjectId, change.scope); !ok) return unexpected(ok.error());
  // Two layers are tested here: the outer one says whether the store could be read, the inner one
  // whether a record exists. An unreadable store stops the change rather than counting as empty.
  auto pending = load_pending_contact_mutation(context.owner);
  if (!pending) return unexpected(pending.error());
  if (*pending) return fail(std::string(kRetainedFirst));
  // The prepared stage is looked up separately, since a change whose issuance failed exists only
  // there.
  auto prepared_before = load_prepared_contact_mutation(context.owner);
  if (!prepared_before) return unexpected(prepared_before.error());
  if (*prepared_before) return fail(std::string(kRetainedFirst));

  const auto& principal = context.owner.principalId;
  const auto& store = context.owner.store;
  ContactPreparationEnvironment environment{context.clock, context.random};
  Value request;
  std::optional<ControllerRecord> replacement;
  // An enroll is built without reading a current set from the actor service; the other three
  // operations start from the head read below.
  if (change.operation == "enroll") {
    auto built = prepare_contact_enroll(store, principal, change.subjectId, change.scope, change.points,
                                        change.expiresAt, environment);
    if (!built) return unexpected(built.error());
    request = std::move(*built);
  } else if (change.operation == "advance" || change.operation == "rehome" || change.operation == "revoke") {
    auto current = read_contact_point(read_context(context), change.subjectId, change.scope);
    if (!current) return unexpected(current.error());
    if (change.operation == "advance") {
      auto built = prepare_contact_advance(store, principal, *current, change.points, change.expiresAt, environment);
      if (!built) return unexpected(built.error());
      request = std::move(*built);
    } else if (change.operation == "rehome") {
      auto built = prepare_contact_rehome(store, principal, *current, change.points, change.expiresAt, environment);
      if (!built) return unexpected(built.error());
      request = std::move(built->request);
      // The replacement controller must travel with the prepared and then the pending record,
      // because it is installed only after the rehome is known to be applied.
      replacement = std::move(built->replacement);
    } else {
      auto built = prepare_contact_revoke(store, principal, *current);
      if (!built) return unexpected(built.error());
      request = std::move(*built);
    }
  } else {
    return fail(std::string(kInvalidOperation));
  }

  auto canonical = canonical_contact_bytes(request);
  if (!canonical) return unexpected(canonical.error());
  PreparedMutation prepared;
  prepared.contract = std::string(kPreparedMutationContract);
  // The id comes from the request's canonical bytes, so identical bytes give an identical id:
  // "cprep_" plus the first 32 hex digits (16 bytes) of the SHA-256, 38 characters in all. The
  // bytes are taken before the request is moved into the record.
  prepared.operationId = std::string(kPreparedIdPrefix) + crypto::to_hex(crypto::sha256(*canonical)).substr(0, 32);
  prepared.accountDigest = contact_account_digest(device_account_id);
  prepared.principalDigest = contact_principal_digest(principal);
  prepared.actorOrigin = context.owner.actorOrigin;
  prepared.appInstanceId = context.owner.appInstanceId;
  prepared.operation = change.operation;
  prepared.subjectId = change.subjectId;
  prepared.scope = change.scope;
  prepared.request = std::move(request);
  prepared.replacementController = std::move(replacement);
  // Stored before the service is asked, so a failed issuance leaves the same request for
  // retry_contact_mutation.
  if (auto stored = store_prepared_contact_mutation(context.owner, prepared); !stored) {
    return unexpected(stored.error());
  }
  return issue_contact_mutation_intent(context, prepared);
}

// Runs for a fresh change and for a retried one alike. Until the pending record is stored, a
// failure leaves the prepared one untouched.
Outcome<ContactReview> issue_contact_mutation_intent(const ContactMutationContext& context,
                                                     const PreparedMutation& prepared) {
  if (auto ok = recheck(context); !ok) return unexpected(ok.error());
  auto answer = send_contact_lifecycle_request(context.lifecycle, kContactIntentPath,
                                               Value(Value::Object{{"request", prepared.request}}));
  if (!answer) return unexpected(answer.error());
  auto issuance = json::read_value(kContactIssuance, *answer);
  if (!issuance) return fail(std::string(kInvalidIssuance));
  // The check compares against the retained request, not the copy echoed in the answer, and the
  // pending record below also takes the retained one.
  if (auto ok = verify_contact_mutation_issuance(context.intent, prepared.request, *issuance, *context.clock); !ok) {
    return unexpected(ok.error());
  }
  auto review_bytes = canonical_contact_bytes(issuance->review);
  if (!review_bytes) return unexpected(review_bytes.error());

  PendingMutation pending;
  pending.contract = std::string(kPendingMutationContract);
  // From here the operation is known by its intent id; the prepared id no longer finds it once the
  // prepared record is cleared.
  pending.operationId = issuance->intent.intentId;
  pending.accountDigest = prepared.accountDigest;
  pending.principalDigest = prepared.principalDigest;
  pending.actorOrigin = prepared.actorOrigin;
  pending.appInstanceId = prepared.appInstanceId;
  pending.request = prepared.request;
  pending.intent = issuance->intent;
  pending.review = issuance->review;
  // The digest covers the review's canonical bytes under their own domain, and the approval must
  // quote it back, which ties the consent to this exact review.
  pending.reviewDigest = contact_domain_digest(kReviewDigestDomain, *review_bytes);
  pending.replacementController = prepared.replacementController;
  // The pending stage is kept before the prepared one goes.
  if (auto stored = store_pending_contact_mutation(context.owner, pending); !stored) return unexpected(stored.error());
  if (auto cleared = clear_prepared_contact_mutation(context.owner); !cleared) return unexpected(cleared.error());
  // A failure here withholds the review, but the pending record is already stored and stays
  // retained.
  if (auto ok = recheck(context); !ok) return unexpected(ok.error());
  return review_of(pending);
}

// The pending record is changed only by the last step, after the result has matched the intent; on
// any failure it is left as it was.
Outcome<void> check_contact_change_approval(const ContactMutationContext& context, PendingMutation& pending,
                                            std::string_view displayed_review_digest, std::string_view confirmation) {
  if (displayed_review_digest != pending.reviewDigest) return fail(std::string(kReviewChanged));
  if (confirmation != contact_confirmation_phrase(pending.intent.contactPointMutation.operation)) {
    return fail(std::string(kConfirmationRequired));
  }
  auto expires = parse_rfc3339(pending.intent.expiresAt);
  if (!expires) return fail(std::string(kRetainedIntentInvalid));
  // The limit itself counts as expired: with expiresAt at 12:00:00Z, 11:59:59 passes and 12:00:00
  // is refused.
  if (!(context.clock->now() < *expires)) return fail(std::string(kRetainedIntentExpired));
  // A result kept from an earlier attempt is reused instead of signing again, though the digest,
  // phrase and expiry have been checked anew.
  if (pending.result) return {};
  if (!context.sign_intent) return fail(std::string(kApprovalMissing));
  auto result = context.sign_intent(pending.intent);
  if (!result) return unexpected(result.error());
  auto text = contact_intent_canonical_text(pending.intent);
  if (!text) return unexpected(text.error());
  const std::string intent_hash = crypto::to_hex(crypto::sha256(*text));
  // The hash is computed here from the retained intent rather than taken from the signer, so a
  // result for an intent with the same id but different fields is refused.
  if (result->contract != kSigningResultContract || result->intentId != pending.intent.intentId ||
      result->intentHash != intent_hash || result->keyRef != pending.intent.requestedKeyRef ||
      result->publicKey.empty() || result->signature.empty()) {
    return fail(std::string(kResultNotBound));
  }
  pending.result = std::move(*result);
  return {};
}

Outcome<json::Value> apply_contact_mutation(const ContactMutationContext& context, std::string_view device_account_id,
                                            std::string_view operation_id, std::string_view displayed_review_digest,
                                            std::string_view confirmation) {
  auto pending = find_pending_contact_mutation(context.owner, device_account_id, operation_id);
  if (!pending) return unexpected(pending.error());
  if (auto ok = recheck(context); !ok) return unexpected(ok.error());
  if (auto ok = check_contact_change_approval(context, *pending, displayed_review_digest, confirmation); !ok) {
    return unexpected(ok.error());
  }
  // Signing may have run since the last check, so the registration is confirmed again before the
  // result is retained.
  if (auto ok = recheck(context); !ok) return unexpected(ok.error());
  // From here on the exact approved result survives any later failure.
  if (auto stored = store_pending_contact_mutation(context.owner, *pending); !stored) return unexpected(stored.error());
  return submit_retained_contact_approval(context, *pending);
}

// Shared by the first submission and by retries; both send the retained result and ask for no new
// approval. The pending record stays until the receipt has been verified.
Outcome<json::Value> submit_retained_contact_approval(const ContactMutationContext& context,
                                                      const PendingMutation& pending) {
  if (!pending.result) return fail(std::string(kApprovalMissing));
  if (auto ok = recheck(context); !ok) return unexpected(ok.error());
  const Value result = json::to_value(keystead::kContactSigningResult, *pending.result);
  // The consume may fail without stopping the apply (the actor service may
  // have consumed the intent on an earlier attempt); an answer it does give
  // must be about this intent.
  if (auto consumed = send_contact_lifecycle_request(context.lifecycle,
                                                     contact_intent_consume_path(pending.intent.intentId), result);
      consumed) {
    const Value* intent_id = consumed->is_object() ? consumed->find("intentId") : nullptr;
    if (intent_id == nullptr || !intent_id->is_string() || intent_id->as_string() != pending.intent.intentId) {
      return fail(std::string(kInvalidIssuance));
    }
  }
  // A failed consume is passed over whatever its cause, including a lost registration, so that is
  // checked again before the apply.
  if (auto ok = recheck(context); !ok) return unexpected(ok.error());
  auto receipt = send_contact_lifecycle_request(
      context.lifecycle, kContactPointsPath,
      Value(Value::Object{{"contract", std::string(kManagementContract)},
                          {"operation", "apply"},
                          {"principalId", context.owner.principalId},
                          {"request", pending.request},
                          {"result", result}}));
  // An error does not prove that the change was not applied, since the answer may have been lost
  // afterwards. For a rehome the current head is therefore read to see which controller now holds.
  if (!receipt) {
    adopt_replacement_if_applied(context, pending);
    return unexpected(receipt.error());
  }
  if (auto ok = verify_contact_mutation_receipt(*receipt, pending, context.intent); !ok) {
    adopt_replacement_if_applied(context, pending);
    return unexpected(ok.error());
  }
  // The new controller is installed before the pending record is cleared, because that record
  // carries it; in the other order a failed store would lose the replacement key.
  if (pending.intent.contactPointMutation.operation == "rehome") {
    if (auto installed = store_replacement_contact_controller(context.owner.store, pending); !installed) {
      return unexpected(installed.error());
    }
  }
  // Until this succeeds the operation counts as retained, and preparing another change is refused.
  if (auto cleared = clear_pending_contact_mutation(context.owner); !cleared) return unexpected(cleared.error());
  return std::move(*receipt);
}

// A prepared record is handled first and yields a review; otherwise an approved pending one yields
// a receipt. Exactly one of the two fields is set on success.
Outcome<ContactRetry> retry_contact_mutation(const ContactMutationContext& context, std::string_view device_account_id,
                                             std::string_view operation_id) {
  auto prepared = load_prepared_contact_mutation(context.owner);
  if (!prepared) return unexpected(prepared.error());
  if (*prepared) {
    // A different operation id and a different account give the same refusal, and the record is
    // left alone.
    if ((*prepared)->operationId != operation_id ||
        (*prepared)->accountDigest != contact_account_digest(device_account_id)) {
      return fail(std::string(kPreparedOtherAccount));
    }
    // The review that comes back carries a new operation id, the intent's, which later calls must
    // use instead of the one passed in here.
    auto review = issue_contact_mutation_intent(context, **prepared);
    if (!review) return unexpected(review.error());
    return ContactRetry{std::move(*review), std::nullopt};
  }
  auto pending = find_pending_contact_mutation(context.owner, device_account_id, operation_id);
  if (!pending) return unexpected(pending.error());
  // An issued change that was never approved has nothing to resend; it must go through
  // apply_contact_mutation with its review digest and phrase.
  if (!pending->result) return fail(std::string(kNothingToRetry));
  auto receipt = submit_retained_contact_approval(context, *pending);
  if (!receipt) return unexpected(receipt.error());
  return ContactRetry{std::nullopt, std::move(*receipt)};
}

}  // namespace quillmarsh::contacts
