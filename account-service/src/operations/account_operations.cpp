// Whole device accounts: listing, logout, removal on an Actor lifecycle
// receipt, selection, the migration listing and the bootstrap disposition.

#include <algorithm>

#include "account-service/src/operations/handlers.hpp"
#include "account-service/src/record_predicates.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;

AccountServiceError err(K kind) { return AccountServiceError(kind); }

constexpr std::string_view kReceiptContract = "quillmarsh.desktop.device-account-lifecycle-receipt.v1";

// The nine fields other than the signature, keys in byte order, compact.
std::string receipt_signed_text(const ActorLifecycleReceipt& r) {
  // The signature itself is left out, since it cannot cover its own bytes. A changed key, member
  // order or spacing gives other bytes, and receipts signed over the former text then no longer
  // verify.
  json::Value::Object o{{"actorRuntimeId", r.actorRuntimeId}, {"actorTrustKeyId", r.actorTrustKeyId},
                        {"contract", r.contract},             {"deviceAccountId", r.deviceAccountId},
                        {"enrollmentId", r.enrollmentId},     {"expiresAt", r.expiresAt},
                        {"issuedAt", r.issuedAt},             {"operation", r.operation},
                        {"receiptId", r.receiptId}};
  return json::write_compact(json::Value(std::move(o)));
}

// The cheap checks run first and the signature last. Each failure gives the same plain false,
// which remove_device_account reports as RemoteRevocationRequired, so the caller does not learn
// which check refused the receipt.
bool receipt_is_fresh_and_signed(const AccountServiceState& s, const ActorLifecycleReceipt& r, const std::string& now) {
  auto now_t = parse_vault_timestamp(now);
  if (!now_t || r.contract != kReceiptContract || r.operation != kLifecycleOperation) return false;
  for (const std::string* id : {&r.receiptId, &r.deviceAccountId, &r.enrollmentId, &r.actorRuntimeId,
                                &r.actorTrustKeyId}) {
    if (!is_opaque_identifier(*id)) return false;
  }
  // A bound on the text before anything decodes it; the form that verify_actor_signature accepts
  // is a prefix, the key id and the base64 of 64 bytes.
  if (r.actorSignature.size() > 512) return false;
  auto issued = parse_vault_timestamp(r.issuedAt);
  auto expires = parse_vault_timestamp(r.expiresAt);
  if (!issued || !expires) return false;
  // With now at 12:00:00, a receipt issued at 12:00:30 still passes, which allows for clocks that
  // differ, and one issued at 12:00:31 does not. An expiry equal to now already counts as expired,
  // and the expiry is also held to 300 seconds after the issue, so a receipt cannot be made out
  // for longer.
  if (*issued > *now_t + std::chrono::seconds(30) || !(*now_t < *expires) || !within_seconds_after(*expires, *issued, 300)) {
    return false;
  }
  // The text is rebuilt from the parsed fields, so the signature covers the very values checked
  // above and not some other rendering of them.
  return verify_actor_signature(s.actorKeys, r.actorTrustKeyId, r.actorSignature, receipt_signed_text(r));
}

}  // namespace

// Shared by the lifecycle receipts and the account sync. The accepted form is "Ed25519:", the key
// id, ":" and the base64 of the signature. The key id must be one of the trusted keys and must
// also stand in the signature text, so a signature labelled with one key is refused when the
// record names another.
bool verify_actor_signature(const TrustKeyMap& keys, const std::string& key_id, const std::string& signature,
                            std::string_view message) {
  auto key = keys.find(key_id);
  if (key == keys.end()) return false;
  const std::string prefix = "Ed25519:" + key_id + ":";
  if (!std::string_view(signature).starts_with(prefix)) return false;
  auto sig = base64_decode(std::string_view(signature).substr(prefix.size()));
  // An Ed25519 signature is 64 bytes long; text that does not decode, or decodes to another
  // length, is refused before the key is even built.
  if (!sig || sig->size() != 64) return false;
  auto public_key = crypto::Ed25519PublicKey::from_bytes(key->second);
  if (!public_key) return false;
  return public_key->verify(crypto::as_bytes(message), *sig).has_value();
}

// Id and product must match on the same entry, and that entry must be active. Once logout_app has
// revoked the caller's entry, this turns false for it and the operations that ask here refuse it.
bool caller_owns_account(const DeviceAccountRecord& account, const Caller& caller) {
  return std::any_of(account.appInstances.begin(), account.appInstances.end(), [&](const AppInstance& a) {
    return a.appInstanceId == caller.appInstanceId && a.productId == caller.applicationId && a.status == "active";
  });
}

// Gives copies of all accounts in the vault, including those the caller has no app instance in;
// bootstrap_disposition needs them to advise an app that is not yet part of an account. The order
// by id makes the reply independent of how the container is ordered.
VaultResult<std::vector<DeviceAccountRecord>> list_accounts(AccountServiceState& s, const Caller& caller) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  std::vector<DeviceAccountRecord> out;
  for (const auto& [key, account] : s.working.accounts) out.push_back(account);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.deviceAccountId < b.deviceAccountId; });
  return out;
}

VaultResult<std::vector<MigrationAccountHint>> list_migration_accounts(AccountServiceState& s, const Caller& caller) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  // No migration under way is an empty list and not an error.
  if (!s.working.migration) return std::vector<MigrationAccountHint>{};
  // A copy, so the sort below leaves the stored order of the hints alone.
  auto out = s.working.migration->pendingAccounts;
  // Selected hints come first, then the order is by id: with b selected, the hints c, a, b come
  // out as b, a, c.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.selected != b.selected) return a.selected;
    return a.deviceAccountId < b.deviceAccountId;
  });
  return out;
}

// Ends the caller's part in one account: its app instance, its enrollment hosts and the open
// bootstraps it takes part in are revoked, while the account and the other apps' entries stay. The
// refusals all come before the first change, so a refused logout leaves the working state as it
// was.
VaultResult<void> logout_app(AccountServiceState& s, const Caller& caller, const LogoutApp& p) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  // The text is stored below as lastSeenAt and lastValidatedAt, so it has to be a valid timestamp
  // before anything is written.
  if (!parse_vault_timestamp(p.now)) return unexpected(invalid_record("timestamp"));
  auto found = s.working.accounts.find(p.deviceAccountId);
  if (found == s.working.accounts.end()) return unexpected(err(K::AccountUnavailable));
  if (!caller_owns_account(found->second, caller)) return unexpected(err(K::Unauthorized));
  found->second.change([&](DeviceAccountRecord& account) {
    for (auto& a : account.appInstances) {
      // The id alone is enough here, because caller_owns_account has already found an active entry
      // with this id and the caller's product.
      if (a.appInstanceId == caller.appInstanceId) {
        a.status = "revoked";
        a.lastSeenAt = p.now;
      }
    }
    for (auto& h : account.enrollmentHosts) {
      if (h.appInstanceId == caller.appInstanceId) {
        h.state = "revoked";
        h.lastValidatedAt = p.now;
      }
    }
  });
  auto& snap = s.working;
  for (auto& [grant, d] : snap.deliveries) {
    // Only open deliveries are revoked; one that has already reached another state keeps it.
    if (d->deviceAccountId != p.deviceAccountId || (d->state != "issued" && d->state != "delivered")) continue;
    auto request = snap.bootstrapRequests.find(d->localRequestId);
    // A delivery does not name its source app, so that is looked up through the request. When the
    // request is gone, only the audience can tie the delivery to the caller.
    const bool from_caller =
        request != snap.bootstrapRequests.end() && request->second->sourceAppInstanceId == caller.appInstanceId;
    if (d->audienceAppInstanceId == caller.appInstanceId || from_caller) {
      d.change([](BootstrapDelivery& e) { e.state = "revoked"; });
    }
  }
  // The caller may be on either side: as the source it can no longer vouch for the target, and as
  // the target it should not receive a grant after logging out. Unlike a delivery, a request can
  // also be open as "pending".
  for (auto& [id, q] : snap.bootstrapRequests) {
    if (q->deviceAccountId == p.deviceAccountId &&
        (q->state == "issued" || q->state == "pending" || q->state == "delivered") &&
        (q->sourceAppInstanceId == caller.appInstanceId || q->targetAppInstanceId == caller.appInstanceId)) {
      q.change([](LocalBootstrapRequest& r) { r.state = "revoked"; });
    }
  }
  return commit_audited_change(s, "app_logged_out", p.deviceAccountId, caller, p.now);
}

// Needs both a signed receipt from the Actor and a caller that belongs to the account. The
// receipt's completion is kept after the removal, so that the same call can be answered again.
VaultResult<void> remove_device_account(AccountServiceState& s, const Caller& caller, const ActorLifecycleReceipt& r,
                                        const std::string& now) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  auto& snap = s.working;
  // Looked up before the freshness check on purpose: if a caller missed the reply and repeats the
  // call after the receipt has expired, it still gets success, with no second removal and no
  // second audit entry. After the check, that retry would be refused, and the account it names
  // would be gone anyway.
  if (auto done = snap.lifecycleCompletions.find(r.receiptId); done != snap.lifecycleCompletions.end()) {
    const auto& c = done->second;
    // The repeat must agree on operation, account, enrollment and caller. The same receipt id used
    // for something else, or by another app, is refused.
    if (c.operation == r.operation && c.deviceAccountId == r.deviceAccountId && c.enrollmentId == r.enrollmentId &&
        c.callerApplicationId == caller.applicationId && c.callerAppInstanceId == caller.appInstanceId) {
      return {};
    }
    return unexpected(err(K::RemoteRevocationRequired));
  }
  if (!receipt_is_fresh_and_signed(s, r, now)) return unexpected(err(K::RemoteRevocationRequired));
  auto found = snap.accounts.find(r.deviceAccountId);
  if (found == snap.accounts.end()) return unexpected(err(K::AccountUnavailable));
  // A valid receipt is not enough by itself: the enrollment it names must be one of this account's
  // hosts, and the caller must have an active instance in the account.
  if (!caller_owns_account(found->second, caller) ||
      !has_enrollment_host(found->second->enrollmentHosts, r.enrollmentId)) {
    return unexpected(err(K::Unauthorized));
  }
  // This ends the use of `found`; from here on the id comes from the receipt. The sync revision,
  // deliveries and requests go as well, so that nothing in the snapshot still refers to an account
  // that is no longer there.
  snap.accounts.erase(found);
  snap.accountSyncRevisions.erase(r.deviceAccountId);
  std::erase_if(snap.deliveries, [&](const auto& e) { return e.second->deviceAccountId == r.deviceAccountId; });
  std::erase_if(snap.bootstrapRequests, [&](const auto& e) { return e.second->deviceAccountId == r.deviceAccountId; });
  snap.lifecycleCompletions[r.receiptId] =
      LifecycleCompletion{r.receiptId, r.operation, r.deviceAccountId, r.enrollmentId,
                          caller.applicationId, caller.appInstanceId, now};
  return commit_audited_change(s, "device_account_removed", r.deviceAccountId, caller, now);
}

// Makes one account both selected and default and clears both flags on the others. begin_bootstrap
// accepts only a selected account, so this choice decides which account a new app can join.
VaultResult<void> select_account(AccountServiceState& s, const Caller& caller, const SelectAccount& p) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  if (!parse_vault_timestamp(p.now)) return unexpected(invalid_record("timestamp"));
  auto found = s.working.accounts.find(p.deviceAccountId);
  if (found == s.working.accounts.end()) return unexpected(err(K::Unauthorized));
  const DeviceAccountRecord& account = *found->second;
  // Other alignment states can still be selected, "reconciliation_required" among them;
  // bootstrap_disposition then answers with reauthentication for that account.
  if (account.alignmentState == "unavailable" || account.alignmentState == "revoked") {
    return unexpected(err(K::Unauthorized));
  }
  // A caller without an entry in the account may select it, as a new app has none yet. If it does
  // have one, the first entry with its id decides, and that must be active and of the caller's
  // product.
  for (const auto& a : account.appInstances) {
    if (a.appInstanceId == caller.appInstanceId) {
      if (a.productId != caller.applicationId || a.status != "active") return unexpected(err(K::Unauthorized));
      break;
    }
  }
  // Only an account whose flags this changes becomes a new object.
  for (auto& [key, a] : s.working.accounts) {
    const bool chosen = key == p.deviceAccountId;
    // Choosing the account that is already the only selected one changes no object here, but the
    // commit below still runs and records the choice.
    if (a->selected == chosen && a->defaultAccount == chosen) continue;
    a.change([chosen](DeviceAccountRecord& r) {
      r.selected = chosen;
      r.defaultAccount = chosen;
    });
  }
  return commit_audited_change(s, "account_selected", p.deviceAccountId, caller, p.now);
}

// Advises an app how to start and changes nothing. The order of the cases matters: pending
// migration accounts come before an empty vault, as otherwise a person with accounts still to
// migrate would be offered a fresh start. The caller's policy is checked inside list_accounts.
VaultResult<AccountBootstrapDisposition> bootstrap_disposition(AccountServiceState& s, const Caller& caller,
                                                               const BootstrapDisposition& p) {
  auto accounts = list_accounts(s, caller);
  if (!accounts) return unexpected(accounts.error());
  const auto reauth = [](const std::string& id) {
    return AccountBootstrapDisposition{"reauthentication_required", id, std::nullopt};
  };
  const AccountBootstrapDisposition choice{"account_choice_required", std::nullopt, std::nullopt};
  if (s.working.migration && !s.working.migration->pendingAccounts.empty()) {
    const auto& hints = s.working.migration->pendingAccounts;
    // Only a single hint in an otherwise empty vault leaves nothing to choose. One hint next to
    // one stored account, or two hints, gives "account_choice_required".
    if (accounts->empty() && hints.size() == 1) return reauth(hints.front().deviceAccountId);
    return choice;
  }
  if (accounts->empty()) return AccountBootstrapDisposition{"device_native_start_available", std::nullopt, std::nullopt};
  // The pointers lead into the list returned above, which must not be changed while they are in
  // use.
  std::vector<const DeviceAccountRecord*> selected;
  for (const auto& a : *accounts) {
    if (a.selected) selected.push_back(&a);
  }
  // None selected is as undecided as several. The first case arises when synchronize_actor_account
  // adds a further account, as it then clears the flags on them all.
  if (selected.size() != 1) return choice;
  const auto& account = *selected.front();
  if (account.alignmentState != "aligned") return reauth(account.deviceAccountId);
  if (has_conflicting_app_instance(account.appInstances, caller)) return reauth(account.deviceAccountId);
  const auto enrolled = active_host_app_instance_ids(account.enrollmentHosts);
  std::vector<const AppInstance*> candidates;
  for (const auto& a : account.appInstances) {
    // A source must be another app than the caller, be active in the account and have an active
    // enrollment host; an instance with only one of the two cannot vouch for a new app.
    if (a.status == kActive && a.appInstanceId != caller.appInstanceId && enrolled.contains(a.appInstanceId)) {
      candidates.push_back(&a);
    }
  }
  // The preferred product comes first and the rest follow by product id: with p2 preferred, the
  // candidates p3, p1, p2 become p2, p1, p3. Entries of the same product keep the record's order.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const AppInstance* a, const AppInstance* b) {
    const bool pa = a->productId == p.preferredSourceApplicationId;
    const bool pb = b->productId == p.preferredSourceApplicationId;
    if (pa != pb) return pa;
    return a->productId < b->productId;
  });
  if (candidates.empty()) return reauth(account.deviceAccountId);
  return AccountBootstrapDisposition{"ready", account.deviceAccountId, candidates.front()->appInstanceId};
}

}  // namespace quillmarsh::account_service
