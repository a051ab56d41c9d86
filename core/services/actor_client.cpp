/*
 * Builds the client handle for the actor service and supplies the checks and method names its
 * requests need. Nothing here sends a request, and the functions do not call each other.
 * new_actor_client stores the identity without checking it, so the input check and the path check
 * have to be made before a request goes out.
 */
#include "core/services/actor_client.hpp"

#include <algorithm>

#include "base/json/screen.hpp"
#include "base/text/identifiers.hpp"

namespace quillmarsh::services {

ActorClient new_actor_client(Url base_url, ActorRequestIdentity identity,
                             std::shared_ptr<const GatewayProofProvider> gateway_proofs) {
  return ActorClient{
      .base_url = std::move(base_url),
      .identity = std::move(identity),
      .authority_pin = std::nullopt,
      .http = HttpClient(default_http_client_settings(kActorClientTimeout)),
      .gateway_proofs = std::move(gateway_proofs),
      .credential_store = std::nullopt,
  };
}

Result<void, CoreError> check_actor_request_inputs_within(const ActorClient& client, bool has_body,
                                                          std::string_view body, std::size_t limit) {
  const auto& id = client.identity;
  // Revision 0 is the field's default, so an identity whose revision was not filled in is refused.
  // The platform, application and signer texts are not examined here.
  if (!is_valid_opaque_id(id.principalId) || !is_valid_account_space_id(id.accountSpaceId) ||
      id.accountSpaceRevision == 0 || !is_valid_opaque_id(id.actorRegistrationId) ||
      !is_valid_opaque_id(id.appInstanceId)) {
    return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  }
  if (!has_body) {
    if (!body.empty()) return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
    return {};
  }
  // The size is tested before parsing, so an oversized body never reaches the parser; exactly
  // limit bytes still pass.
  if (body.empty() || body.size() > limit) return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  auto parsed = json::parse(body);
  if (!parsed) return unexpected(CoreError::actor_hub_invalid_contract(parsed.error()));
  if (!json::reject_secret_bearing_fields(*parsed)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  return {};
}

bool is_valid_actor_path(std::string_view path) {
  static constexpr std::string_view kPrefix = "/actor/";
  // Serves only as a base for parsing. It ends without a slash because the path brings its own,
  // and the length comparison below relies on that.
  static constexpr std::string_view kPlaceholder = "https://actor.invalid";
  if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return false;
  const bool printable = std::all_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '#' && c != '\\';
  });
  if (!printable) return false;
  static const auto base = Url::parse(kPlaceholder);
  if (!base) return false;
  auto joined = base->join(path);
  if (!joined) return false;
  const std::string href = joined->href();
  // For "/actor/a/../b" the parser yields "/actor/b": 29 characters in all where 21 + 13 = 34 are
  // expected, so the path is refused.
  return href.size() == kPlaceholder.size() + path.size() && href.starts_with(kPlaceholder) &&
         std::string_view(href).substr(kPlaceholder.size()) == path;
}

std::string_view http_method_name(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

}  // namespace quillmarsh::services
