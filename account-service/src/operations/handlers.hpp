/*
 * Declares the functions that carry out the individual operations on one shared
 * AccountServiceState, together with a few helpers they need. Control arrives from
 * dispatch_request, which has already checked the caller against the policy and passes either the
 * logical identity, the verified physical one or one resolved for a named app instance. Results
 * and refusals come back as VaultResult values, which the dispatcher turns into responses. Changes
 * are made in the state's working snapshot and become durable through commit_audited_change.
 */
#pragma once

// The operation handlers dispatch_request calls, one per operation. Each
// takes the state, the caller the dispatcher chose for it and the payload.

#include "account-service/src/operations/service_state.hpp"

namespace quillmarsh::account_service {

using Caller = LocalApplicationIdentity;

// Accounts, selection, disposition.
VaultResult<std::vector<DeviceAccountRecord>> list_accounts(AccountServiceState& s, const Caller& caller);
VaultResult<std::vector<MigrationAccountHint>> list_migration_accounts(AccountServiceState& s, const Caller& caller);
// The dispatcher has compared p.now with the service clock before this runs; the same holds for
// select_account.
VaultResult<void> logout_app(AccountServiceState& s, const Caller& caller, const LogoutApp& p);
// Takes the receipt and time separately instead of a payload because it has two callers: the
// dispatcher, and close_fresh_identity_old_access, which passes the old logical identity.
VaultResult<void> remove_device_account(AccountServiceState& s, const Caller& caller, const ActorLifecycleReceipt& receipt,
                                        const std::string& now);
VaultResult<void> select_account(AccountServiceState& s, const Caller& caller, const SelectAccount& p);
VaultResult<AccountBootstrapDisposition> bootstrap_disposition(AccountServiceState& s, const Caller& caller,
                                                               const BootstrapDisposition& p);
bool caller_owns_account(const DeviceAccountRecord& account, const Caller& caller);

// Bootstrap requests and deliveries.
VaultResult<LocalBootstrapRequest> begin_bootstrap(AccountServiceState& s, const Caller& caller, const BeginBootstrap& p);
VaultResult<std::vector<LocalBootstrapRequest>> list_pending_bootstraps(AccountServiceState& s, const Caller& caller,
                                                                         const ListPendingBootstraps& p);
VaultResult<void> reject_bootstrap(AccountServiceState& s, const Caller& caller, const RejectBootstrap& p);
// Not an operation of its own: dispatch_request has no branch for it, and with no return value it
// cannot report a failure.
void reconcile_account_bootstraps(AccountServiceState& s, const std::string& device_account_id);
// The dispatcher has already matched the delivery's request id with the outer one and checked its
// time window; a new direct caller would have to do both.
VaultResult<void> record_bootstrap_delivery(AccountServiceState& s, const Caller& caller, BootstrapDelivery delivery);
VaultResult<BootstrapDelivery> deliver_bootstrap(AccountServiceState& s, const Caller& caller, const std::string& grant_id,
                                                 const std::string& now);
// Unlike deliver_bootstrap it is given no grant id, so the choice of delivery is made from the
// state.
VaultResult<BootstrapDelivery> deliver_ready_bootstrap(AccountServiceState& s, const Caller& caller,
                                                       const std::string& now);

// Actor synchronization.
VaultResult<void> synchronize_actor_account(AccountServiceState& s, const Caller& caller,
                                            ActorAccountSyncAssertion assertion);
// Ed25519 "Ed25519:<keyId>:<base64>" over `message` with the named trusted key.
bool verify_actor_signature(const TrustKeyMap& keys, const std::string& key_id, const std::string& signature,
                            std::string_view message);

// Fresh identity slot.
VaultResult<FreshIdentityCredentialSlotRecord> describe_fresh_identity_credential_slot(AccountServiceState& s,
                                                                                       const Caller& caller,
                                                                                       const std::string& now);
// The three slot changes run in the order prepare, close, activate. All take the verified physical
// caller, because slots are keyed by the physical app instance id.
VaultResult<FreshIdentityCredentialSlotRecord> prepare_fresh_identity_credential_slot(
    AccountServiceState& s, const Caller& caller, const PrepareFreshIdentityCredentialSlot& p);
VaultResult<FreshIdentityCredentialSlotRecord> close_fresh_identity_old_access(AccountServiceState& s,
                                                                               const Caller& caller,
                                                                               const CloseFreshIdentityOldAccess& p);
VaultResult<FreshIdentityCredentialSlotRecord> activate_fresh_identity_credential_slot(
    AccountServiceState& s, const Caller& caller, const ActivateFreshIdentityCredentialSlot& p);

// Host presence enrollment (commit and revocation change the vault).
VaultResult<void> commit_keystead_host_presence_enrollment(AccountServiceState& s,
                                                           KeysteadHostPresenceEnrollmentCommitRequest request,
                                                           const Caller& caller);
// The caller passed here was resolved for the app instance named in the stored binding, not for
// one named by the request.
VaultResult<void> revoke_keystead_host_presence_enrollment(AccountServiceState& s,
                                                           KeysteadHostPresenceEnrollmentRevocationRequest request,
                                                           const Caller& caller);

}  // namespace quillmarsh::account_service
