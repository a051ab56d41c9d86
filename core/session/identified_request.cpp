#include "core/session/identified_request.hpp"

#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/white_space.hpp"
#include "core/services/session_authorization.hpp"

namespace quillmarsh::session {

using services::CoreError;
using services::CoreErrorKind;

namespace {

struct Sent {
  std::uint16_t status = 0;
  std::string text;
};

Result<Sent, CoreError> send_identified(const InstalledUserauthSession& session, services::HttpMethod method,
                                        std::string_view path, const std::optional<json::Value>& body) {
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
  return Sent{static_cast<std::uint16_t>(sent->status), std::string(sent->body_text())};
}

Result<json::Value, CoreError> screened_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(CoreError::actor_hub_invalid_contract(value.error()));
  if (!json::reject_secret_bearing_fields(*value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  return std::move(*value);
}

}  // namespace

Result<json::Value, CoreError> send_identified_account_request(const InstalledUserauthSession& session,
                                                              services::HttpMethod method, std::string_view path,
                                                              const std::optional<json::Value>& body) {
  auto sent = send_identified(session, method, path, body);
  if (!sent) return unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) {
    return unexpected(CoreError::runtime_rejected(sent->status, trim_unicode_white_space(sent->text)));
  }
  return screened_value(sent->text);
}

// The answer of every status passes the same screen: what the service says
// reaches a sentence only through the core error's bounded detail.
Result<IdentifiedAnswer, CoreError> exchange_identified_account_request(const InstalledUserauthSession& session,
                                                                       services::HttpMethod method,
                                                                       std::string_view path,
                                                                       const std::optional<json::Value>& body) {
  auto sent = send_identified(session, method, path, body);
  if (!sent) return unexpected(sent.error());
  auto value = screened_value(sent->text);
  if (!value) {
    // A refusal need not be JSON; its status is what the caller judges.
    const bool refused = sent->status < 200 || sent->status > 299;
    if (refused && value.error().kind() == CoreErrorKind::ActorHubInvalidContract) return IdentifiedAnswer{sent->status, {}};
    return unexpected(value.error());
  }
  return IdentifiedAnswer{sent->status, std::move(*value)};
}

}  // namespace quillmarsh::session
