#include "core/session/installed_session.hpp"

#include "base/text/identifiers.hpp"
#include "core/services/session_authorization.hpp"

namespace quillmarsh::session {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto session_refused(CoreErrorKind kind) { return unexpected(CoreError(kind)); }

std::optional<std::string_view> attestation_of(const DesktopInstalledSessionCredential& credential) {
  if (!credential.routingAttestation) return std::nullopt;
  return std::string_view(*credential.routingAttestation);
}

// Reads and parses the stored credential; the raw bytes are wiped on release.
Result<DesktopInstalledSessionCredential, CoreError> read_credential(const custody::CredentialStore& store,
                                                                     std::string_view application_id,
                                                                     std::string_view app_instance_id,
                                                                     CoreErrorKind when_missing) {
  auto read = custody::read_stored_credential(store, application_id, installed_session_entry_name(app_instance_id));
  if (!read.found()) return session_refused(when_missing);
  const auto& bytes = read.bytes();
  return parse_installed_session_credential(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string installed_session_entry_name(std::string_view app_instance_id) {
  return std::string(kInstalledSessionEntryPrefix) + std::string(app_instance_id);
}

services::HttpClient new_session_http_client() {
  return services::HttpClient(services::default_http_client_settings(services::kInstalledSessionClientTimeout));
}

Result<DesktopInstalledSessionCredential, CoreError> build_installed_session_credential(
    std::string_view access_token, std::optional<std::string_view> routing_attestation,
    const DesktopLinkedSession& session, const Clock& clock) {
  if (!is_valid_access_token_text(access_token)) return session_refused(CoreErrorKind::StoredSessionInvalid);
  if (auto route = services::verify_native_session_route(access_token, routing_attestation); !route) {
    return unexpected(route.error());
  }
  if (auto bound = verify_linked_session_binding(session, session.applicationId, session.appInstanceId,
                                                 linked_session_own_identity(session));
      !bound) {
    return unexpected(bound.error());
  }
  if (auto current = check_linked_session_expiry(session, clock.now()); !current) return unexpected(current.error());
  DesktopInstalledSessionCredential credential{
      .contract = std::string(kInstalledSessionContract),
      .accessToken = SecretString(access_token),
      .routingAttestation = routing_attestation ? std::optional<std::string>(*routing_attestation) : std::nullopt,
      .session = session,
  };
  return credential;
}

Result<void, CoreError> store_installed_session_credential(const gateway::GatewayClient& gateway,
                                                           std::string_view access_token,
                                                           std::optional<std::string_view> routing_attestation,
                                                           const DesktopLinkedSession& session, const Clock& clock) {
  auto credential = build_installed_session_credential(access_token, routing_attestation, session, clock);
  if (!credential) return unexpected(credential.error());
  std::string text = json::write_text(kDesktopInstalledSessionCredential, *credential);
  SecretBytes value(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  secure_clear(text.data(), text.capacity());
  if (!custody::write_stored_credential(gateway.credential_store(), gateway.application_id(),
                                        installed_session_entry_name(gateway.app_instance_id()), std::move(value))) {
    return session_refused(CoreErrorKind::CredentialStorageFailed);
  }
  return {};
}

Result<DesktopInstalledSessionCredential, CoreError> parse_installed_session_credential(std::string_view bytes) {
  auto credential = json::read_text(kDesktopInstalledSessionCredential, bytes);
  if (!credential) return session_refused(CoreErrorKind::StoredSessionInvalid);
  if (credential->contract != kInstalledSessionContract) return session_refused(CoreErrorKind::StoredSessionInvalid);
  if (!is_valid_access_token_text(credential->accessToken.view())) {
    return session_refused(CoreErrorKind::StoredSessionInvalid);
  }
  if (auto route = services::verify_native_session_route(credential->accessToken.view(), attestation_of(*credential));
      !route) {
    return unexpected(route.error());
  }
  return std::move(*credential);
}

Result<DesktopLinkedSession, CoreError> load_installed_session_credential_from(
    const custody::CredentialStore& store, std::string_view application_id, std::string_view app_instance_id,
    const services::VerifiedApplicationIdentity& identity, const Clock& clock) {
  auto credential = read_credential(store, application_id, app_instance_id, CoreErrorKind::ActorAccountLinkRequired);
  if (!credential) return unexpected(credential.error());
  if (auto valid = verify_linked_session_for(credential->session, application_id, app_instance_id, identity, clock);
      !valid) {
    return unexpected(valid.error());
  }
  return std::move(credential->session);
}

Result<InstalledUserauthSession, CoreError> open_installed_userauth_session_from(
    const Url& userauth_base_url, const DesktopLinkedSession& in_use,
    const services::VerifiedApplicationIdentity& identity, const custody::CredentialStore& store, const Clock& clock) {
  auto credential =
      read_credential(store, in_use.applicationId, in_use.appInstanceId, CoreErrorKind::ActorAccountLinkRequired);
  if (!credential) return unexpected(credential.error());
  if (auto valid = verify_linked_session_for(credential->session, in_use.applicationId, in_use.appInstanceId,
                                             identity, clock);
      !valid) {
    return unexpected(valid.error());
  }
  if (!(credential->session == in_use)) return session_refused(CoreErrorKind::StoredSessionInvalid);
  return InstalledUserauthSession{
      .userauth_base_url = userauth_base_url,
      .session = std::move(credential->session),
      .access_token = std::move(credential->accessToken),
      .routing_attestation = std::move(credential->routingAttestation),
      .http = new_session_http_client(),
  };
}

Result<gateway::UserauthGatewaySession, CoreError> load_application_session_credential(
    const custody::CredentialStore& store, const Url& userauth_base_url, std::string_view application_id,
    std::string_view app_instance_id, const Clock& clock) {
  if (!is_valid_opaque_id(application_id) || !is_valid_opaque_id(app_instance_id)) {
    return session_refused(CoreErrorKind::GatewayProofUnavailable);
  }
  auto credential = read_credential(store, application_id, app_instance_id, CoreErrorKind::GatewayProofUnavailable);
  if (!credential) return session_refused(CoreErrorKind::GatewayProofUnavailable);
  const auto& stored = credential->session;
  const services::VerifiedApplicationIdentity identity{stored.platform, std::string(application_id),
                                                       stored.signerIdentity};
  if (!verify_linked_session_for(stored, application_id, app_instance_id, identity, clock)) {
    return session_refused(CoreErrorKind::GatewayProofUnavailable);
  }
  auto key = gateway::load_gateway_key(store, application_id, app_instance_id);
  if (!key) return unexpected(key.error());
  std::string public_key = crypto::p256_public_key_text(key->public_key());
  return gateway::UserauthGatewaySession{
      .userauth_base_url = userauth_base_url,
      .application_id = std::string(application_id),
      .app_instance_id = std::string(app_instance_id),
      .access_token = std::move(credential->accessToken),
      .app_instance_public_key = std::move(public_key),
      .principal_id = stored.principalId,
      .actor_registration_id = stored.actorRegistrationId,
      .platform = stored.platform,
      .signer_identity = stored.signerIdentity,
      .authority_pin = std::nullopt,
      .routing_attestation = std::move(credential->routingAttestation),
      .http = new_session_http_client(),
      .gateway_key = std::move(*key),
  };
}

Result<void, CoreError> forget_installed_session(const custody::CredentialStore& store,
                                                 std::string_view application_id, std::string_view app_instance_id) {
  if (!is_valid_opaque_id(application_id) || !is_valid_opaque_id(app_instance_id)) {
    return session_refused(CoreErrorKind::GatewayProofUnavailable);
  }
  for (const auto prefix : {kInstalledSessionEntryPrefix, kPendingAlignmentEntryPrefix,
                            gateway::kGatewayKeyEntryPrefix}) {
    const std::string account = std::string(prefix) + std::string(app_instance_id);
    if (!custody::delete_stored_credential(store, application_id, account)) {
      return session_refused(CoreErrorKind::GatewayProofUnavailable);
    }
  }
  return {};
}

}  // namespace quillmarsh::session
