/*
 * Keeps a P-256 private scalar as 43-character text in the credential store and builds the
 * GatewayClient that signs with it. Both public loaders go through load, which checks the ids,
 * reads the entry and, only when told to create, generates and stores a key if none is there. The
 * two open functions wrap the loaded key in a client and differ in whether a missing key may be
 * created. Plain buffers that held the scalar or its text are wiped once copied into SecretBytes.
 */
#include "core/gateway/gateway_key.hpp"

#include "base/core/secret.hpp"
#include "base/encoding/base64.hpp"
#include "base/text/identifiers.hpp"

namespace quillmarsh::gateway {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// Bad ids, an unreadable store, a missing entry and a damaged entry all come back as this one
// error, so a caller cannot tell them apart.
auto unavailable() { return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable)); }

// A stored scalar text: canonical unpadded URL-safe base64 of 32 bytes that
// form a valid P-256 scalar.
Result<crypto::P256PrivateKey, CoreError> decode_stored_key(const SecretBytes& stored) {
  const std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
  // 32 bytes are 256 bits: 42 characters carry 252 of them and a 43rd carries the last 4, so
  // padded text (44) is refused here.
  if (text.size() != 43) return unavailable();
  auto decoded = base64url_decode(text);
  if (!decoded) return unavailable();
  SecretBytes scalar(decoded->size());
  std::copy(decoded->begin(), decoded->end(), scalar.data());
  // The wipe covers the capacity, not just the size, and comes before the length check so that
  // neither exit leaves the plain scalar behind.
  secure_clear(decoded->data(), decoded->capacity());
  if (scalar.size() != crypto::p256_scalar_size) return unavailable();
  auto key = crypto::P256PrivateKey::from_scalar(std::span<const std::uint8_t>(scalar.data(), scalar.size()));
  if (!key) return unavailable();
  return std::move(*key);
}

// The application id serves as the service name in the store and the instance id becomes part of
// the entry name, so both must pass before the store is touched.
bool ids_valid(std::string_view application_id, std::string_view app_instance_id) {
  return is_valid_opaque_id(application_id) && is_valid_opaque_id(app_instance_id);
}

Result<crypto::P256PrivateKey, CoreError> load(const custody::CredentialStore& store, std::string_view application_id,
                                               std::string_view app_instance_id, bool create,
                                               const crypto::FillRandom& random) {
  if (!ids_valid(application_id, app_instance_id)) return unavailable();
  const std::string entry = gateway_key_entry_name(app_instance_id);
  auto read = custody::read_stored_credential(store, application_id, entry);
  // A found entry ends the search even when it fails to decode. Falling through to creation would
  // replace the key, and with it the public key of this app instance.
  if (read.found()) return decode_stored_key(read.bytes());
  // Only a definite "no entry" may lead to a new key. A store that could not be read may still
  // hold one, which the write below could overwrite.
  if (read.unavailable() || !create) return unavailable();

  auto key = crypto::P256PrivateKey::generate(random);
  const auto& scalar = key.scalar();
  std::string encoded = base64url_encode(std::span<const std::uint8_t>(scalar.data(), scalar.size()));
  SecretBytes value(encoded.size());
  std::copy(encoded.begin(), encoded.end(), reinterpret_cast<char*>(value.data()));
  secure_clear(encoded.data(), encoded.capacity());
  // The key is handed out only once it is stored. A key used but not saved would be gone at the
  // next load, which would then create a different one.
  if (auto written = custody::write_stored_credential(store, application_id, entry, std::move(value)); !written) {
    return unavailable();
  }
  return key;
}

}  // namespace

std::string gateway_key_entry_name(std::string_view app_instance_id) {
  return std::string(kGatewayKeyEntryPrefix) + std::string(app_instance_id);
}

Result<crypto::P256PrivateKey, CoreError> load_or_create_gateway_key(const custody::CredentialStore& store,
                                                                     std::string_view application_id,
                                                                     std::string_view app_instance_id,
                                                                     const crypto::FillRandom& random) {
  return load(store, application_id, app_instance_id, true, random);
}

Result<crypto::P256PrivateKey, CoreError> load_gateway_key(const custody::CredentialStore& store,
                                                           std::string_view application_id,
                                                           std::string_view app_instance_id) {
  // With create false, load returns before it reaches generate, so the random source passed here
  // is not used.
  return load(store, application_id, app_instance_id, false, crypto::system_random);
}

// Members are initialised in the order the class declares them, and public_key_text_ comes before
// key_. It therefore reads key before key is moved from; declaring key_ first would break that.
GatewayClient::GatewayClient(std::string application_id, std::string app_instance_id, crypto::P256PrivateKey key,
                             custody::CredentialStore store)
    : application_id_(std::move(application_id)),
      app_instance_id_(std::move(app_instance_id)),
      public_key_text_(crypto::p256_public_key_text(key.public_key())),
      http_(services::default_http_client_settings(services::kExchangeClientTimeout)),
      key_(std::move(key)),
      store_(std::move(store)) {}

Result<GatewayClient, CoreError> open_gateway_client(const custody::CredentialStore& store,
                                                     std::string_view application_id,
                                                     std::string_view app_instance_id) {
  // load checks the ids too, but would report GatewayProofUnavailable. Checking here first gives
  // bad ids their own error, while open_existing_gateway_client leaves the check to load.
  if (!ids_valid(application_id, app_instance_id)) {
    return unexpected(CoreError(CoreErrorKind::AlignmentBootstrapInvalid));
  }
  auto key = load_or_create_gateway_key(store, application_id, app_instance_id);
  if (!key) return unexpected(key.error());
  return GatewayClient(std::string(application_id), std::string(app_instance_id), std::move(*key), store);
}

Result<GatewayClient, CoreError> open_existing_gateway_client(const custody::CredentialStore& store,
                                                              std::string_view application_id,
                                                              std::string_view app_instance_id) {
  auto key = load_gateway_key(store, application_id, app_instance_id);
  if (!key) return unexpected(key.error());
  return GatewayClient(std::string(application_id), std::string(app_instance_id), std::move(*key), store);
}

std::string sign_p256_der_base64(const crypto::P256PrivateKey& key, std::string_view message) {
  const auto raw = key.sign(crypto::as_bytes(message));
  // DER stores r and s as signed integers, adding a zero byte when the top bit is set, so the
  // encoded length varies from one signature to another.
  auto der = crypto::p256_signature_raw_to_der(raw);
  // A signature made here always has r and s in range.
  return der ? base64_encode(std::span<const std::uint8_t>(*der)) : std::string();
}

}  // namespace quillmarsh::gateway
