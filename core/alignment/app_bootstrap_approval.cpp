#include "core/alignment/app_bootstrap_approval.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "core/alignment/bootstrap_grant.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/services/remote_rejection.hpp"

namespace quillmarsh::alignment {
namespace {

using account_service::LocalBootstrapRequest;
using services::CoreError;
using services::CoreErrorKind;

constexpr std::string_view kActorRequestIdPrefix = "abr_desktop_";
constexpr std::string_view kActorRequestIdDomain = "quillmarsh.desktop.actor-bootstrap-request.v1";
constexpr std::string_view kPublicKeyPrefix = "p256:x963:";

auto mismatched() { return unexpected(CoreError(CoreErrorKind::AlignmentBootstrapInvalid)); }

bool is_text(const json::Value& object, std::string_view name, std::string_view expected) {
  const auto* found = object.is_object() ? object.find(name) : nullptr;
  return found != nullptr && found->is_string() && found->as_string() == expected;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

json::Value text_list(const std::vector<std::string>& texts) {
  json::Value::Array list;
  for (const auto& text : texts) list.push_back(json::Value(text));
  return json::Value(std::move(list));
}

bool list_is(const json::Value& object, std::string_view name, const std::vector<std::string>& expected) {
  const auto* found = object.is_object() ? object.find(name) : nullptr;
  return found != nullptr && *found == text_list(expected);
}

bool identity_is(const json::Value& object, const LocalBootstrapRequest& local) {
  const auto* identity = object.is_object() ? object.find("targetApplicationIdentity") : nullptr;
  return identity != nullptr && is_text(*identity, "platform", local.targetPlatform) &&
         is_text(*identity, "applicationId", local.targetApplicationId) &&
         is_text(*identity, "signerIdentity", local.targetSignerIdentity);
}

// The actor request as the created one's answer must describe it.
Result<void, CoreError> check_created_request(const json::Value& answer, const LocalBootstrapRequest& local,
                                              const services::ActorRequestIdentity& session,
                                              std::string_view actor_request_id) {
  const auto* identity = answer.is_object() ? answer.find("targetApplicationIdentity") : nullptr;
  if (identity == nullptr || !identity->is_object()) return mismatched();
  if (!is_text(answer, "contract", kActorAppBootstrapRequestContract) ||
      !is_text(answer, "requestId", actor_request_id) || !is_text(answer, "enrollmentId", local.enrollmentId) ||
      !is_text(answer, "sourceAppInstanceId", session.appInstanceId) ||
      !is_text(answer, "targetProductId", local.targetProductId) ||
      !is_text(answer, "targetAppInstanceId", local.targetAppInstanceId) ||
      !is_text(answer, "targetPublicKey", local.targetPublicKey) ||
      !is_text(answer, "challengeHash", local.challengeHash) || !is_text(answer, "audience", kAppBootstrapAudience) ||
      !list_is(answer, "runtimeFamilies", local.runtimeFamilies) || !is_text(answer, "expiresAt", local.expiresAt) ||
      !identity_is(answer, local) || !is_text(answer, "state", "pending")) {
    return mismatched();
  }
  return {};
}

Result<void, CoreError> check_approval(const ApprovedDeviceAccountBootstrap& approved,
                                       const LocalBootstrapRequest& local,
                                       const services::ActorRequestIdentity& session,
                                       std::string_view actor_request_id) {
  const auto& grant = approved.grant;
  const auto* grant_id = grant.is_object() ? grant.find("grantId") : nullptr;
  if (grant_id == nullptr || !grant_id->is_string() || !is_valid_opaque_id(grant_id->as_string())) return mismatched();
  const auto* identity = grant.find("targetApplicationIdentity");
  if (identity == nullptr || !identity->is_object()) return mismatched();
  if (!is_text(approved.request, "requestId", actor_request_id) || !is_text(approved.request, "state", "approved")) {
    return mismatched();
  }
  if (!is_text(grant, "contract", kAppBootstrapGrantContract) || !is_text(grant, "requestId", actor_request_id) ||
      !is_text(grant, "actorRegistrationId", session.actorRegistrationId) ||
      !is_text(grant, "accountSpaceId", session.accountSpaceId)) {
    return mismatched();
  }
  // A non-negative integer not below the session's revision; the kit holds
  // non-negative integers as u64 and only negative ones as i64.
  const auto* revision = grant.find("accountSpaceRevision");
  if (revision == nullptr || revision->kind() != json::Kind::unsigned_integer ||
      revision->as_unsigned() < session.accountSpaceRevision) {
    return mismatched();
  }
  if (!is_text(grant, "targetAppInstanceId", local.targetAppInstanceId) ||
      !is_text(grant, "targetPublicKey", local.targetPublicKey) ||
      !is_text(grant, "challengeHash", local.challengeHash) || !list_is(grant, "runtimeFamilies", local.runtimeFamilies) ||
      !identity_is(grant, local)) {
    return mismatched();
  }
  const auto* issued = grant.find("issuedAt");
  const auto* expires = grant.find("expiresAt");
  if (issued == nullptr || !issued->is_string() || expires == nullptr || !expires->is_string()) return mismatched();
  return {};
}

// The decision request: the steps of an actor JSON request, except that a
// refusal keeps only its status and a short code.
Result<json::Value, CoreError> post_decision(const services::ActorClient& client, std::string_view path) {
  const std::string body = json::write_compact(json::Value(json::Value::Object{{"approved", json::Value(true)}}));
  if (auto checked = services::check_actor_request_inputs(client, true, body); !checked) {
    return unexpected(checked.error());
  }
  if (!services::is_valid_actor_path(path)) return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  if (!client.gateway_proofs) return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
  auto proof = client.gateway_proofs->request_gateway_proof(services::HttpMethod::Post, path, body);
  if (!proof) return unexpected(proof.error());
  auto target = client.base_url.join(path);
  if (!target) return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  if (auto at_origin = services::require_url_at_origin(client.base_url, *target, client.authority_pin); !at_origin) {
    return unexpected(at_origin.error());
  }
  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = target->href();
  request.json_body = body;
  request.headers.push_back({std::string(gateway::kGatewayProofHeader), SecretString(*proof)});
  request.max_response_bytes = services::kActorRequestBodyLimit;
  auto response = client.http.send(request);
  if (!response) {
    if (response.error().is_over_bound()) return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract));
    return unexpected(CoreError::actor_hub_request_failed(response.error()));
  }
  if (!response->is_success()) {
    return unexpected(services::rejection_without_remote_text(response->status, response->body_text()));
  }
  auto value = json::parse(response->body_text());
  if (!value) return unexpected(CoreError::actor_hub_invalid_contract(value.error()));
  if (!json::reject_secret_bearing_fields(*value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  return std::move(*value);
}

}  // namespace

std::string derive_actor_bootstrap_request_id(std::string_view local_request_id) {
  std::string text(kActorRequestIdDomain);
  text += '\n';
  text += local_request_id;
  text += '\n';
  const auto digest = crypto::sha256(text);
  return std::string(kActorRequestIdPrefix) + lower_hex_encode(std::span<const std::uint8_t>(digest.data(), 18));
}

json::Value actor_bootstrap_request_body(const LocalBootstrapRequest& local, std::string_view actor_request_id) {
  return json::Value(json::Value::Object{
      {"audience", std::string(kAppBootstrapAudience)},
      {"challengeHash", local.challengeHash},
      {"enrollmentId", local.enrollmentId},
      {"expiresAt", local.expiresAt},
      {"requestId", std::string(actor_request_id)},
      {"runtimeFamilies", text_list(local.runtimeFamilies)},
      {"targetAppInstanceId", local.targetAppInstanceId},
      {"targetApplicationIdentity", json::Value(json::Value::Object{{"applicationId", local.targetApplicationId},
                                                                    {"platform", local.targetPlatform},
                                                                    {"signerIdentity", local.targetSignerIdentity}})},
      {"targetProductId", local.targetProductId},
      {"targetPublicKey", local.targetPublicKey},
  });
}

Result<void, CoreError> check_local_bootstrap_request(const services::ActorRequestIdentity& session,
                                                      const LocalBootstrapRequest& local) {
  if (local.contract != kLocalAppBootstrapRequestContract || local.sourceAppInstanceId != session.appInstanceId ||
      local.targetPlatform != session.platform || local.targetSignerIdentity != session.signerIdentity ||
      local.state != "pending" || !is_valid_opaque_id(local.requestId) ||
      !is_valid_opaque_id(local.targetAppInstanceId)) {
    return mismatched();
  }
  // The prefix alone names no key: something must follow it.
  if (!local.targetPublicKey.starts_with(kPublicKeyPrefix) || local.targetPublicKey.size() <= kPublicKeyPrefix.size()) {
    return mismatched();
  }
  if (local.challengeHash.size() != 64 || !std::all_of(local.challengeHash.begin(), local.challengeHash.end(), is_hex_digit)) {
    return mismatched();
  }
  if (local.runtimeFamilies.empty()) return mismatched();
  return {};
}

Result<account_service::desktop::AccountBootstrapDelivery, CoreError> approve_app_bootstrap_request(
    const services::ActorClient& client, const LocalBootstrapRequest& local) {
  const auto& session = client.identity;
  if (auto checked = check_local_bootstrap_request(session, local); !checked) return unexpected(checked.error());
  const std::string actor_request_id = derive_actor_bootstrap_request_id(local.requestId);

  auto created = host::fetch_actor_json(client, services::HttpMethod::Post, kActorBootstrapRequestsPath,
                                        actor_bootstrap_request_body(local, actor_request_id));
  if (!created) return unexpected(created.error());
  if (auto checked = check_created_request(*created, local, session, actor_request_id); !checked) {
    return unexpected(checked.error());
  }

  const std::string decision_path = std::string(kActorBootstrapRequestsPath) + "/" + actor_request_id + "/decision";
  auto decided = post_decision(client, decision_path);
  if (!decided) return unexpected(decided.error());
  auto approved = json::read_value(kApprovedDeviceAccountBootstrap, std::move(*decided));
  if (!approved) return unexpected(CoreError::actor_hub_invalid_contract(approved.error()));
  if (auto checked = check_approval(*approved, local, session, actor_request_id); !checked) {
    return unexpected(checked.error());
  }

  const auto& grant = approved->grant;
  const std::string grant_id = grant.find("grantId")->as_string();
  return account_service::desktop::AccountBootstrapDelivery{
      .localRequestId = local.requestId,
      .grantId = grant_id,
      .deviceAccountId = local.deviceAccountId,
      .audienceApplicationId = local.targetApplicationId,
      .audienceAppInstanceId = local.targetAppInstanceId,
      .audienceSignerIdentity = local.targetSignerIdentity,
      .actorGrantRef = "actor:device-account-bootstrap:" + grant_id,
      .actorGrant = grant,
      .issuedAt = grant.find("issuedAt")->as_string(),
      .expiresAt = grant.find("expiresAt")->as_string(),
      .state = "issued",
      .deliveredAt = "",
  };
}

}  // namespace quillmarsh::alignment
