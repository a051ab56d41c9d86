#pragma once

// What a feature that approves with this computer's protected host key
// assembles before it shows the person what will happen (the session and
// its selected account, the installed authorities, the actor client, the
// host key and the ready host state), and the proofs, right before it acts,
// that none of it changed. Every failure is a sentence; the feature then
// submits nothing and starts over with a new preparation.

#include "core/authority/authority_binding.hpp"
#include "base/core/result.hpp"
#include "base/url/url.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/keystead/host_records.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/services/actor_client.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kSelectRegisteredAccount =
    "Select a registered Device Account before discovering replica bindings.";
inline constexpr std::string_view kRefreshBeforeDiscovery = "Refresh the selected account session before replica discovery.";
inline constexpr std::string_view kExactInstalledServiceUrl = "Replica discovery requires the exact installed service URL.";
inline constexpr std::string_view kExactInstalledSelection =
    "Replica discovery requires the exact installed authority selection.";
inline constexpr std::string_view kRecheckFailed = "The Keystead host registration could not be rechecked.";
inline constexpr std::string_view kChangedDuringDiscovery =
    "The installed authority or protected host changed during replica discovery.";

struct ReplicaDiscoveryContext {
  ProtectedActorContext actor;
  authority::InstalledAuthorities installedAuthorities;
  services::ActorClient client;
  Url actorEndpoint;
  keystead::ActorGateway gateway;
  keystead::ProtectedHostKey hostKey;
  keystead::NativeHostState hostState;
};

Outcome<ReplicaDiscoveryContext> prepare_replica_discovery_context(const DesktopServices& services);

// The whole context re-verified without reading the host state again: the
// session and selection, the host key as described now, the installed
// authorities, and the held host state ready and bound to that key.
Outcome<void> resolve_actor_host_context(const DesktopServices& services, const ReplicaDiscoveryContext& context);

// The same, around a fresh read of the host state, which must equal the
// held one in every field. Nothing is changed at any service.
Outcome<void> recheck_keystead_host_registration(const DesktopServices& services, const ReplicaDiscoveryContext& context);

}  // namespace quillmarsh::desktop
