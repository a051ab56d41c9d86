#include "desktop/src/keystead_host/keystead_host.hpp"

#include <memory>
#include <mutex>

#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "core/signing/signing_intent.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/host_presence.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "core/session/installed_session.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/keystead_host/fresh_identity_host.hpp"
#include "desktop/src/authority/service_authority.hpp"

namespace quillmarsh::desktop {
namespace {

using services::CoreError;
using services::CoreErrorKind;

template <class T>
Outcome<T> sentence_of(Result<T, CoreError> result) {
  if (result) return std::move(*result);
  return fail(result.error().sentence());
}

services::ActorRequestIdentity identity_of(const session::DesktopLinkedSession& session) {
  return services::ActorRequestIdentity{session.principalId,   session.accountSpaceId, session.actorRegistrationId,
                                        session.appInstanceId, session.platform,       session.applicationId,
                                        session.signerIdentity, session.accountSpaceRevision};
}

constexpr std::string_view kSoftwareSecurityLevel = "os_credential_store_software";
constexpr std::string_view kBindingIntentMismatch = "actor binding intent does not match this Keystead signer";
constexpr std::string_view kBindingNotConfirmed = "actor did not confirm the Keystead signer binding";

Outcome<keystead::KeysteadSignerKey> open_keystead_signer(const DesktopServices& services) {
  if (!services.keystead_signer_key) return fail(std::string(keystead::kKeysteadSignerUnavailable));
  return services.keystead_signer_key();
}

std::string variable_or(const std::function<std::optional<std::string>()>& variable, std::string_view fallback) {
  auto value = variable ? variable() : std::nullopt;
  if (value && is_valid_utf8(*value)) return *value;
  return std::string(fallback);
}

Outcome<std::string> realm_of(const DesktopServices& services) {
  if (!services.actor_realm_id) return fail(CoreError(CoreErrorKind::StoredSessionInvalid).sentence());
  return services.actor_realm_id();
}

}  // namespace

Outcome<keystead::ProtectedHostKey> open_session_host_key(const DesktopServices& services,
                                                          const session::DesktopLinkedSession& session,
                                                          bool allow_create) {
  if (!services.protected_helper) return fail("protected presence helper is unavailable");
  auto helper = services.protected_helper();
  if (!helper) return unexpected(helper.error());
  auto realm = realm_of(services);
  if (!realm) return unexpected(realm.error());
  return keystead::open_protected_host_key(std::move(*helper), *realm, identity_of(session), allow_create);
}

static Outcome<keystead::ProtectedHostEnvironment> host_environment_for_session(const DesktopServices& services,
                                                                        const session::DesktopLinkedSession& session,
                                                                        bool synchronize_account,
                                                                        std::function<Outcome<void>()> reload_session) {
  if (auto exact = require_device_native_session(session); !exact) return unexpected(exact.error());
  auto built = build_actor_session_client(services, session);
  if (!built) return unexpected(built.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());

  auto gateway = std::move(built->gateway);
  keystead::ProtectedHostEnvironment environment(std::move(built->client), std::move(*store));
  environment.clock = services.clock;
  environment.host_key = [&services, session](bool allow_create) {
    return open_session_host_key(services, session, allow_create);
  };
  environment.load_protected_session = std::move(reload_session);
  environment.endpoint_configuration = [&services]() -> Outcome<signing::TrustedAttestationKeys> {
    if (!services.actor_trust_keys) return fail("The installed endpoint configuration is unavailable.");
    return services.actor_trust_keys();
  };
  environment.actor_realm = [&services] { return realm_of(services); };
  environment.prove_presence = std::move(gateway.prove_first_native_host_presence);
  environment.gateway_public_key = [&services, session]() -> Outcome<std::string> {
    auto key_store = require_credential_store(services);
    if (!key_store) return unexpected(key_store.error());
    auto opened =
        sentence_of(gateway::open_existing_gateway_client(*key_store, kOwnApplicationId, session.appInstanceId));
    if (!opened) return unexpected(opened.error());
    return opened->public_key_text();
  };
  if (synchronize_account) {
    environment.synchronize = [&services, session](const account_service::ActorAccountSyncAssertion& record) {
      auto assertion = desktop_sync_assertion(record);
      if (!assertion) return Outcome<void>(unexpected(assertion.error()));
      auto synchronized = synchronize_actor_account_with_service(services, *assertion, identity_of(session));
      if (!synchronized) return Outcome<void>(unexpected(synchronized.error()));
      return Outcome<void>();
    };
  }
  environment.device_id = session.deviceId;
  if (services.chain_network_variable) environment.chain_network_variable = services.chain_network_variable();
  return environment;
}

Outcome<keystead::ProtectedHostEnvironment> protected_host_environment(const DesktopServices& services) {
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  const session::DesktopLinkedSession session = *linked;
  // The session this run started from must stay the one stored: a change
  // of account or session in between ends the run.
  auto reload = [&services, session]() -> Outcome<void> {
    auto current = load_linked_actor_session(services);
    if (!current || *current != session) return fail(std::string(kSessionChangedNoApproval));
    return {};
  };
  return host_environment_for_session(services, session, true, std::move(reload));
}

Outcome<keystead::FirstNativeKeysteadHostActivationView> activate_host_with_protected_context(
    const DesktopServices& services) {
  auto environment = protected_host_environment(services);
  if (!environment) return unexpected(environment.error());
  return keystead::ensure_protected_host_ready(*environment);
}

Outcome<keystead::FirstNativeKeysteadHostActivationView> activate_host_for_session(
    const DesktopServices& services, const session::DesktopLinkedSession& session, bool synchronize_account,
    std::function<Outcome<void>()> reload_session) {
  auto environment = host_environment_for_session(services, session, synchronize_account, std::move(reload_session));
  if (!environment) return unexpected(environment.error());
  return keystead::ensure_protected_host_ready(*environment);
}

Outcome<keystead::FirstNativeKeysteadHostActivationView> run_protected_host_activation_task(
    const DesktopServices& services) {
  return run_locked_blocking<keystead::FirstNativeKeysteadHostActivationView>(
      *services.blocking, [&services] { return activate_host_with_protected_context(services); },
      kProtectedActivationTaskFailed, *services.native_operations);
}

Outcome<keystead::NativeHostState> check_protected_host_ready(const DesktopServices& services,
                                                              const session::DesktopLinkedSession& session) {
  auto client = build_actor_client(services, session);
  if (!client) return unexpected(client.error());
  return check_protected_host_ready(services, *client, session);
}

Outcome<keystead::NativeHostState> check_protected_host_ready(const DesktopServices& services,
                                                              const services::ActorClient& client,
                                                              const session::DesktopLinkedSession& session) {
  return keystead::check_protected_host_ready(
      client, [&services, &session](bool) { return open_session_host_key(services, session, false); });
}

Outcome<void> synchronize_linked_device_account(const DesktopServices& services, const session::DesktopLinkedSession&) {
  // The enrollment and account ids are derived from the registration and
  // the device, so two runs at once would send the same requests; one at a
  // time keeps the actor service and the account service from seeing them
  // interleaved. Every step runs, whatever the account service holds: a new
  // session's registration is checked and handed over even where an
  // account of the same registration is already selected.
  static std::mutex synchronizing;
  const std::lock_guard hold(synchronizing);
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto actor = build_actor_client(services, *linked);
  if (!actor) return unexpected(actor.error());
  if (auto listed = sentence_of(keystead::list_app_instances(*actor, linked->deviceId, "broker_client")); !listed) {
    return unexpected(listed.error());
  }
  auto account = synchronize_device_account_registration(services, *actor, linked->deviceId);
  if (!account) return unexpected(account.error());
  return {};
}

Outcome<KeysteadHostContext> establish_keystead_host_context(const DesktopServices& services) {
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto client = build_actor_client(services, *linked);
  if (!client) return unexpected(client.error());

  if (linked->authProvider == "keystead_alignment_bootstrap") {
    if (auto listed = sentence_of(keystead::list_app_instances(*client, linked->deviceId, "keystead_host")); !listed) {
      return unexpected(listed.error());
    }
    auto account = synchronize_device_account_registration(services, *client, linked->deviceId);
    if (!account) return unexpected(account.error());
    return KeysteadHostContext{std::move(*client), std::move(*linked), std::move(*account)};
  }
  if (linked->authProvider != "device_native") return fail(std::string(kHostApprovalRequired));

  auto state = keystead::check_protected_host_ready(
      *client, [&](bool) { return open_session_host_key(services, *linked, false); });
  if (!state) return unexpected(state.error());
  if (state->state != "ready") return fail(std::string(kFinishProtectedKeysteadActivation));
  auto account_service = connect_account_service(services);
  if (!account_service) return unexpected(account_service.error());
  auto accounts = list_device_accounts(*account_service);
  if (!accounts) return unexpected(accounts.error());
  auto selected = sentence_of(installation::select_session_device_account(*accounts, *linked));
  if (!selected) return unexpected(selected.error());
  if (!selected->has_value()) return fail(std::string(kFinishProtectedActivation));
  return KeysteadHostContext{std::move(*client), std::move(*linked), std::move(**selected)};
}

Outcome<KeysteadSignerStatusView> read_keystead_signer_status(const DesktopServices& services) {
  auto context = establish_custody_host_context(services);
  if (!context) return unexpected(context.error());
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  if (linked->authProvider != "device_native") {
    auto key = open_keystead_signer(services);
    if (!key) return unexpected(key.error());
    auto trusted = sentence_of(keystead::is_active_trusted_signer(context->client, linked->deviceId, key->publicKey));
    if (!trusted) return unexpected(trusted.error());
    return KeysteadSignerStatusView{*trusted ? "ready" : "binding_required", key->keyRef, std::string(kSoftwareSecurityLevel),
                                    context->deviceAccount.deviceAccountId, context->deviceAccount.alignmentState};
  }
  auto state = check_protected_host_ready(services, *linked);
  if (!state) return unexpected(state.error());
  return KeysteadSignerStatusView{state->state, state->keyRef.value_or(""), "protected_local_user_presence",
                                  context->deviceAccount.deviceAccountId, context->deviceAccount.alignmentState};
}

namespace {

// A new account-service client lists the device accounts, and the session's
// own is selected from them: none while the service lists none; with
// accounts listed, none or more than one selected is the stored-session
// sentence, not a change.
Outcome<std::optional<account_service::desktop::DeviceAccountSummary>> select_listed_device_account(
    const DesktopServices& services, const session::DesktopLinkedSession& session) {
  auto client = connect_account_service(services);
  if (!client) return unexpected(client.error());
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  return sentence_of(installation::select_session_device_account(*accounts, session));
}

}  // namespace

Outcome<ProtectedActorContext> refresh_protected_actor_context(const DesktopServices& services) {
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  if (auto exact = require_device_native_session(*linked); !exact) return unexpected(exact.error());
  auto selected = select_listed_device_account(services, *linked);
  if (!selected) return unexpected(selected.error());
  ProtectedActorContext context{std::move(*linked), std::move(*selected)};
  // What was captured must already hold as every later step checks it.
  if (auto loaded = load_protected_actor_session(services, context); !loaded) return unexpected(loaded.error());
  return context;
}

Outcome<void> load_protected_actor_session(const DesktopServices& services, const ProtectedActorContext& context) {
  // The session decides first, then (for a candidate) the slot, then the
  // device account; a failure to read any of them is told in its own words,
  // only a difference is the change sentence.
  if (context.fromInstalledCredential) {
    auto current = current_fresh_identity_candidate(services, context.session);
    if (!current) return unexpected(current.error());
    if (current->selectedAccount != context.selectedAccount) return fail(std::string(kSessionChangedNoApproval));
  } else {
    auto current = load_linked_actor_session(services);
    if (!current) return unexpected(current.error());
    if (auto client = connect_account_service(services); !client) return unexpected(client.error());
    if (*current != context.session) return fail(std::string(kSessionChangedNoApproval));
    auto selected = select_listed_device_account(services, context.session);
    if (!selected) return unexpected(selected.error());
    if (*selected != context.selectedAccount) return fail(std::string(kSessionChangedNoApproval));
  }
  // The Actor this session signs for must still be the one configured (or
  // the route a completed authority transition installed for it): a
  // reconfigured Actor would otherwise receive what the person approved
  // for another.
  auto authorities = resolve_installed_authorities(services, context.session);
  if (!authorities) {
    // No route leads from the configured Actor to the session's: the same
    // change, told the same way.
    const auto& message = authorities.error().message;
    if (message == kOtherActorAuthority || message == recovery::kNotCovered) {
      return fail(std::string(kActorAuthorityChanged));
    }
    return unexpected(authorities.error());
  }
  const auto trimmed = [](std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
  };
  if (trimmed(authorities->actorEndpoint.href()) != trimmed(context.session.actorBaseUrl)) {
    return fail(std::string(kActorAuthorityChanged));
  }
  return {};
}

Outcome<ProtectedSignerContext> require_protected_signer_ready(const DesktopServices& services) {
  auto actor = refresh_protected_actor_context(services);
  if (!actor) return unexpected(actor.error());
  auto client = build_actor_client(services, actor->session);
  if (!client) return unexpected(client.error());
  auto key = open_session_host_key(services, actor->session, false);
  if (!key) return unexpected(key.error());
  if (auto loaded = load_protected_actor_session(services, *actor); !loaded) return unexpected(loaded.error());
  auto state = sentence_of(keystead::read_native_host_state(*client));
  if (!state) return unexpected(state.error());
  if (auto names = keystead::check_host_state_names_key(*state, key->descriptor.publicKey); !names) {
    return fail(names.error().sentence());
  }
  if (state->state != "ready") return fail(std::string(kProtectedSignerNotReady));
  ProtectedSignerContext context{std::move(*actor), std::move(*client), std::move(*key), std::move(*state)};
  if (auto unchanged = verify_host_unchanged_before_approval(services, context); !unchanged) {
    return unexpected(unchanged.error());
  }
  return context;
}

Outcome<void> verify_host_unchanged_before_approval(const DesktopServices& services,
                                                    const ProtectedSignerContext& context) {
  if (auto loaded = load_protected_actor_session(services, context.actor); !loaded) return loaded;
  auto key = open_session_host_key(services, context.actor.session, false);
  if (!key) return unexpected(key.error());
  const bool same_key =
      key->descriptor.publicKey == context.hostKey.descriptor.publicKey &&
      keystead::desktop_key_ref(key->descriptor.publicKey) == keystead::desktop_key_ref(context.hostKey.descriptor.publicKey);
  auto state = sentence_of(keystead::read_native_host_state(context.client));
  if (!state) return unexpected(state.error());
  if (!same_key || *state != context.hostState) return fail(std::string(kHostChangedNoApproval));
  return load_protected_actor_session(services, context.actor);
}

Outcome<KeysteadSignerStatusView> enable_software_keystead_signer(const DesktopServices& services) {
  auto context = establish_custody_host_context(services);
  if (!context) return unexpected(context.error());
  auto key = open_keystead_signer(services);
  if (!key) return unexpected(key.error());
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  const std::string& device_id = linked->deviceId;
  const auto& client = context->client;
  KeysteadSignerStatusView ready{"ready", key->keyRef, std::string(kSoftwareSecurityLevel),
                                 context->deviceAccount.deviceAccountId, context->deviceAccount.alignmentState};

  auto trusted = sentence_of(keystead::is_active_trusted_signer(client, device_id, key->publicKey));
  if (!trusted) return unexpected(trusted.error());
  if (*trusted) return ready;

  const keystead::NativeHostKeyBinding binding{key->keyRef,
                                               "device_manager",
                                               "ECDSA_P256_SHA256_X963",
                                               key->publicKey,
                                               device_id,
                                               variable_or(services.device_label_variable, "Quillmarsh desktop"),
                                               std::string(kSoftwareSecurityLevel),
                                               variable_or(services.chain_network_variable, "chain-testnet")};
  auto intent = sentence_of(keystead::create_key_binding_signing_intent(client, binding));
  if (!intent) return unexpected(intent.error());
  if (!services.actor_trust_keys) return fail("The installed endpoint configuration is unavailable.");
  auto keys = services.actor_trust_keys();
  if (!keys) return unexpected(keys.error());
  if (auto verified = signing::verify_general_signing_intent(
          *intent, signing::SigningIntentContext{.identity = client.identity,
                                                 .trusted_keys = *keys,
                                                 .now = services.clock->now()});
      !verified) {
    return fail(verified.error().sentence());
  }
  if (intent->operationKind != "public_key_binding" || intent->requestedKeyRef != key->keyRef) {
    return fail(std::string(kBindingIntentMismatch));
  }
  auto result = keystead::sign_keystead_signing_result(*key, *intent, *services.clock);
  if (!result) return unexpected(result.error());
  auto consumed = sentence_of(keystead::submit_keystead_signing_result(client, *result));
  if (!consumed) return unexpected(consumed.error());
  if (consumed->state != "consumed" || consumed->trustedDeviceId != device_id) {
    return fail(std::string(kBindingNotConfirmed));
  }
  return ready;
}

}  // namespace quillmarsh::desktop
