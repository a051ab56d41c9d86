// The pending protected-enrollment review slot and its two web-UI
// commands: show the held review, and discard it while nothing is signed.

#include "desktop/src/protected_profile/protected_enrollment_review.hpp"

#include "base/core/poison_mutex.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"

namespace quillmarsh::desktop {
namespace {

// The function-local static gives the process one slot, built on first use. The commands and the
// functions below reach it through here, so they share one lock.
PoisonMutex<std::optional<PendingProtectedEnrollmentReview>>& enrollment_review_slot() {
  static PoisonMutex<std::optional<PendingProtectedEnrollmentReview>> slot;
  return slot;
}

Outcome<JsonText> pending_protected_profile_enrollment(CommandCall&) {
  auto slot = enrollment_review_slot().lock();
  if (!slot) return fail(std::string(kEnrollmentReviewUnavailable));
  // The layers unwrap in order: *slot is the lock guard, **slot the optional, ***slot the review
  // itself.
  if (!(*slot)->has_value()) return json_null();
  return JsonText{json::write_text(kProtectedEnrollmentReviewView, (**slot)->view)};
}

Outcome<JsonText> cancel_protected_profile_enrollment(CommandCall& call) {
  auto handle = call.text("handle");
  if (!handle) return unexpected(handle.error());
  auto slot = enrollment_review_slot().lock();
  if (!slot) return fail(std::string(kEnrollmentReviewUnavailable));
  // The handle ties the cancel to the review that was shown: a page still showing handle A cannot
  // discard a held review with handle B.
  if (!(*slot)->has_value() || (**slot)->view.handle != *handle) return fail(std::string(kEnrollmentReviewChanged));
  if ((**slot)->signedApproval.has_value()) return fail(std::string(kEnrollmentApprovalSigned));
  (*slot)->reset();
  return json_null();
}

}  // namespace

// Same test as store_new_protected_enrollment_review but another sentence: this one serves the way
// back after a take, when a filled slot means another review came in meanwhile.
Outcome<void> retain_pending_protected_enrollment_review(PendingProtectedEnrollmentReview review) {
  auto slot = enrollment_review_slot().lock();
  if (!slot) return fail(std::string(kEnrollmentReviewUnavailable));
  if ((*slot)->has_value()) return fail(std::string(kEnrollmentReviewReplaced));
  **slot = std::move(review);
  return {};
}

// The lock is released on return, so the answer can be out of date at once; storing tests the slot
// again under its own lock.
Outcome<void> require_no_pending_protected_enrollment_review() {
  auto slot = enrollment_review_slot().lock();
  if (!slot) return fail(std::string(kEnrollmentReviewUnavailable));
  if ((*slot)->has_value()) return fail(std::string(kEnrollmentReviewPending));
  return {};
}

Outcome<void> store_new_protected_enrollment_review(PendingProtectedEnrollmentReview review) {
  auto slot = enrollment_review_slot().lock();
  if (!slot) return fail(std::string(kEnrollmentReviewUnavailable));
  if ((*slot)->has_value()) return fail(std::string(kEnrollmentReviewPending));
  **slot = std::move(review);
  return {};
}

Outcome<PendingProtectedEnrollmentReview> take_pending_protected_enrollment_review() {
  auto slot = enrollment_review_slot().lock();
  if (!slot) return fail(std::string(kEnrollmentReviewUnavailable));
  if (!(*slot)->has_value()) return fail(std::string(kEnrollmentReviewUnavailable));
  // Moving from the review leaves the optional engaged with a moved-from value, so the reset is
  // what makes the slot read as empty.
  PendingProtectedEnrollmentReview review = std::move(***slot);
  (*slot)->reset();
  return review;
}

Outcome<void> update_pending_protected_enrollment_review(
    const std::function<Outcome<void>(PendingProtectedEnrollmentReview&)>& change) {
  auto slot = enrollment_review_slot().lock();
  if (!slot) return fail(std::string(kEnrollmentReviewUnavailable));
  if (!(*slot)->has_value()) return fail(std::string(kEnrollmentReviewChanged));
  // Changes made before a failure stay in the slot, as nothing is rolled back. The callback must
  // not call this file's slot functions, which take the same lock.
  return change(***slot);
}

// An empty slot is a success here too, so clearing twice does no harm.
Outcome<void> clear_pending_protected_enrollment_review() {
  auto slot = enrollment_review_slot().lock();
  if (!slot) return fail(std::string(kEnrollmentReviewUnavailable));
  (*slot)->reset();
  return {};
}

std::vector<CommandEntry> protected_enrollment_review_commands() {
  return {
      {"pending_protected_profile_enrollment", CommandKind::sync, pending_protected_profile_enrollment},
      {"cancel_protected_profile_enrollment", CommandKind::sync, cancel_protected_profile_enrollment},
  };
}

}  // namespace quillmarsh::desktop
