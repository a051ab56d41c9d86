/*
 * Trades a browser authorization code for a linked session and stores that session before handing
 * it back. The exchange signs a proof text over the pending request, posts it with the code and
 * verifier, and passes the parsed answer to linked_session_of. That helper accepts the answer only
 * if it repeats the values of the pending request and the gateway. Nothing is stored until those
 * checks have passed, and a failure to store fails the whole exchange.
 */
#include "core/signin/authorization_exchange.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/services/record_fields.hpp"
#include "core/services/session_authorization.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::signin {
namespace {

using services::CoreError;
using services::CoreErrorKind;

constexpr std::string_view kBootstrapFamily = "userauth-desktop-session-bootstrap";
// Serves both as the provider the answer must name and as the one recorded in the linked session.
constexpr std::string_view kBrowserAuthorization = "desktop_browser_authorization";
constexpr std::string_view kRefused = "Userauth rejected the desktop browser authorization";

CoreError session_invalid() { return CoreErrorKind::StoredSessionInvalid; }

// Must stay the same computation as in build_desktop_authorization_request, whose challenge
// already went out in the authorization URL: base64url over the SHA-256 of the verifier's text,
// not of its raw bytes.
std::string code_challenge(std::string_view verifier) { return base64url_encode(crypto::sha256(verifier)); }

// A missing key, a value that is not a text and a different text all give false, so callers need
// no separate presence test.
bool text_is(const json::Value& answer, std::string_view key, std::string_view expected) {
  const auto* value = answer.find(key);
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

// Every element a text, equal in order to the pending list.
bool families_are(const json::Value& answer, const std::vector<std::string>& expected) {
  const auto* value = answer.find("runtimeFamilies");
  // Comparing the sizes first keeps the index below within the answer's array. With ["a","b"]
  // expected, ["b","a"] fails at the first element and ["a"] fails here.
  if (value == nullptr || !value->is_array() || value->as_array().size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& element = value->as_array()[i];
    if (!element.is_string() || element.as_string() != expected[i]) return false;
  }
  return true;
}

bool families_are_texts(const json::Value& answer) {
  const auto* value = answer.find("runtimeFamilies");
  if (value == nullptr || !value->is_array()) return false;
  for (const auto& element : value->as_array()) {
    if (!element.is_string()) return false;
  }
  return true;
}

std::optional<std::uint64_t> positive_revision(const json::Value& answer) {
  const auto* value = answer.find("accountSpaceRevision");
  // The number must have been read as an unsigned integer: the text "3" gives nullopt, and so does
  // the number 0.
  if (value == nullptr || value->kind() != json::Kind::unsigned_integer || value->as_unsigned() == 0) return std::nullopt;
  return value->as_unsigned();
}

Result<session::DesktopLinkedSession, CoreError> linked_session_of(const json::Value& answer,
                                                                   const DesktopAuthorizationRequest& pending,
                                                                   const gateway::GatewayClient& gateway,
                                                                   const Clock& clock) {
  const auto* token = answer.find("accessToken");
  if (token == nullptr || !token->is_string()) return unexpected(session_invalid());
  // The route is tested before the other fields, so its own error is what the caller sees when the
  // answer is wrong in several ways.
  if (auto route = services::read_routing_attestation(answer, token->as_string()); !route) {
    return unexpected(route.error());
  }
  const auto* space = answer.find("accountSpaceId");
  // One error covers every mismatch, without telling which field differed. The contract version is
  // compared as a text, so the number 1 does not pass. The revision is tested here only for being
  // present and positive; its value is taken below.
  const bool matches =
      families_are_texts(answer) && text_is(answer, "contractFamily", kBootstrapFamily) &&
      text_is(answer, "contractVersion", "1") && text_is(answer, "appInstanceId", gateway.app_instance_id()) &&
      text_is(answer, "applicationId", gateway.application_id()) && text_is(answer, "platform", pending.platform) &&
      text_is(answer, "signerIdentity", pending.signerIdentity) && text_is(answer, "deviceId", pending.deviceId) &&
      text_is(answer, "authProvider", kBrowserAuthorization) && space != nullptr && space->is_string() &&
      is_valid_account_space_id(space->as_string()) && positive_revision(answer) &&
      families_are(answer, pending.runtimeFamilies);
  if (!matches) return unexpected(session_invalid());

  session::DesktopLinkedSession linked;
  linked.contract = std::string(session::kLinkedSessionContract);
  // Pairs each key with the member it fills, so the four texts share one reading rule and one
  // error path. The first field that fails ends the loop and its error is passed on.
  for (auto [key, member] : {std::pair{"principalId", &session::DesktopLinkedSession::principalId},
                             std::pair{"accountSpaceId", &session::DesktopLinkedSession::accountSpaceId},
                             std::pair{"actorRegistrationId", &session::DesktopLinkedSession::actorRegistrationId},
                             std::pair{"actorBaseUrl", &session::DesktopLinkedSession::actorBaseUrl}}) {
    auto text = services::read_single_line_text_field(answer, key);
    if (!text) return unexpected(text.error());
    linked.*member = std::move(*text);
  }
  // The dereference relies on `matches`, which is false when there is no positive revision.
  linked.accountSpaceRevision = *positive_revision(answer);
  auto assurance = services::read_device_credential_assurance(answer);
  if (!assurance) return unexpected(assurance.error());
  // These members come from the local request and gateway rather than from the answer; the
  // comparisons above have already shown both sides to be equal.
  linked.deviceId = pending.deviceId;
  linked.appInstanceId = gateway.app_instance_id();
  linked.applicationId = gateway.application_id();
  linked.platform = pending.platform;
  linked.signerIdentity = pending.signerIdentity;
  linked.runtimeFamilies = pending.runtimeFamilies;
  linked.authProvider = std::string(kBrowserAuthorization);
  linked.assuranceClass = std::string(*assurance);
  // linkedAt is the local clock's time, while expiresAt below keeps the answer's own text.
  linked.linkedAt = format_rfc3339_utc_offset(clock.now());
  auto expires = services::read_single_line_text_field(answer, "expiresAt");
  if (!expires) return unexpected(expires.error());
  linked.expiresAt = std::move(*expires);
  return linked;
}

}  // namespace

std::string authorization_exchange_proof_text(const DesktopAuthorizationRequest& pending,
                                              const gateway::GatewayClient& gateway, std::string_view code) {
  // Kept in a named variable because the list below holds only a view of it.
  const std::string challenge = code_challenge(pending.codeVerifier.view());
  std::string text;
  // The signature covers these exact bytes, so the order of the lines is part of the contract.
  // Each line ends with a newline, the last one included. No field is escaped, so a line break
  // inside a value would shift the lines after it; the signer identity is screened for that when
  // the request is built.
  for (std::string_view line :
       {kAuthorizationExchangeContract, code, std::string_view(challenge), std::string_view(pending.targetProductId),
        std::string_view(gateway.app_instance_id()), std::string_view(pending.platform),
        std::string_view(gateway.application_id()), std::string_view(pending.signerIdentity),
        std::string_view(pending.deviceId), std::string_view(gateway.public_key_text()),
        std::string_view(pending.redirectUri)}) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

Result<session::DesktopLinkedSession, CoreError> exchange_desktop_authorization_code(
    DesktopAuthorizationRequest pending, const gateway::GatewayClient& gateway, const Url& userauth_base_url,
    std::string_view code, const Clock& clock, const services::HttpClientSettings& http) {
  // Tested before any signing or network traffic. The permitted characters include no line break,
  // so the code fills exactly one line of the proof text.
  if (!is_valid_authorization_code(code)) return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected));
  auto url = userauth_base_url.join(kAuthorizationExchangePath);
  if (!url) return unexpected(CoreError(CoreErrorKind::AlignmentBootstrapInvalid));
  // The proof uses the same pending values, gateway and code as the members below. The verifier
  // itself travels in the body, while the proof holds only its hash.
  const std::string proof = authorization_exchange_proof_text(pending, gateway, code);
  json::Value::Object members{
      {"applicationId", gateway.application_id()},
      {"code", std::string(code)},
      {"codeVerifier", std::string(pending.codeVerifier.view())},
      {"deviceId", pending.deviceId},
      {"platform", pending.platform},
      {"redirectUri", pending.redirectUri},
      {"signerIdentity", pending.signerIdentity},
      {"targetAppInstanceId", gateway.app_instance_id()},
      {"targetProductId", pending.targetProductId},
      {"targetProofSignature", gateway::sign_p256_der_base64(gateway, proof)},
      {"targetPublicKey", gateway.public_key_text()},
  };
  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = url->href();
  request.json_body = json::write_compact(json::Value(std::move(members)));
  request.max_response_bytes = kAuthorizationExchangeAnswerMaxBytes;
  auto sent = services::HttpClient(http).send(request);
  // The body holds the code and the verifier in the clear. It is cleared before the outcome is
  // examined, so the failure returns below are covered as well.
  secure_clear(request.json_body->data(), request.json_body->capacity());
  if (!sent) return unexpected(CoreError::actor_hub_request_failed(sent.error()));
  // The error carries the status and a fixed text; the answer's body is not passed on.
  if (!sent->is_success()) return unexpected(CoreError::actor_hub_rejected(sent->status, kRefused));
  auto answer = json::parse(sent->body_text());
  // A successful status with a body that is not JSON is reported as a failed request, whereas
  // well-formed JSON with the wrong content is an invalid session.
  if (!answer) {
    return unexpected(CoreError::actor_hub_request_failed(
        services::HttpFailure(services::HttpFailureKind::Decode, services::HttpFailureCause::Unspecified, url->href())));
  }
  // linked_session_of looks fields up by key, so an array or a plain value is turned away first.
  if (!answer->is_object()) return unexpected(session_invalid());
  auto linked = linked_session_of(*answer, pending, gateway, clock);
  if (!linked) return unexpected(linked.error());
  // Stays empty when the answer has no textual attestation. By this point read_routing_attestation
  // has already accepted the answer, so an empty value here is not treated as an error.
  std::optional<std::string_view> attestation;
  if (const auto* route = answer->find("routingAttestation"); route != nullptr && route->is_string()) {
    attestation = route->as_string();
  }
  // The lookup of accessToken is dereferenced without a test because linked_session_of succeeds
  // only when that field is present and a text.
  if (auto stored = session::store_installed_session_credential(gateway, answer->find("accessToken")->as_string(),
                                                                attestation, *linked, clock);
      !stored) {
    // An already expired session is one this installation cannot keep.
    if (stored.error().kind() == CoreErrorKind::ActorAccountLinkRequired) return unexpected(session_invalid());
    return unexpected(stored.error());
  }
  return linked;
}

}  // namespace quillmarsh::signin
