// Getting back into the account without the device that normally approves a
// new one: an independently trusted recovery authority of the installed
// authority binding vouches for this computer (a short-lived signed recovery
// target), the target is kept, the admission is submitted for exactly that
// kept target, and the installed session is moved to the recovery
// authority's actor service and the account synchronised there.
//
// Everything runs on the blocking pool under the process-wide native account
// operation lock. A recovery authority that fails is passed over silently:
// the person learns only that none accepted this installation.

#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/account_service/records.hpp"
#include "core/admission/recovery_target.hpp"
#include "core/admission/source_absent_exchange.hpp"
#include "core/admission/source_absent_nonces.hpp"
#include "core/admission/source_absent_target.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/session/session_refresh.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/account_gate/source_absent_admission.hpp"

namespace quillmarsh::desktop {
namespace {

std::string_view trimmed_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The session, the installed Actor address and the installed Actor realm
// must still describe one and the same authority.
bool session_matches_installed_authority(const session::DesktopLinkedSession& session,
                                         const authority::InstalledAuthorities& installed,
                                         const std::string& realm_read_again) {
  return session.applicationId == kOwnApplicationId && !session.principalId.empty() &&
         trimmed_slashes(session.actorBaseUrl) == trimmed_slashes(installed.binding.actor.baseUrl) &&
         realm_read_again == installed.binding.actor.realmId;
}

// One recovery authority as the exchange needs it.
admission::SourceAbsentRequestContext request_context(const authority::RecoveryRoute& route, const Url& userauth,
                                                      const Url& actor, const session::DesktopLinkedSession& session,
                                                      const gateway::GatewayClient& gateway,
                                                      const std::string& credential_id) {
  return admission::SourceAbsentRequestContext{
      .userauthOrigin = userauth,
      .expectedIssuerRealmId = route.userauth.realmId,
      .expectedIssuerRuntimeId = route.userauth.runtimeId,
      .sourceUserauthRealmId = route.sourceActorRealmId,
      .principalId = session.principalId,
      .credentialId = credential_id,
      .applicationId = std::string(kOwnApplicationId),
      .appInstanceId = session.appInstanceId,
      .appPublicKey = gateway.public_key_text(),
      .deviceId = session.deviceId,
      .platform = session.platform,
      .signerIdentity = session.signerIdentity,
      .actorOrigin = actor,
      .replacementActorRuntimeId = route.actor.runtimeId,
      .replacementActorTrustKeyRef = "ed25519:" + base64_encode(std::span<const std::uint8_t>(route.actorKey)),
  };
}

struct AcceptedTarget {
  admission::SourceAbsentAdmissionTarget target;
  Url actor;
};

}  // namespace

Outcome<SourceAbsentAdmissionView> run_source_absent_admission(const DesktopServices& services) {
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto stored = open_refresh_bootstrap_session(services);
  if (!stored) return unexpected(stored.error());
  if (!services.installed_authorities) return fail(std::string(kInstalledAuthorityChanged));
  auto installed = services.installed_authorities();
  if (!installed) return unexpected(installed.error());

  std::string realm_again;
  if (services.actor_realm_id) {
    auto realm = services.actor_realm_id();
    if (!realm) return fail(std::string(kInstalledAuthorityChanged));
    realm_again = std::move(*realm);
  }
  if (!session_matches_installed_authority(*stored, *installed, realm_again)) {
    return fail(std::string(kInstalledAuthorityChanged));
  }

  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto gateway = map_core_error_to_message(
      gateway::open_existing_gateway_client(*store, kOwnApplicationId, stored->appInstanceId));
  if (!gateway) return unexpected(gateway.error());
  auto credential_id = admission::read_source_absent_credential_id(*gateway);
  if (!credential_id) return fail(std::string(kNoSourceAbsentTarget));

  // One instant for both exchanges, however long the search takes.
  const UtcTime now = services.clock->now();
  const std::string device_id = derive_device_id(stored->appInstanceId);

  const auto routes = authority::recovery_routes_for_source_realm(*installed, installed->binding.actor.realmId);
  if (routes.empty()) return fail(std::string(kNoRecoveryAuthority));

  std::optional<AcceptedTarget> accepted;
  const std::string target_nonce = admission::source_absent_target_nonce(device_id, now.unix_seconds());
  for (const auto& route : routes) {
    auto userauth = Url::parse(route.userauth.baseUrl);
    auto actor = Url::parse(route.actor.baseUrl);
    if (!userauth || !actor) return fail(std::string(kRecoveryAuthorityInvalid));
    const auto context = request_context(route, *userauth, *actor, *stored, *gateway, *credential_id);
    // The recovery target is issued by the authority's authentication
    // runtime, so it is held to that runtime's installed key.
    auto target = admission::exchange_source_absent_recovery_target(
        *gateway, context, route.userauth.receiptKeyId, route.userauthReceiptKey, target_nonce, now,
        services.source_absent_timeout);
    if (!target) continue;
    accepted = AcceptedTarget{std::move(*target), std::move(*actor)};
    break;
  }
  if (!accepted) return fail(std::string(kNoRecoveryAuthorityAccepted));

  if (!admission::store_source_absent_target(*gateway, accepted->target, *services.clock)) {
    return fail(std::string(kTargetNotRetained));
  }
  auto answer = admission::exchange_source_absent_admission(
      *gateway, admission::source_absent_admission_nonce(device_id), now, *services.clock,
      services.source_absent_timeout);
  if (!answer) return fail(answer.error().sentence());
  const auto* digest = answer->is_object() ? answer->find("clientRequestDigest") : nullptr;
  if (digest == nullptr || !digest->is_string()) return fail(std::string(kInvalidAdmissionAnswer));
  const std::string client_request_digest = digest->as_string();

  // The admitted installation's session, now at the recovery authority's
  // actor service.
  auto accounts = negotiated_account_service(services);
  if (!accounts) return unexpected(accounts.error());
  auto installed_userauth = Url::parse(installed->binding.userauth.baseUrl);
  if (!installed_userauth) return fail(std::string(kReplacementSessionNotIssued));
  session::SessionRefreshEnvironment environment;
  environment.clock = services.clock;
  environment.solve_work = services.device_native_start.solve_work;
  auto refreshed = session::refresh_installed_session_at_authority(*installed_userauth, accepted->actor, *stored,
                                                                    *accounts, *store, environment);
  if (!refreshed) return fail(std::string(kReplacementSessionNotIssued));

  auto client = build_actor_client(services, *refreshed);
  if (!client) return unexpected(client.error());
  auto record = keystead::fetch_registry_record(*client);
  if (!record) return fail(std::string(kRecoverySynchronizationUnavailable));
  // The actor's record in the desktop's own form, field for field.
  auto assertion = json::read_value(account_service::desktop::kActorAccountSyncAssertion,
                                    json::to_value(account_service::kActorAccountSyncAssertion, *record));
  if (!assertion) return fail(std::string(kRecoverySynchronizationUnavailable));
  auto synchronized =
      synchronize_actor_account_with_service(services, *assertion, session::linked_session_actor_identity(*refreshed));
  if (!synchronized) return unexpected(synchronized.error());

  return SourceAbsentAdmissionView{std::string(admission::kAdmissionResponseContract), client_request_digest,
                                   "session_refreshed"};
}

namespace {

Outcome<JsonText> submit_source_absent_native_admission(CommandCall& call) {
  const auto& services = call.services();
  auto view = run_locked_blocking<SourceAbsentAdmissionView>(
      *services.blocking, [&services]() { return run_source_absent_admission(services); }, kSourceAbsentTaskFailed,
      *services.native_operations);
  if (!view) return unexpected(view.error());
  return JsonText{json::write_text(kSourceAbsentAdmissionView, *view)};
}

}  // namespace

std::vector<CommandEntry> source_absent_admission_commands() {
  return {
      {"submit_source_absent_native_admission", CommandKind::async, submit_source_absent_native_admission},
  };
}

}  // namespace quillmarsh::desktop
