#pragma once

// The app instance's gateway key: a P-256 key whose private scalar lives only
// in the credential store, created on first use, and the handle that signs
// the app-instance proofs with it.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/crypto/p256.hpp"
#include "base/crypto/random.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"

namespace quillmarsh::gateway {

inline constexpr std::string_view kGatewayKeyEntryPrefix = "keystead-gateway-p256-v1:";

// "keystead-gateway-p256-v1:" followed by the app-instance id.
std::string gateway_key_entry_name(std::string_view app_instance_id);

// The stored key, or a new one written to the store when there is none. A
// damaged entry is refused and left as it is.
Result<crypto::P256PrivateKey, services::CoreError> load_or_create_gateway_key(
    const custody::CredentialStore& store, std::string_view application_id, std::string_view app_instance_id,
    const crypto::FillRandom& random = crypto::system_random);

// The stored key; never creates one.
Result<crypto::P256PrivateKey, services::CoreError> load_gateway_key(const custody::CredentialStore& store,
                                                                     std::string_view application_id,
                                                                     std::string_view app_instance_id);

class GatewayClient {
 public:
  GatewayClient(std::string application_id, std::string app_instance_id, crypto::P256PrivateKey key,
                custody::CredentialStore store);

  const std::string& application_id() const noexcept { return application_id_; }
  const std::string& app_instance_id() const noexcept { return app_instance_id_; }
  const std::string& public_key_text() const noexcept { return public_key_text_; }
  const services::HttpClient& http() const noexcept { return http_; }
  const crypto::P256PrivateKey& signing_key() const noexcept { return key_; }
  const custody::CredentialStore& credential_store() const noexcept { return store_; }

 private:
  std::string application_id_;
  std::string app_instance_id_;
  std::string public_key_text_;
  services::HttpClient http_;
  crypto::P256PrivateKey key_;
  custody::CredentialStore store_;
};

// Ids failing the opaque-id rule: AlignmentBootstrapInvalid; then the key is
// loaded or created.
Result<GatewayClient, services::CoreError> open_gateway_client(const custody::CredentialStore& store,
                                                               std::string_view application_id,
                                                               std::string_view app_instance_id);
// The existing key only; every failure is GatewayProofUnavailable.
Result<GatewayClient, services::CoreError> open_existing_gateway_client(const custody::CredentialStore& store,
                                                                        std::string_view application_id,
                                                                        std::string_view app_instance_id);

// Deterministic ECDSA P-256 (RFC 6979) over SHA-256 of the message, DER, as
// padded standard base64.
std::string sign_p256_der_base64(const crypto::P256PrivateKey& key, std::string_view message);
inline std::string sign_p256_der_base64(const GatewayClient& client, std::string_view message) {
  return sign_p256_der_base64(client.signing_key(), message);
}

}  // namespace quillmarsh::gateway
