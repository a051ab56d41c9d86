// Actor-signed account synchronization: a device-account record enters the
// vault only on a fresh assertion signed by a trusted Actor key whose
// revision moves forward.

#include "account-service/src/operations/handlers.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;
constexpr std::string_view kSyncContract = "quillmarsh.desktop.device-account-actor-sync.v2";

// Compares only the ids that say who the account is. Revisions, alignment, selection and app
// instances may differ between two records of the same account, and a sync is there to bring such
// changes in.
bool same_identity(const DeviceAccountRecord& a, const DeviceAccountRecord& b) {
  return a.deviceAccountId == b.deviceAccountId && a.actorRegistrationId == b.actorRegistrationId &&
         a.actorAccountSpaceId == b.actorAccountSpaceId && a.actorEndpointId == b.actorEndpointId &&
         a.deviceFamilyId == b.deviceFamilyId;
}

}  // namespace

// The checks run in the order form, time, revision, signature, and the working state is untouched
// until the signature has verified. After that there are two outcomes: a record with a conflicting
// identity marks the stored one for reconciliation, any other replaces it or is added.
VaultResult<void> synchronize_actor_account(AccountServiceState& s, const Caller& caller, ActorAccountSyncAssertion a) {
  const UtcTime now = s.clock->now();
  const auto invalid = [] { return unexpected(AccountServiceError(K::InvalidActorSync)); };
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  // Must come before the check and before the signed text is built, as both use the record in the
  // form it has after this step.
  drop_empty_texts(a.record);
  if (auto ok = check_registry_record(a.record); !ok) return unexpected(ok.error());
  auto issued = parse_vault_timestamp(a.issuedAt);
  auto expires = parse_vault_timestamp(a.expiresAt);
  if (a.contract != kSyncContract || !is_opaque_identifier(a.assertionId) || !is_opaque_identifier(a.actorRuntimeId) ||
      !is_opaque_identifier(a.actorTrustKeyId) || a.revision < 1 || a.actorSignature.size() > 512 || !issued ||
      !expires) {
    return invalid();
  }
  if (*issued > now + std::chrono::seconds(30) || !(*expires > now) || !within_seconds_after(*expires, *issued, 300)) {
    return invalid();
  }
  const std::string id = a.record.deviceAccountId;
  auto& snap = s.working;
  // The revision must grow: with 5 stored, 5 and 4 are refused and 6 passes, so an assertion that
  // was already applied cannot be applied again.
  if (auto r = snap.accountSyncRevisions.find(id); r != snap.accountSyncRevisions.end() && !(r->second < a.revision)) {
    return invalid();
  }
  auto stored = snap.accounts.find(id);
  // Within the same account space an older space revision is refused, while an equal one passes.
  // Revisions of different spaces are not compared.
  if (stored != snap.accounts.end() && stored->second->actorAccountSpaceId == a.record.actorAccountSpaceId &&
      stored->second->actorAccountSpaceRevision > a.record.actorAccountSpaceRevision) {
    return invalid();
  }
  json::Value::Object signed_members{{"actorRuntimeId", a.actorRuntimeId}, {"actorTrustKeyId", a.actorTrustKeyId},
                                     {"assertionId", a.assertionId},       {"contract", a.contract},
                                     {"expiresAt", a.expiresAt},           {"issuedAt", a.issuedAt},
                                     {"record", json::to_value(kDeviceAccountRecord, a.record)},
                                     {"revision", a.revision}};
  const std::string signed_text = json::write_compact(json::Value(std::move(signed_members)));
  if (!verify_actor_signature(s.actorKeys, a.actorTrustKeyId, a.actorSignature, signed_text)) return invalid();

  // The signature is good but the id now stands for someone else's identity, so the stored record
  // is kept and only marked. The mark must precede the reconciliation, which revokes open
  // deliveries because the account is no longer "aligned".
  if (stored != snap.accounts.end() && !same_identity(stored->second, a.record)) {
    stored->second.change([](DeviceAccountRecord& r) { r.alignmentState = "reconciliation_required"; });
    reconcile_account_bootstraps(s, id);
    // Committed even though the call is then refused, so that the mark and the revocations are
    // kept. The stored sync revision does not move.
    if (auto c = commit_audited_change(s, "actor_account_reconciliation_required", id, caller, a.issuedAt); !c) {
      return c;
    }
    return invalid();
  }
  if (stored == snap.accounts.end()) {
    std::size_t pending = 0;
    if (snap.migration) {
      for (const auto& h : snap.migration->pendingAccounts) pending += h.deviceAccountId != id ? 1 : 0;
    }
    // At most 32 accounts, counting those still to migrate: 20 stored and 11 pending leave room
    // for one more, 20 and 12 do not. A pending hint for this same id is not counted, because the
    // new record takes its place.
    if (snap.accounts.size() + pending > 31) return invalid();
  }
  DeviceAccountRecord record = std::move(a.record);
  if (stored != snap.accounts.end()) {
    // Selection is this device's own choice, so an update keeps the stored flags whatever the
    // assertion says.
    record.selected = stored->second->selected;
    record.defaultAccount = stored->second->defaultAccount;
  } else if (!snap.accounts.empty()) {
    // Only an account whose flags this clears becomes a new object.
    for (auto& [key, other] : snap.accounts) {
      if (!other->selected && !other->defaultAccount) continue;
      other.change([](DeviceAccountRecord& r) {
        r.selected = false;
        r.defaultAccount = false;
      });
    }
    // A further account arrives unselected and the others have just been cleared, so the person
    // has to choose through select_account. Only the first account in an empty vault keeps the
    // flags it came with.
    record.selected = false;
    record.defaultAccount = false;
  }
  const std::string account_id = id;
  snap.accounts[account_id] = std::move(record);
  snap.accountSyncRevisions[account_id] = a.revision;
  if (snap.migration) {
    std::erase_if(snap.migration->pendingAccounts,
                  [&](const MigrationAccountHint& h) { return h.deviceAccountId == account_id; });
    // An empty migration is dropped along with its last hint.
    if (snap.migration->pendingAccounts.empty()) snap.migration.reset();
  }
  // Must follow the replacement, since requests and deliveries are judged against the record that
  // is stored now.
  reconcile_account_bootstraps(s, account_id);
  return commit_audited_change(s, "actor_account_synchronized", account_id, caller, a.issuedAt);
}

}  // namespace quillmarsh::account_service
