#pragma once

// Request-bound gateway proofs: before an actor request that needs one, the
// desktop describes that exact request (method, path, body digest) with a
// fresh nonce, signs the description with the gateway key, and asks the
// authentication service to vouch for it. The answer's proof object becomes
// one header-safe text for `x-quillmarsh-userauth-keystead-proof`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/crypto/p256.hpp"
#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"

namespace quillmarsh::gateway {

inline constexpr std::string_view kGatewayProofHeader = "x-quillmarsh-userauth-keystead-proof";
inline constexpr std::string_view kGatewayProofPath = "/api/keystead/desktop-proof";
inline constexpr std::string_view kGatewayRequestContract = "quillmarsh.keystead-gateway-request.v1";
inline constexpr std::string_view kGatewayProofAudience = "quillmarsh-actor-hub";
inline constexpr std::string_view kFirstNativeHostChallengesPath =
    "/actor/desktop/keystead/first-native-host/challenges";
inline constexpr std::string_view kGatewayProofRejectedDetail =
    "Userauth rejected the request-bound desktop application proof";
inline constexpr std::size_t kGatewayProofAnswerMaxBytes = 65'536;
inline constexpr std::size_t kGatewayProofMaxBytes = 32'768;

// The installed session of one app instance as gateway proofs use it.
struct UserauthGatewaySession {
  Url userauth_base_url;
  std::string application_id;
  std::string app_instance_id;
  SecretString access_token;
  std::string app_instance_public_key;
  std::string principal_id;
  std::string actor_registration_id;
  std::string platform;
  std::string signer_identity;
  std::optional<services::AuthorityPin> authority_pin;
  std::optional<std::string> routing_attestation;
  services::HttpClient http{services::default_http_client_settings(services::kInstalledSessionClientTimeout)};
  crypto::P256PrivateKey gateway_key;
};

// "sha256:" and the lower-case hex SHA-256 of the body.
std::string request_body_digest_text(std::string_view body);

// The eight lines of the signed description, each ending in a line feed
// (the last line is empty): contract, method, path, digest, nonce,
// app-instance id, public key text.
std::string gateway_request_signed_text(std::string_view method, std::string_view path,
                                        std::string_view body_digest, std::string_view nonce,
                                        std::string_view app_instance_id, std::string_view public_key_text);

// The proof object as compact JSON (keys ascending) in unpadded URL-safe base64.
std::string gateway_proof_header_text(const json::Value& proof);

// The exchange. `assertion` is the first-native-host user presence assertion
// (a JSON object), required for the challenges path and refused elsewhere.
Result<std::string, services::CoreError> request_gateway_proof(const UserauthGatewaySession& session,
                                                               services::HttpMethod method, std::string_view path,
                                                               std::string_view body,
                                                               const std::optional<json::Value>& assertion);

// The session as the actor client's proof source (without an assertion).
class UserauthGatewayProofProvider final : public services::GatewayProofProvider {
 public:
  explicit UserauthGatewayProofProvider(std::shared_ptr<const UserauthGatewaySession> session)
      : session_(std::move(session)) {}
  Result<std::string, services::CoreError> request_gateway_proof(services::HttpMethod method, std::string_view path,
                                                                 std::string_view body) const override;
  const UserauthGatewaySession& session() const { return *session_; }

 private:
  std::shared_ptr<const UserauthGatewaySession> session_;
};

}  // namespace quillmarsh::gateway
