/*
 * Fills the desktop's service set with callables that reach the installed program's real sources:
 * its installation records, the custody policy, the environment and the credential store. Building
 * the set runs none of them; each does its work, and can fail, only when it is called. A callable
 * whose lookups depend on one another runs them in order and stops at the first failure. Three
 * callables build a second set through installed_desktop_services itself, which does not recurse
 * because building a set calls nothing in it.
 */
#include "desktop/src/desktop_services.hpp"

#include "core/account_service/client_discovery.hpp"
#include "core/custody/default_credential_store.hpp"
#include "core/services/browser.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "core/custody/custody_policy.hpp"
#include "core/custody/default_credential_store.hpp"
#include "core/installation/installed_authorities.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/src/authority/service_authority.hpp"

#include <cstdlib>

namespace quillmarsh::desktop {

// Fields not assigned here keep the defaults of the struct: the system clock, the shared pool and
// lock, and the system's randomness. actor_gateway stays unset, which selects the gateway built
// from the session's own credential.
DesktopServices installed_desktop_services() {
  DesktopServices services;
  services.account_service = []() -> Outcome<account_service::AccountServiceClient> {
    auto location = account_service::discover_account_service();
    if (!location) return fail(location.error().sentence());
    // Discovery only yields a location; a client exists once its pipe name, installation identity,
    // executable path, digest and nonce have passed validation together.
    auto client = account_service::validate_account_service_client(
        location->pipe_name, location->installation_identity, location->executable_path,
        location->executable_sha256, location->server_nonce);
    if (!client) return fail(client.error());
    return std::move(*client);
  };
  services.credential_store = [] { return custody::default_credential_store(); };
  services.service_endpoint = [](std::string_view key) { return resolve_service_endpoint(key); };
  services.actor_realm_id = installed_actor_realm_id;
  services.installed_authorities = installation::load_installation_authorities;
  services.home_folder = []() -> std::optional<std::string> {
    // The order decides: with HOME=/home/a and USERPROFILE=/home/b the answer is /home/a, and the
    // second name is read only when the first is unset.
    for (const char* name : {"HOME", "USERPROFILE"}) {
      if (const char* value = std::getenv(name); value != nullptr) return std::string(value);
    }
    return std::nullopt;
  };
  services.open_browser = services::open_https_in_browser;
  // The protected keys are used through the custody helper the installed
  // custody policy names, started from the very file whose digest it pins.
  services.protected_helper = []() -> Outcome<keystead::ProtectedPresenceHelper> {
    auto policy = custody::load_windows_custody_policy(custody::kForegroundRole);
    if (!policy) return unexpected(policy.error());
    auto helper = custody::find_custody_component(*policy, custody::kCustodyHelperRole);
    if (!helper) return unexpected(helper.error());
    return keystead::ProtectedPresenceHelper{helper->path, helper->sha256, std::string(keystead::kKeysteadHostPurpose),
                                             "linux", ""};
  };
  services.actor_trust_keys = []() -> Outcome<signing::TrustedAttestationKeys> {
    auto authorities = installation::load_installation_authorities();
    // Unreadable authorities are an error here, not an empty key set, so a caller can tell a
    // failed read from an installation that lists no keys.
    if (!authorities) return unexpected(authorities.error());
    signing::TrustedAttestationKeys keys;
    for (const auto& [id, key] : authorities->actorKeys) keys.emplace(id, std::vector<std::uint8_t>(key.begin(), key.end()));
    return keys;
  };
  // Only an unset variable gives none; one set to empty text gives an empty string.
  services.chain_network_variable = []() -> std::optional<std::string> {
    const char* value = std::getenv("QUILLMARSH_DESKTOP_CHAIN_NETWORK_ID");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  services.synchronize_device_account = [](const session::DesktopLinkedSession& session) -> Outcome<void> {
    // Builds a set of its own because the local services is gone by the time this runs; capturing
    // it by reference would dangle.
    return synchronize_linked_device_account(installed_desktop_services(), session);
  };
  services.device_label_variable = []() -> std::optional<std::string> {
    const char* value = std::getenv("QUILLMARSH_DESKTOP_DEVICE_LABEL");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  services.keystead_signer_key = []() -> Outcome<keystead::KeysteadSignerKey> {
    auto policy = custody::load_windows_custody_policy(custody::kForegroundRole);
    if (!policy) return unexpected(policy.error());
    // The key name is derived from the policy and a fixed label, so the same policy leads to the
    // same name and ensure_keystead_signer_key can open the key it made earlier.
    auto name = custody::derive_cng_key_name(*policy, keystead::kKeysteadSignerLabel);
    if (!name) return unexpected(name.error());
    auto store = custody::default_credential_store();
    if (!store || !store->platform()) return fail(std::string(keystead::kKeysteadSignerUnavailable));
    return keystead::ensure_keystead_signer_key(store->platform()->keys, *name);
  };
  // The portable-key commands wait for this computer's host to be able to
  // hold keys: the same context the host commands establish.
  services.custody_host_context = []() -> Outcome<CustodyHostContext> {
    auto context = establish_custody_host_context(installed_desktop_services());
    if (!context) return unexpected(context.error());
    return CustodyHostContext{context->session.appInstanceId, context->session.actorRegistrationId};
  };
  // A device-native session counts as connected only once the actor service
  // names this computer's protected key as its ready host.
  services.protected_host_ready = [](const services::ActorClient& client,
                                     const session::DesktopLinkedSession& session) -> Outcome<bool> {
    // A state other than "ready" is a plain false; only a check that could not be carried out is
    // an error.
    const auto installed = installed_desktop_services();
    auto state = check_protected_host_ready(installed, client, session);
    if (!state) return unexpected(state.error());
    return state->state == "ready";
  };
  return services;
}

}  // namespace quillmarsh::desktop
