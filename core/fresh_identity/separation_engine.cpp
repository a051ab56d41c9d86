/*
 * Moves a pending journal forward one checkpoint at a time until it is completed, returning the
 * last written record. The advance loop hands the current record to run_step, which picks the
 * helper for its checkpoint; the helper calls the owner operations, checks their answers against
 * the record and then writes the next checkpoint through the journal functions. State between
 * steps lives in the stored journal, so the record each step returns is the input of the next.
 * When a step fails, the stored journal is marked as needing intervention, and from then on only
 * the explicit resume sets it pending again.
 */
#include "core/fresh_identity/separation_engine.hpp"

#include <utility>
#include <vector>

namespace quillmarsh::fresh_identity {
namespace {

using Kind = FreshIdentityErrorKind;
using Checkpoint = FreshIdentityCheckpoint;
using Status = FreshIdentityStatus;
using Session = session::DesktopLinkedSession;

// Both helpers return the unexpected wrapper rather than a concrete result, so the same call works
// in functions with different value types.
auto refuse(Kind kind) { return unexpected(FreshIdentityError::of(kind)); }
auto journal_failure(const FreshIdentityJournalError& error) { return unexpected(FreshIdentityError::from(error)); }

// Accepts exactly "sha256:" (7 characters) followed by 64 lowercase hex digits, hence 71 in total.
// Uppercase digits are refused. The length is tested first, so the substr(7) below starts within
// the text.
bool is_digest_text(std::string_view text) {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Turns the journal's three outcomes into two: a read failure keeps its own kind, and an empty
// entry, which the journal reader reports as success with no value, becomes OperationMissing here.
// Callers can then use the record without another null check.
FreshIdentityResult<FreshIdentitySeparationRecord> read_present(const FreshIdentityJournalEntry& entry) {
  auto read = read_fresh_identity_separation_journal(entry);
  if (!read) return journal_failure(read.error());
  if (!*read) return journal_failure({FreshIdentityJournalErrorKind::OperationMissing});
  return std::move(**read);
}

// Carries a journal result over to the engine's error type. The journal's kind is kept inside the
// new error, so the caller still sees, for example, TransitionInvalid and not just that the
// journal failed.
template <class T>
FreshIdentityResult<T> journaled(JournalResult<T> result) {
  if (!result) return journal_failure(result.error());
  return std::move(*result);
}

// A loaded candidate session that must exist and be the journal's.
FreshIdentityResult<Session> load_checked(const FreshIdentityOwnerOperations& owners,
                                          const FreshIdentitySeparationRecord& journal) {
  auto loaded = owners.load_candidate_session(journal.candidateAppInstanceId);
  if (!loaded) return unexpected(loaded.error());
  // A load that succeeds with no session is a refusal of its own; an error from the owner is
  // passed on unchanged above.
  if (!*loaded) return refuse(Kind::CandidateSessionUnavailable);
  if (auto checked = verify_fresh_identity_candidate_session(journal, **loaded); !checked) {
    return unexpected(checked.error());
  }
  return std::move(**loaded);
}

// Runs at prepared, when the record holds no candidate principal yet. If the run stops after the
// owner has provisioned but before the journal is written, the checkpoint is still prepared and
// the next run calls provision_candidate again for the same app instance.
FreshIdentityResult<FreshIdentitySeparationRecord> provision(const FreshIdentityJournalEntry& entry,
                                                             const FreshIdentityOwnerOperations& owners,
                                                             const FreshIdentitySeparationRecord& journal,
                                                             UtcTime now) {
  auto provisioned = owners.provision_candidate(journal.candidateAppInstanceId);
  if (!provisioned) return unexpected(provisioned.error());
  // With no candidate digest recorded, this check can only require the right app instance and a
  // principal other than the old one.
  if (auto checked = verify_fresh_identity_candidate_session(journal, *provisioned); !checked) {
    return unexpected(checked.error());
  }
  // What was provisioned must be what is now installed for the candidate.
  auto loaded = owners.load_candidate_session(journal.candidateAppInstanceId);
  if (!loaded) return unexpected(loaded.error());
  if (!*loaded || !(**loaded == *provisioned)) return refuse(Kind::CandidateSessionUnavailable);
  // From this write on the journal holds the digest of the candidate's principal, and later
  // session checks compare against it.
  return journaled(record_fresh_identity_candidate_provisioned(entry, (*loaded)->principalId, now));
}

FreshIdentityResult<FreshIdentitySeparationRecord> verify_custody(const FreshIdentityJournalEntry& entry,
                                                                  const FreshIdentityOwnerOperations& owners,
                                                                  const FreshIdentitySeparationRecord& journal,
                                                                  UtcTime now) {
  auto before = load_checked(owners, journal);
  if (!before) return unexpected(before.error());
  auto verified = owners.verify_candidate_custody(journal.candidateAppInstanceId, *before);
  if (!verified) return unexpected(verified.error());
  // The owner answering false is a completed check with a negative result, so it gets its own
  // kind; an error from the owner is returned as it came.
  if (!*verified) return refuse(Kind::CandidateCustodyUnverified);
  // The custody verified must still belong to the session installed now.
  auto after = load_checked(owners, journal);
  if (!after) return unexpected(after.error());
  // Both loads have already passed the journal check; this compares the two principal ids
  // directly, so the custody answer is recorded only for the principal it was asked about.
  if (after->principalId != before->principalId) return refuse(Kind::CandidateSessionUnavailable);
  return journaled(record_fresh_identity_custody_verified(entry, now));
}

// Receipts are collected in memory and recorded together after the last scope. If the third of
// four copies fails, the first two receipts are dropped, the checkpoint does not move, and a later
// run asks for all four again under the same operation id. With no scopes selected the loop does
// nothing and an empty list is recorded.
FreshIdentityResult<FreshIdentitySeparationRecord> copy_selected(const FreshIdentityJournalEntry& entry,
                                                                 const FreshIdentityOwnerOperations& owners,
                                                                 const FreshIdentitySeparationRecord& journal,
                                                                 UtcTime now) {
  auto candidate = load_checked(owners, journal);
  if (!candidate) return unexpected(candidate.error());
  std::vector<FreshIdentityCopyReceipt> receipts;
  for (const auto& scope : journal.selectedCopyScopes) {
    auto receipt = owners.copy_selected_data(journal.operationId, candidate->principalId, scope);
    if (!receipt) return unexpected(receipt.error());
    // The receipt must name the scope that was just asked for. The journal later compares the
    // receipts with the scopes as whole sets, so a swapped pair would not show up there; it is
    // caught here, one scope at a time.
    if (receipt->ownerFamily != scope.ownerFamily || receipt->category != scope.category ||
        !is_digest_text(receipt->receiptDigest)) {
      return refuse(Kind::SelectedCopyReceiptInvalid);
    }
    receipts.push_back(std::move(*receipt));
  }
  return journaled(record_fresh_identity_selected_data_copied(entry, std::move(receipts), now));
}

FreshIdentityResult<FreshIdentitySeparationRecord> close_old(const FreshIdentityJournalEntry& entry,
                                                             const FreshIdentityOwnerOperations& owners,
                                                             const FreshIdentitySeparationRecord& journal,
                                                             UtcTime now) {
  // The closure id was written to the journal by the step before, so it is already stored when the
  // owner is called. If the write below fails after a successful close, the next run repeats the
  // call with that same id.
  if (auto closed = owners.close_old_access(journal.closureOperationId); !closed) return unexpected(closed.error());
  return journaled(record_fresh_identity_old_access_closed(entry, now));
}

FreshIdentityResult<FreshIdentitySeparationRecord> switch_active(const FreshIdentityJournalEntry& entry,
                                                                 const FreshIdentityOwnerOperations& owners,
                                                                 const FreshIdentitySeparationRecord& journal,
                                                                 UtcTime now) {
  // Activation comes before the record of it. A lost write therefore leaves the journal at
  // old_access_closed, and the next run activates the same candidate again.
  if (auto activated = owners.activate_candidate(journal.candidateAppInstanceId); !activated) {
    return unexpected(activated.error());
  }
  return journaled(record_fresh_identity_active_switched(entry, now));
}

// One step for the checkpoint the journal stands at; the closure request
// only writes the id, which is derived from the operation, so a retry after
// a lost write names the same closure.
FreshIdentityResult<FreshIdentitySeparationRecord> run_step(const FreshIdentityJournalEntry& entry,
                                                            const FreshIdentityOwnerOperations& owners,
                                                            const FreshIdentitySeparationRecord& journal,
                                                            UtcTime now) {
  // Each case leads to exactly one checkpoint further on. A new checkpoint needs a case here, a
  // reason in fresh_identity_attention_reason and a place in the journal's validation.
  switch (journal.checkpoint) {
    case Checkpoint::prepared:
      return provision(entry, owners, journal, now);
    case Checkpoint::candidate_provisioned:
      return verify_custody(entry, owners, journal, now);
    case Checkpoint::candidate_custody_verified:
      return copy_selected(entry, owners, journal, now);
    case Checkpoint::selected_data_copied:
      return journaled(record_fresh_identity_closure_requested(
          entry, fresh_identity_closure_operation_id(journal.operationId), now));
    case Checkpoint::old_access_closure_requested:
      return close_old(entry, owners, journal, now);
    case Checkpoint::old_access_closed:
      return switch_active(entry, owners, journal, now);
    case Checkpoint::active_switched:
      break;
  }
  // A pending journal at the last checkpoint cannot pass validation.
  return journal_failure({FreshIdentityJournalErrorKind::TransitionInvalid});
}

// Best effort: a journal that cannot be marked (past its window, or changed
// meanwhile) stays as it is and the step's own failure is what the caller
// sees.
void mark_for_intervention(const FreshIdentityJournalEntry& entry, UtcTime now) {
  // The entry is read again rather than taken from the caller, so the reason matches the
  // checkpoint that is stored now.
  auto read = read_fresh_identity_separation_journal(entry);
  if (!read || !*read || (*read)->status != Status::pending) return;
  (void)mark_fresh_identity_needs_intervention(entry, fresh_identity_attention_reason((*read)->checkpoint), now);
}

}  // namespace

std::string format_fresh_identity_error(const FreshIdentityError& error) {
  switch (error.kind) {
    case Kind::Journal:
      return std::string(format_fresh_identity_journal_error(error.journal));
    case Kind::CandidateSubstituted:
      return "fresh identity candidate is substituted";
    case Kind::CandidateSessionUnavailable:
      return "fresh identity candidate session is unavailable or substituted";
    case Kind::CandidateCustodyUnverified:
      return "fresh identity candidate custody is unverified";
    case Kind::SelectedCopyReceiptInvalid:
      return "fresh identity selected-copy receipt is invalid";
    case Kind::ExplicitResumeRequired:
      return "fresh identity operation requires explicit resume";
    case Kind::OwnerOperationFailed:
      return "fresh identity owner operation failed: " + error.ownerText;
  }
  // Reached only for a value outside the enumerators; the switch returns for every named kind.
  return "fresh identity owner operation failed: " + error.ownerText;
}

// Maps the last finished checkpoint to what was being attempted next. A journal at
// candidate_provisioned, for example, failed while verifying custody, so the reason is
// candidate_custody_unverified. Asking for the closure and carrying it out share one reason.
FreshIdentityAttentionReason fresh_identity_attention_reason(FreshIdentityCheckpoint checkpoint) {
  using Reason = FreshIdentityAttentionReason;
  switch (checkpoint) {
    case Checkpoint::prepared:
      return Reason::candidate_provisioning_failed;
    case Checkpoint::candidate_provisioned:
      return Reason::candidate_custody_unverified;
    case Checkpoint::candidate_custody_verified:
      return Reason::selected_copy_incomplete;
    case Checkpoint::selected_data_copied:
    case Checkpoint::old_access_closure_requested:
      return Reason::old_access_closure_incomplete;
    case Checkpoint::old_access_closed:
      return Reason::local_switch_incomplete;
    case Checkpoint::active_switched:
      return Reason::residual_secret_exposure;
  }
  return Reason::residual_secret_exposure;
}

FreshIdentityResult<void> verify_fresh_identity_candidate_session(const FreshIdentitySeparationRecord& journal,
                                                                  const session::DesktopLinkedSession& session) {
  const std::string digest = principal_digest(session.principalId);
  // All three must hold: the candidate's app instance, a principal that is not the old one, and
  // the recorded candidate principal once there is one. An empty recorded digest means the
  // candidate has not been provisioned yet, so that last comparison is skipped.
  const bool own = session.appInstanceId == journal.candidateAppInstanceId &&
                   digest != journal.oldPrincipalDigest &&
                   (journal.candidatePrincipalDigest.empty() || digest == journal.candidatePrincipalDigest);
  if (!own) return refuse(Kind::CandidateSessionUnavailable);
  return {};
}

FreshIdentityResult<FreshIdentitySeparationRecord> advance_fresh_identity_separation(
    const FreshIdentityJournalEntry& entry, const FreshIdentityOwnerOperations& owners,
    std::string_view candidate_app_instance_id, UtcTime now) {
  auto journal = read_present(entry);
  if (!journal) return journal;
  // Checked before the status, so a wrong candidate is refused even for a completed journal. This
  // refusal happens outside the loop and does not mark the journal for intervention.
  if (candidate_app_instance_id != journal->candidateAppInstanceId ||
      candidate_app_instance_id == journal->oldAppInstanceId) {
    return refuse(Kind::CandidateSubstituted);
  }
  if (journal->status == Status::completed) return journal;
  if (journal->status == Status::needs_intervention) return refuse(Kind::ExplicitResumeRequired);
  // The loop ends when the last step sets the status to completed. The same now serves every step,
  // and the journal keeps the update times rising by itself: six steps from prepared with now at
  // T, later than the stored time, write T, T+1 ms and so on up to T+5 ms.
  while (journal->status == Status::pending) {
    auto next = run_step(entry, owners, *journal, now);
    if (!next) {
      // Marking comes before the return but cannot change the error, which was taken from the
      // failed step.
      mark_for_intervention(entry, now);
      return unexpected(next.error());
    }
    journal = std::move(next);
  }
  return journal;
}

FreshIdentityResult<FreshIdentitySeparationRecord> resume_fresh_identity_separation(
    const FreshIdentityJournalEntry& entry, const FreshIdentityOwnerOperations& owners,
    std::string_view candidate_app_instance_id, UtcTime now) {
  auto journal = read_present(entry);
  if (!journal) return journal;
  // A pending or completed journal skips this and goes straight to the advance, which continues
  // the first and returns the second unchanged.
  if (journal->status == Status::needs_intervention) {
    // The journal-level resume re-reads the entry and requires that it
    // still needs intervention.
    if (auto resumed = resume_fresh_identity_separation(entry, now); !resumed) return journal_failure(resumed.error());
  }
  return advance_fresh_identity_separation(entry, owners, candidate_app_instance_id, now);
}

}  // namespace quillmarsh::fresh_identity
