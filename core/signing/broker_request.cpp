/*
 * Checks a broker request against fixed values, id formats and the time passed in, and takes the
 * request id out of a broker link. verify_broker_request parses the timestamps and the runtime
 * origin first, because the later comparisons use the parsed values, and asks
 * required_host_capability which capability fits the operation. Link parsing is a separate entry
 * point: the id it returns has been checked for its form, not compared with a request.
 */
#include "core/signing/broker_request.hpp"

#include <algorithm>

#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"

namespace quillmarsh::signing {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto malformed() { return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed)); }

bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool prefixed_opaque_id(std::string_view text, std::string_view prefix) {
  // The prefix alone is too short: "home_intent_" has 12 characters, so at least 13 are needed.
  // The id rule applies to the whole text, prefix included.
  return text.size() >= prefix.size() + 1 && text.starts_with(prefix) && is_valid_opaque_id(text);
}

}  // namespace

std::string_view required_host_capability(HomeNativeKeysteadOperation operation) noexcept {
  using Op = HomeNativeKeysteadOperation;
  // Without a default label, a compiler that warns about unhandled enumerators can point out a new
  // operation. Until it is listed, it gets the general capability below.
  switch (operation) {
    case Op::home_key_management:
      return "key_inventory";
    case Op::home_backup_management:
      return "encrypted_backup_assembly";
    case Op::home_restore_management:
      return "continuity_coordination";
    case Op::home_keystead_overview:
    case Op::home_account_review:
    case Op::home_alignment_review:
    case Op::home_unlink_review:
    case Op::home_session_revoke_review:
      break;
  }
  return "keystead_broker";
}

Result<void, CoreError> verify_broker_request(const HomeNativeKeysteadRequest& request, UtcTime now) {
  auto created = parse_strict_utc_timestamp(request.createdAt);
  auto expires = parse_strict_utc_timestamp(request.expiresAt);
  if (!created || !expires) return malformed();
  const auto& context = request.homeRuntimeContext;
  auto origin = Url::parse(context.runtimeOrigin);
  if (!origin) return malformed();
  const auto host = origin->host();
  const bool local_safe = origin->scheme() == "https" ||
                          (origin->scheme() == "http" && (host == "localhost" || host == "127.0.0.1"));
  const auto& identity = request.verifiedApplicationIdentity;
  // The origin must equal its own serialization, so a trailing slash, a path or an explicit
  // default port is refused although it parses. An empty persona id counts as absent.
  if (request.contract != kBrokerRequestContract || !is_valid_request_id(request.requestId) ||
      !is_valid_opaque_id(request.actorRegistrationId) ||
      !prefixed_opaque_id(request.callerAppInstanceId, "home_runtime_") ||
      !prefixed_opaque_id(request.intentId, "home_intent_") || !is_lower_hex64(request.intentHash) ||
      request.requiredHostCapability != required_host_capability(request.operationKind) ||
      request.requestedKeyClass != "device_manager" || request.callbackMode != "app_link_hint" ||
      request.state != "pending" || identity.platform != "web_runtime" ||
      identity.signerIdentity != "actor_verified_runtime_session" || identity.applicationId != context.runtimeId ||
      !is_valid_opaque_id(context.runtimeId) || context.runtimeFamilyId != "home" ||
      !is_valid_opaque_id(context.runtimeNetworkLaneId) ||
      (!context.runtimePersonaId.empty() && !is_valid_opaque_id(context.runtimePersonaId)) || !local_safe ||
      origin->origin().ascii_serialization() != context.runtimeOrigin) {
    return malformed();
  }
  // Exactly 240 seconds passes: created 12:00:00 with expiry 12:04:00 is accepted, 12:04:01 is
  // not.
  if (!(*created < *expires) || expires->unix_seconds() - created->unix_seconds() > 240) return malformed();
  // Creation may lie up to 30 seconds ahead of now; expiry gets no such margin, and expiring
  // exactly now is refused.
  if (*created > now + std::chrono::seconds(30) || !(*expires > now)) return malformed();
  return {};
}

Result<std::string, CoreError> parse_broker_request_link(std::string_view link) {
  auto url = Url::parse(link);
  if (!url || url->scheme() != "quillmarsh" || url->host() != "keystead") return malformed();
  if (url->query() || url->fragment()) return malformed();
  auto segments = url->path_segments();
  if (!segments || segments->size() != 2 || (*segments)[0] != "requests") return malformed();
  // This views local data, so the id is copied before returning.
  const std::string_view id = (*segments)[1];
  if (!is_valid_opaque_id(id)) return malformed();
  return std::string(id);
}

}  // namespace quillmarsh::signing
