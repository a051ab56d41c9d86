/*
 * Sends one proof-carrying request to the actor service and builds the enrollment revocation on
 * top of it. fetch_actor_json runs the input checks, obtains a gateway proof for the exact body
 * bytes, sends them, and screens the answer before handing out a JSON value.
 * revoke_device_account_enrollment puts the id into the path, calls it without a body, and takes
 * the receipt and the disposition from the answer. The first failure ends either function, and
 * nothing is retried here.
 */
#include "core/host/enrollment_revocation.hpp"

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/white_space.hpp"
#include "core/gateway/gateway_proof.hpp"

namespace quillmarsh::host {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// The untyped error converts to either Result in this file, so both functions below can return it
// directly.
auto fail(CoreErrorKind kind) { return unexpected(CoreError(kind)); }

}  // namespace

Result<json::Value, CoreError> fetch_actor_json(const services::ActorClient& client, services::HttpMethod method,
                                                std::string_view path, const std::optional<json::Value>& body) {
  // The body is written once: these bytes are the ones the proof covers and
  // the ones sent.
  const std::string body_text = body ? json::write_compact(*body) : std::string();
  if (auto checked = services::check_actor_request_inputs(client, body.has_value(), body_text); !checked) {
    return unexpected(checked.error());
  }
  if (!services::is_valid_actor_path(path)) return fail(CoreErrorKind::BrokerActivationMalformed);
  if (!client.gateway_proofs) return fail(CoreErrorKind::GatewayProofUnavailable);
  auto proof = client.gateway_proofs->request_gateway_proof(method, path, body_text);
  if (!proof) return unexpected(proof.error());

  auto target = client.base_url.join(path);
  if (!target) return fail(CoreErrorKind::BrokerActivationMalformed);
  // The origin is compared before the proof goes into a header; without this a join that led
  // elsewhere would carry the proof to another server.
  if (auto at_origin = services::require_url_at_origin(client.base_url, *target, client.authority_pin); !at_origin) {
    return unexpected(at_origin.error());
  }

  services::HttpRequest request;
  request.method = method;
  request.url = target->href();
  // Without a body json_body stays unassigned and the proof covers the empty string; a body
  // holding JSON null is still a body and goes out as the text null.
  if (body) request.json_body = body_text;
  request.headers.push_back({std::string(gateway::kGatewayProofHeader), SecretString(*proof)});
  // The actor client's bound: an answer is never read without one.
  request.max_response_bytes = services::kActorRequestBodyLimit;

  auto response = client.http.send(request);
  if (!response) {
    if (response.error().is_over_bound()) return fail(CoreErrorKind::RuntimeInvalidContract);
    return unexpected(CoreError::actor_hub_request_failed(response.error()));
  }
  // The status is judged before the parse, so a refusal whose text is not JSON still comes back
  // with its status.
  if (!response->is_success()) {
    return unexpected(
        CoreError::actor_hub_rejected(response->status, trim_unicode_white_space(response->body_text())));
  }
  auto value = json::parse(response->body_text());
  if (!value) return unexpected(CoreError::actor_hub_invalid_contract(value.error()));
  if (!json::reject_secret_bearing_fields(*value)) return fail(CoreErrorKind::SecretBearingData);
  return std::move(*value);
}

Result<DeviceAccountEnrollmentRevocation, CoreError> revoke_device_account_enrollment(
    const services::ActorClient& client, std::string_view enrollment_id) {
  // The id becomes one segment of the path below, so it is checked before it is joined in.
  if (!is_valid_opaque_id(enrollment_id)) return fail(CoreErrorKind::BrokerActivationMalformed);
  const std::string path = std::string(kEnrollmentsPath) + "/" + std::string(enrollment_id) + "/revoke";

  auto answer = fetch_actor_json(client, services::HttpMethod::Post, path, std::nullopt);
  if (!answer) return unexpected(answer.error());

  // From here on the service has already answered with a success status, so an error no longer
  // means that nothing was revoked.
  const json::Value* receipt_value = answer->is_object() ? answer->find("lifecycleReceipt") : nullptr;
  if (receipt_value == nullptr) return fail(CoreErrorKind::AccountServiceUnexpectedResponse);
  auto receipt = json::read_value(account_service::kActorLifecycleReceipt, *receipt_value);
  if (!receipt) return unexpected(CoreError::actor_hub_invalid_contract(receipt.error()));

  const json::Value* disposition = answer->find("userauthRevocationDisposition");
  if (disposition == nullptr || !disposition->is_string() ||
      (disposition->as_string() != "durably_queued" && disposition->as_string() != "delivered")) {
    return fail(CoreErrorKind::AccountServiceUnexpectedResponse);
  }
  // Only the receipt is moved out; disposition points into answer, which stays intact until the
  // return value is built.
  return DeviceAccountEnrollmentRevocation{std::move(*receipt), disposition->as_string()};
}

}  // namespace quillmarsh::host
