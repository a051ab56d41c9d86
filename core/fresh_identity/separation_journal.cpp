/*
 * Keeps the one stored record of a separation, with rules on what it may contain and how it may
 * change. Starting it requires an empty entry; after that each change goes through transition,
 * which reads the record, checks its status or checkpoint, edits it, moves updatedAt forward and
 * writes it. Reading and writing both run the same validation, so a record that breaks a rule is
 * neither returned nor stored. The entry is removed in two ways: finish takes a completed record,
 * abandon takes an expired one that is not completed.
 */
#include "core/fresh_identity/separation_journal.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::fresh_identity {
namespace {

using JournalErrorKind = FreshIdentityJournalErrorKind;
using JournalStatus = FreshIdentityStatus;
using JournalCheckpoint = FreshIdentityCheckpoint;

// Seven days in seconds. It sets the expiry of a new record and is also the longest span
// validation accepts between start and expiry.
constexpr auto kWindow = std::chrono::seconds(604'800);
// Applies separately to the selected scopes and to the receipts.
constexpr std::size_t kListLimit = 16;

auto refuse_journal(JournalErrorKind kind) { return unexpected(FreshIdentityJournalError{kind}); }

// Orders by owner family first and by category within a family; the template serves scopes and
// receipts, which share these two fields.
template <class T>
bool pair_less(const T& a, const T& b) {
  return std::tie(a.ownerFamily, a.category) < std::tie(b.ownerFamily, b.category);
}

// Gives the stored lists an order that does not depend on how the caller supplied them. Validation
// compares sets and does not rely on it.
template <class T>
void sort_pairs(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), pair_less<T>);
}

// Returns nothing when an id is invalid or a pair occurs twice, and otherwise the set of pairs. An
// empty list yields an empty set, which counts as valid and is different from no set. Two entries
// may share a family as long as their categories differ.
template <class T>
std::optional<std::set<std::pair<std::string, std::string>>> distinct_pairs(const std::vector<T>& list) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& item : list) {
    if (!is_valid_fresh_identity_id(item.ownerFamily) || !is_valid_fresh_identity_id(item.category)) {
      return std::nullopt;
    }
    if (!pairs.emplace(item.ownerFamily, item.category).second) return std::nullopt;
  }
  return pairs;
}

// The record stores the reason as text, so it is matched against the names of the enumeration.
bool valid_reason_name(std::string_view name) {
  const auto& names = kFreshIdentityAttentionReason.names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A view only: the text must outlive the returned span.
std::span<const std::uint8_t> journal_text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Returns nothing both for an empty entry and for a store that cannot be read; the flag tells them
// apart. Callers must look at it before treating a missing text as an absent journal.
std::optional<std::string> read_entry_text(const FreshIdentityJournalEntry& entry, bool& unavailable) {
  auto read = custody::read_stored_credential(entry.store, entry.service, kFreshIdentityJournalEntry);
  unavailable = read.unavailable();
  if (!read.found()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
}

// Read, check the precondition, change, move updatedAt on, write.
JournalResult<FreshIdentitySeparationRecord> transition(
    const FreshIdentityJournalEntry& entry, UtcTime now,
    const std::function<bool(const FreshIdentitySeparationRecord&)>& precondition,
    const std::function<void(FreshIdentitySeparationRecord&)>& change) {
  auto stored = read_fresh_identity_separation_journal(entry);
  if (!stored) return unexpected(stored.error());
  if (!*stored) return refuse_journal(JournalErrorKind::OperationMissing);
  FreshIdentitySeparationRecord record = std::move(**stored);
  // The condition is tested on the record just read, not on one the caller holds, so a caller
  // working from an older checkpoint is refused and nothing is written.
  if (!precondition(record)) return refuse_journal(JournalErrorKind::TransitionInvalid);
  change(record);
  auto updated = next_fresh_identity_update_time(record.updatedAt, now);
  if (!updated) return unexpected(updated.error());
  record.updatedAt = std::move(*updated);
  // The write validates the changed record as a whole, so a change that leaves fields out of step
  // with the new checkpoint is refused here. The same goes for an updatedAt past expiresAt, which
  // means no transition succeeds after the window has ended.
  if (auto written = write_fresh_identity_separation_journal(entry, record); !written) {
    return unexpected(written.error());
  }
  return record;
}

// Builds the condition for the forward steps. Requiring the exact checkpoint means no step can be
// skipped or recorded twice, and requiring the status keeps a journal that needs intervention from
// moving until it is resumed.
auto at(JournalStatus status, JournalCheckpoint checkpoint) {
  return [status, checkpoint](const FreshIdentitySeparationRecord& r) {
    return r.status == status && r.checkpoint == checkpoint;
  };
}

}  // namespace

std::string_view format_fresh_identity_journal_error(FreshIdentityJournalErrorKind kind) {
  switch (kind) {
    case JournalErrorKind::OperationMissing:
      return "fresh identity operation is missing";
    case JournalErrorKind::OperationAlreadyExists:
      return "fresh identity operation already exists";
    case JournalErrorKind::JournalInvalid:
      return "fresh identity journal is invalid";
    case JournalErrorKind::TransitionInvalid:
      return "fresh identity transition is invalid";
    case JournalErrorKind::PersistenceFailed:
      return "fresh identity journal persistence failed";
  }
  return "fresh identity journal is invalid";
}

std::string_view FreshIdentityJournalError::sentence() const { return format_fresh_identity_journal_error(kind); }

bool is_valid_fresh_identity_id(std::string_view text) noexcept { return is_valid_bounded_opaque_id(text, 192); }

// The journal stores this digest in place of the principal id; sessions are compared by digesting
// their id in the same way.
std::string principal_digest(std::string_view principal_id) { return sha256_prefixed_hex(principal_id); }

std::string format_fresh_identity_timestamp(UtcTime instant) { return format_rfc3339_millis(instant); }

// Makes the new time strictly later than the stored one, even when the clock stands still or runs
// back. Stored .500 with now .900 gives .900; stored .500 with now .200 or .500 gives .501. The
// abandon check relies on this to notice any change to the record.
JournalResult<std::string> next_fresh_identity_update_time(std::string_view stored_updated_at, UtcTime now) {
  auto stored = parse_rfc3339(stored_updated_at);
  if (!stored) return refuse_journal(JournalErrorKind::JournalInvalid);
  // Whole milliseconds are what is written, so compare in them too.
  const auto stored_ms = UtcTime::from_unix_millis(stored->unix_millis());
  // Without dropping the finer part, a now of .5007 would count as later than a stored .500 and
  // then be written as .500 again, leaving the time unchanged.
  const auto now_ms = UtcTime::from_unix_millis(now.unix_millis());
  const UtcTime next = stored_ms < now_ms ? now_ms : stored_ms + std::chrono::milliseconds(1);
  return format_fresh_identity_timestamp(next);
}

// Checks the fields against each other as well as one by one, since the checkpoint decides which
// of them must be filled. The lambda lets every broken rule end in the same JournalInvalid.
JournalResult<void> validate_fresh_identity_separation_record(const FreshIdentitySeparationRecord& r) {
  auto started = parse_rfc3339(r.startedAt);
  auto updated = parse_rfc3339(r.updatedAt);
  auto expires = parse_rfc3339(r.expiresAt);
  const bool valid = [&] {
    if (!started || !updated || !expires) return false;
    if (r.contract != kFreshIdentityJournalContract) return false;
    if (!is_valid_fresh_identity_id(r.operationId) || !is_valid_fresh_identity_id(r.oldAppInstanceId)) return false;
    if (!is_valid_fresh_identity_id(r.candidateAppInstanceId) || r.candidateAppInstanceId == r.oldAppInstanceId) {
      return false;
    }
    if (!is_sha256_digest_text(r.oldPrincipalDigest)) return false;
    if (r.selectedCopyScopes.size() > kListLimit || r.copyReceipts.size() > kListLimit) return false;
    auto scopes = distinct_pairs(r.selectedCopyScopes);
    auto receipts = distinct_pairs(r.copyReceipts);
    if (!scopes || !receipts) return false;
    for (const auto& receipt : r.copyReceipts) {
      if (!is_sha256_digest_text(receipt.receiptDigest)) return false;
    }
    // Start, update and expiry must be in order, with equality allowed: a new record has startedAt
    // equal to updatedAt and a span of exactly the window.
    if (!(*started <= *updated && *updated <= *expires) || *expires - *started > kWindow) return false;
    // Holds in both directions: a completed record stands at the last checkpoint, and a record at
    // the last checkpoint is completed.
    if ((r.status == JournalStatus::completed) != (r.checkpoint == JournalCheckpoint::active_switched)) return false;
    // Also in both directions, so resuming must clear the reason together with the status.
    if ((r.status == JournalStatus::needs_intervention) != !r.attentionReason.empty()) return false;
    if (!r.attentionReason.empty() && !valid_reason_name(r.attentionReason)) return false;
    // The candidate's digest must be absent at prepared and present at every later checkpoint.
    if (r.checkpoint == JournalCheckpoint::prepared ? !r.candidatePrincipalDigest.empty()
                                             : !is_sha256_digest_text(r.candidatePrincipalDigest)) {
      return false;
    }
    // The comparison uses the declaration order of the checkpoints, so the enumerators must stay
    // in the order of the steps. The closure id is empty before the request is recorded and
    // required from then on.
    if (r.checkpoint < JournalCheckpoint::old_access_closure_requested ? !r.closureOperationId.empty()
                                                                : !is_valid_fresh_identity_id(r.closureOperationId)) {
      return false;
    }
    // Before the copy is recorded there may be no receipts at all; afterwards their pairs must
    // equal the selected scopes, with none missing and none extra. No scopes and no receipts also
    // match.
    if (r.checkpoint < JournalCheckpoint::selected_data_copied) return r.copyReceipts.empty();
    return *receipts == *scopes;
  }();
  if (!valid) return refuse_journal(JournalErrorKind::JournalInvalid);
  return {};
}

JournalResult<std::optional<FreshIdentitySeparationRecord>> read_fresh_identity_separation_journal(
    const FreshIdentityJournalEntry& entry) {
  bool unavailable = false;
  auto text = read_entry_text(entry, unavailable);
  if (!text) {
    if (unavailable) return refuse_journal(JournalErrorKind::PersistenceFailed);
    // An empty entry is a successful answer without a record. Begin depends on this to tell a free
    // entry from a failed read.
    return std::optional<FreshIdentitySeparationRecord>();
  }
  // The size is checked before parsing, so an oversized text is not handed to the JSON reader.
  if (text->size() > kFreshIdentityJournalLimit) return refuse_journal(JournalErrorKind::JournalInvalid);
  auto record = json::read_text(kFreshIdentitySeparationRecord, *text);
  if (!record) return refuse_journal(JournalErrorKind::JournalInvalid);
  if (auto valid = validate_fresh_identity_separation_record(*record); !valid) return unexpected(valid.error());
  return std::optional<FreshIdentitySeparationRecord>(std::move(*record));
}

JournalResult<void> write_fresh_identity_separation_journal(const FreshIdentityJournalEntry& entry,
                                                            const FreshIdentitySeparationRecord& record) {
  // Validation and the size limit come before the store is touched, so a refused record leaves the
  // earlier one in place.
  if (auto valid = validate_fresh_identity_separation_record(record); !valid) return unexpected(valid.error());
  const std::string text = json::write_text(kFreshIdentitySeparationRecord, record);
  if (text.size() > kFreshIdentityJournalLimit) return refuse_journal(JournalErrorKind::JournalInvalid);
  if (!custody::write_stored_credential(entry.store, entry.service, kFreshIdentityJournalEntry,
                                        SecretBytes(journal_text_bytes(text)))) {
    return refuse_journal(JournalErrorKind::PersistenceFailed);
  }
  // Read back twice: what the next reader finds must be exactly this text.
  for (int i = 0; i < 2; ++i) {
    bool unavailable = false;
    auto back = read_entry_text(entry, unavailable);
    // A mismatch is reported as a failed write, although the store may by then hold the new text.
    // Callers should read the entry again rather than assume the old record is still there.
    if (!back || *back != text) return refuse_journal(JournalErrorKind::PersistenceFailed);
  }
  return {};
}

// Any record already in the entry blocks a new one, including a completed or expired one; it has
// to be finished or abandoned first. The ids and scopes are not checked here but by the validation
// inside the write, so a bad one comes back as JournalInvalid.
JournalResult<FreshIdentitySeparationRecord> begin_fresh_identity_separation(
    const FreshIdentityJournalEntry& entry, std::string_view operation_id, std::string_view old_principal_id,
    std::string_view old_app_instance_id, std::string_view candidate_app_instance_id,
    std::vector<FreshIdentityCopyScope> selected_copy_scopes, UtcTime now) {
  auto stored = read_fresh_identity_separation_journal(entry);
  if (!stored) return unexpected(stored.error());
  if (*stored) return refuse_journal(JournalErrorKind::OperationAlreadyExists);
  sort_pairs(selected_copy_scopes);
  FreshIdentitySeparationRecord record;
  record.contract = std::string(kFreshIdentityJournalContract);
  record.operationId = std::string(operation_id);
  record.oldPrincipalDigest = principal_digest(old_principal_id);
  record.oldAppInstanceId = std::string(old_app_instance_id);
  record.candidateAppInstanceId = std::string(candidate_app_instance_id);
  record.selectedCopyScopes = std::move(selected_copy_scopes);
  record.startedAt = format_fresh_identity_timestamp(now);
  // Copied from startedAt so that the two are equal to the last digit.
  record.updatedAt = record.startedAt;
  record.expiresAt = format_fresh_identity_timestamp(now + kWindow);
  if (auto written = write_fresh_identity_separation_journal(entry, record); !written) {
    return unexpected(written.error());
  }
  return record;
}

JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_candidate_provisioned(
    const FreshIdentityJournalEntry& entry, std::string_view candidate_principal_id, UtcTime now) {
  const std::string digest = principal_digest(candidate_principal_id);
  // The digest and the checkpoint change in one write, because validation refuses either without
  // the other.
  return transition(entry, now, at(JournalStatus::pending, JournalCheckpoint::prepared), [&](auto& r) {
    r.candidatePrincipalDigest = digest;
    r.checkpoint = JournalCheckpoint::candidate_provisioned;
  });
}

JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_custody_verified(
    const FreshIdentityJournalEntry& entry, UtcTime now) {
  return transition(entry, now, at(JournalStatus::pending, JournalCheckpoint::candidate_provisioned),
                    [](auto& r) { r.checkpoint = JournalCheckpoint::candidate_custody_verified; });
}

JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_selected_data_copied(
    const FreshIdentityJournalEntry& entry, std::vector<FreshIdentityCopyReceipt> receipts, UtcTime now) {
  sort_pairs(receipts);
  return transition(entry, now, at(JournalStatus::pending, JournalCheckpoint::candidate_custody_verified),
                    [&](auto& r) {
                      // Receipts that do not cover the selected scopes exactly make the write
                      // fail, and the stored checkpoint stays at candidate_custody_verified.
                      r.copyReceipts = receipts;
                      r.checkpoint = JournalCheckpoint::selected_data_copied;
                    });
}

JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_closure_requested(
    const FreshIdentityJournalEntry& entry, std::string_view closure_operation_id, UtcTime now) {
  // Stores the id before the closure is carried out, so an interrupted closure can be repeated
  // under the same id.
  return transition(entry, now, at(JournalStatus::pending, JournalCheckpoint::selected_data_copied), [&](auto& r) {
    r.closureOperationId = std::string(closure_operation_id);
    r.checkpoint = JournalCheckpoint::old_access_closure_requested;
  });
}

JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_old_access_closed(
    const FreshIdentityJournalEntry& entry, UtcTime now) {
  return transition(entry, now, at(JournalStatus::pending, JournalCheckpoint::old_access_closure_requested),
                    [](auto& r) { r.checkpoint = JournalCheckpoint::old_access_closed; });
}

JournalResult<FreshIdentitySeparationRecord> record_fresh_identity_active_switched(
    const FreshIdentityJournalEntry& entry, UtcTime now) {
  return transition(entry, now, at(JournalStatus::pending, JournalCheckpoint::old_access_closed), [](auto& r) {
    // Status and checkpoint must change together, as validation ties completed to this checkpoint.
    r.status = JournalStatus::completed;
    r.checkpoint = JournalCheckpoint::active_switched;
  });
}

JournalResult<FreshIdentitySeparationRecord> mark_fresh_identity_needs_intervention(
    const FreshIdentityJournalEntry& entry, FreshIdentityAttentionReason reason, UtcTime now) {
  const std::string name = kFreshIdentityAttentionReason.name_of(reason);
  // Allowed at any checkpoint before completion, and again on a record already marked, in which
  // case the reason is replaced. The checkpoint is left alone, so a resume continues at the step
  // that failed.
  return transition(
      entry, now, [](const auto& r) { return r.status != JournalStatus::completed; },
      [&](auto& r) {
        r.status = JournalStatus::needs_intervention;
        r.attentionReason = name;
      });
}

JournalResult<FreshIdentitySeparationRecord> resume_fresh_identity_separation(const FreshIdentityJournalEntry& entry,
                                                                              UtcTime now) {
  // Only the status and the reason change; the work already recorded stays, and the record keeps
  // its original expiry.
  return transition(
      entry, now, [](const auto& r) { return r.status == JournalStatus::needs_intervention; },
      [](auto& r) {
        r.status = JournalStatus::pending;
        r.attentionReason.clear();
      });
}

bool fresh_identity_journal_expired(const FreshIdentitySeparationRecord& record, UtcTime now) {
  auto expires = parse_rfc3339(record.expiresAt);
  // An unreadable expiry cannot be in a validated record; treat it as passed.
  if (!expires) return true;
  // Strictly later, so a now equal to expiresAt is still within the window, matching the
  // validation that lets updatedAt equal it.
  return UtcTime::from_unix_millis(now.unix_millis()) > *expires;
}

// The same operation id gives the same closure id every time. The result is 52 characters long,
// "fic_" plus the first 48 of the 64 hex digits, well under the 192 allowed for ids. Changing the
// prefix text or the cut would give a retried operation a different closure.
std::string fresh_identity_closure_operation_id(std::string_view operation_id) {
  const std::string text = "quillmarsh.fresh-identity.closure.v1\n" + std::string(operation_id) + "\n";
  return "fic_" + crypto::to_hex(crypto::sha256(text)).substr(0, 48);
}

JournalResult<void> abandon_expired_fresh_identity_separation(const FreshIdentityJournalEntry& entry,
                                                              const FreshIdentitySeparationRecord& judged,
                                                              UtcTime now) {
  auto stored = read_fresh_identity_separation_journal(entry);
  if (!stored) return unexpected(stored.error());
  if (!*stored) return refuse_journal(JournalErrorKind::OperationMissing);
  const auto& record = **stored;
  // The caller passes the record it based its decision on. Since each transition moves updatedAt
  // forward, the same operation id and the same updatedAt mean the stored record has not been
  // changed by a transition since then.
  if (record.status == JournalStatus::completed || !fresh_identity_journal_expired(record, now) ||
      record.operationId != judged.operationId || record.updatedAt != judged.updatedAt) {
    return refuse_journal(JournalErrorKind::TransitionInvalid);
  }
  auto removed = custody::delete_stored_credential(entry.store, entry.service, kFreshIdentityJournalEntry);
  if (!removed) {
    bool unavailable = false;
    // A failed delete still counts as success if the entry turns out to be gone. It is an error
    // only when the text is still there or the store cannot say.
    if (read_entry_text(entry, unavailable) || unavailable) return refuse_journal(JournalErrorKind::PersistenceFailed);
  }
  return {};
}

JournalResult<void> finish_fresh_identity_separation(const FreshIdentityJournalEntry& entry) {
  auto stored = read_fresh_identity_separation_journal(entry);
  if (!stored) return unexpected(stored.error());
  if (!*stored) return refuse_journal(JournalErrorKind::OperationMissing);
  // A record that is pending or needs intervention is kept, because it is what a later run
  // continues from.
  if ((*stored)->status != JournalStatus::completed) return refuse_journal(JournalErrorKind::TransitionInvalid);
  auto removed = custody::delete_stored_credential(entry.store, entry.service, kFreshIdentityJournalEntry);
  if (!removed) {
    bool unavailable = false;
    if (read_entry_text(entry, unavailable) || unavailable) return refuse_journal(JournalErrorKind::PersistenceFailed);
  }
  return {};
}

}  // namespace quillmarsh::fresh_identity
