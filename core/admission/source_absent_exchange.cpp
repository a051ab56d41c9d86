/*
 * Runs two blocking HTTP exchanges with the authentication service. Each one compares the stored
 * credential id with the id it is about to use, builds its request, sends it through one shared
 * POST helper and checks the answer before handing it back. The first yields a target that the
 * caller has to store; the second reads that stored target, so it fails until the storing has been
 * done. No state is kept here between calls: what links the two exchanges lies in the credential
 * store.
 */
#include "core/admission/source_absent_exchange.hpp"

#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "core/services/remote_rejection.hpp"

namespace quillmarsh::admission {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using services::HttpClient;
using services::HttpMethod;
using services::HttpRequest;
using services::HttpResponse;

auto exchange_fail(CoreErrorKind kind) { return unexpected(CoreError(kind)); }

// The gateway client's settings with this exchange's own time-out.
HttpClient exchange_client(const gateway::GatewayClient& gateway, std::chrono::milliseconds timeout) {
  // Works on a copy, so the shorter or longer time-out set here leaves the gateway's own client as
  // it was.
  services::HttpClientSettings settings = gateway.http().settings();
  settings.total_timeout = timeout;
  return HttpClient(std::move(settings));
}

// POSTs the body and gives the 2xx answer; an answer over the bound is a
// contract fault whatever its status, a transport fault is the HTTP
// client's, and another status is the rejection with its status and code
// only: the answer's own words never reach the person.
Result<HttpResponse, CoreError> post(const gateway::GatewayClient& gateway, const Url& url, std::string body,
                                     bool cache_control_no_store, std::size_t max_response_bytes,
                                     std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = url.href();
  request.json_body = std::move(body);
  request.cache_control_no_store = cache_control_no_store;
  request.max_response_bytes = max_response_bytes;
  auto response = exchange_client(gateway, timeout).send(request);
  if (!response) {
    // An answer over the bound arrives as a failed send, not as a response, so it has to be told
    // apart here, before the error is moved into the general request failure.
    if (response.error().is_over_bound()) return exchange_fail(CoreErrorKind::RuntimeInvalidContract);
    return unexpected(CoreError::actor_hub_request_failed(std::move(response.error())));
  }
  if (!response->is_success()) {
    return unexpected(services::rejection_without_remote_text(response->status, response->body_text()));
  }
  return std::move(*response);
}

// Exactly four members are allowed, and four different names are required below, so an unknown
// extra one fails too: the four plus a "note" make five and are refused. The digest has to equal
// that of the request just sent, which ties the answer to it.
Result<void, CoreError> check_admission_answer(const json::Value& answer, std::string_view request_digest) {
  if (!answer.is_object() || answer.as_object().size() != 4) {
    return exchange_fail(CoreErrorKind::RuntimeInvalidContract);
  }
  const auto is_text = [&](std::string_view key, std::string_view expected) {
    const json::Value* v = answer.find(key);
    return v != nullptr && v->is_string() && v->as_string() == expected;
  };
  const json::Value* bundle = answer.find("validationBundle");
  if (!is_text("contract", kAdmissionResponseContract) || !is_text("contractVersion", "1") ||
      !is_text("clientRequestDigest", request_digest) || bundle == nullptr || !bundle->is_object()) {
    return exchange_fail(CoreErrorKind::RuntimeInvalidContract);
  }
  return {};
}

}  // namespace

Result<SourceAbsentAdmissionTarget, CoreError> exchange_source_absent_recovery_target(
    const gateway::GatewayClient& gateway, const SourceAbsentRequestContext& context,
    std::string_view expected_issuer_key_id, std::span<const std::uint8_t> expected_issuer_public_key,
    std::string_view nonce, UtcTime now, std::chrono::milliseconds timeout) {
  auto credential_id = read_source_absent_credential_id(gateway);
  if (!credential_id) return unexpected(credential_id.error());
  // The context must describe this very gateway: application, instance, public key and stored
  // credential. A mismatch ends the exchange before a request is built or sent.
  if (*credential_id != context.credentialId || gateway.application_id() != context.applicationId ||
      gateway.app_instance_id() != context.appInstanceId || gateway.public_key_text() != context.appPublicKey) {
    return exchange_fail(CoreErrorKind::StoredSessionInvalid);
  }
  auto request = build_source_absent_recovery_target_request(gateway, context, nonce, now);
  if (!request) return unexpected(request.error());
  auto url = context.userauthOrigin.join(kRecoveryTargetRequestPath);
  if (!url) return exchange_fail(CoreErrorKind::AlignmentBootstrapInvalid);
  // This request asks for no-store and has its own answer bound; the admission below passes false
  // and a larger bound.
  auto response = post(gateway, *url, encode_source_absent_recovery_target_body(*request), true,
                       kRecoveryTargetBodyMaxBytes, timeout);
  if (!response) return unexpected(response.error());
  // Uses the caller's instant, the same one the request was built with. The later
  // store_source_absent_target reads its own clock for the expiry.
  return verify_source_absent_recovery_target(response->body_text(), context, expected_issuer_key_id,
                                              expected_issuer_public_key, now);
}

Result<json::Value, CoreError> exchange_source_absent_admission(const gateway::GatewayClient& gateway,
                                                                std::string_view nonce, UtcTime now,
                                                                const Clock& clock, std::chrono::milliseconds timeout) {
  auto target = read_source_absent_target(gateway);
  if (!target) return unexpected(target.error());
  auto credential_id = read_source_absent_credential_id(gateway);
  if (!credential_id) return unexpected(credential_id.error());
  // read_source_absent_target has already made this comparison; the second read catches an id
  // replaced in the meantime.
  if (*credential_id != target->credentialId) return exchange_fail(CoreErrorKind::StoredSessionInvalid);
  auto request = build_source_absent_admission_request(gateway, *target, nonce, now, clock);
  if (!request) return unexpected(request.error());
  // The address comes from the stored target, not from the gateway's settings.
  auto url = target->userauthOrigin.join(kAdmissionRequestPath);
  if (!url) return exchange_fail(CoreErrorKind::AlignmentBootstrapInvalid);
  auto response =
      post(gateway, *url, encode_source_absent_admission_body(*request), false, kAdmissionAnswerMaxBytes,
           timeout);
  if (!response) return unexpected(response.error());
  auto answer = json::parse(response->body_text());
  if (!answer) return unexpected(CoreError::actor_hub_invalid_contract(std::move(answer.error())));
  // The screen runs before the shape check, so an answer that carries a secret-bearing field is
  // reported as such even when its shape is wrong as well.
  if (!json::reject_secret_bearing_fields(*answer)) return exchange_fail(CoreErrorKind::SecretBearingData);
  if (auto checked = check_admission_answer(*answer, request->requestDigest); !checked) {
    return unexpected(checked.error());
  }
  return std::move(*answer);
}

}  // namespace quillmarsh::admission
