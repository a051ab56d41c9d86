// The desktop's side of a fresh-identity separation: the six owner
// operations the engine calls and the drive that builds them. The candidate
// is reserved in the account service's credential slot and signed in
// device-natively beside the old app instance; its custody is set up and
// checked before the old app instance loses anything; the old access is
// closed with an actor-signed receipt that is kept until the candidate is
// active, so a retried closure sends exactly the same receipt; and only then
// does the candidate become the active app instance.

#include "desktop/src/account_space/fresh_identity_drive.hpp"

#include <array>
#include <memory>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/text/identifiers.hpp"
#include "core/admission/admission_work.hpp"
#include "core/alignment/pending_alignment.hpp"
#include "core/fresh_identity/closure_receipt.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/host/presence_enrollment.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/session/device_native_start.hpp"
#include "core/session/installed_actor_session.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/session_refresh.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/keystead_host/fresh_identity_host.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/src/authority/service_authority.hpp"

namespace quillmarsh::desktop {
namespace {

using namespace fresh_identity;
using services::CoreError;
using services::CoreErrorKind;
using Session = session::DesktopLinkedSession;

// An owner's failure: its sentence, which the engine prefixes.
template <class T>
FreshIdentityResult<T> owner_result(Outcome<T> outcome) {
  if (!outcome) return unexpected(FreshIdentityError::owner(outcome.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

template <class T>
Outcome<T> sentence_of(Result<T, CoreError> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return fail(result.error().sentence());
}

std::string now_text(const DesktopServices& services) { return format_fresh_identity_timestamp(services.clock->now()); }

Outcome<Url> endpoint(const DesktopServices& services, std::string_view key) {
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(key));
  return services.service_endpoint(key);
}

// What the drive loaded once for every owner operation of this run.
struct DriveContext {
  DriveContext(const DesktopServices& s, custody::CredentialStore st) : services(&s), store(std::move(st)) {}
  const DesktopServices* services;
  custody::CredentialStore store;
  services::VerifiedApplicationIdentity verified;
  std::optional<Session> oldSession;
  std::string physicalAppInstanceId;
  std::string oldAppInstanceId;
  std::string candidateAppInstanceId;
  std::string expiresAt;
  std::string closureOperationId;
  std::optional<Url> userauth;
  std::optional<Url> actor;
};

// ---- the candidate's session, provisioning and custody ------------------------------

Outcome<std::optional<Session>> load_candidate_session(const DriveContext& context, std::string_view candidate) {
  const auto& services = *context.services;
  auto current = session::load_installed_session_credential_from(context.store, kOwnApplicationId, candidate,
                                                                 context.verified, *services.clock);
  if (current) return std::optional<Session>(std::move(*current));
  if (current.error().kind() != CoreErrorKind::ActorAccountLinkRequired) return fail(current.error().sentence());
  // No current session: one stored outside its window may still be replaced
  // by a device-native refresh.
  auto bootstrap = session::load_installed_actor_session(context.store, kOwnApplicationId, candidate, context.verified);
  if (!bootstrap) {
    if (bootstrap.error().kind() == CoreErrorKind::ActorAccountLinkRequired) return std::optional<Session>();
    return fail(bootstrap.error().sentence());
  }
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  session::SessionRefreshEnvironment environment;
  environment.clock = services.clock;
  environment.solve_work = services.device_native_start.solve_work;
  auto refreshed =
      session::refresh_installed_session(*context.userauth, *bootstrap, *client, context.store, environment);
  if (!refreshed) return fail(refreshed.error().sentence());
  auto loaded = session::load_installed_session_credential_from(context.store, kOwnApplicationId, candidate,
                                                                context.verified, *services.clock);
  if (!loaded) return fail(loaded.error().sentence());
  return std::optional<Session>(std::move(*loaded));
}

FreshIdentityResult<Session> provision_candidate(const DriveContext& context, std::string_view candidate) {
  const auto& services = *context.services;
  const std::string now = now_text(services);
  auto client = negotiated_account_service(services);
  if (!client) return owner_result<Session>(unexpected(client.error()));
  auto slot = client->prepare_fresh_identity_credential_slot(context.oldAppInstanceId, candidate, now,
                                                             context.expiresAt);
  if (!slot) return unexpected(FreshIdentityError::owner(slot.error().sentence()));
  if (slot->physicalAppInstanceId != context.physicalAppInstanceId ||
      slot->activeAppInstanceId != context.oldAppInstanceId || slot->pendingCandidateAppInstanceId != candidate) {
    return unexpected(FreshIdentityError::of(FreshIdentityErrorKind::CandidateSubstituted));
  }
  auto gateway = gateway::open_gateway_client(context.store, kOwnApplicationId, candidate);
  if (!gateway) return unexpected(FreshIdentityError::owner(gateway.error().sentence()));
  auto environment = services.device_native_start;
  environment.clock = services.clock;
  auto linked = session::start_device_native_session(*gateway, *context.userauth, *context.actor, context.verified,
                                                     {"home"}, environment);
  if (!linked) return unexpected(FreshIdentityError::owner(linked.error().sentence()));
  return std::move(*linked);
}

Outcome<bool> verify_candidate_custody(const DriveContext& context, const Session& candidate) {
  const auto& services = *context.services;
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto userauth = endpoint(services, kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());
  if (!services.actor_realm_id) return fail(CoreError(CoreErrorKind::StoredSessionInvalid).sentence());
  auto realm = services.actor_realm_id();
  if (!realm) return unexpected(realm.error());
  if (auto enrolled = sentence_of(host::run_fresh_identity_candidate_presence_enrollment(
          *userauth, *realm, candidate, *client, context.store, *services.clock));
      !enrolled) {
    return unexpected(enrolled.error());
  }
  // The candidate's host is activated while the account service names it as
  // the pending candidate, without the account synchronization of an
  // ordinary run: the switch brings the account up to date for it.
  auto activated = activate_host_for_fresh_identity_candidate(services, candidate);
  if (!activated) return unexpected(activated.error());
  if (activated->state != "active") return false;
  auto host = check_protected_host_ready(services, candidate);
  if (!host) return unexpected(host.error());
  return host->state == "ready";
}

// ---- closing the old access -------------------------------------------------------------

Outcome<account_service::ActorLifecycleReceipt> new_closure_receipt(const DriveContext& context,
                                                                    const ClosureReceiptEntry& entry) {
  const auto& services = *context.services;
  const Session& old = *context.oldSession;
  auto client = build_actor_client(services, old);
  if (!client) return unexpected(client.error());
  auto reference = sentence_of(admission::device_account_enrollment_ref(old.actorRegistrationId, old.deviceId));
  if (!reference) return unexpected(reference.error());
  auto revoked = sentence_of(host::revoke_device_account_enrollment(*client, *reference));
  if (!revoked) return unexpected(revoked.error());
  if (revoked->userauthRevocationDisposition != "delivered") return fail(std::string(kRevocationDeliveryPending));
  if (auto kept = store_fresh_identity_closure_receipt(entry, context.closureOperationId, old.appInstanceId,
                                                       context.candidateAppInstanceId, revoked->lifecycleReceipt);
      !kept) {
    return fail(kept.error());
  }
  return std::move(revoked->lifecycleReceipt);
}

Outcome<void> close_old_app_instance_access(const DriveContext& context, std::string_view closure_operation_id) {
  const auto& services = *context.services;
  if (!context.oldSession) return fail(std::string(kOldCredentialUnavailable));
  const ClosureReceiptEntry entry{context.store};
  auto stored = reuse_fresh_identity_closure_receipt(entry, closure_operation_id, context.oldSession->appInstanceId,
                                                     context.candidateAppInstanceId);
  if (!stored) return fail(stored.error());
  account_service::ActorLifecycleReceipt receipt;
  if (*stored) {
    receipt = std::move(**stored);
  } else {
    DriveContext for_closure = context;
    for_closure.closureOperationId = std::string(closure_operation_id);
    auto fresh = new_closure_receipt(for_closure, entry);
    if (!fresh) return unexpected(fresh.error());
    receipt = std::move(*fresh);
  }
  auto client = connect_account_service(services);
  if (!client) return unexpected(client.error());
  auto slot = client->close_fresh_identity_old_access(context.oldSession->appInstanceId,
                                                      context.candidateAppInstanceId, closure_operation_id, receipt,
                                                      now_text(services));
  if (!slot) return fail(slot.error().sentence());
  if (slot->completedClosureOperationId != closure_operation_id) return fail(std::string(kClosureNotPersisted));
  return {};
}

// ---- the switch -----------------------------------------------------------------------------

FreshIdentityResult<void> switch_active_app_instance(const DriveContext& context, std::string_view candidate) {
  const auto& services = *context.services;
  auto owner = [](const Failure& failure) { return unexpected(FreshIdentityError::owner(failure.message)); };
  auto client = connect_account_service(services);
  if (!client) return owner(client.error());
  auto slot = client->activate_fresh_identity_credential_slot(context.oldAppInstanceId, candidate,
                                                              context.closureOperationId, now_text(services));
  if (!slot) return unexpected(FreshIdentityError::owner(slot.error().sentence()));
  if (slot->activeAppInstanceId != candidate || !slot->pendingCandidateAppInstanceId.empty()) {
    return unexpected(FreshIdentityError::owner(std::string(kFreshCredentialNotSelected)));
  }
  auto linked = load_linked_actor_session(services);
  if (!linked) return owner(linked.error());
  if (linked->appInstanceId != candidate) {
    return unexpected(FreshIdentityError::of(FreshIdentityErrorKind::CandidateSubstituted));
  }
  auto actor = build_actor_client(services, *linked);
  if (!actor) return owner(actor.error());
  auto record = keystead::fetch_registry_record(*actor);
  if (!record) return unexpected(FreshIdentityError::owner(record.error().sentence()));
  auto assertion = desktop_sync_assertion(*record);
  if (!assertion) return owner(assertion.error());
  if (auto synchronized = synchronize_actor_account_with_service(services, *assertion, actor->identity);
      !synchronized) {
    return owner(synchronized.error());
  }
  if (auto deleted = delete_app_instance_credentials(context.store, kOwnApplicationId, context.oldAppInstanceId);
      !deleted) {
    return owner(deleted.error());
  }
  if (auto cleared = clear_fresh_identity_closure_receipt(ClosureReceiptEntry{context.store}); !cleared) {
    return unexpected(FreshIdentityError::owner(cleared.error()));
  }
  return {};
}

FreshIdentityOwnerOperations owner_operations(std::shared_ptr<const DriveContext> context) {
  FreshIdentityOwnerOperations owners;
  owners.load_candidate_session = [context](std::string_view candidate) {
    return owner_result(load_candidate_session(*context, candidate));
  };
  owners.provision_candidate = [context](std::string_view candidate) {
    return provision_candidate(*context, candidate);
  };
  owners.verify_candidate_custody = [context](std::string_view, const Session& session) {
    return owner_result(verify_candidate_custody(*context, session));
  };
  owners.copy_selected_data = [](std::string_view, std::string_view,
                                 const FreshIdentityCopyScope&) -> FreshIdentityResult<FreshIdentityCopyReceipt> {
    return unexpected(FreshIdentityError::owner(std::string(kCopyNotImplemented)));
  };
  owners.close_old_access = [context](std::string_view closure_operation_id) {
    return owner_result(close_old_app_instance_access(*context, closure_operation_id));
  };
  owners.activate_candidate = [context](std::string_view candidate) {
    return switch_active_app_instance(*context, candidate);
  };
  return owners;
}

}  // namespace

std::string generate_prefixed_random_id(const crypto::FillRandom& random, std::string_view prefix) {
  std::array<std::uint8_t, 18> bytes{};
  random(bytes);
  return std::string(prefix) + crypto::to_hex(bytes);
}

Outcome<void> delete_app_instance_credentials(const custody::CredentialStore& store, std::string_view application_id,
                                              std::string_view app_instance_id) {
  const std::string unavailable(CoreError(CoreErrorKind::GatewayProofUnavailable).sentence());
  if (!is_valid_opaque_id(application_id) || !is_valid_opaque_id(app_instance_id)) return fail(unavailable);
  for (std::string_view prefix :
       {session::kInstalledSessionEntryPrefix, session::kPendingAlignmentEntryPrefix, gateway::kGatewayKeyEntryPrefix}) {
    const std::string account = std::string(prefix) + std::string(app_instance_id);
    auto present = custody::read_stored_credential(store, application_id, account);
    if (present.not_found()) continue;
    if (present.unavailable() || !custody::delete_stored_credential(store, application_id, account)) {
      return fail(unavailable);
    }
  }
  return {};
}

Outcome<FreshIdentitySeparationRecord> drive_pending_fresh_identity_operation(
    const DesktopServices& services, const FreshIdentityJournalEntry& entry, bool explicit_resume) {
  auto journal = read_fresh_identity_separation_journal(entry);
  if (!journal) return fail(std::string(journal.error().sentence()));
  if (!*journal) return fail(std::string(kNoFreshIdentityPending));
  const FreshIdentitySeparationRecord record = **journal;

  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto context = std::make_shared<DriveContext>(services, entry.store);
  context->verified = caller->verified;
  // The old session is needed until its access is closed; after that it
  // may already be gone.
  if (auto old = session::load_installed_session_credential_from(entry.store, kOwnApplicationId,
                                                                 record.oldAppInstanceId, caller->verified,
                                                                 *services.clock)) {
    context->oldSession = std::move(*old);
  } else if (record.checkpoint < FreshIdentityCheckpoint::old_access_closed) {
    return fail(std::string(kOldCredentialUnavailable));
  }
  auto client = connect_account_service(services);
  if (!client) return unexpected(client.error());
  auto slot = client->describe_fresh_identity_credential_slot(now_text(services));
  if (!slot) return fail(slot.error().sentence());
  auto userauth = endpoint(services, kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());
  auto actor = endpoint(services, kActorSelectionKey);
  if (!actor) return unexpected(actor.error());

  context->physicalAppInstanceId = slot->physicalAppInstanceId;
  context->oldAppInstanceId = record.oldAppInstanceId;
  context->candidateAppInstanceId = record.candidateAppInstanceId;
  context->expiresAt = record.expiresAt;
  context->closureOperationId = fresh_identity_closure_operation_id(record.operationId);
  context->userauth = std::move(*userauth);
  context->actor = std::move(*actor);
  const auto owners = owner_operations(context);

  const UtcTime now = services.clock->now();
  auto driven = explicit_resume
                    ? resume_fresh_identity_separation(entry, owners, record.candidateAppInstanceId, now)
                    : advance_fresh_identity_separation(entry, owners, record.candidateAppInstanceId, now);
  if (!driven) return fail(format_fresh_identity_error(driven.error()));
  if (driven->status == FreshIdentityStatus::completed) {
    if (auto finished = finish_fresh_identity_separation(entry); !finished) {
      return fail(std::string(finished.error().sentence()));
    }
  }
  return std::move(*driven);
}

}  // namespace quillmarsh::desktop
