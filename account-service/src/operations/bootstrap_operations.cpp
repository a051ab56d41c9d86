// App bootstrap: requests opened by a target app instance, listed and
// rejected by their source, grants recorded as deliveries and collected by
// the target, and the reconciliation that revokes what an account no
// longer supports.

#include <algorithm>

#include "account-service/src/operations/handlers.hpp"
#include "account-service/src/record_predicates.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;
AccountServiceError bootstrap_error(K kind) { return AccountServiceError(kind); }

constexpr std::string_view kGrantContract = "quillmarsh.device-account.app-bootstrap-grant.v1";

// A missing member, a member that is not a string and a value that is not an object all read as
// empty text, so a comparison with a non-empty expected value fails without a case of its own.
std::string grant_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// Tells whether the caller could collect this delivery now: it must be open, addressed to the
// caller in application, instance and signer, unexpired, and still backed by its request and
// account. It only picks candidates; deliver_bootstrap repeats the checks and adds the one on the
// issue time.
bool is_ready_delivery(const AccountServiceState& s, const Caller& caller, UtcTime time, const BootstrapDelivery& d) {
  if (d.state != "issued" && d.state != "delivered") return false;
  if (d.audienceApplicationId != caller.applicationId || d.audienceAppInstanceId != caller.appInstanceId ||
      d.audienceSignerIdentity != caller.signerIdentity) {
    return false;
  }
  auto expires = parse_vault_timestamp(d.expiresAt);
  if (!expires || !(*expires > time)) return false;
  auto request = s.working.bootstrapRequests.find(d.localRequestId);
  auto account = s.working.accounts.find(d.deviceAccountId);
  // The order matters: the two iterators are followed only once both lookups are known to have
  // succeeded.
  return request != s.working.bootstrapRequests.end() && account != s.working.accounts.end() &&
         delivery_matches_account(d, *request->second, account->second);
}

std::string utc_seconds(UtcTime t) { return format_rfc3339_seconds(t); }

}  // namespace

// Revokes the open requests and deliveries that the account no longer supports, and all of its
// open ones when the account is gone. It erases nothing and does not commit; the caller commits.
// Requests go first, because the second pass revokes the deliveries that hang on them.
void reconcile_account_bootstraps(AccountServiceState& s, const std::string& id) {
  auto& snap = s.working;
  auto found = snap.accounts.find(id);
  const DeviceAccountRecord* account = found == snap.accounts.end() ? nullptr : &found->second.get();
  std::set<std::string> revoked;
  for (auto& [key, member] : snap.bootstrapRequests) {
    const LocalBootstrapRequest& q = *member;
    if (q.deviceAccountId != id) continue;
    if (account && accepts_bootstrap_request(*account, q)) continue;
    // States that are already final, such as "rejected" or "expired", are left as they are, so the
    // history still tells how a request ended.
    if (q.state == "issued" || q.state == "pending" || q.state == "delivered") {
      // `q` refers to the object before the change and must not be read after this line; the same
      // holds for `d` in the loop below.
      member.change([](LocalBootstrapRequest& r) { r.state = "revoked"; });
      revoked.insert(key);
    }
  }
  for (auto& [key, member] : snap.deliveries) {
    const BootstrapDelivery& d = *member;
    if (d.deviceAccountId != id) continue;
    bool keep = account && account->alignmentState == "aligned" && grant_names_account_space(d.actorGrant, *account) &&
                !revoked.contains(d.localRequestId) &&
                !has_inactive_app_instance(account->appInstances, d.audienceAppInstanceId);
    // Also covers a request that was revoked in an earlier call and so is not in `revoked`. A
    // request that is no longer stored does not count against the delivery here.
    if (keep) {
      auto request = snap.bootstrapRequests.find(d.localRequestId);
      keep = request == snap.bootstrapRequests.end() || request->second->state != "revoked";
    }
    if (!keep && (d.state == "issued" || d.state == "delivered")) {
      member.change([](BootstrapDelivery& e) { e.state = "revoked"; });
    }
  }
}

// Called by the app that wants to join. It picks another app of the account as the source and
// stores a "pending" request, which the source then finds through list_pending_bootstraps and
// answers with reject_bootstrap or record_bootstrap_delivery.
VaultResult<LocalBootstrapRequest> begin_bootstrap(AccountServiceState& s, const Caller& caller,
                                                   const BeginBootstrap& p) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  auto now = parse_rfc3339(p.now);
  auto expires = parse_rfc3339(p.expiresAt);
  // The request may live for at most 300 seconds, and the grant recorded for it may not outlast
  // it.
  if (!now || !expires || !within_seconds_after(*expires, *now, 300)) {
    return unexpected(bootstrap_error(K::GrantUnavailable));
  }
  if (!is_p256_key_text(p.targetPublicKey) || !is_sha256_hex(p.challengeHash)) {
    return unexpected(bootstrap_error(K::GrantUnavailable));
  }
  // Each supported application has its own fixed family list and product name; another application
  // is refused as Unauthorized.
  std::vector<std::string> families;
  std::string product;
  if (caller.applicationId == kDesktopApplication) {
    families = {"home"};
    product = "quillmarsh";
  } else if (caller.applicationId == "com.tarnwick.desktop.chatterly") {
    families = {"chatterly"};
    product = "chatterly";
  } else {
    return unexpected(bootstrap_error(K::Unauthorized));
  }
  // The whole list is compared, so an extra family, a missing one or a repeated one is refused
  // too.
  if (p.runtimeFamilies != families) return unexpected(bootstrap_error(K::GrantUnavailable));
  auto found = s.working.accounts.find(p.deviceAccountId);
  // A bootstrap is opened only for the account the person has selected, and only while it is
  // aligned with the Actor.
  if (found == s.working.accounts.end() || !found->second->selected || found->second->alignmentState != "aligned") {
    return unexpected(bootstrap_error(K::AccountUnavailable));
  }
  const DeviceAccountRecord& account = *found->second;
  if (has_conflicting_app_instance(account.appInstances, caller)) {
    return unexpected(bootstrap_error(K::AccountUnavailable));
  }
  const auto products = active_app_instance_products(account.appInstances);
  const auto candidates = bootstrap_source_candidates(account.enrollmentHosts, products, caller.appInstanceId);
  if (candidates.empty()) return unexpected(bootstrap_error(K::AccountUnavailable));
  // Points into the account's own host list, so its values are copied into the request below
  // before the state changes.
  const EnrollmentHost* source = candidates.front();
  // Makes a repeated call harmless: the same key and families get the open request back, with no
  // second entry and no commit. A different key or family list is refused for as long as that
  // request is open.
  if (const auto* open = find_open_bootstrap_request(s.working.bootstrapRequests, p.deviceAccountId, caller, *now)) {
    if (open->targetPublicKey == p.targetPublicKey && open->runtimeFamilies == p.runtimeFamilies) return *open;
    return unexpected(bootstrap_error(K::GrantUnavailable));
  }
  // Counts the unexpired requests of all accounts in whatever state: with 255 the new one is still
  // stored, with 256 it is refused. A request whose expiry cannot be read is not counted.
  std::size_t unexpired = 0;
  for (const auto& [key, q] : s.working.bootstrapRequests) {
    auto e = parse_vault_timestamp(q->expiresAt);
    if (e && *e > *now) ++unexpired;
  }
  if (unexpired >= 256) return unexpected(bootstrap_error(K::GrantUnavailable));
  // 18 bytes encode to exactly 24 base64url characters with no padding, so an id has 29 characters
  // with its prefix.
  std::uint8_t id_bytes[18];
  s.random->fill(id_bytes);
  std::string challenge = p.challengeHash;
  // The grant's challenge hash is later compared text for text, so one spelling is stored: "AB12…"
  // becomes "ab12…". Only the letters A to Z are touched, independent of the locale.
  std::transform(challenge.begin(), challenge.end(), challenge.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // The members are filled by position, and many of them are plain strings: a swapped pair would
  // still compile. The source's enrollment and instance come first, the caller's identity as the
  // target after them.
  LocalBootstrapRequest request{std::string(kBootstrapRequestContract),
                                "dlbr_" + base64url_encode(std::span<const std::uint8_t>(id_bytes)),
                                p.deviceAccountId,
                                source->enrollmentId,
                                source->appInstanceId,
                                product,
                                caller.platform,
                                caller.applicationId,
                                caller.appInstanceId,
                                caller.signerIdentity,
                                p.targetPublicKey,
                                challenge,
                                p.runtimeFamilies,
                                "pending",
                                utc_seconds(*now),
                                utc_seconds(*expires)};
  // The request is checked before the pruning and the insertion, so a refusal here leaves the
  // working state alone.
  if (auto ok = check_bootstrap_request(request); !ok) return unexpected(ok.error());
  if (auto pruned = prune_bootstrap_history(s, p.now); !pruned) return unexpected(pruned.error());
  s.working.bootstrapRequests[request.requestId] = request;
  if (auto c = commit_audited_change(s, "bootstrap_requested", p.deviceAccountId, caller, p.now); !c) {
    return unexpected(c.error());
  }
  return request;
}

// Although it is a listing, it first brings the requests up to date: those an account no longer
// supports are revoked and those past their time become "expired". The source is therefore not
// shown a request that it could no longer answer.
VaultResult<std::vector<LocalBootstrapRequest>> list_pending_bootstraps(AccountServiceState& s, const Caller& caller,
                                                                         const ListPendingBootstraps& p) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  auto now = parse_rfc3339(p.now);
  if (!now) return unexpected(bootstrap_error(K::GrantUnavailable));
  // Kept only to tell at the end whether the clean-up changed anything.
  const VaultSnapshot before = s.working;
  std::vector<std::string> ids;
  for (const auto& [id, a] : s.working.accounts) ids.push_back(id);
  for (const auto& id : ids) reconcile_account_bootstraps(s, id);
  for (auto& [key, q] : s.working.bootstrapRequests) {
    if (q->state != "pending" && q->state != "issued") continue;
    auto e = parse_rfc3339(q->expiresAt);
    // An expiry that cannot be read counts as passed, so a request of that kind does not stay open
    // for good.
    if (!e || !(*e > *now)) q.change([](LocalBootstrapRequest& r) { r.state = "expired"; });
  }
  std::vector<LocalBootstrapRequest> out;
  for (const auto& [key, q] : s.working.bootstrapRequests) {
    // Only the chosen source sees a request, and only while it is "pending"; once a delivery is
    // recorded it is "issued" and drops out of the list.
    if (q->sourceAppInstanceId == caller.appInstanceId && q->state == "pending") out.push_back(*q);
  }
  // begin_bootstrap writes createdAt in one UTC format with whole seconds, so comparing the texts
  // puts the oldest first. Requests of the same second keep the container's order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
  // The reply is cut to the 100 oldest; later ones appear once earlier ones are answered or
  // expire.
  if (out.size() > 100) out.resize(100);
  // An app may ask often, so a listing that changed nothing makes no commit and no audit entry.
  if (!(s.working == before)) {
    // The clean-up can touch several accounts at once, hence a general subject instead of one
    // account's id.
    if (auto c = commit_audited_change(s, "bootstrap_requests_reconciled", "device-account", caller, p.now); !c) {
      return unexpected(c.error());
    }
  }
  return out;
}

// Only the source that the request names may reject it, and only while it is pending and
// unexpired. The source must also still be active in the account, both as an app instance and as
// an enrollment host, so an app that has logged out cannot answer.
VaultResult<void> reject_bootstrap(AccountServiceState& s, const Caller& caller, const RejectBootstrap& p) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  auto now = parse_rfc3339(p.now);
  auto found = s.working.bootstrapRequests.find(p.localRequestId);
  if (!now || found == s.working.bootstrapRequests.end()) return unexpected(bootstrap_error(K::GrantUnavailable));
  const LocalBootstrapRequest& q = *found->second;
  auto expires = parse_rfc3339(q.expiresAt);
  if (q.sourceAppInstanceId != caller.appInstanceId || q.state != "pending" || !expires || !(*expires > *now)) {
    return unexpected(bootstrap_error(K::Unauthorized));
  }
  auto account = s.working.accounts.find(q.deviceAccountId);
  if (account == s.working.accounts.end()) return unexpected(bootstrap_error(K::AccountUnavailable));
  if (!caller_owns_account(account->second, caller)) return unexpected(bootstrap_error(K::Unauthorized));
  if (!has_active_enrollment_host(account->second->enrollmentHosts, q.enrollmentId, caller.appInstanceId)) {
    return unexpected(bootstrap_error(K::Unauthorized));
  }
  // Copied before the change, because `q` refers to the object that the change replaces.
  const std::string account_id = q.deviceAccountId;
  found->second.change([](LocalBootstrapRequest& r) { r.state = "rejected"; });
  return commit_audited_change(s, "bootstrap_rejected", account_id, caller, p.now);
}

// The source hands in the grant it obtained for a pending request. The grant's own members must
// agree with the delivery, the request and the account before it is stored for the target to
// collect. There is no separate time argument: the grant's issue time serves for the count, the
// pruning and the audit entry.
VaultResult<void> record_bootstrap_delivery(AccountServiceState& s, const Caller& caller, BootstrapDelivery d) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  const auto grant_unavailable = [] { return unexpected(bootstrap_error(K::GrantUnavailable)); };
  // An empty text is treated as absent, so the check that follows does not take it for a delivery
  // time.
  if (d.deliveredAt && d.deliveredAt->empty()) d.deliveredAt.reset();
  if (!check_bootstrap_delivery(d)) return grant_unavailable();
  auto stored_request = s.working.bootstrapRequests.find(d.localRequestId);
  if (stored_request == s.working.bootstrapRequests.end()) return grant_unavailable();
  // A copy and not a reference, since the request is changed, and may be pruned, further down.
  const LocalBootstrapRequest request = *stored_request->second;
  auto found = s.working.accounts.find(d.deviceAccountId);
  if (found == s.working.accounts.end()) return unexpected(bootstrap_error(K::AccountUnavailable));
  const DeviceAccountRecord& account = found->second;
  const json::Value& g = d.actorGrant;
  const json::Value* identity = g.is_object() ? g.find("targetApplicationIdentity") : nullptr;
  // The identity is followed by pointer in the comparisons below, so a grant without that object
  // has to be refused here.
  if (!accepts_bootstrap_request(account, request) || !identity || !identity->is_object()) {
    return grant_unavailable();
  }
  // The grant is stored as it was handed in, so one with a key that looks like it bears a secret
  // is refused as a whole and not trimmed.
  if (!is_opaque_identifier(d.localRequestId) || !is_opaque_identifier(d.grantId) ||
      !is_opaque_identifier(d.audienceApplicationId) || !is_opaque_identifier(d.audienceAppInstanceId) ||
      !is_opaque_identifier(d.audienceSignerIdentity) || d.actorGrantRef.size() < 31 ||
      !d.actorGrantRef.starts_with(kActorGrantRefPrefix) || contains_secret_bearing_key(g)) {
    return grant_unavailable();
  }
  // The reference must be the fixed prefix followed by this very grant id, so the two cannot point
  // at different grants.
  if (grant_text(g, "contract") != kGrantContract || grant_text(g, "grantId") != d.grantId ||
      d.actorGrantRef != std::string(kActorGrantRefPrefix) + d.grantId) {
    return grant_unavailable();
  }
  const json::Value* families = g.find("runtimeFamilies");
  // The sizes are compared first, which keeps the index below within both lists. Order counts as
  // well: for a request with ["home"], only a grant with exactly ["home"] passes.
  bool families_ok = families && families->is_array() && families->as_array().size() == request.runtimeFamilies.size();
  for (std::size_t i = 0; families_ok && i < request.runtimeFamilies.size(); ++i) {
    const auto& f = families->as_array()[i];
    families_ok = f.is_string() && f.as_string() == request.runtimeFamilies[i];
  }
  // Ties the grant to one app instance, key and challenge, and to one account and device. Without
  // one of these, a grant made for another target or another request could be recorded under this
  // one.
  const bool members_ok =
      grant_text(*identity, "platform") == request.targetPlatform &&
      grant_text(*identity, "applicationId") == request.targetApplicationId &&
      grant_text(*identity, "signerIdentity") == request.targetSignerIdentity &&
      grant_text(g, "targetAppInstanceId") == request.targetAppInstanceId &&
      grant_text(g, "targetPublicKey") == request.targetPublicKey &&
      grant_text(g, "actorRegistrationId") == account.actorRegistrationId && grant_names_account_space(g, account) &&
      grant_text(g, "deviceId") == account.deviceFamilyId && grant_text(g, "challengeHash") == request.challengeHash &&
      grant_text(g, "audience") == "quillmarsh-rt-userauth" && grant_text(g, "scope") == "app_bootstrap" &&
      grant_text(g, "state") == "issued" && families_ok && d.state == "issued";
  if (!members_ok) return grant_unavailable();
  auto issued = parse_vault_timestamp(d.issuedAt);
  auto expires = parse_vault_timestamp(d.expiresAt);
  auto created = parse_rfc3339(request.createdAt);
  auto request_expires = parse_rfc3339(request.expiresAt);
  // The times must be the same text in the grant and in the delivery, and the grant must lie
  // within the request's life. For a request from 12:00:00 to 12:05:00, a grant from 12:00:10 to
  // 12:05:00 passes, while one issued at 11:59:59 or expiring at 12:05:01 is refused.
  if (!issued || !expires || grant_text(g, "issuedAt") != d.issuedAt || grant_text(g, "expiresAt") != d.expiresAt ||
      !(*issued < *expires) || !created || *issued < *created || !request_expires || *expires > *request_expires) {
    return grant_unavailable();
  }
  // A grant id is stored once; without this, the assignment at the end would overwrite the earlier
  // delivery and its state.
  if (s.working.deliveries.contains(d.grantId)) return grant_unavailable();
  // Only a "pending" request takes a delivery, and recording one moves it to "issued", so a
  // request gets at most one.
  if (request.sourceAppInstanceId != caller.appInstanceId || request.state != "pending") return grant_unavailable();
  if (!caller_owns_account(account, caller)) return unexpected(bootstrap_error(K::Unauthorized));
  const bool host_ok = has_active_enrollment_host(account.enrollmentHosts, request.enrollmentId, caller.appInstanceId);
  // The delivery's own audience is checked as well as the grant's members, since deliver_bootstrap
  // goes by the audience when it decides who may collect.
  if (!host_ok || d.deviceAccountId != request.deviceAccountId ||
      d.audienceApplicationId != request.targetApplicationId ||
      d.audienceAppInstanceId != request.targetAppInstanceId ||
      d.audienceSignerIdentity != request.targetSignerIdentity) {
    return unexpected(bootstrap_error(K::Unauthorized));
  }
  std::size_t unexpired = 0;
  // Measured at this grant's issue time, over the deliveries of all accounts: 255 unexpired ones
  // still leave room for this one, 256 do not.
  for (const auto& [key, other] : s.working.deliveries) {
    auto e = parse_vault_timestamp(other->expiresAt);
    if (e && *e > *issued) ++unexpired;
  }
  if (unexpired >= 256) return grant_unavailable();
  if (auto pruned = prune_bootstrap_history(s, d.issuedAt); !pruned) return unexpected(pruned.error());
  // The pruning may have removed the request itself (it expired meanwhile).
  auto live_request = s.working.bootstrapRequests.find(d.localRequestId);
  if (live_request == s.working.bootstrapRequests.end()) return grant_unavailable();
  live_request->second.change([](LocalBootstrapRequest& r) { r.state = "issued"; });
  // Both texts are copied out first, because the delivery is moved into the map before the commit
  // needs them.
  const std::string account_id = d.deviceAccountId;
  const std::string issued_at = d.issuedAt;
  s.working.deliveries[d.grantId] = std::move(d);
  return commit_audited_change(s, "bootstrap_delivery_recorded", account_id, caller, issued_at);
}

// The target collects a grant by its id. Everything that could have changed since the recording is
// checked again: the state, the audience, the time, the request and the account.
VaultResult<BootstrapDelivery> deliver_bootstrap(AccountServiceState& s, const Caller& caller,
                                                 const std::string& grant_id, const std::string& now_text) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  auto now = parse_vault_timestamp(now_text);
  if (!now) return unexpected(bootstrap_error(K::GrantUnavailable));
  auto found = s.working.deliveries.find(grant_id);
  if (found == s.working.deliveries.end() || (found->second->state != "issued" && found->second->state != "delivered")) {
    return unexpected(bootstrap_error(K::GrantUnavailable));
  }
  const BootstrapDelivery& d = *found->second;
  if (d.audienceApplicationId != caller.applicationId || d.audienceAppInstanceId != caller.appInstanceId ||
      d.audienceSignerIdentity != caller.signerIdentity) {
    return unexpected(bootstrap_error(K::Unauthorized));
  }
  auto issued = parse_vault_timestamp(d.issuedAt);
  auto expires = parse_vault_timestamp(d.expiresAt);
  // Valid from the issue time itself up to, but not including, the expiry: a grant from 12:00:10
  // to 12:05:00 can be collected at 12:00:10 and no longer at 12:05:00.
  if (!issued || *issued > *now || !expires || !(*expires > *now)) {
    return unexpected(bootstrap_error(K::GrantUnavailable));
  }
  auto request = s.working.bootstrapRequests.find(d.localRequestId);
  if (request == s.working.bootstrapRequests.end()) return unexpected(bootstrap_error(K::GrantUnavailable));
  auto account = s.working.accounts.find(d.deviceAccountId);
  if (account == s.working.accounts.end()) return unexpected(bootstrap_error(K::AccountUnavailable));
  if (!delivery_matches_account(d, *request->second, account->second)) {
    return unexpected(bootstrap_error(K::GrantUnavailable));
  }
  // A target that missed the reply can ask again until the expiry and gets the same delivery with
  // its first deliveredAt, without a new commit.
  if (d.state == "delivered") return d;
  // `d` is the object before: the change puts a new one in its place.
  found->second.change([&](BootstrapDelivery& e) {
    e.state = "delivered";
    e.deliveredAt = now_text;
  });
  request->second.change([](LocalBootstrapRequest& r) { r.state = "delivered"; });
  // Read anew from the map, so the reply carries the "delivered" state and the time just set.
  const BootstrapDelivery result = *found->second;
  if (auto c = commit_audited_change(s, "bootstrap_delivered", result.deviceAccountId, caller, now_text); !c) {
    return unexpected(c.error());
  }
  return result;
}

// For a target that does not know its grant id: it finds the one delivery waiting for the caller
// and passes it on to deliver_bootstrap, which does the state change and the commit.
VaultResult<BootstrapDelivery> deliver_ready_bootstrap(AccountServiceState& s, const Caller& caller,
                                                       const std::string& now_text) {
  if (auto ok = check_caller_policy(s.policy, caller); !ok) return unexpected(ok.error());
  auto now = parse_vault_timestamp(now_text);
  if (!now) return unexpected(bootstrap_error(K::GrantUnavailable));
  std::vector<std::string> ready;
  for (const auto& [key, d] : s.working.deliveries) {
    if (is_ready_delivery(s, caller, *now, d)) ready.push_back(d->grantId);
  }
  // With none ready there is nothing to give, and with two or more the service does not guess
  // which is meant; both are refused alike. A delivery already collected still counts as ready
  // until it expires, so it can be fetched again this way.
  if (ready.size() != 1) return unexpected(bootstrap_error(K::GrantUnavailable));
  return deliver_bootstrap(s, caller, ready.front(), now_text);
}

}  // namespace quillmarsh::account_service
