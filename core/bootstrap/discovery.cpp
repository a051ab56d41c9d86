/*
 * Turns a configured authority into the endpoint to use, confirmed by the verified bootstrap
 * document where an installation provides one. The pinned policy selects the cache profile, the
 * document is verified against policy and cache, and the default service for the selection key is
 * taken from the result. That service must agree with the configured authority, so the document
 * can confirm an endpoint but not redirect the caller to another. Where there are no bootstrap
 * locations, the configured authority is only parsed and returned.
 */
#include "core/bootstrap/discovery.hpp"

#include "core/bootstrap/bootstrap_cache.hpp"
#include "core/bootstrap/bootstrap_rules.hpp"

namespace quillmarsh::bootstrap {
namespace {

Outcome<std::uint64_t> payload_integer(const json::Value& payload, std::string_view name) {
  const json::Value* v = payload.is_object() ? payload.find(name) : nullptr;
  if (v == nullptr || v->kind() != json::Kind::unsigned_integer || v->as_unsigned() > kMaxBootstrapInteger) {
    return fail("Bootstrap invalid integer");
  }
  return v->as_unsigned();
}

}  // namespace

Outcome<Service> select_default_service(const VerifiedNetworkBootstrap& verified, std::string_view selection_key,
                                        std::string_view service_kind, std::uint64_t now) {
  // The window is tested again at the time of use: the document may be the
  // cached one.
  if (now > kMaxBootstrapInteger) return fail("Bootstrap validity window");
  auto expires = payload_integer(verified.payload, "expiresAt");
  if (!expires) return unexpected(expires.error());
  // The expiry second itself is already too late: with expiresAt 1000, a time of 999 passes and
  // 1000 fails.
  if (now >= *expires) return fail("Bootstrap validity window");
  auto issued = payload_integer(verified.payload, "issuedAt");
  if (!issued) return unexpected(issued.error());
  // An issuer's clock may run up to 300 seconds ahead: at time 1000 an issue time of 1300 passes
  // and 1301 fails.
  if (*issued > now + 300) return fail("Bootstrap validity window");

  const json::Value* defaults = verified.payload.find("defaults");
  const json::Value* chosen = defaults != nullptr && defaults->is_object() ? defaults->find(selection_key) : nullptr;
  if (chosen == nullptr || !chosen->is_string()) return fail("Bootstrap missing selection");
  for (const auto& service : verified.services) {
    if (service.id != chosen->as_string()) continue;
    // The first service with the chosen id decides; a wrong kind ends the search instead of trying
    // later entries.
    if (service.kind != service_kind) return fail("Bootstrap authority/scope mismatch");
    return service;
  }
  return fail("Bootstrap missing service");
}

Outcome<BootstrapEndpoint> select_bootstrap_endpoint(const BootstrapInstalledLocations& locations,
                                                     std::string_view selection_key, std::string_view service_kind,
                                                     std::string_view configured_authority, std::uint64_t now) {
  auto policy = read_pinned_bootstrap_policy(locations);
  if (!policy) return unexpected(policy.error());
  auto profile = open_bootstrap_cache_profile(locations.cache_folder, *policy);
  if (!profile) return unexpected(profile.error());
  // A document that cannot be read ends the call here; the cached copy steps in only for one that
  // was read but fails verification or is older.
  auto document = read_public_installation_resource(locations.document_path);
  if (!document) return unexpected(document.error());
  // This may take the cache lock and rewrite the cache file, so a busy cache fails the selection
  // too.
  auto verified = load_verified_bootstrap(*profile, *document, now);
  if (!verified) return unexpected(verified.error());
  auto service = select_default_service(*verified, selection_key, service_kind, now);
  if (!service) return unexpected(service.error());

  auto configured = Url::parse(configured_authority);
  if (!configured) return fail("Bootstrap configured authority is invalid");
  const bool realm_needed = service_kind == "userauth" || service_kind == "actor";
  if (configured->origin().ascii_serialization() != service->origin || configured->has_credentials() ||
      configured->path() != "/" || configured->query() || configured->fragment() ||
      (realm_needed && service->actorRealmId.empty())) {
    return fail("Bootstrap discovered endpoint differs from the independently configured authority");
  }
  auto url = Url::parse(service->origin);
  if (!url) return fail(std::string(sentence(url.error())));
  return BootstrapEndpoint{std::move(*url),         service->actorRealmId,   service->id, service->kind,
                           service->runtimeFamilyId, service->runtimeNetworkLaneId, service->trustKeyRef};
}

Outcome<Url> discover_bootstrap_endpoint(std::string_view selection_key, std::string_view service_kind,
                                         std::string_view configured_authority, const Clock& clock) {
  auto locations = bootstrap_locations_from_environment();
  if (!locations) return unexpected(locations.error());
  // The default locations are tried only when the environment names none; an error from the
  // environment is returned, not covered up by the defaults.
  if (!*locations) {
    locations = default_bootstrap_locations();
    if (!locations) return unexpected(locations.error());
  }
  if (!*locations) {
    auto url = Url::parse(configured_authority);
    if (!url) return fail(std::string(sentence(url.error())));
    return std::move(*url);
  }
  const std::int64_t seconds = clock.now().unix_seconds();
  // Tested before the cast below, which would turn a negative time into a huge unsigned one.
  if (seconds < 0) return fail("system clock is set before the Unix epoch");
  auto endpoint = select_bootstrap_endpoint(**locations, selection_key, service_kind, configured_authority,
                                            static_cast<std::uint64_t>(seconds));
  if (!endpoint) return unexpected(endpoint.error());
  return std::move(endpoint->url);
}

}  // namespace quillmarsh::bootstrap
