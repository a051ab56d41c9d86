#include "core/session/identified_request.hpp"

#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/white_space.hpp"
#include "core/services/session_authorization.hpp"

namespace quillmarsh::session {

using services::CoreError;
using services::CoreErrorKind;

Result<json::Value, CoreError> send_identified_account_request(const InstalledUserauthSession& session,
                                                              services::HttpMethod method, std::string_view path,
                                                              const std::optional<json::Value>& body) {
  auto url = session.userauth_base_url.join(path);
  if (!url) return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract));
  services::HttpRequest request;
  request.method = method;
  request.url = url->href();
  request.max_response_bytes = kIdentifiedAnswerMaxBytes;
  {
    std::string bearer = "Bearer ";
    bearer.append(session.access_token.view());
    request.headers.push_back({"authorization", SecretString(bearer)});
    secure_clear(bearer.data(), bearer.capacity());
  }
  request.headers.push_back({"x-quillmarsh-device-id", SecretString(session.session.deviceId)});
  request.headers.push_back({"x-quillmarsh-principal-id", SecretString(session.session.principalId)});
  request.headers.push_back({"x-quillmarsh-actor-registration-id", SecretString(session.session.actorRegistrationId)});
  std::optional<std::string_view> attestation;
  if (session.routing_attestation) attestation = *session.routing_attestation;
  auto authorized = services::attach_session_authorization(std::move(request), session.access_token.view(), attestation);
  if (!authorized) return unexpected(authorized.error());
  if (body) {
    if (!json::reject_secret_bearing_fields(*body)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
    authorized->json_body = json::write_compact(*body);
  }
  auto sent = session.http.send(*authorized);
  if (!sent) {
    if (sent.error().is_over_bound()) return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract));
    return unexpected(CoreError::actor_hub_request_failed(sent.error()));
  }
  if (!sent->is_success()) {
    return unexpected(CoreError::runtime_rejected(sent->status, trim_unicode_white_space(sent->body_text())));
  }
  auto value = json::parse(sent->body_text());
  if (!value) return unexpected(CoreError::actor_hub_invalid_contract(value.error()));
  if (!json::reject_secret_bearing_fields(*value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  return std::move(*value);
}

}  // namespace quillmarsh::session
