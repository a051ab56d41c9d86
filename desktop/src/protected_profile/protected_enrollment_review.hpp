#pragma once

// The one protected-profile enrollment review of the process, waiting for
// the person: what the enrollment feature prepared, and the signed approval
// once there is one, until that approval has been submitted. The web UI may
// look at the held review and discard it while nothing has been signed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::desktop {

struct ProtectedSignerContext;

inline constexpr std::string_view kEnrollmentReviewUnavailable = "Protected enrollment review is unavailable.";
inline constexpr std::string_view kEnrollmentReviewReplaced =
    "Another protected enrollment review replaced the pending operation.";
inline constexpr std::string_view kEnrollmentReviewChanged = "The protected enrollment review changed or is unavailable.";
inline constexpr std::string_view kEnrollmentReviewPending = "A protected enrollment review is already pending.";
inline constexpr std::string_view kEnrollmentApprovalSigned =
    "The approval was already signed and must be submitted or allowed to expire.";

struct ProtectedEnrollmentReviewView {
  std::string handle;
  std::string enrollmentId;
  std::string memberId;
  std::string memberRole;
  std::string effect;
  std::int64_t expiresAt = 0;
  std::int64_t enrollmentExpiresAt = 0;
  std::string confirmation;
  friend bool operator==(const ProtectedEnrollmentReviewView&, const ProtectedEnrollmentReviewView&) = default;
};

inline const auto kProtectedEnrollmentReviewView = json::record<ProtectedEnrollmentReviewView>(
    "ProtectedEnrollmentReviewView", json::field("handle", &ProtectedEnrollmentReviewView::handle),
    json::field("enrollmentId", &ProtectedEnrollmentReviewView::enrollmentId),
    json::field("memberId", &ProtectedEnrollmentReviewView::memberId),
    json::field("memberRole", &ProtectedEnrollmentReviewView::memberRole),
    json::field("effect", &ProtectedEnrollmentReviewView::effect),
    json::field("expiresAt", &ProtectedEnrollmentReviewView::expiresAt),
    json::field("enrollmentExpiresAt", &ProtectedEnrollmentReviewView::enrollmentExpiresAt),
    json::field("confirmation", &ProtectedEnrollmentReviewView::confirmation));

// What the slot holds: the view the person sees, whatever else the
// enrollment feature keeps to sign and submit (its own record, held whole),
// the signed approval once it exists, and the host context the review was
// prepared with, which the approval reuses unchanged.
struct PendingProtectedEnrollmentReview {
  ProtectedEnrollmentReviewView view;
  json::Value prepared;
  std::optional<json::Value> signedApproval;
  std::shared_ptr<const ProtectedSignerContext> context = {};
};

// Puts a prepared review into the empty slot; a held one is never replaced.
Outcome<void> retain_pending_protected_enrollment_review(PendingProtectedEnrollmentReview review);
// Fails with "A protected enrollment review is already pending." while one
// is held.
Outcome<void> require_no_pending_protected_enrollment_review();
// Puts a new review into the empty slot; while one is held the new one is
// dropped with "A protected enrollment review is already pending.".
Outcome<void> store_new_protected_enrollment_review(PendingProtectedEnrollmentReview review);
// Moves the held review out, leaving the slot empty (nothing held:
// "Protected enrollment review is unavailable.").
Outcome<PendingProtectedEnrollmentReview> take_pending_protected_enrollment_review();
// Runs `change` on the held review under the slot's lock (nothing held:
// the changed-or-unavailable sentence).
Outcome<void> update_pending_protected_enrollment_review(
    const std::function<Outcome<void>(PendingProtectedEnrollmentReview&)>& change);
// Empties the slot once the signed approval has been submitted.
Outcome<void> clear_pending_protected_enrollment_review();

}  // namespace quillmarsh::desktop
