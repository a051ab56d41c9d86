#include "desktop/src/keystead_host/fresh_identity_host.hpp"

#include "core/fresh_identity/separation_journal.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/session/installed_session.hpp"
#include "desktop/src/account_gate/account_connection.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kExactDeviceNativeSession =
    "First native Keystead-host activation requires the exact device-native Quillmarsh session.";

bool is_supported_platform(std::string_view platform) {
  return platform == "windows" || platform == "macos" || platform == "linux";
}

// The account service's fresh-identity slot must name the candidate as its
// pending app instance (otherwise `not_named`); then the candidate's device
// account is selected from a list read through a new client: none while the
// service still selects the active identity's account.
Outcome<std::optional<account_service::desktop::DeviceAccountSummary>> slot_and_selection(
    const DesktopServices& services, const session::DesktopLinkedSession& candidate, std::string_view not_named) {
  {
    auto client = negotiated_account_service(services);
    if (!client) return unexpected(client.error());
    auto slot = client->describe_fresh_identity_credential_slot(
        fresh_identity::format_fresh_identity_timestamp(services.clock->now()));
    if (!slot) return fail(slot.error().sentence());
    if (slot->pendingCandidateAppInstanceId != candidate.appInstanceId) return fail(std::string(not_named));
  }
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  auto selected = installation::select_fresh_identity_candidate_device_account(*accounts, candidate);
  if (!selected) return fail(selected.error().sentence());
  return std::move(*selected);
}

}  // namespace

Outcome<ProtectedActorContext> prepare_fresh_identity_protected_context(const DesktopServices& services,
                                                                        const session::DesktopLinkedSession& candidate) {
  if (candidate.authProvider != "device_native" || candidate.applicationId != kOwnApplicationId ||
      !is_supported_platform(candidate.platform)) {
    return fail(std::string(kExactDeviceNativeSession));
  }
  auto selected = slot_and_selection(services, candidate, kFreshIdentityCandidateNotAuthorized);
  if (!selected) return unexpected(selected.error());
  ProtectedActorContext context{candidate, std::move(*selected), true};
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
  // The account service is reached before the sessions are compared: with
  // the service gone, that is what the person must hear first, whatever the
  // session became meanwhile.
  if (auto client = connect_account_service(services); !client) return unexpected(client.error());
  if (*installed != expected) return fail(std::string(kSessionChangedNoApproval));
  auto selected = slot_and_selection(services, expected, kSessionChangedNoApproval);
  if (!selected) return unexpected(selected.error());
  return ProtectedActorContext{std::move(*installed), std::move(*selected), true};
}

Outcome<keystead::FirstNativeKeysteadHostActivationView> activate_host_for_fresh_identity_candidate(
    const DesktopServices& services, const session::DesktopLinkedSession& candidate) {
  auto context = prepare_fresh_identity_protected_context(services, candidate);
  if (!context) return unexpected(context.error());
  // The candidate is not the stored session yet: across every wait its own
  // installed credential, the slot naming it and its device account must
  // stay as they were, and the configured Actor must stay its Actor.
  auto reload = [&services, prepared = *context]() -> Outcome<void> {
    return load_protected_actor_session(services, prepared);
  };
  return activate_host_for_session(services, context->session, false, std::move(reload));
}

}  // namespace quillmarsh::desktop
