#pragma once

// The fresh-identity separation journal: the one durable record of moving
// this desktop to a fresh identity while the old one's access is closed. It
// names the old and the candidate identity, the last step that completed,
// whether the operation may proceed, waits for the person, or is complete,
// and the seven-day window it must finish in. Every read validates it whole;
// every change re-reads the stored record, checks the state it expects and
// writes the result back, verified by reading it again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/utc_time.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::fresh_identity {

enum class FreshIdentityStatus { pending, needs_intervention, completed };

enum class FreshIdentityCheckpoint {
  prepared,
  candidate_provisioned,
  candidate_custody_verified,
  selected_data_copied,
  old_access_closure_requested,
  old_access_closed,
  active_switched,
};

enum class FreshIdentityAttentionReason {
  candidate_provisioning_failed,
  candidate_custody_unverified,
  selected_copy_incomplete,
  old_access_closure_incomplete,
  local_switch_incomplete,
  residual_secret_exposure,
};

inline const auto kFreshIdentityStatus = json::choice<FreshIdentityStatus>({
    {"pending", FreshIdentityStatus::pending},
    {"needs_intervention", FreshIdentityStatus::needs_intervention},
    {"completed", FreshIdentityStatus::completed},
});

inline const auto kFreshIdentityCheckpoint = json::choice<FreshIdentityCheckpoint>({
    {"prepared", FreshIdentityCheckpoint::prepared},
    {"candidate_provisioned", FreshIdentityCheckpoint::candidate_provisioned},
    {"candidate_custody_verified", FreshIdentityCheckpoint::candidate_custody_verified},
    {"selected_data_copied", FreshIdentityCheckpoint::selected_data_copied},
    {"old_access_closure_requested", FreshIdentityCheckpoint::old_access_closure_requested},
    {"old_access_closed", FreshIdentityCheckpoint::old_access_closed},
    {"active_switched", FreshIdentityCheckpoint::active_switched},
});

inline const auto kFreshIdentityAttentionReason = json::choice<FreshIdentityAttentionReason>({
    {"candidate_provisioning_failed", FreshIdentityAttentionReason::candidate_provisioning_failed},
    {"candidate_custody_unverified", FreshIdentityAttentionReason::candidate_custody_unverified},
    {"selected_copy_incomplete", FreshIdentityAttentionReason::selected_copy_incomplete},
    {"old_access_closure_incomplete", FreshIdentityAttentionReason::old_access_closure_incomplete},
    {"local_switch_incomplete", FreshIdentityAttentionReason::local_switch_incomplete},
    {"residual_secret_exposure", FreshIdentityAttentionReason::residual_secret_exposure},
});

struct FreshIdentityCopyScope {
  std::string ownerFamily;
  std::string category;
  friend bool operator==(const FreshIdentityCopyScope&, const FreshIdentityCopyScope&) = default;
};

inline const auto kFreshIdentityCopyScope = json::record<FreshIdentityCopyScope>(
    "FreshIdentityCopyScope", json::field("ownerFamily", &FreshIdentityCopyScope::ownerFamily),
    json::field("category", &FreshIdentityCopyScope::category));

struct FreshIdentityCopyReceipt {
  std::string ownerFamily;
  std::string category;
  std::string receiptDigest;
  friend bool operator==(const FreshIdentityCopyReceipt&, const FreshIdentityCopyReceipt&) = default;
};

inline const auto kFreshIdentityCopyReceipt = json::record<FreshIdentityCopyReceipt>(
    "FreshIdentityCopyReceipt", json::field("ownerFamily", &FreshIdentityCopyReceipt::ownerFamily),
    json::field("category", &FreshIdentityCopyReceipt::category),
    json::field("receiptDigest", &FreshIdentityCopyReceipt::receiptDigest));

struct FreshIdentitySeparationRecord {
  std::string contract;
  std::string operationId;
  FreshIdentityStatus status = FreshIdentityStatus::pending;
  FreshIdentityCheckpoint checkpoint = FreshIdentityCheckpoint::prepared;
  std::string oldPrincipalDigest;
  std::string oldAppInstanceId;
  std::string candidateAppInstanceId;
  std::string candidatePrincipalDigest;
  std::vector<FreshIdentityCopyScope> selectedCopyScopes;
  std::vector<FreshIdentityCopyReceipt> copyReceipts;
  std::string closureOperationId;
  std::string attentionReason;
  std::string startedAt;
  std::string updatedAt;
  std::string expiresAt;
  friend bool operator==(const FreshIdentitySeparationRecord&, const FreshIdentitySeparationRecord&) = default;
};

inline const auto kFreshIdentitySeparationRecord = json::record<FreshIdentitySeparationRecord>(
    "FreshIdentitySeparationRecord", json::field("contract", &FreshIdentitySeparationRecord::contract),
    json::field("operationId", &FreshIdentitySeparationRecord::operationId),
    json::field("status", &FreshIdentitySeparationRecord::status, kFreshIdentityStatus),
    json::field("checkpoint", &FreshIdentitySeparationRecord::checkpoint, kFreshIdentityCheckpoint),
    json::field("oldPrincipalDigest", &FreshIdentitySeparationRecord::oldPrincipalDigest),
    json::field("oldAppInstanceId", &FreshIdentitySeparationRecord::oldAppInstanceId),
    json::field("candidateAppInstanceId", &FreshIdentitySeparationRecord::candidateAppInstanceId),
    json::field("candidatePrincipalDigest", &FreshIdentitySeparationRecord::candidatePrincipalDigest),
    json::field("selectedCopyScopes", &FreshIdentitySeparationRecord::selectedCopyScopes, kFreshIdentityCopyScope),
    json::field("copyReceipts", &FreshIdentitySeparationRecord::copyReceipts, kFreshIdentityCopyReceipt),
    json::field("closureOperationId", &FreshIdentitySeparationRecord::closureOperationId),
    json::field("attentionReason", &FreshIdentitySeparationRecord::attentionReason),
    json::field("startedAt", &FreshIdentitySeparationRecord::startedAt),
    json::field("updatedAt", &FreshIdentitySeparationRecord::updatedAt),
    json::field("expiresAt", &FreshIdentitySeparationRecord::expiresAt));

inline constexpr std::string_view kFreshIdentityJournalContract = "quillmarsh.fresh-identity-separation-journal.v1";
inline constexpr std::string_view kFreshIdentityJournalEntry = "fresh-identity-separation-journal-v1";
inline constexpr std::size_t kFreshIdentityJournalLimit = 16'384;

enum class FreshIdentityJournalErrorKind {
  OperationMissing,
  OperationAlreadyExists,
  JournalInvalid,
  TransitionInvalid,
  PersistenceFailed,
};

struct FreshIdentityJournalError {
  FreshIdentityJournalErrorKind kind;
  std::string_view sentence() const;
  friend bool operator==(const FreshIdentityJournalError&, const FreshIdentityJournalError&) = default;
};

std::string_view format_fresh_identity_journal_error(FreshIdentityJournalErrorKind kind);

template <class T>
using JournalResult = Result<T, FreshIdentityJournalError>;

// The opened journal entry: the credential store and the service name its
// entry lives under.
struct FreshIdentityJournalEntry {
  custody::CredentialStore store;
  std::string service = "com.tarnwick.desktop.quillmarsh";
};

// 3 to 192 bytes; a letter or digit first; then letters, digits and + - . : _ @.
bool is_valid_fresh_identity_id(std::string_view text) noexcept;
// "sha256:" and the lowercase hex SHA-256 of the principal id's bytes.
std::string principal_digest(std::string_view principal_id);
// UTC with exactly three fractional digits and "Z".
std::string format_fresh_identity_timestamp(UtcTime instant);
// now, or the stored time plus one millisecond when now is not later.
JournalResult<std::string> next_fresh_identity_update_time(std::string_view stored_updated_at, UtcTime now);

JournalResult<void> validate_fresh_identity_separation_record(const FreshIdentitySeparationRecord& record);

JournalResult<std::optional<FreshIdentitySeparationRecord>> read_fresh_identity_separation_journal(
    const FreshIdentityJournalEntry& entry);
JournalResult<void> write_fresh_identity_separation_journal(const FreshIdentityJournalEntry& entry,
                                                            const FreshIdentitySeparationRecord& record);

JournalResult<FreshIdentitySeparationRecord> begin_fresh_identity_separation(
    const FreshIdentityJournalEntry& entry, std::string_view operation_id, std::string_view old_principal_id,
    std::string_view old_app_instance_id, std::string_view candidate_app_instance_id,
    std::vector<FreshIdentityCopyScope> selected_copy_scopes, UtcTime now);

JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_candidate_provisioned(
    const FreshIdentityJournalEntry& entry, std::string_view candidate_principal_id, UtcTime now);
JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_custody_verified(
    const FreshIdentityJournalEntry& entry, UtcTime now);
JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_selected_data_copied(
    const FreshIdentityJournalEntry& entry, std::vector<FreshIdentityCopyReceipt> receipts, UtcTime now);
JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_closure_requested(
    const FreshIdentityJournalEntry& entry, std::string_view closure_operation_id, UtcTime now);
JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_old_access_closed(
    const FreshIdentityJournalEntry& entry, UtcTime now);
JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_active_switched(
    const FreshIdentityJournalEntry& entry, UtcTime now);
JournalResult<FreshIdentitySeparationRecord> mark_fresh_identity_needs_intervention(
    const FreshIdentityJournalEntry& entry, FreshIdentityAttentionReason reason, UtcTime now);
JournalResult<FreshIdentitySeparationRecord> resume_fresh_identity_separation(const FreshIdentityJournalEntry& entry,
                                                                              UtcTime now);
// Removes a journal whose window has passed unfinished: once the current
// time is after expiresAt nothing can be written to it any more, so without
// this it would block every later operation. The caller has had the person
// confirm and has asked the account service what was done; the stored
// record must still be the one that was judged (same operation, same
// update time), else transition invalid.
JournalResult<void> abandon_expired_fresh_identity_separation(const FreshIdentityJournalEntry& entry,
                                                              const FreshIdentitySeparationRecord& judged,
                                                              UtcTime now);
// Whether the journal's window has passed (now after expiresAt).
bool fresh_identity_journal_expired(const FreshIdentitySeparationRecord& record, UtcTime now);
// "fic_" and the first 48 hex digits of SHA-256 over the closure text of
// the operation id: the closure the account service records for it.
std::string fresh_identity_closure_operation_id(std::string_view operation_id);

// Removes a completed journal; an entry already gone counts as removed.
JournalResult<void> finish_fresh_identity_separation(const FreshIdentityJournalEntry& entry);

}  // namespace quillmarsh::fresh_identity
