#include "desktop/src/account_gate/actor_session.hpp"

#include <memory>
#include <mutex>

#include "base/json/record.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/host_presence.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "core/session/installed_session.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/authority/service_authority.hpp"

namespace quillmarsh::desktop {
namespace {

std::string_view trimmed_actor_url(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

template <class T>
Outcome<T> actor_outcome(Result<T, services::CoreError> result) {
  if (result) return std::move(*result);
  return fail(result.error().sentence());
}

}  // namespace

Outcome<authority::InstalledAuthorities> resolve_installed_authorities(const DesktopServices& services) {
  if (!services.installed_authorities) return fail("installed Account Service root is unavailable");
  auto installed = services.installed_authorities();
  if (!installed) return unexpected(installed.error());
  const auto& binding = installed->binding;
  if (!Url::parse(binding.actor.baseUrl)) return fail("The installed Actor authority is invalid.");
  if (!Url::parse(binding.userauth.baseUrl)) return fail("The installed Userauth authority is invalid.");
  for (const auto& recovery : binding.recoveryAuthorities) {
    if (!Url::parse(recovery.actor.baseUrl)) return fail("The installed recovery Actor is invalid.");
    if (!Url::parse(recovery.userauth.baseUrl)) return fail("The installed recovery Userauth is invalid.");
  }
  return installed;
}

Outcome<SessionAuthorities> resolve_installed_authorities(const DesktopServices& services,
                                                          const session::DesktopLinkedSession& session) {
  std::optional<Url> installed_actor;
  if (services.installed_authorities) {
    auto installed = services.installed_authorities();
    if (!installed) return unexpected(installed.error());
    const auto& binding = installed->binding;
    // Installed route: the session lives at the installed Actor itself; no
    // bootstrap discovery is needed for either service.
    if (session.actorBaseUrl == binding.actor.baseUrl) {
      auto actor = Url::parse(binding.actor.baseUrl);
      if (!actor) return fail("The installed Actor authority is invalid.");
      auto userauth = Url::parse(binding.userauth.baseUrl);
      if (!userauth) return fail("The installed Userauth authority is invalid.");
      return SessionAuthorities{std::move(*actor), std::move(*userauth), binding.actor.realmId};
    }
    // Recovery route: the first recovery authority, in binding order, whose
    // Actor is the session's.
    for (const auto& recovery : binding.recoveryAuthorities) {
      if (recovery.actor.baseUrl != session.actorBaseUrl) continue;
      auto actor = Url::parse(recovery.actor.baseUrl);
      if (!actor) return fail("The installed recovery Actor is invalid.");
      auto userauth = Url::parse(recovery.userauth.baseUrl);
      if (!userauth) return fail("The installed recovery Userauth is invalid.");
      return SessionAuthorities{std::move(*actor), std::move(*userauth), recovery.actor.realmId};
    }
    auto actor = Url::parse(binding.actor.baseUrl);
    if (!actor) return fail("The installed Actor authority is invalid.");
    installed_actor = std::move(*actor);
  } else {
    if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kActorSelectionKey));
    auto actor = services.service_endpoint(kActorSelectionKey);
    if (!actor) return unexpected(actor.error());
    installed_actor = std::move(*actor);
  }
  // Transition route: the installed Actor itself (trailing "/" aside), or
  // the replacement Actor of a completed authority transition that covers
  // this very session.
  Url actor_endpoint = *installed_actor;
  if (trimmed_actor_url(installed_actor->href()) != trimmed_actor_url(session.actorBaseUrl)) {
    auto store = services.credential_store ? services.credential_store() : std::nullopt;
    if (!store) return fail(std::string(kOtherActorAuthority));
    auto routed = recovery::resolve_session_actor_authority(*store, *installed_actor, session);
    if (!routed) return unexpected(routed.error());
    actor_endpoint = std::move(*routed);
  }
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kUserauthSelectionKey));
  auto userauth = services.service_endpoint(kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());
  std::string realm;
  if (services.actor_realm_id) {
    auto found = services.actor_realm_id();
    if (!found) return unexpected(found.error());
    realm = std::move(*found);
  }
  return SessionAuthorities{std::move(actor_endpoint), std::move(*userauth), std::move(realm)};
}

Outcome<ActorSessionClient> build_actor_session_client(const DesktopServices& services,
                                                       const session::DesktopLinkedSession& session) {
  const auto identity = session::linked_session_own_identity(session);
  if (auto current = session::verify_linked_session_current(session, identity, *services.clock); !current) {
    return fail(current.error().sentence());
  }
  auto actor_identity = session::linked_session_actor_identity(session);
  auto authorities = resolve_installed_authorities(services, session);
  if (!authorities) return unexpected(authorities.error());
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(services::CoreError(services::CoreErrorKind::GatewayProofUnavailable).sentence());
  std::optional<keystead::ActorGateway> supplied;
  std::optional<gateway::UserauthGatewaySession> credential;
  if (services.actor_gateway) {
    auto gateway = services.actor_gateway(session);
    if (!gateway) return unexpected(gateway.error());
    supplied = std::move(*gateway);
  } else {
    auto loaded = actor_outcome(session::load_application_session_credential(
        *store, authorities->userauthEndpoint, kOwnApplicationId, session.appInstanceId, *services.clock));
    if (!loaded) return unexpected(loaded.error());
    credential = std::move(*loaded);
  }
  // The account service is found now so that a missing installation stops
  // the command here; the handle holds no connection.
  auto account_service = connect_account_service(services);
  if (!account_service) return unexpected(account_service.error());
  keystead::ActorGateway gateway;
  if (supplied) {
    gateway = std::move(*supplied);
  } else {
    // One handle for everything the credential asks of the account
    // service while this command runs.
    auto handle = std::make_shared<const account_service::AccountServiceClient>(std::move(*account_service));
    auto shared = std::make_shared<const gateway::UserauthGatewaySession>(std::move(*credential));
    gateway.proofs = std::make_shared<gateway::UserauthGatewayProofProvider>(shared);
    gateway.prove_first_native_host_presence =
        [handle, shared, actor_identity](std::string_view realm, const account_service::FirstNativeKeysteadHostKey& key,
                                         UtcTime now) -> Result<host::FirstNativeHostPresence, services::CoreError> {
      if (auto negotiated = handle->negotiate(); !negotiated) return unexpected(negotiated.error());
      host::HostPresenceSession presence{shared, handle};
      return host::request_first_native_host_presence(presence, realm, actor_identity, key, now);
    };
  }
  auto client = services::new_actor_client(std::move(authorities->actorEndpoint), std::move(actor_identity),
                                           gateway.proofs);
  client.credential_store.emplace(std::move(*store));
  return ActorSessionClient{std::move(client), std::move(gateway)};
}

Outcome<services::ActorClient> build_actor_client(const DesktopServices& services,
                                                  const session::DesktopLinkedSession& session) {
  auto built = build_actor_session_client(services, session);
  if (!built) return unexpected(built.error());
  return std::move(built->client);
}

Outcome<account_service::desktop::ActorAccountSyncAssertion> desktop_sync_assertion(
    const account_service::ActorAccountSyncAssertion& record) {
  auto assertion = json::read_value(account_service::desktop::kActorAccountSyncAssertion,
                                    json::to_value(account_service::kActorAccountSyncAssertion, record));
  if (!assertion) return fail(services::CoreError::actor_hub_invalid_contract(assertion.error()).sentence());
  return std::move(*assertion);
}

Outcome<services::ActorClient> connect_actor_client_for_current_session(const DesktopServices& services) {
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  return build_actor_client(services, *linked);
}

Outcome<account_service::desktop::DeviceAccountSummary> synchronize_actor_account_with_service(
    const DesktopServices& services, const account_service::desktop::ActorAccountSyncAssertion& assertion,
    const services::ActorRequestIdentity& identity) {
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto caller = actor_outcome(client->describe_caller());
  if (!caller) return unexpected(caller.error());
  if (caller->applicationId != identity.applicationId || caller->appInstanceId != identity.appInstanceId ||
      caller->signerIdentity != identity.signerIdentity || caller->platform != identity.platform) {
    return fail(std::string(kActorSessionMismatch));
  }
  if (auto synchronized = client->synchronize_actor_account(assertion); !synchronized) {
    return fail(synchronized.error().sentence());
  }
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  auto selected = installation::require_selected_device_account(*accounts, identity.actorRegistrationId,
                                                                identity.accountSpaceId, identity.accountSpaceRevision);
  if (!selected) return fail(selected.error().sentence());
  return **selected;
}

Outcome<account_service::desktop::ActorAccountSyncAssertion> check_device_account_registration(
    const DesktopServices& services, const services::ActorClient& client, std::string_view device_id) {
  auto fetched = keystead::fetch_registry_record(client);
  if (!fetched) {
    const auto& error = fetched.error();
    if (error.kind() != services::CoreErrorKind::ActorRejected || error.status() != 404) return fail(error.sentence());
    // Not registered yet: enroll this device with the app instance's key,
    // then the record must be there.
    auto store = services.credential_store ? services.credential_store() : std::nullopt;
    if (!store) return fail(services::CoreError(services::CoreErrorKind::GatewayProofUnavailable).sentence());
    auto gateway =
        actor_outcome(gateway::open_gateway_client(*store, kOwnApplicationId, client.identity.appInstanceId));
    if (!gateway) return unexpected(gateway.error());
    if (auto enrolled = keystead::enroll_device_account(client, device_id, gateway->public_key_text(),
                                                        services.clock->now());
        !enrolled) {
      return fail(enrolled.error().sentence());
    }
    fetched = keystead::fetch_registry_record(client);
    if (!fetched) return fail(fetched.error().sentence());
  }
  return desktop_sync_assertion(*fetched);
}

Outcome<account_service::desktop::DeviceAccountSummary> synchronize_device_account_registration(
    const DesktopServices& services, const services::ActorClient& client, std::string_view device_id) {
  static std::mutex turn;
  std::lock_guard taken(turn);
  auto assertion = check_device_account_registration(services, client, device_id);
  if (!assertion) return unexpected(assertion.error());
  return synchronize_actor_account_with_service(services, *assertion, client.identity);
}

Outcome<void> synchronize_device_account_from_actor(const DesktopServices& services,
                                                    const session::DesktopLinkedSession& session) {
  auto client = build_actor_client(services, session);
  if (!client) return unexpected(client.error());
  // The app instance becomes known to the actor service in its role first.
  if (auto known = keystead::list_app_instances(*client, session.deviceId, kBrokerClientRole); !known) {
    return fail(known.error().sentence());
  }
  auto selected = synchronize_device_account_registration(services, *client, session.deviceId);
  if (!selected) return unexpected(selected.error());
  return {};
}

}  // namespace quillmarsh::desktop
