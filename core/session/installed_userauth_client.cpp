/*
 * Sends one request and reduces every way it can go wrong to a single sentence. The token is
 * screened first, then a client is made for this call, the address is built and the bearer header
 * added. After sending, the answer passes through the JSON parser and the secret-field screen in
 * that order, and only a value that clears both is returned. Nothing is kept between calls.
 */
#include "core/session/installed_userauth_client.hpp"

#include <string>

#include "base/core/secret.hpp"
#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/native_web_signin.hpp"

namespace quillmarsh::session {
namespace {

constexpr std::string_view kCredentialInvalid = "Installed Userauth credential is invalid.";
constexpr std::string_view kClientUnavailable = "Native Userauth client is unavailable.";
constexpr std::string_view kAuthorityUnavailable = "Installed Userauth authority is unavailable.";
constexpr std::string_view kOverBound = "Installed Userauth response exceeds its bounded contract.";
constexpr std::string_view kIncomplete = "Installed Userauth response is incomplete.";
constexpr std::string_view kInvalid = "Installed Userauth response is invalid.";

// A header value may hold no control byte but the horizontal tab.
bool fits_header_value(std::string_view text) {
  // The byte is read as unsigned on purpose: 0xC3 is 195 and passes, while as a signed char it
  // would be -61 and fall under the 0x20 test. An empty text passes.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view failure_sentence(const services::HttpFailure& failure) {
  // Asked before the kind, so an over-long answer gets its own sentence whatever kind it is filed
  // under.
  if (failure.is_over_bound()) return kOverBound;
  switch (failure.kind()) {
    case services::HttpFailureKind::Builder: return kClientUnavailable;
    case services::HttpFailureKind::Body: return kIncomplete;
    default: return kAuthorityUnavailable;
  }
}

}  // namespace

Outcome<InstalledUserauthResponse> send_installed_userauth_request(const InstalledUserauthSession& session,
                                                                   std::string_view actor_realm_id,
                                                                   services::HttpMethod method,
                                                                   std::string_view request_id,
                                                                   const std::optional<json::Value>& body) {
  // Tested before any request is built, because a carriage return or line feed in the token would
  // break the header line.
  if (!fits_header_value(session.access_token.view())) return fail(std::string(kCredentialInvalid));
  // The installation's trust settings, with this client's own time-out.
  services::HttpClientSettings settings = session.http.settings();
  // Set on a local copy, so the session's own client keeps its shorter limit.
  settings.total_timeout = kInstalledUserauthTimeout;
  const services::HttpClient client(std::move(settings));

  auto url = signing::userauth_native_requests_url(request_id, session.userauth_base_url);
  if (!url) return unexpected(url.error());

  services::HttpRequest request;
  request.method = method;
  request.url = url->href();
  request.cache_control_no_store = false;
  request.max_response_bytes = kInstalledUserauthAnswerMaxBytes;
  {
    std::string bearer = "Bearer ";
    bearer.append(session.access_token.view());
    request.headers.push_back({"authorization", SecretString(bearer)});
    // The wipe must follow the push, since the header is made from this text.
    secure_clear(bearer.data(), bearer.capacity());
  }
  request.headers.push_back({"accept", SecretString(std::string("application/json"))});
  // Only an absent body leaves json_body unset; a present body holding JSON null is still written.
  if (body) request.json_body = json::write_compact(*body);

  auto sent = client.send(request);
  if (!sent) return fail(std::string(failure_sentence(sent.error())));
  // The status is not consulted before parsing, so an empty or non-JSON answer is a failure even
  // when its status reports success.
  auto value = json::parse(sent->body_text());
  if (!value) return fail(std::string(kInvalid));
  // Whatever status it came with, an answer that carries a secret-bearing
  // field never reaches the page, as with every other service answer.
  if (!json::reject_secret_bearing_fields(*value)) {
    return fail(services::CoreError(services::CoreErrorKind::SecretBearingData).sentence());
  }
  return InstalledUserauthResponse{sent->status, std::move(*value), std::string(actor_realm_id)};
}

}  // namespace quillmarsh::session
