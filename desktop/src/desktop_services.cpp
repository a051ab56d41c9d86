#include "desktop/src/desktop_services.hpp"

#include "core/account_service/client_discovery.hpp"
#include "core/custody/default_credential_store.hpp"
#include "core/services/browser.hpp"
#include "desktop/src/actor_session.hpp"
#include "desktop/src/service_authority.hpp"

namespace quillmarsh::desktop {

DesktopServices installed_desktop_services() {
  DesktopServices services;
  services.account_service = []() -> Outcome<account_service::AccountServiceClient> {
    auto location = account_service::discover_account_service();
    if (!location) return fail(location.error().sentence());
    auto client = account_service::validate_account_service_client(
        location->pipe_name, location->installation_identity, location->executable_path,
        location->executable_sha256, location->server_nonce);
    if (!client) return fail(client.error());
    return std::move(*client);
  };
  services.credential_store = [] { return custody::default_credential_store(); };
  services.service_endpoint = [](std::string_view key) { return resolve_service_endpoint(key); };
  services.actor_realm_id = installed_actor_realm_id;
  services.open_browser = services::open_https_in_browser;
  // The synchronization reaches the account service and the actor service
  // through the services above (a copy, which has no hook of its own).
  services.synchronize_device_account = [base = services](const session::DesktopLinkedSession& linked) {
    return synchronize_device_account_from_actor(base, linked);
  };
  return services;
}

}  // namespace quillmarsh::desktop
