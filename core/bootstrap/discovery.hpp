#pragma once

// The one entry through which the desktop asks the network bootstrap where a
// service lives. With no bootstrap installed, the address the installation
// configured for the authority is the answer. With one installed, the pinned
// policy and the document are read and verified through the cache, the
// document's default service for the authority is selected, and it must
// agree with the configured address; there is never a fallback.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/bootstrap/installed_locations.hpp"
#include "core/bootstrap/verification.hpp"

namespace quillmarsh::bootstrap {

struct BootstrapEndpoint {
  Url url;  // the selected service's origin
  std::string actorRealmId;
  std::string id;
  std::string kind;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  std::string trustKeyRef;
};

// The desktop passes the authority name ("userauth" or "actor") as both
// selection key and service kind.
Outcome<Url> discover_bootstrap_endpoint(std::string_view selection_key, std::string_view service_kind,
                                         std::string_view configured_authority, const Clock& clock = system_clock());

Outcome<BootstrapEndpoint> select_bootstrap_endpoint(const BootstrapInstalledLocations& locations,
                                                     std::string_view selection_key, std::string_view service_kind,
                                                     std::string_view configured_authority, std::uint64_t now);

Outcome<Service> select_default_service(const VerifiedNetworkBootstrap& verified, std::string_view selection_key,
                                        std::string_view service_kind, std::uint64_t now);

}  // namespace quillmarsh::bootstrap
