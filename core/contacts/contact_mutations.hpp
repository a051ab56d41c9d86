#pragma once

// Moving a contact-point change through its stages: prepared here, issued as
// a signing intent with a readable review by the actor service, approved by
// the person with the exact review and a typed phrase and signed by this
// computer's protected host key, then consumed and applied against an
// immutable receipt. Every stage is retained first, so a failed step can be
// retried with the same data or cancelled.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/contacts/contact_intent_checks.hpp"
#include "core/contacts/contact_lifecycle.hpp"
#include "core/contacts/contact_preparation.hpp"
#include "core/contacts/retained_operations.hpp"

namespace quillmarsh::contacts {

inline constexpr std::string_view kReviewDigestDomain = "quillmarsh.desktop.contact-review.v1\n";
inline constexpr std::string_view kPreparedIdPrefix = "cprep_";
inline constexpr std::string_view kSigningResultContract = "quillmarsh.keystead.signing-result.v1";

inline constexpr std::string_view kRevokePhrase = "PERMANENTLY REVOKE PUBLIC CONTACT POINTS";
inline constexpr std::string_view kRehomePhrase = "REHOME PUBLIC CONTACT POINT CONTROLLER";
inline constexpr std::string_view kChangePhrase = "APPROVE PUBLIC CONTACT POINT CHANGE";

inline constexpr std::string_view kRetainedFirst = "Finish, retry, or cancel the retained contact-point operation first.";
inline constexpr std::string_view kInvalidOperation = "Invalid contact operation.";
inline constexpr std::string_view kInvalidIssuance = "Actor returned an invalid contact signing intent.";
inline constexpr std::string_view kApprovalMissing = "The retained approval result is missing.";
inline constexpr std::string_view kApprovalInvalid = "The retained approval result is invalid.";
inline constexpr std::string_view kNothingToRetry = "This operation has no approved result to retry.";
inline constexpr std::string_view kReviewChanged = "The displayed review changed. No approval was submitted.";
inline constexpr std::string_view kConfirmationRequired = "The exact high-risk confirmation is required.";
inline constexpr std::string_view kRetainedIntentInvalid = "The retained contact intent is invalid.";
inline constexpr std::string_view kRetainedIntentExpired = "The retained contact intent expired. Prepare a fresh review.";
inline constexpr std::string_view kResultNotBound = "The protected contact signing result does not match the exact intent.";

// Everything one contact-point request gives the change flows.
struct ContactMutationContext {
  ContactLifecycleContext lifecycle;
  ContactOwner owner;
  ContactIntentContext intent;
  // Signs an intent with this computer's protected host key.
  std::function<Outcome<keystead::ContactSigningResult>(const keystead::ContactSigningIntent&)> sign_intent;
  const Clock* clock = &system_clock();
  crypto::FillRandom random = crypto::system_random;
};

struct ContactReview {
  std::string operationId;
  std::string reviewDigest;
  json::Value review;
  std::string intentExpiresAt;
};

struct ContactChangeRequest {
  std::string operation;  // "enroll", "advance", "rehome" or "revoke"
  std::string subjectId;
  ContactScope scope;
  std::vector<ContactPointInput> points;
  std::int64_t expiresAt = 0;
};

std::string_view contact_confirmation_phrase(std::string_view operation);

Outcome<ContactReview> prepare_contact_mutation(const ContactMutationContext& context,
                                                std::string_view device_account_id,
                                                const ContactChangeRequest& change);
Outcome<ContactReview> issue_contact_mutation_intent(const ContactMutationContext& context,
                                                     const PreparedMutation& prepared);
// Checks the person's approval and signs (once); the pending mutation holds
// the approved result afterwards.
Outcome<void> check_contact_change_approval(const ContactMutationContext& context, PendingMutation& pending,
                                            std::string_view displayed_review_digest, std::string_view confirmation);
// The receipt of the applied change.
Outcome<json::Value> apply_contact_mutation(const ContactMutationContext& context, std::string_view device_account_id,
                                            std::string_view operation_id, std::string_view displayed_review_digest,
                                            std::string_view confirmation);
Outcome<json::Value> submit_retained_contact_approval(const ContactMutationContext& context,
                                                      const PendingMutation& pending);

// A retry gives a new review (a prepared change issued again) or the
// receipt (an approved change submitted again).
struct ContactRetry {
  std::optional<ContactReview> review;
  std::optional<json::Value> receipt;
};
Outcome<ContactRetry> retry_contact_mutation(const ContactMutationContext& context, std::string_view device_account_id,
                                             std::string_view operation_id);

}  // namespace quillmarsh::contacts
