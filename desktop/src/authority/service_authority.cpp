/*
 * Turns a selection key into a service address: the installation names the base URL, discovery is
 * asked for the endpoint with it, and the answer is returned only when its origin equals that URL.
 * The realm lookup reads the same installation record but makes no discovery call. Errors from
 * both sources pass through unchanged.
 */
#include "desktop/src/authority/service_authority.hpp"

#include "core/bootstrap/discovery.hpp"
#include "core/installation/installed_authorities.hpp"

namespace quillmarsh::desktop {

Outcome<Url> resolve_service_endpoint(std::string_view selection_key, const Clock& clock) {
  std::string_view service;
  if (selection_key == kUserauthSelectionKey) {
    service = "userauth";
  } else if (selection_key == kActorSelectionKey) {
    service = "actor";
  } else {
    return fail("Unsupported authority selection: " + std::string(selection_key));
  }
  std::string base_url;
  {
    auto authorities = installation::load_installation_authorities();
    if (!authorities) return unexpected(authorities.error());
    base_url = service == "userauth" ? authorities->binding.userauth.baseUrl : authorities->binding.actor.baseUrl;
  }
  auto discovered = bootstrap::discover_bootstrap_endpoint(service, service, base_url, clock);
  if (!discovered) return unexpected(discovered.error());
  // A serialized origin carries no path or trailing slash, so an installed base URL written with
  // one is refused here.
  if (discovered->origin().ascii_serialization() != base_url) {
    return fail("Discovered " + std::string(service) + " service differs from the installed authority binding.");
  }
  return discovered;
}

Outcome<std::string> installed_actor_realm_id() {
  auto authorities = installation::load_installation_authorities();
  if (!authorities) return unexpected(authorities.error());
  return authorities->binding.actor.realmId;
}

}  // namespace quillmarsh::desktop
