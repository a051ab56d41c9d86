#pragma once

// The engine that carries a fresh-identity separation from the checkpoint
// its journal stands at to the end. It does none of the steps itself: the
// caller hands it six owner operations that talk to the account service and
// the other services. The engine decides when each runs, checks what each
// returns against the journal, and records every finished step before it
// starts the next, so an interruption anywhere leaves the journal at the last
// finished step and a later run goes on from there without repeating it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/core/result.hpp"
#include "base/time/utc_time.hpp"
#include "core/fresh_identity/separation_journal.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::fresh_identity {

enum class FreshIdentityErrorKind {
  Journal,
  CandidateSubstituted,
  CandidateSessionUnavailable,
  CandidateCustodyUnverified,
  SelectedCopyReceiptInvalid,
  ExplicitResumeRequired,
  OwnerOperationFailed,
};

struct FreshIdentityError {
  FreshIdentityErrorKind kind = FreshIdentityErrorKind::OwnerOperationFailed;
  // The journal's kind when kind is Journal.
  FreshIdentityJournalErrorKind journal = FreshIdentityJournalErrorKind::JournalInvalid;
  // The owner's own sentence when kind is OwnerOperationFailed.
  std::string ownerText;

  static FreshIdentityError of(FreshIdentityErrorKind kind) { return {kind, {}, {}}; }
  static FreshIdentityError owner(std::string text) {
    return {FreshIdentityErrorKind::OwnerOperationFailed, {}, std::move(text)};
  }
  static FreshIdentityError from(const FreshIdentityJournalError& error) {
    return {FreshIdentityErrorKind::Journal, error.kind, {}};
  }
  friend bool operator==(const FreshIdentityError&, const FreshIdentityError&) = default;
};

std::string format_fresh_identity_error(const FreshIdentityError& error);

template <class T>
using FreshIdentityResult = Result<T, FreshIdentityError>;

// The six steps as the desktop performs them. Each may block.
struct FreshIdentityOwnerOperations {
  std::function<FreshIdentityResult<std::optional<session::DesktopLinkedSession>>(std::string_view candidate)>
      load_candidate_session;
  std::function<FreshIdentityResult<session::DesktopLinkedSession>(std::string_view candidate)> provision_candidate;
  std::function<FreshIdentityResult<bool>(std::string_view candidate, const session::DesktopLinkedSession&)>
      verify_candidate_custody;
  std::function<FreshIdentityResult<FreshIdentityCopyReceipt>(
      std::string_view operation_id, std::string_view candidate_principal_id, const FreshIdentityCopyScope& scope)>
      copy_selected_data;
  std::function<FreshIdentityResult<void>(std::string_view closure_operation_id)> close_old_access;
  std::function<FreshIdentityResult<void>(std::string_view candidate)> activate_candidate;
};

// The attention reason a failed step leaves at the given checkpoint.
FreshIdentityAttentionReason fresh_identity_attention_reason(FreshIdentityCheckpoint checkpoint);

// The session is the candidate's, never the old principal's, and the
// principal recorded for the candidate when one is.
FreshIdentityResult<void> verify_fresh_identity_candidate_session(const FreshIdentitySeparationRecord& journal,
                                                                  const session::DesktopLinkedSession& session);

// Runs the pending steps from the stored checkpoint to the end and answers
// the journal as last written. A journal that needs intervention is left
// alone ("explicit resume"); a completed one is answered unchanged.
FreshIdentityResult<FreshIdentitySeparationRecord> advance_fresh_identity_separation(
    const FreshIdentityJournalEntry& entry, const FreshIdentityOwnerOperations& owners,
    std::string_view candidate_app_instance_id, UtcTime now);

// The person's explicit resume of a journal that needs intervention, then
// the advance above.
FreshIdentityResult<FreshIdentitySeparationRecord> resume_fresh_identity_separation(
    const FreshIdentityJournalEntry& entry, const FreshIdentityOwnerOperations& owners,
    std::string_view candidate_app_instance_id, UtcTime now);

}  // namespace quillmarsh::fresh_identity
