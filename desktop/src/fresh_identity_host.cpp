/*
 * Builds the protected Actor context of a fresh-identity candidate and activates the Keystead host
 * with it. Both context functions require the account service's slot to name the candidate's app
 * instance, then select its account from the device's list.
 * prepare_fresh_identity_protected_context starts from the session it is handed and ends with a
 * load of the protected Actor session; current_fresh_identity_candidate starts from the stored
 * credential and compares it with the expected session. Activation uses the first and passes on a
 * callback that repeats its final load.
 */
#include "desktop/src/fresh_identity_host.hpp"

#include "core/fresh_identity/separation_journal.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/session/installed_session.hpp"
#include "desktop/src/account_connection.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kExactDeviceNativeSession =
    "First native Keystead-host activation requires the exact device-native Quillmarsh session.";

bool is_supported_platform(std::string_view platform) {
  return platform == "windows" || platform == "macos" || platform == "linux";
}

// The account service's fresh-identity slot as of now.
Outcome<account_service::FreshIdentityCredentialSlotRecord> slot_now(const DesktopServices& services,
                                                                     account_service::AccountServiceClient& client) {
  // The clock is read on each call, so a slot is described as of that moment and not reused from
  // an earlier check.
  auto slot = client.describe_fresh_identity_credential_slot(
      fresh_identity::format_fresh_identity_timestamp(services.clock->now()));
  if (!slot) return fail(slot.error().sentence());
  return std::move(*slot);
}

}  // namespace

Outcome<ProtectedActorContext> prepare_fresh_identity_protected_context(const DesktopServices& services,
                                                                        const session::DesktopLinkedSession& candidate) {
  // Settled before the account service is contacted. The three mismatches share one sentence, so
  // the caller cannot tell which of them failed.
  if (candidate.authProvider != "device_native" || candidate.applicationId != kOwnApplicationId ||
      !is_supported_platform(candidate.platform)) {
    return fail(std::string(kExactDeviceNativeSession));
  }
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto slot = slot_now(services, *client);
  if (!slot) return unexpected(slot.error());
  // The slot must be waiting for this very app instance; any other candidate stops here, before
  // its account is looked up.
  if (slot->pendingCandidateAppInstanceId != candidate.appInstanceId) {
    return fail(std::string(kFreshIdentityCandidateNotAuthorized));
  }
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  auto selected = installation::select_session_device_account(*accounts, candidate);
  if (!selected) return fail(selected.error().sentence());
  ProtectedActorContext context{candidate, *selected, true};
  // Nothing from the load is kept: it has to succeed, and the context built above is what the
  // caller gets.
  if (auto loaded = load_protected_actor_session(services, context); !loaded) return unexpected(loaded.error());
  return context;
}

Outcome<ProtectedActorContext> current_fresh_identity_candidate(const DesktopServices& services,
                                                                const session::DesktopLinkedSession& expected) {
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  const services::VerifiedApplicationIdentity identity{expected.platform, expected.applicationId,
                                                       expected.signerIdentity};
  auto installed = session::load_installed_session_credential_from(*store, kOwnApplicationId, expected.appInstanceId,
                                                                   identity, *services.clock);
  if (!installed) return fail(installed.error().sentence());
  // Compares the whole session, not just the app instance. The lookup above was keyed by values
  // from expected, so a difference in another field is caught here.
  if (*installed != expected) return fail(std::string(kSessionChangedNoApproval));
  {
    auto client = negotiated_account_service(services);
    if (!client) return unexpected(client.error());
    auto slot = slot_now(services, *client);
    if (!slot) return unexpected(slot.error());
    // The same slot test as in prepare_fresh_identity_protected_context, but reported as a changed
    // session. The enclosing braces end this client before the next one is negotiated.
    if (slot->pendingCandidateAppInstanceId != expected.appInstanceId) {
      return fail(std::string(kSessionChangedNoApproval));
    }
  }
  // A new client for the account list, as for the linked session.
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  auto selected = installation::select_session_device_account(*accounts, expected);
  if (!selected) return fail(selected.error().sentence());
  return ProtectedActorContext{std::move(*installed), *selected, true};
}

Outcome<keystead::FirstNativeKeysteadHostActivationView> activate_host_for_fresh_identity_candidate(
    const DesktopServices& services, const session::DesktopLinkedSession& candidate) {
  auto context = prepare_fresh_identity_protected_context(services, candidate);
  if (!context) return unexpected(context.error());
  // The candidate is not the stored session yet: across every wait its own
  // installed credential, the slot naming it and its device account must
  // stay as they were, and the configured Actor must stay its Actor.
  auto reload = [&services, prepared = *context]() -> Outcome<void> {
    // prepared is a copy, so each reload works from the context as first built. services is
    // captured by reference and must stay alive for as long as the callback can run.
    return load_protected_actor_session(services, prepared);
  };
  return activate_host_for_session(services, context->session, false, std::move(reload));
}

}  // namespace quillmarsh::desktop
