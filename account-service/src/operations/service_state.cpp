/*
 * Opens the locked vault into an AccountServiceState, works out which identity a caller acts as,
 * routes each request to its handler and makes changes durable. A request passes the caller policy
 * first, then the fresh identity slot, which may replace the physical app instance id with a
 * logical one, and then reaches one branch by payload type. Handlers edit s.working in place and
 * finish with commit_audited_change, which prunes, audits and stores the snapshot. When that
 * fails, the working snapshot is rebuilt from s.seen.text, the last committed text, so memory and
 * vault stay in step.
 */
#include "account-service/src/operations/service_state.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "account-service/src/operations/handlers.hpp"
#include "account-service/src/presence/host_presence.hpp"
#include "base/time/rfc3339.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;

AccountServiceError unauthorized() { return AccountServiceError(K::Unauthorized); }

// Passes an error through unchanged and moves a value into the response, so T has to be a type
// IpcResponse can be built from.
template <class T>
VaultResult<IpcResponse> answer(VaultResult<T> r) {
  if (!r) return unexpected(r.error());
  return IpcResponse(std::move(*r));
}
// An operation without a result of its own still needs a response, so success becomes Updated.
VaultResult<IpcResponse> answer_updated(VaultResult<void> r) {
  if (!r) return unexpected(r.error());
  return IpcResponse(Updated{});
}

// Can return null despite its name; each branch that calls it tests the pointer and answers
// CredentialUnavailable. The returned copy shares ownership for the length of the call.
std::shared_ptr<HostPresenceProvider> require_presence(const AccountServiceState& s) { return s.presence; }

}  // namespace

// Checks form only, not whether the caller is accepted. The platform must be exactly one of the
// three lowercase names, so "Windows" fails.
bool is_well_formed_caller(const LocalApplicationIdentity& c) {
  return is_opaque_identifier(c.platform) && is_opaque_identifier(c.applicationId) &&
         is_opaque_identifier(c.appInstanceId) && is_opaque_identifier(c.signerIdentity) &&
         (c.platform == "macos" || c.platform == "linux" || c.platform == "windows");
}

// The form check comes first, then platform and signer must equal the policy's and the application
// must be in its accepted set. Each kind of mismatch gives the same Unauthorized error.
ServiceResult check_caller_policy(const CallerPolicy& policy, const LocalApplicationIdentity& caller) {
  if (!is_well_formed_caller(caller) || caller.platform != policy.platform ||
      caller.signerIdentity != policy.signerIdentity || !policy.acceptedApplicationIds.contains(caller.applicationId)) {
    return unexpected(unauthorized());
  }
  return {};
}

// The platform is set here and not taken from the process facts, so this succeeds only under a
// policy whose platform is "windows".
VaultResult<LocalApplicationIdentity> verified_caller_identity(const CallerPolicy& policy,
                                                               const VerifiedProcessFacts& facts) {
  LocalApplicationIdentity identity{"windows", facts.applicationId, facts.appInstanceId, facts.signerIdentity};
  if (auto ok = check_caller_policy(policy, identity); !ok) return unexpected(ok.error());
  return identity;
}

// Maps the physical app instance to the one its slot names as active. With no slot the caller is
// returned unchanged; with a slot for A whose active instance is B, a caller A comes back as B
// with its platform, application and signer untouched. A slot that fails validation is an error,
// never a fallback to the physical id.
VaultResult<LocalApplicationIdentity> resolve_logical_caller(const AccountServiceState& s,
                                                             const LocalApplicationIdentity& caller) {
  auto found = s.working.freshIdentityCredentialSlots.find(caller.appInstanceId);
  if (found == s.working.freshIdentityCredentialSlots.end()) return caller;
  const auto& slot = found->second;
  if (!validate_fresh_identity_credential_slot(slot)) {
    return unexpected(invalid_record("fresh identity logical credential slot"));
  }
  // The record repeats its own map key; a disagreement means the slot belongs to another instance
  // and must not lend its identity.
  if (slot.physicalAppInstanceId != caller.appInstanceId) return unexpected(unauthorized());
  LocalApplicationIdentity logical = caller;
  logical.appInstanceId = slot.activeAppInstanceId;
  if (!is_well_formed_caller(logical)) return unexpected(unauthorized());
  return logical;
}

// Lets a caller act as its active instance or, while the rotation is pending, as its candidate.
// With physical A, active A and pending B, asking for A or B succeeds and asking for C is
// Unauthorized. The candidate has to be allowed before activation because activation requires its
// presence to be enrolled already.
VaultResult<LocalApplicationIdentity> resolve_caller_for_app_instance(const AccountServiceState& s,
                                                                      const LocalApplicationIdentity& caller,
                                                                      std::string_view app_instance_id, UtcTime time) {
  auto logical = resolve_logical_caller(s, caller);
  if (!logical) return logical;
  if (logical->appInstanceId == app_instance_id) return logical;
  // The lookup uses the physical id, since that is the slot's key; the logical id may differ from
  // it.
  auto found = s.working.freshIdentityCredentialSlots.find(caller.appInstanceId);
  if (found == s.working.freshIdentityCredentialSlots.end() ||
      !is_pending_candidate(found->second, app_instance_id, time)) {
    return unexpected(unauthorized());
  }
  LocalApplicationIdentity acting = caller;
  acting.appInstanceId = std::string(app_instance_id);
  if (!is_well_formed_caller(acting)) return unexpected(unauthorized());
  return acting;
}

// Builds the state in a fixed order: lock, clean up, load, check the policy, prepare for the first
// store. Failing to lock, to load or to pass the policy check returns an error and no state.
VaultResult<std::unique_ptr<AccountServiceState>> open_account_service_state(AccountServiceInputs in) {
  auto lock = acquire_vault_lock(in.location.vaultPath);
  if (!lock) return unexpected(lock.error());
  // Whatever a store cut short by a crash left beside the vault and its key
  // goes before anything is read: every store runs under this lock.
  remove_interrupted_vault_writes(in.location);
  in.keys->remove_interrupted_writes();
  // On any failure below the lock goes with `lock`, before the error returns.
  SeenVaultFile seen;
  auto loaded = load_vault(in.location, *in.keys, *in.random, &seen);
  if (!loaded) return unexpected(loaded.error());
  // An empty set of accepted applications would refuse every caller, so opening fails instead of
  // yielding a service that can answer none.
  if (!is_opaque_identifier(in.policy.platform) || !is_opaque_identifier(in.policy.signerIdentity) ||
      in.policy.acceptedApplicationIds.empty()) {
    return unexpected(unauthorized());
  }
  // What a failed change is undone from: the text of the snapshot as loaded
  // (the open, or a store made at loading, left its own; a vault not yet
  // written has the empty snapshot, which is valid).
  if (seen.text.empty()) serialize_vault_snapshot(*loaded, seen.text);
  // Before any request: where the text opened is the writer's own, the
  // first change copies what it did not change from there, as every later
  // one does, instead of writing the whole vault anew.
  place_opened_text(*loaded, seen);
  make_store_rooms(seen);
  // So too for the folders the start found standing (the vault's and the
  // keys' and those above them): each is flushed in its parent once per
  // process before the first durable write, which would otherwise be that
  // first change's. One that cannot be flushed now is tried again there.
  (void)platform::flush_found_folders();
  // The lock moves into the state, so the vault stays locked for as long as the state holds it.
  // The location and keys are moved only here because the loading above still uses them.
  auto state = std::make_unique<AccountServiceState>(AccountServiceState{
      std::move(in.location), std::move(in.keys), std::move(in.policy), std::move(*loaded),
      std::move(in.actorKeys), std::move(in.presence), std::move(in.receiptKeys), std::move(*lock), in.clock,
      in.random, std::move(seen)});
  return state;
}

// ---- audited commit ---------------------------------------------------------

ServiceResult prune_bootstrap_history(AccountServiceState& s, std::string_view now_text) {
  auto now = parse_rfc3339(now_text);
  if (!now) return unexpected(invalid_record("history timestamp"));
  auto& snap = s.working;
  // An expiry equal to now already counts as expired, and so does text that does not parse; such
  // an entry could otherwise never age out.
  const auto expired = [&](const std::string& text) {
    auto t = parse_rfc3339(text);
    return !t || !(*t > *now);
  };
  // Collects the ids of dropped requests so that their deliveries go too, even those whose own
  // expiry is still ahead.
  std::set<std::string> removed;
  for (auto it = snap.bootstrapRequests.begin(); it != snap.bootstrapRequests.end();) {
    if (expired(it->second->expiresAt)) {
      removed.insert(it->first);
      it = snap.bootstrapRequests.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(snap.deliveries, [&](const auto& entry) {
    return removed.contains(entry.second->localRequestId) || expired(entry.second->expiresAt);
  });
  // Keeps the newest completions: with two over the limit, drop is 2 and the first two in sorted
  // order are erased. Sorting compares completedAt as text and settles ties by key, so the choice
  // is repeatable.
  if (snap.lifecycleCompletions.size() > kMaxLifecycleCompletions) {
    std::vector<std::pair<std::string, std::string>> order;  // completedAt, receiptId
    for (const auto& [key, c] : snap.lifecycleCompletions) order.emplace_back(c.completedAt, key);
    std::sort(order.begin(), order.end());
    const std::size_t drop = order.size() - kMaxLifecycleCompletions;
    for (std::size_t i = 0; i < drop; ++i) snap.lifecycleCompletions.erase(order[i].second);
  }
  // Entries that have not expired are never discarded to make room. If they still exceed a limit
  // the change fails, and the commit restores the earlier snapshot.
  if (snap.bootstrapRequests.size() > kMaxBootstrapRequests || snap.deliveries.size() > kMaxDeliveries) {
    return unexpected(invalid_record("bounded bootstrap history"));
  }
  return {};
}

// The shared last step of a change: the handler has already edited s.working, and this prunes,
// raises the revision, appends the audit event and stores the lot as one snapshot. Every failure
// return goes through restore, so a handler only has to pass the error on. References and
// iterators into s.working must not be used after a failure.
ServiceResult commit_audited_change(AccountServiceState& s, std::string_view event, std::string_view account_text,
                                    const LocalApplicationIdentity& caller, std::string_view occurred_at) {
  // The last committed snapshot reads back exactly from the text it was
  // stored as (or serialized from when loaded); that text not reading would
  // be a fault of this program's own writer, and no answer is given from a
  // snapshot that might not be the committed one.
  const auto restore = [&](AccountServiceError e) -> ServiceResult {
    auto committed = read_vault_plaintext(s.seen.text);
    if (!committed) {
      std::fputs("the last committed vault snapshot does not read back; the service stops\n", stderr);
      std::abort();
    }
    // Replaces the whole snapshot, which undoes the handler's edits along with the pruning, the
    // revision and the audit event added here.
    s.working = std::move(*committed);
    return unexpected(std::move(e));
  };
  // Even a bad timestamp needs restore, because the handler's edits are already in the working
  // snapshot.
  if (!parse_vault_timestamp(occurred_at)) return restore(invalid_record("audit timestamp"));
  if (auto pruned = prune_bootstrap_history(s, occurred_at); !pruned) return restore(pruned.error());
  auto& snap = s.working;
  // Stays at the largest value instead of wrapping to zero, which would make a later revision look
  // older than earlier ones.
  if (snap.revision != std::numeric_limits<std::uint64_t>::max()) ++snap.revision;
  // Uses the revision just raised, so the event carries the number of the snapshot it is stored
  // in.
  snap.audit.push_back(AuditEvent{snap.revision, std::string(event), audit_account_reference(account_text),
                                  caller.applicationId, std::string(occurred_at)});
  // Trims from the front, where the oldest events are: one event over the limit removes exactly
  // the first.
  if (snap.audit.size() > kMaxAuditEvents) {
    snap.audit.erase(snap.audit.begin(), snap.audit.begin() + static_cast<std::ptrdiff_t>(snap.audit.size() - kMaxAuditEvents));
  }
  // The store works with s.seen, whose text is also what restore reads, so the two must keep
  // describing the same committed snapshot.
  if (auto stored = store_vault(s.location, snap, *s.keys, *s.random, &s.seen); !stored) {
    return restore(stored.error());
  }
  return {};
}

// ---- dispatch ---------------------------------------------------------------

VaultResult<IpcResponse> dispatch_request(AccountServiceState& s, IpcRequest request,
                                          const LocalApplicationIdentity& verified) {
  // Comes before the slot lookup and every branch, so no operation, not even Negotiate, answers a
  // caller outside the policy.
  if (auto ok = check_caller_policy(s.policy, verified); !ok) return unexpected(ok.error());
  // Resolved once for all branches. A slot that fails validation therefore stops every request
  // from that app instance, whatever the operation.
  auto logical_or = resolve_logical_caller(s, verified);
  if (!logical_or) return unexpected(logical_or.error());
  const LocalApplicationIdentity& logical = *logical_or;
  const auto ipc_time = [&](const std::string& now) { return check_ipc_timestamp(now, *s.clock); };
  const auto missing_presence = []() { return unexpected(AccountServiceError(K::CredentialUnavailable)); };

  return std::visit(
      [&](auto&& p) -> VaultResult<IpcResponse> {
        using P = std::decay_t<decltype(p)>;
        // The client's range must include this service's version, ends included. If that version
        // were 3, a range of 2 to 4 would be accepted and 4 to 5 refused.
        if constexpr (std::is_same_v<P, Negotiate>) {
          if (p.minimumVersion > kProtocolVersion || p.maximumVersion < kProtocolVersion) {
            return unexpected(AccountServiceError(K::IncompatibleProtocol));
          }
          return IpcResponse(describe_account_service_protocol());
        } else if constexpr (std::is_same_v<P, ListAccounts>) {
          return answer(list_accounts(s, logical));
        } else if constexpr (std::is_same_v<P, ListMigrationAccounts>) {
          return answer(list_migration_accounts(s, logical));
        } else if constexpr (std::is_same_v<P, BootstrapDisposition>) {
          return answer(bootstrap_disposition(s, logical, p));
        } else if constexpr (std::is_same_v<P, DescribeCaller>) {
          // Reports the logical identity, so after an activation the caller sees the new app
          // instance id and not its physical one.
          return IpcResponse(logical);
        } else if constexpr (std::is_same_v<P, FirstNativeKeysteadHostPresence>) {
          // Whether a candidate is still pending is judged by the service clock, not by a time in
          // the request.
          const UtcTime now = s.clock->now();
          auto acting = resolve_caller_for_app_instance(s, verified, p.request.appInstanceId, now);
          if (!acting) return unexpected(acting.error());
          // No binding for the registration is not an error here: the provider receives an empty
          // optional. Both identities are passed on, the verified process and the instance it acts
          // as.
          std::optional<KeysteadHostPresenceEnrollmentBinding> binding;
          auto found = s.working.keysteadHostPresenceBindings.find(p.request.actorRegistrationId);
          if (found != s.working.keysteadHostPresenceBindings.end()) binding = found->second;
          auto presence = require_presence(s);
          if (!presence) return missing_presence();
          return answer(presence->assert_first_native_presence_for_caller(std::move(p.request), verified, *acting,
                                                                          binding));
        } else if constexpr (std::is_same_v<P, DescribeKeysteadHostPresenceEnrollment>) {
          auto presence = require_presence(s);
          if (!presence) return missing_presence();
          // The request names no app instance, so the verified caller is used and no slot mapping
          // applies.
          return answer(presence->describe_presence_key(verified));
        } else if constexpr (std::is_same_v<P, InitializeKeysteadHostPresenceEnrollment>) {
          auto presence = require_presence(s);
          if (!presence) return missing_presence();
          return answer(presence->initialize_presence_key(verified));
        } else if constexpr (std::is_same_v<P, PrepareKeysteadHostPresenceEnrollment>) {
          const UtcTime now = s.clock->now();
          auto acting = resolve_caller_for_app_instance(s, verified, p.request.appInstanceId, now);
          if (!acting) return unexpected(acting.error());
          auto presence = require_presence(s);
          if (!presence) return missing_presence();
          return answer(presence->prepare_presence_enrollment_for_caller(std::move(p.request), verified, *acting));
        } else if constexpr (std::is_same_v<P, CommitKeysteadHostPresenceEnrollment>) {
          const UtcTime now = s.clock->now();
          auto acting = resolve_caller_for_app_instance(s, verified, p.request.appInstanceId, now);
          if (!acting) return unexpected(acting.error());
          // Only the acting identity is passed, which may be the pending candidate. This is how a
          // candidate gains the binding that activation looks for.
          return answer_updated(commit_keystead_host_presence_enrollment(s, std::move(p.request), *acting));
        } else if constexpr (std::is_same_v<P, RevokeKeysteadHostPresenceEnrollment>) {
          // The app instance comes from the stored binding, so the caller must be able to act as
          // the instance that enrolled. An unknown registration gives the same Unauthorized answer
          // as one belonging to another instance.
          auto found = s.working.keysteadHostPresenceBindings.find(p.request.actorRegistrationId);
          if (found == s.working.keysteadHostPresenceBindings.end()) return unexpected(unauthorized());
          // Copied out so that the name does not depend on a map entry that the revocation may
          // change.
          const std::string app_instance = found->second.appInstanceId;
          const UtcTime now = s.clock->now();
          auto acting = resolve_caller_for_app_instance(s, verified, app_instance, now);
          if (!acting) return unexpected(acting.error());
          return answer_updated(revoke_keystead_host_presence_enrollment(s, std::move(p.request), *acting));
        } else if constexpr (std::is_same_v<P, DescribeFreshIdentityCredentialSlot>) {
          // The slot operations get the verified caller, because the map key is the physical id.
          // After A has moved to B, the logical id B would find no slot under A's key.
          return answer(describe_fresh_identity_credential_slot(s, verified, p.now));
        } else if constexpr (std::is_same_v<P, PrepareFreshIdentityCredentialSlot>) {
          return answer(prepare_fresh_identity_credential_slot(s, verified, p));
        } else if constexpr (std::is_same_v<P, CloseFreshIdentityOldAccess>) {
          return answer(close_fresh_identity_old_access(s, verified, p));
        } else if constexpr (std::is_same_v<P, ActivateFreshIdentityCredentialSlot>) {
          return answer(activate_fresh_identity_credential_slot(s, verified, p));
        } else if constexpr (std::is_same_v<P, BeginBootstrap>) {
          if (auto t = ipc_time(p.now); !t) return unexpected(t.error());
          return answer(begin_bootstrap(s, logical, p));
        } else if constexpr (std::is_same_v<P, ListPendingBootstraps>) {
          if (auto t = ipc_time(p.now); !t) return unexpected(t.error());
          return answer(list_pending_bootstraps(s, logical, p));
        } else if constexpr (std::is_same_v<P, RejectBootstrap>) {
          if (auto t = ipc_time(p.now); !t) return unexpected(t.error());
          return answer_updated(reject_bootstrap(s, logical, p));
        } else if constexpr (std::is_same_v<P, RecordBootstrapDelivery>) {
          // The id appears both outside and inside the delivery; the two must agree before the
          // delivery is moved into the handler.
          if (p.localRequestId != p.delivery.localRequestId) {
            return unexpected(AccountServiceError(K::GrantUnavailable));
          }
          // The time window is checked on the delivery itself, in place of the plain timestamp
          // check used by the other bootstrap branches.
          if (auto t = check_delivery_time_window(p.delivery, *s.clock); !t) return unexpected(t.error());
          return answer_updated(record_bootstrap_delivery(s, logical, std::move(p.delivery)));
        } else if constexpr (std::is_same_v<P, DeliverReadyBootstrap>) {
          if (auto t = ipc_time(p.now); !t) return unexpected(t.error());
          return answer(deliver_ready_bootstrap(s, logical, p.now));
        } else if constexpr (std::is_same_v<P, SelectAccount>) {
          if (auto t = ipc_time(p.now); !t) return unexpected(t.error());
          return answer_updated(select_account(s, logical, p));
        } else if constexpr (std::is_same_v<P, DeliverBootstrap>) {
          if (auto t = ipc_time(p.now); !t) return unexpected(t.error());
          return answer(deliver_bootstrap(s, logical, p.grantId, p.now));
        } else if constexpr (std::is_same_v<P, LogoutApp>) {
          if (auto t = ipc_time(p.now); !t) return unexpected(t.error());
          return answer_updated(logout_app(s, logical, p));
        } else if constexpr (std::is_same_v<P, SynchronizeActorAccount>) {
          return answer_updated(synchronize_actor_account(s, logical, std::move(p.assertion)));
        } else if constexpr (std::is_same_v<P, RemoveDeviceAccount>) {
          if (auto t = ipc_time(p.now); !t) return unexpected(t.error());
          // Runs as the logical identity, so with a rotated slot it concerns the active instance
          // and not the physical one.
          return answer_updated(remove_device_account(s, logical, p.receipt, p.now));
        } else {
          // The condition depends on P, so it is evaluated only if some payload type reaches this
          // branch. A new operation added to IpcRequest without a branch above then fails to
          // compile instead of being ignored at run time.
          static_assert(sizeof(P) == 0, "every operation has a row");
        }
      },
      std::move(request));
}

}  // namespace quillmarsh::account_service
