#pragma once

// Recovery promotion as the web UI drives it: the preparation (begin,
// resume, approve, retry, cancel, and the discard of a retained preparation
// that can be proven useless), and the protected failover takeover
// (approve, retry, pending). Each step's review waits in a process-wide slot
// behind its own mutex; every signed approval waits in the credential store
// until the Actor's answer to it has been checked.

#include <string_view>

namespace quillmarsh::desktop {

inline constexpr std::string_view kTakeoverOperationRunning = "A recovery takeover operation is already running.";
inline constexpr std::string_view kPreparationUnavailable = "Recovery takeover preparation is unavailable.";
inline constexpr std::string_view kTakeoverReviewUnavailable = "Recovery takeover review is unavailable.";
inline constexpr std::string_view kTakeoverCreationRunning = "A recovery takeover preparation is already running.";
inline constexpr std::string_view kTakeoverReviewPending = "A recovery takeover review is already pending.";
inline constexpr std::string_view kEvidenceOfAnotherPrincipal = "Recovery evidence belongs to another principal.";
inline constexpr std::string_view kPreparationAlreadyPending = "A recovery takeover preparation is already pending.";
inline constexpr std::string_view kRetainedBeginUnreconciled =
    "A retained recovery preparation already exists but could not be reconciled. No new authorization was created.";
inline constexpr std::string_view kRetainedResumeUnreconciled =
    "The exact retained recovery preparation could not be reconciled. Retry it without creating or signing another "
    "authorization.";
inline constexpr std::string_view kRetainedRetryUnavailable =
    "The exact retained recovery preparation is still unavailable. No new authorization was created or signed.";
inline constexpr std::string_view kNoCancellableReview = "No cancellable recovery preparation review is pending.";
inline constexpr std::string_view kScopeChangedNothingSigned =
    "The selected account, Actor authority, or recovery key changed. Nothing was signed.";
inline constexpr std::string_view kScopeChanged = "The selected account, Actor authority, or recovery key changed.";
inline constexpr std::string_view kUseExactRetry = "Recovery promises may already be retained; use the exact retry path.";
inline constexpr std::string_view kPreparationChangedNothingSigned = "The recovery preparation changed. Nothing was signed.";
inline constexpr std::string_view kCancelCannotRollBack =
    "Recovery promises may already have been consumed. Cancellation cannot claim rollback; resume or repair the exact "
    "takeover instead.";
inline constexpr std::string_view kPreparationChanged = "Recovery takeover preparation changed or is unavailable.";
inline constexpr std::string_view kEvidenceOfAnotherAccount =
    "Retained recovery evidence belongs to another account or authority.";
inline constexpr std::string_view kAccountOrAuthorityChanged =
    "The account or recovery authority changed. No approval was signed.";
inline constexpr std::string_view kRetainedTakeoverElsewhere =
    "The retained takeover belongs to another recovery authority.";
// Where the Actor's evidence turned out not to be this account's after the
// retained preparation was deleted: nothing is kept, and saying "retained"
// would promise a resume that has nothing to finish.
inline constexpr std::string_view kEvidenceNotKept =
    "The Actor's recovery evidence does not belong to the selected account or authority. Nothing was kept.";
// Where the Actor's evidence was this account's but the preparation's state
// could not take it (the slot was left unavailable meanwhile): the retained
// preparation is gone, and so is the evidence.
inline constexpr std::string_view kEvidenceNotRetained =
    "Recovery takeover preparation is unavailable. The Actor's recovery evidence could not be kept.";
// The discard of a retained preparation that can no longer be finished.
inline constexpr std::string_view kDiscardConfirmation = "DISCARD RETAINED PREPARATION";
inline constexpr std::string_view kDiscardConfirmationRequired = "The exact discard confirmation is required.";
inline constexpr std::string_view kNoRetainedPreparation = "No retained recovery preparation is stored.";
inline constexpr std::string_view kRetainedPreparationNotProvenUseless =
    "The retained recovery preparation may still be usable. Resume or retry it; nothing was discarded.";

// Empties both slots and clears both flags, as at program start.
void reset_recovery_promotion_state();

}  // namespace quillmarsh::desktop
