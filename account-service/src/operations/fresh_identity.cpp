// The fresh-identity logical credential slot: a physical app instance
// prepares a new logical identity, closes the old identity's access (the
// old device account is removed on an Actor receipt) and activates the new
// one once it has enrolled its host presence.

#include "account-service/src/operations/handlers.hpp"
#include "account-service/src/record_predicates.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;
using Slot = FreshIdentityCredentialSlotRecord;

AccountServiceError slot_error(K kind) { return AccountServiceError(kind); }
AccountServiceError bad_slot() { return invalid_record("fresh identity logical credential slot"); }

}  // namespace

// Answers from the stored slot when there is one and otherwise builds a default without storing
// it, so asking never changes the vault or writes an audit event. In the default the physical and
// the active instance are both the caller's own id. prepare_fresh_identity_credential_slot starts
// from this same answer, which is why a first rotation needs no branch of its own.
VaultResult<Slot> describe_fresh_identity_credential_slot(AccountServiceState& s, const Caller& caller,
                                                          const std::string& now_text) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  auto now = parse_vault_timestamp(now_text);
  if (!now) return unexpected(invalid_record("fresh identity slot timestamp"));
  if (caller.applicationId != kDesktopApplication) return unexpected(slot_error(K::Unauthorized));
  auto found = s.working.freshIdentityCredentialSlots.find(caller.appInstanceId);
  if (found != s.working.freshIdentityCredentialSlots.end()) {
    if (!validate_fresh_identity_credential_slot(found->second)) return unexpected(bad_slot());
    return found->second;
  }
  return Slot{std::string(kFreshIdentitySlotContract), caller.appInstanceId, caller.appInstanceId, "", "", "",
              format_rfc3339_utc_offset(*now)};
}

// First step of a rotation: it records the candidate and its expiry while the old instance stays
// active. Closing and activating later have to name the same pair of instances.
VaultResult<Slot> prepare_fresh_identity_credential_slot(AccountServiceState& s, const Caller& caller,
                                                         const PrepareFreshIdentityCredentialSlot& p) {
  auto now = parse_vault_timestamp(p.now);
  if (!now) return unexpected(invalid_record("fresh identity slot timestamp"));
  auto expires = parse_vault_timestamp(p.expiresAt);
  if (!expires) return unexpected(invalid_record("fresh identity slot expiry"));
  // This call also does the caller policy and desktop application checks, so it has to come before
  // anything below relies on the caller.
  auto current = describe_fresh_identity_credential_slot(s, caller, p.now);
  if (!current) return current;
  // The expiry has to fall within 604800 seconds of now, which is seven days. The caller's own
  // physical id is refused as a candidate even when it is no longer active: once physical A has
  // moved to B, going back to A passes the active comparison but fails the last one.
  if (!within_seconds_after(*expires, *now, 604800) || !is_opaque_identifier(p.expectedActiveAppInstanceId) ||
      !is_opaque_identifier(p.candidateAppInstanceId) || current->activeAppInstanceId != p.expectedActiveAppInstanceId ||
      p.candidateAppInstanceId == p.expectedActiveAppInstanceId || p.candidateAppInstanceId == caller.appInstanceId) {
    return unexpected(slot_error(K::Unauthorized));
  }
  const auto& slots = s.working.freshIdentityCredentialSlots;
  if (is_claimed_by_other_slot(slots, caller.appInstanceId, p.candidateAppInstanceId)) {
    return unexpected(slot_error(K::Unauthorized));
  }
  // A repeat with the same candidate and the same expiry text gets the stored slot back without a
  // new commit, so a lost answer can be retried. A different candidate or expiry does not replace
  // the pending one.
  if (!current->pendingCandidateAppInstanceId.empty()) {
    if (current->pendingCandidateAppInstanceId == p.candidateAppInstanceId &&
        current->pendingExpiresAt == p.expiresAt) {
      return current;
    }
    return unexpected(slot_error(K::AccountChoiceRequired));
  }
  // The limit is tested only for a caller without a stored slot, since overwriting an existing
  // entry does not grow the map.
  const bool stored = s.working.freshIdentityCredentialSlots.contains(caller.appInstanceId);
  if (!stored && s.working.freshIdentityCredentialSlots.size() >= kMaxSlots) {
    return unexpected(invalid_record("bounded fresh identity logical credential slots"));
  }
  Slot slot{std::string(kFreshIdentitySlotContract), caller.appInstanceId, p.expectedActiveAppInstanceId,
            p.candidateAppInstanceId,   p.expiresAt,          "",
            p.now};
  if (!validate_fresh_identity_credential_slot(slot)) return unexpected(bad_slot());
  // The edit goes into the working snapshot first and is then committed; a failed commit puts the
  // last committed snapshot back, so no undo is needed here.
  s.working.freshIdentityCredentialSlots[caller.appInstanceId] = slot;
  if (auto c = commit_audited_change(s, "fresh_identity_candidate_prepared", caller.appInstanceId, caller, p.now); !c) {
    return unexpected(c.error());
  }
  return slot;
}

// Second step, made of two commits: the old identity's device account is removed, then the closure
// id is written into the slot. The pending candidate stays in place for activation.
VaultResult<Slot> close_fresh_identity_old_access(AccountServiceState& s, const Caller& caller,
                                                  const CloseFreshIdentityOldAccess& p) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  if (caller.applicationId != kDesktopApplication || !is_fresh_identity_closure_operation_id(p.closureOperationId) ||
      !parse_vault_timestamp(p.now)) {
    return unexpected(slot_error(K::Unauthorized));
  }
  auto found = s.working.freshIdentityCredentialSlots.find(caller.appInstanceId);
  if (found == s.working.freshIdentityCredentialSlots.end()) return unexpected(slot_error(K::AccountUnavailable));
  if (!validate_fresh_identity_credential_slot(found->second)) return unexpected(bad_slot());
  // Taken by value because a failed commit replaces the whole working snapshot, after which an
  // iterator found earlier no longer points into it.
  const Slot current = found->second;
  if (current.activeAppInstanceId != p.expectedOldAppInstanceId ||
      current.pendingCandidateAppInstanceId != p.candidateAppInstanceId) {
    return unexpected(slot_error(K::Unauthorized));
  }
  // The same closure id again is a retry and must return before the removal below, which would
  // otherwise run a second time. A different id is refused once one is recorded.
  if (current.completedClosureOperationId == p.closureOperationId) return current;
  if (!current.completedClosureOperationId.empty()) return unexpected(slot_error(K::Unauthorized));
  // The slot still names the old instance as active, so resolving here yields the old identity,
  // and the removal runs as that identity.
  auto old_caller = resolve_logical_caller(s, caller);
  if (!old_caller) return unexpected(old_caller.error());
  if (auto removed = remove_device_account(s, *old_caller, p.receipt, p.now); !removed) {
    return unexpected(removed.error());
  }
  // The removal is committed; a failure below keeps it.
  auto again = s.working.freshIdentityCredentialSlots.find(caller.appInstanceId);
  if (again == s.working.freshIdentityCredentialSlots.end()) return unexpected(slot_error(K::AccountUnavailable));
  Slot slot = again->second;
  slot.completedClosureOperationId = p.closureOperationId;
  slot.updatedAt = p.now;
  if (!validate_fresh_identity_credential_slot(slot)) return unexpected(bad_slot());
  again->second = slot;
  if (auto c = commit_audited_change(s, "fresh_identity_old_access_closed", caller.appInstanceId, caller, p.now); !c) {
    return unexpected(c.error());
  }
  return slot;
}

// Last step: the candidate becomes the active instance, provided the closure was recorded under
// the same operation id and the candidate has enrolled its presence.
VaultResult<Slot> activate_fresh_identity_credential_slot(AccountServiceState& s, const Caller& caller,
                                                          const ActivateFreshIdentityCredentialSlot& p) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  auto now = parse_vault_timestamp(p.now);
  if (!now) return unexpected(invalid_record("fresh identity slot timestamp"));
  if (caller.applicationId != kDesktopApplication || !is_fresh_identity_closure_operation_id(p.closureOperationId)) {
    return unexpected(slot_error(K::Unauthorized));
  }
  auto found = s.working.freshIdentityCredentialSlots.find(caller.appInstanceId);
  if (found == s.working.freshIdentityCredentialSlots.end()) return unexpected(slot_error(K::AccountUnavailable));
  if (!validate_fresh_identity_credential_slot(found->second)) return unexpected(bad_slot());
  const Slot current = found->second;
  // Recognises a repeated activation by its end state. It has to precede the expiry parse, because
  // a completed activation has cleared pendingExpiresAt.
  if (current.activeAppInstanceId == p.candidateAppInstanceId && current.pendingCandidateAppInstanceId.empty() &&
      current.completedClosureOperationId == p.closureOperationId) {
    return current;
  }
  auto pending_expires = parse_rfc3339(current.pendingExpiresAt);
  if (!pending_expires) return unexpected(invalid_record("fresh identity slot expiry"));
  const bool enrolled =
      has_active_presence_binding(s.working.keysteadHostPresenceBindings, caller, p.candidateAppInstanceId);
  // The comparison with the expiry is strict: for an expiry of 12:00:00, a request at 11:59:59 can
  // pass and one at 12:00:00 is refused.
  if (current.activeAppInstanceId != p.expectedOldAppInstanceId ||
      current.pendingCandidateAppInstanceId != p.candidateAppInstanceId ||
      current.completedClosureOperationId != p.closureOperationId || !(*now < *pending_expires) || !enrolled) {
    return unexpected(slot_error(K::Unauthorized));
  }
  Slot slot = current;
  slot.activeAppInstanceId = p.candidateAppInstanceId;
  // Only the pending fields are cleared. The completed closure id stays, since the retry test
  // above compares it.
  slot.pendingCandidateAppInstanceId.clear();
  slot.pendingExpiresAt.clear();
  slot.updatedAt = p.now;
  if (!validate_fresh_identity_credential_slot(slot)) return unexpected(bad_slot());
  // Every binding of the old instance goes in the same commit as the switch, so a failed commit
  // brings back both the bindings and the old active id.
  std::erase_if(s.working.keysteadHostPresenceBindings,
                [&](const auto& e) { return e.second.appInstanceId == p.expectedOldAppInstanceId; });
  s.working.freshIdentityCredentialSlots[caller.appInstanceId] = slot;
  if (auto c = commit_audited_change(s, "fresh_identity_candidate_activated", caller.appInstanceId, caller, p.now);
      !c) {
    return unexpected(c.error());
  }
  return slot;
}

}  // namespace quillmarsh::account_service
