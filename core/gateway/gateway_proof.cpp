/*
 * Obtains a gateway proof for one specific request from the userauth service. It signs a text that
 * ties together the method, path, body digest, a fresh nonce and the app instance's key, posts
 * those values with the session's bearer token, and returns the proof object from the answer as
 * base64url text. Local checks on path, token, assertion and endpoint come before anything is
 * sent. UserauthGatewayProofProvider is a thin entry to the same path for requests without an
 * assertion.
 */
#include "core/gateway/gateway_proof.hpp"

#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/white_space.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/session_authorization.hpp"

namespace quillmarsh::gateway {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto fail(CoreErrorKind kind) { return unexpected(CoreError(kind)); }

// 24 random bytes encode to 32 characters with no padding, so with the 17-character prefix the
// nonce is 49 characters long.
std::string nonce_text() {
  std::array<std::uint8_t, 24> bytes{};
  crypto::system_random(bytes);
  return "keystead-desktop-" + base64url_encode(std::span<const std::uint8_t>(bytes));
}

}  // namespace

// The digest covers the exact bytes, so the request sent later must carry this same body; the same
// JSON with other spacing gives another digest. An empty body has a digest too.
std::string request_body_digest_text(std::string_view body) {
  return "sha256:" + crypto::to_hex(crypto::sha256(body));
}

std::string gateway_request_signed_text(std::string_view method, std::string_view path,
                                        std::string_view body_digest, std::string_view nonce,
                                        std::string_view app_instance_id, std::string_view public_key_text) {
  std::string text;
  // The order and the newline after every line, the last included, are part of the signed bytes,
  // so changing either invalidates the signature. For POST to /a the second and third lines are
  // "POST" and "/a".
  for (const auto line : {std::string_view(kGatewayRequestContract), method, path, body_digest, nonce,
                          app_instance_id, public_key_text}) {
    text += line;
    text += '\n';
  }
  return text;
}

std::string gateway_proof_header_text(const json::Value& proof) {
  return base64url_encode(json::write_compact(proof));
}

Result<std::string, CoreError> request_gateway_proof(const UserauthGatewaySession& session,
                                                     services::HttpMethod method, std::string_view path,
                                                     std::string_view body,
                                                     const std::optional<json::Value>& assertion) {
  const bool challenges = path == kFirstNativeHostChallengesPath;
  if (!services::is_valid_actor_path(path)) return fail(CoreErrorKind::GatewayProofUnavailable);
  // The token is a view into the session's secret, not a copy, so the session must outlive its
  // uses below. A token of white space alone trims to nothing and is refused.
  const std::string_view token = trim_unicode_white_space(session.access_token.view());
  if (token.empty()) return fail(CoreErrorKind::GatewayProofUnavailable);
  // The assertion is required on the challenges path and refused on any other: both true or both
  // false passes, a mix fails.
  if (challenges != assertion.has_value()) return fail(CoreErrorKind::GatewayProofUnavailable);

  const std::string digest = request_body_digest_text(body);
  if (assertion) {
    // The assertion must name the digest of this very body, "sha256:" prefix included. One made
    // for a different body, or one that is not an object, stops here before any network use.
    const auto* bound = assertion->is_object() ? assertion->find("requestBodySha256") : nullptr;
    if (bound == nullptr || !bound->is_string() || bound->as_string() != digest) {
      return fail(CoreErrorKind::FirstNativeHostActivationInvalid);
    }
  }

  const std::string nonce = nonce_text();
  const std::string_view method_name = services::http_method_name(method);
  // The public key text is taken from the session and not derived from gateway_key here, so the
  // session must hold a matching pair.
  const std::string signed_text = gateway_request_signed_text(method_name, path, digest, nonce,
                                                              session.app_instance_id, session.app_instance_public_key);
  const std::string signature = sign_p256_der_base64(session.gateway_key, signed_text);

  if (session.userauth_base_url.has_opaque_path()) return fail(CoreErrorKind::GatewayProofUnavailable);
  auto endpoint = session.userauth_base_url.join(kGatewayProofPath);
  if (!endpoint) return fail(CoreErrorKind::GatewayProofUnavailable);
  // The joined address is checked against the session's origin and pin before the bearer token is
  // put into a request, so the token is not sent to another origin.
  if (auto at_origin = services::require_url_at_origin(session.userauth_base_url, *endpoint, session.authority_pin);
      !at_origin) {
    return unexpected(at_origin.error());
  }

  // Nonce, digest, method, path and public key must be the same values that were signed above.
  // requestMethod describes the request being proven; the exchange itself is a POST.
  json::Value::Object body_members;
  body_members.emplace("appInstanceProofSignature", json::Value(signature));
  body_members.emplace("appInstancePublicKey", json::Value(session.app_instance_public_key));
  body_members.emplace("audienceRuntimeId", json::Value(std::string(kGatewayProofAudience)));
  if (assertion) body_members.emplace("firstNativeKeysteadHostUserPresenceAssertion", *assertion);
  body_members.emplace("nonce", json::Value(nonce));
  body_members.emplace("requestBodySha256", json::Value(digest));
  body_members.emplace("requestMethod", json::Value(std::string(method_name)));
  body_members.emplace("requestPath", json::Value(std::string(path)));
  body_members.emplace("requestingRuntimeId", json::Value(session.application_id));

  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = endpoint->href();
  request.json_body = json::write_compact(json::Value(std::move(body_members)));
  request.max_response_bytes = kGatewayProofAnswerMaxBytes;
  // Built straight in a buffer that is wiped when it goes: no plain copy of
  // the token is left behind.
  SecretString bearer("Bearer ");
  bearer.append(token);
  request.headers.push_back({"Authorization", std::move(bearer)});
  std::optional<std::string_view> attestation;
  if (session.routing_attestation) attestation = *session.routing_attestation;
  // request is moved from here, so only the authorized result may be used afterwards.
  auto authorized = services::attach_session_authorization(std::move(request), token, attestation);
  if (!authorized) return unexpected(authorized.error());

  auto response = session.http.send(*authorized);
  if (!response) {
    // An answer larger than max_response_bytes counts as a broken contract, not as a failed
    // connection.
    if (response.error().is_over_bound()) return fail(CoreErrorKind::RuntimeInvalidContract);
    return unexpected(CoreError::actor_hub_request_failed(response.error()));
  }
  if (!response->is_success()) {
    return unexpected(CoreError::actor_hub_rejected(response->status, kGatewayProofRejectedDetail));
  }
  auto answer = json::parse(response->body_text());
  if (!answer) return unexpected(CoreError::actor_hub_invalid_contract(answer.error()));
  const auto* proof = answer->is_object() ? answer->find("proof") : nullptr;
  const auto* success = answer->is_object() ? answer->find("success") : nullptr;
  // The order of these tests guards each dereference. Success must be the boolean true and the
  // proof a non-empty object: {"success":true,"proof":{}} and a success of "true" as a string are
  // both refused.
  if (proof == nullptr || !proof->is_object() || proof->as_object().empty() || success == nullptr ||
      !success->is_bool() || !success->as_bool()) {
    return fail(CoreErrorKind::GatewayProofUnavailable);
  }
  const std::string compact = json::write_compact(*proof);
  // The limit applies to the compact JSON, not to the returned text, which is about a third
  // longer: 3000 bytes become 4000 characters.
  if (compact.size() > kGatewayProofMaxBytes) return fail(CoreErrorKind::GatewayProofUnavailable);
  return base64url_encode(compact);
}

Result<std::string, CoreError> UserauthGatewayProofProvider::request_gateway_proof(services::HttpMethod method,
                                                                                   std::string_view path,
                                                                                   std::string_view body) const {
  // The gateway:: qualifier is needed because the member of the same name hides the free function.
  // With no assertion passed, the challenges path is refused through this route.
  return gateway::request_gateway_proof(*session_, method, path, body, std::nullopt);
}

}  // namespace quillmarsh::gateway
