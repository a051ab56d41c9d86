#pragma once

// The installed session credential of an app instance: its linked session,
// the access token (the only stored copy) and the routing attestation that
// goes with it, kept in the credential store and read back with every check,
// and the working contexts opened from it.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::session {

inline constexpr std::string_view kInstalledSessionContract = "quillmarsh.desktop.installed-session-credential.v2";
inline constexpr std::string_view kInstalledSessionEntryPrefix = "userauth-actor-bootstrap-session-v2:";
inline constexpr std::string_view kPendingAlignmentEntryPrefix = "keystead-alignment-pending-v1:";

struct DesktopInstalledSessionCredential {
  std::string contract;
  SecretString accessToken;
  std::optional<std::string> routingAttestation;
  DesktopLinkedSession session;
};

inline const auto kDesktopInstalledSessionCredential = json::record<DesktopInstalledSessionCredential>(
    "DesktopInstalledSessionCredential", json::field("contract", &DesktopInstalledSessionCredential::contract),
    json::field("accessToken", &DesktopInstalledSessionCredential::accessToken),
    json::optional_not_null("routingAttestation", &DesktopInstalledSessionCredential::routingAttestation),
    json::field("session", &DesktopInstalledSessionCredential::session, kDesktopLinkedSession));

std::string installed_session_entry_name(std::string_view app_instance_id);

// The application's own requests to the authentication service.
struct InstalledUserauthSession {
  Url userauth_base_url;
  DesktopLinkedSession session;
  SecretString access_token;
  std::optional<std::string> routing_attestation;
  services::HttpClient http;
};

// Redirects off, a 10-second total time-out.
services::HttpClient new_session_http_client();

Result<DesktopInstalledSessionCredential, services::CoreError> build_installed_session_credential(
    std::string_view access_token, std::optional<std::string_view> routing_attestation,
    const DesktopLinkedSession& session, const Clock& clock = system_clock());

Result<void, services::CoreError> store_installed_session_credential(
    const gateway::GatewayClient& gateway, std::string_view access_token,
    std::optional<std::string_view> routing_attestation, const DesktopLinkedSession& session,
    const Clock& clock = system_clock());

Result<DesktopInstalledSessionCredential, services::CoreError> parse_installed_session_credential(
    std::string_view bytes);

Result<DesktopLinkedSession, services::CoreError> load_installed_session_credential_from(
    const custody::CredentialStore& store, std::string_view application_id, std::string_view app_instance_id,
    const services::VerifiedApplicationIdentity& identity, const Clock& clock = system_clock());

Result<InstalledUserauthSession, services::CoreError> open_installed_userauth_session_from(
    const Url& userauth_base_url, const DesktopLinkedSession& in_use,
    const services::VerifiedApplicationIdentity& identity, const custody::CredentialStore& store,
    const Clock& clock = system_clock());

// Every failure before the gateway key is read is GatewayProofUnavailable.
Result<gateway::UserauthGatewaySession, services::CoreError> load_application_session_credential(
    const custody::CredentialStore& store, const Url& userauth_base_url, std::string_view application_id,
    std::string_view app_instance_id, const Clock& clock = system_clock());

// Deletes the installed session, the pending alignment and the gateway key
// of the app instance; an entry that is not there counts as deleted.
Result<void, services::CoreError> forget_installed_session(const custody::CredentialStore& store,
                                                           std::string_view application_id,
                                                           std::string_view app_instance_id);

}  // namespace quillmarsh::session
