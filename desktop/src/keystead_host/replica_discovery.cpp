/*
 * Gathers what a feature needs to act with the host key and proves later that it still holds.
 * Preparation compares the selected account, the configured service endpoints and the realm with
 * the linked session and the installed authorities, then opens the key, reads the host state and
 * passes the finished context through the same check used afterwards. That check reopens the key
 * and reloads the authorities between two loads of the session. The recheck also reads the host
 * state anew and compares it with the held one. The context is taken by const reference, so no
 * check updates it.
 */
#include "desktop/src/keystead_host/replica_discovery.hpp"

#include "core/keystead/actor_calls.hpp"
#include "core/session/linked_session.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/authority/service_authority.hpp"

namespace quillmarsh::desktop {
namespace {

// The result is a view into the caller's text, which must outlive it. All trailing slashes go, so
// "base//" becomes "base" and a text of slashes alone becomes empty.
std::string_view trimmed_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Outcome<authority::InstalledAuthorities> load_authorities(const DesktopServices& services) {
  if (!services.installed_authorities) return fail("installed Account Service root is unavailable");
  return services.installed_authorities();
}

// A resolved endpoint is the installed address of its service, exactly.
bool is_installed_address(const Url& endpoint, std::string_view installed) {
  // An installed address that does not parse counts as no match, so preparation refuses it. Both
  // sides are compared in their parsed form.
  auto parsed = Url::parse(installed);
  return parsed && parsed->href() == endpoint.href();
}

// Both keys and their references the same, the held state the same and
// ready, and that state bound to the key as described now.
Outcome<void> verify_host_unchanged(bool authorities_unchanged, const keystead::ProtectedKeyDescriptor& held,
                                    const keystead::ProtectedKeyDescriptor& fresh,
                                    const keystead::NativeHostState& expected, const keystead::NativeHostState& current) {
  // When the held state is passed as both expected and current, the state comparison cannot fail;
  // the ready test and the key comparison still can.
  if (!authorities_unchanged || held.publicKey != fresh.publicKey ||
      keystead::desktop_key_ref(held.publicKey) != keystead::desktop_key_ref(fresh.publicKey) || expected != current ||
      current.state != "ready") {
    return fail(std::string(kChangedDuringDiscovery));
  }
  if (auto bound = keystead::check_host_state_names_key(current, fresh.publicKey); !bound) {
    return fail(bound.error().sentence());
  }
  return {};
}

// The re-verification around a held (or freshly read) host state.
Outcome<void> resolve_with_state(const DesktopServices& services, const ReplicaDiscoveryContext& context,
                                 const keystead::NativeHostState& current) {
  // The session is loaded here and again at the end, so a switch of account while the key is
  // opened or the authorities are read still fails the check.
  if (auto loaded = load_protected_actor_session(services, context.actor); !loaded) return loaded;
  // With false no key may be created: a missing key must end the check, not be replaced by a new
  // one.
  auto fresh = open_session_host_key(services, context.actor.session, false);
  if (!fresh) return unexpected(fresh.error());
  auto authorities = load_authorities(services);
  if (!authorities) return unexpected(authorities.error());
  if (auto unchanged = verify_host_unchanged(*authorities == context.installedAuthorities,
                                             context.hostKey.descriptor, fresh->descriptor, context.hostState, current);
      !unchanged) {
    return unchanged;
  }
  return load_protected_actor_session(services, context.actor);
}

}  // namespace

Outcome<ReplicaDiscoveryContext> prepare_replica_discovery_context(const DesktopServices& services) {
  auto actor = refresh_protected_actor_context(services);
  if (!actor) return unexpected(actor.error());
  if (!actor->selectedAccount) return fail(std::string(kSelectRegisteredAccount));
  const auto identity = session::linked_session_actor_identity(actor->session);
  // Both the space and its revision must agree: an account recorded at revision 4 is refused when
  // the session names revision 5.
  if (actor->selectedAccount->actorAccountSpaceId != identity.accountSpaceId ||
      actor->selectedAccount->actorAccountSpaceRevision != identity.accountSpaceRevision) {
    return fail(std::string(kRefreshBeforeDiscovery));
  }
  auto authorities = load_authorities(services);
  if (!authorities) return unexpected(authorities.error());
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kActorSelectionKey));
  auto actor_endpoint = services.service_endpoint(kActorSelectionKey);
  if (!actor_endpoint) return unexpected(actor_endpoint.error());
  auto userauth_endpoint = services.service_endpoint(kUserauthSelectionKey);
  if (!userauth_endpoint) return unexpected(userauth_endpoint.error());
  // The userauth endpoint is only checked here; the context keeps the actor endpoint alone.
  if (!is_installed_address(*actor_endpoint, authorities->binding.actor.baseUrl) ||
      !is_installed_address(*userauth_endpoint, authorities->binding.userauth.baseUrl)) {
    return fail(std::string(kExactInstalledServiceUrl));
  }
  if (!services.actor_realm_id) return fail(std::string(kExactInstalledSelection));
  auto realm = services.actor_realm_id();
  if (!realm) return unexpected(realm.error());
  // Here trailing slashes are ignored, unlike in the endpoint comparison above, while the realm
  // must match exactly.
  if (trimmed_slashes(actor->session.actorBaseUrl) != trimmed_slashes(authorities->binding.actor.baseUrl) ||
      *realm != authorities->binding.actor.realmId) {
    return fail(std::string(kExactInstalledSelection));
  }
  // The credential, the account-service handle it shares, the gateway and
  // the client, for the linked identity at the installed actor endpoint.
  auto built = build_actor_session_client(services, actor->session);
  if (!built) return unexpected(built.error());
  auto key = open_session_host_key(services, actor->session, false);
  if (!key) return unexpected(key.error());
  if (auto loaded = load_protected_actor_session(services, *actor); !loaded) return unexpected(loaded.error());
  auto state = keystead::read_native_host_state(built->client);
  if (!state) return fail(state.error().sentence());
  // The initializers follow the member order of the struct. The moves empty the locals, so later
  // steps must use the context.
  ReplicaDiscoveryContext context{std::move(*actor),          std::move(*authorities), std::move(built->client),
                                  std::move(*actor_endpoint), std::move(built->gateway), std::move(*key),
                                  std::move(*state)};
  if (auto loaded = load_protected_actor_session(services, context.actor); !loaded) return unexpected(loaded.error());
  // This is the first test that the state just read is ready and names the opened key; a host that
  // is not ready is refused here.
  if (auto resolved = resolve_actor_host_context(services, context); !resolved) return unexpected(resolved.error());
  return context;
}

Outcome<void> resolve_actor_host_context(const DesktopServices& services, const ReplicaDiscoveryContext& context) {
  return resolve_with_state(services, context, context.hostState);
}

Outcome<void> recheck_keystead_host_registration(const DesktopServices& services,
                                                 const ReplicaDiscoveryContext& context) {
  if (auto resolved = resolve_actor_host_context(services, context); !resolved) return resolved;
  // What went wrong reading the host is not shown: the context is dropped
  // either way and the feature starts over.
  auto state = keystead::read_native_host_state(context.client);
  if (!state) return fail(std::string(kRecheckFailed));
  if (auto resolved = resolve_actor_host_context(services, context); !resolved) return resolved;
  // Only this pass compares the fresh state with the held one. A successful recheck makes three
  // passes, and so loads the session six times.
  return resolve_with_state(services, context, *state);
}

}  // namespace quillmarsh::desktop
