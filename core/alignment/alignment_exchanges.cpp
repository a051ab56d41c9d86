#include "core/alignment/alignment_exchanges.hpp"

#include <array>
#include <chrono>

#include "base/encoding/base64.hpp"
#include "base/encoding/form_urlencoded.hpp"
#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/alignment/alignment_consume.hpp"
#include "core/alignment/alignment_rules.hpp"
#include "core/alignment/alignment_session.hpp"
#include "core/alignment/bootstrap_grant.hpp"
#include "core/host/enrollment_revocation.hpp"

namespace quillmarsh::alignment {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using services::HttpFailure;
using services::HttpFailureCause;
using services::HttpFailureKind;
using services::HttpMethod;

auto exchange_fail(CoreErrorKind kind) { return unexpected(CoreError(kind)); }
auto exchange_invalid() { return exchange_fail(CoreErrorKind::AlignmentBootstrapInvalid); }

json::Value application_identity_value(const services::ActorRequestIdentity& identity) {
  json::Value::Object members;
  members.emplace("applicationId", json::Value(identity.applicationId));
  members.emplace("platform", json::Value(identity.platform));
  members.emplace("signerIdentity", json::Value(identity.signerIdentity));
  return json::Value(std::move(members));
}

json::Value exchange_text_list(const std::vector<std::string>& texts) {
  json::Value::Array items;
  for (const auto& text : texts) items.emplace_back(text);
  return json::Value(std::move(items));
}

// The answer of a POST with a JSON body sent through the gateway client's
// HTTP client, read within the bound: any status, or the transport failure.
Result<services::HttpResponse, CoreError> post_through_gateway(const gateway::GatewayClient& gateway, const Url& url,
                                                               std::string body) {
  services::HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = url.href();
  request.json_body = std::move(body);
  request.max_response_bytes = kAlignmentAnswerMaxBytes;
  auto response = gateway.http().send(request);
  if (!response) return unexpected(CoreError::actor_hub_request_failed(response.error()));
  return std::move(*response);
}

// A 2xx answer parsed as JSON; other statuses are refused with the fixed
// detail (their body is not read into any sentence); a body that is not
// JSON is a request failure.
Result<json::Value, CoreError> read_exchange_answer(const services::HttpResponse& response,
                                                    std::string_view rejected_detail) {
  if (!response.is_success()) return unexpected(CoreError::actor_hub_rejected(response.status, rejected_detail));
  auto answer = json::parse(response.body_text());
  if (!answer) {
    return unexpected(
        CoreError::actor_hub_request_failed(HttpFailure(HttpFailureKind::Decode, HttpFailureCause::Unspecified,
                                                        services::redact_url_credentials(response.url))));
  }
  return std::move(*answer);
}

// Takes the access token out of the answer, clearing the tree's copy.
SecretString take_access_token(json::Value& answer) {
  auto& members = answer.as_object();
  auto it = members.find("accessToken");
  json::String& token = it->second.as_string();
  SecretString secret(token.view());
  token.wipe();
  members.erase(it);
  return secret;
}

// Both absent, or both present and equal as JSON values.
bool same_member(const json::Value& a, const json::Value& b, std::string_view key) {
  const json::Value* left = a.find(key);
  const json::Value* right = b.find(key);
  if (left == nullptr || right == nullptr) return left == right;
  return *left == *right;
}

// The answer holds an equal text, or neither holds a text there.
bool same_text_member(const json::Value& answer, const json::Value& assertion, std::string_view key) {
  const auto* left = text_member(answer, key);
  const auto* right = text_member(assertion, key);
  if (left == nullptr || right == nullptr) return left == right;
  return *left == *right;
}

Result<void, CoreError> check_alignment_answer(const gateway::GatewayClient& gateway, const json::Value& answer,
                                               const json::Value& assertion) {
  const auto* token = text_member(answer, "accessToken");
  if (token == nullptr) return exchange_invalid();
  if (!text_equals(answer, "contractFamily", kAlignmentAnswerFamily) || !text_equals(answer, "contractVersion", "1") ||
      !same_text_member(answer, assertion, "principalId") || !same_member(answer, assertion, "accountSpaceId") ||
      !same_member(answer, assertion, "accountSpaceRevision") ||
      !same_text_member(answer, assertion, "actorRegistrationId") ||
      !text_equals(answer, "appInstanceId", gateway.app_instance_id()) ||
      !text_equals(answer, "applicationId", gateway.application_id()) || !is_valid_access_token_text(*token)) {
    return exchange_invalid();
  }
  return {};
}

Result<void, CoreError> check_device_account_answer(const gateway::GatewayClient& gateway, const json::Value& answer,
                                                    const json::Value& assertion) {
  const auto* token = text_member(answer, "accessToken");
  if (token == nullptr) return exchange_invalid();
  static constexpr std::array<std::string_view, 5> kShared = {"principalId", "accountSpaceId", "accountSpaceRevision",
                                                              "actorRegistrationId", "deviceId"};
  if (!text_equals(answer, "contractFamily", kDeviceAccountAnswerFamily) ||
      !text_equals(answer, "contractVersion", "1")) {
    return exchange_invalid();
  }
  for (std::string_view key : kShared) {
    if (!same_member(answer, assertion, key)) return exchange_invalid();
  }
  if (!text_equals(answer, "appInstanceId", gateway.app_instance_id()) ||
      !text_equals(answer, "applicationId", gateway.application_id()) ||
      !same_member(answer, assertion, "runtimeFamilies") || !is_valid_access_token_text(*token)) {
    return exchange_invalid();
  }
  return {};
}

// The assertion as received and the signature over its exchange text.
std::string exchange_body(const json::Value& assertion, std::string signature) {
  json::Value::Object members;
  members.emplace("actorAssertion", assertion);
  members.emplace("targetExchangeSignature", json::Value(std::move(signature)));
  return json::write_compact(json::Value(std::move(members)));
}

Result<SessionExchangeAnswer, CoreError> exchange_assertion(
    const gateway::GatewayClient& gateway, const Url& userauth_base_url, std::string_view path,
    const json::Value& assertion, const std::string& text, std::string_view rejected_detail,
    Result<void, CoreError> (*check)(const gateway::GatewayClient&, const json::Value&, const json::Value&)) {
  std::string signature = gateway::sign_p256_der_base64(gateway, text);
  auto url = userauth_base_url.join(path);
  if (!url) return exchange_invalid();
  auto response = post_through_gateway(gateway, *url, exchange_body(assertion, std::move(signature)));
  if (!response) return unexpected(response.error());
  auto answer = read_exchange_answer(*response, rejected_detail);
  if (!answer) return unexpected(answer.error());
  // The answer carries the access token: it is not screened, and its token
  // is moved into a clearing buffer whatever the checks find.
  const bool has_token = answer->is_object() && text_member(*answer, "accessToken") != nullptr;
  auto checked = check(gateway, *answer, assertion);
  SecretString token = has_token ? take_access_token(*answer) : SecretString();
  if (!checked) return unexpected(checked.error());
  return SessionExchangeAnswer{.answer = std::move(*answer), .access_token = std::move(token)};
}

}  // namespace

std::string new_alignment_client_nonce(const crypto::FillRandom& random) {
  std::array<std::uint8_t, 18> bytes{};
  random(bytes);
  return "aln_client_" + base64url_encode(std::span<const std::uint8_t>(bytes));
}

Result<json::Value, CoreError> alignment_create_request_body(const services::ActorClient& client,
                                                            const gateway::GatewayClient& gateway,
                                                            std::string_view client_nonce, std::string_view expires_at,
                                                            const std::vector<std::string>& runtime_families) {
  const auto& identity = client.identity;
  auto signature = sign_alignment_create_proof(gateway, {
                                                            .client_nonce = client_nonce,
                                                            .initiator_surface = kInitiatorSurface,
                                                            .approver_surface = kApproverSurface,
                                                            .platform = identity.platform,
                                                            .signer_identity = identity.signerIdentity,
                                                            .audience = kUserauthAudience,
                                                            .expires_at = expires_at,
                                                            .runtime_families = runtime_families,
                                                        });
  if (!signature) return unexpected(signature.error());
  json::Value::Object members;
  members.emplace("approverSurface", json::Value(kApproverSurface));
  members.emplace("audience", json::Value(kUserauthAudience));
  members.emplace("clientNonce", json::Value(client_nonce));
  members.emplace("contractFamily", json::Value(kAlignmentCreateFamily));
  members.emplace("contractVersion", json::Value("1"));
  members.emplace("creationProofSignature", json::Value(std::move(*signature)));
  members.emplace("expiresAt", json::Value(expires_at));
  members.emplace("initiatorSurface", json::Value(kInitiatorSurface));
  members.emplace("requestedOutcome", json::Value(kAlignOutcome));
  members.emplace("runtimeFamilies", exchange_text_list(runtime_families));
  members.emplace("targetAppInstanceId", json::Value(identity.appInstanceId));
  members.emplace("targetApplicationIdentity", application_identity_value(identity));
  members.emplace("targetPublicKey", json::Value(gateway.public_key_text()));
  return json::Value(std::move(members));
}

Result<DesktopPendingAlignment, CoreError> open_alignment_session(const services::ActorClient& client,
                                                                  const gateway::GatewayClient& gateway,
                                                                  const std::vector<std::string>& runtime_families,
                                                                  UtcTime now, const crypto::FillRandom& random) {
  if (client.identity.appInstanceId != gateway.app_instance_id() ||
      client.identity.applicationId != gateway.application_id() || !are_valid_runtime_families(runtime_families)) {
    return exchange_invalid();
  }
  const std::string nonce = new_alignment_client_nonce(random);
  const std::string expires_at =
      format_rfc3339_seconds(now + std::chrono::seconds(kAlignmentRequestedLifetimeSeconds));
  auto body = alignment_create_request_body(client, gateway, nonce, expires_at, runtime_families);
  if (!body) return unexpected(body.error());
  auto answer = host::fetch_actor_json(client, HttpMethod::Post, kAlignmentSessionsPath, *body);
  if (!answer) return unexpected(answer.error());
  return begin_keystead_alignment(*answer, client, gateway.public_key_text(), runtime_families, now);
}

Result<AlignmentSessionStatus, CoreError> poll_alignment_session(const services::ActorClient& client,
                                                                const gateway::GatewayClient& gateway,
                                                                const DesktopPendingAlignment& pending) {
  // The session lives at the service it was opened at; a changed address
  // must not receive this session's nonce.
  if (pending.actorBaseUrl != actor_base_url_text(client) || !is_valid_opaque_id(pending.alignmentSessionId)) {
    return exchange_invalid();
  }
  const std::string path = std::string(kAlignmentSessionsPath) + "/" + pending.alignmentSessionId +
                           "?nonce=" + form_urlencode(pending.rendezvousNonce);
  auto record = host::fetch_actor_json(client, HttpMethod::Get, path, std::nullopt);
  if (!record) return unexpected(record.error());
  if (auto checked = verify_alignment_session_bootstrap(*record, client.identity, gateway.public_key_text(),
                                                        pending.runtimeFamilies, pending.alignmentSessionId,
                                                        pending.expiresAt);
      !checked) {
    return unexpected(checked.error());
  }
  auto state = read_single_line_text_field(*record, "state");
  if (!state) return unexpected(state.error());
  return AlignmentSessionStatus{.state = std::move(*state), .record = std::move(*record)};
}

Result<json::Value, CoreError> consume_alignment_session(const services::ActorClient& client,
                                                         const gateway::GatewayClient& gateway,
                                                         const DesktopPendingAlignment& pending,
                                                         const AlignmentSessionStatus& status) {
  if (status.state != "approved" || pending.actorBaseUrl != actor_base_url_text(client) ||
      !is_valid_opaque_id(pending.alignmentSessionId)) {
    return exchange_invalid();
  }
  auto nonce_hash = read_single_line_text_field(status.record, "rendezvousNonceHash");
  if (!nonce_hash) return unexpected(nonce_hash.error());
  auto challenge = read_single_line_text_field(status.record, "consumeChallenge");
  if (!challenge) return unexpected(challenge.error());
  auto signature = sign_alignment_consume_proof(gateway, {
                                                             .alignment_session_id = pending.alignmentSessionId,
                                                             .rendezvous_nonce_hash = *nonce_hash,
                                                             .audience = kUserauthAudience,
                                                             .consume_challenge = *challenge,
                                                             .expires_at = pending.expiresAt,
                                                             .runtime_families = pending.runtimeFamilies,
                                                         });
  if (!signature) return unexpected(signature.error());
  json::Value::Object members;
  members.emplace("proofSignature", json::Value(std::move(*signature)));
  members.emplace("targetAppInstanceId", json::Value(client.identity.appInstanceId));
  members.emplace("targetApplicationIdentity", application_identity_value(client.identity));

  const std::string path = std::string(kAlignmentSessionsPath) + "/" + pending.alignmentSessionId +
                           "/consume?nonce=" + form_urlencode(pending.rendezvousNonce);
  auto answer = host::fetch_actor_json(client, HttpMethod::Post, path, json::Value(std::move(members)));
  if (!answer) return unexpected(answer.error());
  const json::Value* assertion = answer->is_object() ? answer->find("actorAssertion") : nullptr;
  if (assertion == nullptr) return exchange_invalid();
  if (auto checked = verify_alignment_bootstrap_assertion(gateway, *assertion); !checked) {
    return unexpected(checked.error());
  }
  return *assertion;
}

Result<SessionExchangeAnswer, CoreError> exchange_alignment_assertion(const gateway::GatewayClient& gateway,
                                                                     const Url& userauth_base_url,
                                                                     const json::Value& assertion) {
  if (auto checked = verify_alignment_bootstrap_assertion(gateway, assertion); !checked) {
    return unexpected(checked.error());
  }
  auto text = alignment_assertion_text(gateway, assertion);
  if (!text) return unexpected(text.error());
  return exchange_assertion(gateway, userauth_base_url, kAlignmentExchangePath, assertion, *text,
                            kAlignmentExchangeRejectedDetail, &check_alignment_answer);
}

Result<json::Value, CoreError> consume_bootstrap_grant(const gateway::GatewayClient& gateway,
                                                       const Url& actor_base_url,
                                                       const account_service::desktop::AccountBootstrapDelivery& delivery) {
  // The grant id comes from the account service and goes into a URL path:
  // it must be an opaque id before anything else is looked at.
  if (!is_valid_opaque_id(delivery.grantId)) return exchange_invalid();
  if (delivery.state != "delivered" || delivery.audienceApplicationId != gateway.application_id() ||
      delivery.audienceAppInstanceId != gateway.app_instance_id() ||
      delivery.actorGrantRef != std::string(kBootstrapGrantRefPrefix) + delivery.grantId) {
    return exchange_invalid();
  }
  if (auto checked = verify_app_bootstrap_grant(gateway, delivery); !checked) return unexpected(checked.error());
  auto text = bootstrap_grant_challenge_text(gateway, delivery.actorGrant);
  if (!text) return unexpected(text.error());
  std::string signature = gateway::sign_p256_der_base64(gateway, *text);

  // Still pushed as one encoded segment, so the path can name no other
  // resource whatever the id rule admits.
  auto url = actor_base_url.join(kBootstrapGrantsPath);
  if (!url) return exchange_invalid();
  url->pop_path_if_empty();
  if (!url->push_path_segment(delivery.grantId) || !url->push_path_segment("consume")) return exchange_invalid();
  if (!services::require_url_at_origin(actor_base_url, *url, std::nullopt)) return exchange_invalid();

  json::Value::Object members;
  members.emplace("proofSignature", json::Value(std::move(signature)));
  auto response = post_through_gateway(gateway, *url, json::write_compact(json::Value(std::move(members))));
  if (!response) return unexpected(response.error());
  auto answer = read_exchange_answer(*response, kGrantProofRejectedDetail);
  if (!answer) return unexpected(answer.error());
  if (!json::reject_secret_bearing_fields(*answer)) return exchange_fail(CoreErrorKind::SecretBearingData);
  const json::Value* assertion = answer->is_object() ? answer->find("actorAssertion") : nullptr;
  if (assertion == nullptr) return exchange_invalid();
  if (auto checked = verify_device_account_bootstrap_assertion(gateway, *assertion); !checked) {
    return unexpected(checked.error());
  }
  return *assertion;
}

Result<SessionExchangeAnswer, CoreError> exchange_device_account_assertion(const gateway::GatewayClient& gateway,
                                                                          const Url& userauth_base_url,
                                                                          const json::Value& assertion) {
  if (auto checked = verify_device_account_bootstrap_assertion(gateway, assertion); !checked) {
    return unexpected(checked.error());
  }
  auto text = bootstrap_grant_assertion_text(gateway, assertion);
  if (!text) return unexpected(text.error());
  return exchange_assertion(gateway, userauth_base_url, kDeviceAccountExchangePath, assertion, *text,
                            kDeviceAccountExchangeRejectedDetail, &check_device_account_answer);
}

}  // namespace quillmarsh::alignment
