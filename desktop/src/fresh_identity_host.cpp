#include "desktop/src/fresh_identity_host.hpp"

#include "core/fresh_identity/separation_journal.hpp"
#include "core/installation/record_helpers.hpp"
#include "desktop/src/account_connection.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kExactDeviceNativeSession =
    "First native Keystead-host activation requires the exact device-native Quillmarsh session.";

bool is_supported_platform(std::string_view platform) {
  return platform == "windows" || platform == "macos" || platform == "linux";
}

}  // namespace

Outcome<ProtectedActorContext> prepare_fresh_identity_protected_context(const DesktopServices& services,
                                                                        const session::DesktopLinkedSession& candidate) {
  if (candidate.authProvider != "device_native" || candidate.applicationId != kOwnApplicationId ||
      !is_supported_platform(candidate.platform)) {
    return fail(std::string(kExactDeviceNativeSession));
  }
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto slot = client->describe_fresh_identity_credential_slot(
      fresh_identity::format_fresh_identity_timestamp(services.clock->now()));
  if (!slot) return fail(slot.error().sentence());
  if (slot->pendingCandidateAppInstanceId != candidate.appInstanceId) {
    return fail(std::string(kFreshIdentityCandidateNotAuthorized));
  }
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  auto selected = installation::select_session_device_account(*accounts, candidate);
  if (!selected) return fail(selected.error().sentence());
  return ProtectedActorContext{candidate, *selected};
}

Outcome<keystead::FirstNativeKeysteadHostActivationView> activate_host_for_fresh_identity_candidate(
    const DesktopServices& services, const session::DesktopLinkedSession& candidate) {
  auto context = prepare_fresh_identity_protected_context(services, candidate);
  if (!context) return unexpected(context.error());
  // The candidate is not the stored session yet: what must hold across a
  // wait is that the account service still authorizes it with the same
  // device account selected.
  auto reload = [&services, prepared = *context]() -> Outcome<void> {
    auto current = prepare_fresh_identity_protected_context(services, prepared.session);
    if (!current || current->selectedAccount != prepared.selectedAccount) {
      return fail(std::string(kSessionChangedNoApproval));
    }
    return {};
  };
  return activate_host_for_session(services, context->session, false, std::move(reload));
}

}  // namespace quillmarsh::desktop
