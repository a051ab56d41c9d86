#pragma once

// The session under which one of the account's sign-in methods is removed:
// the installed authentication-service session of the app instance, opened
// and re-checked right before every removal request, and the body that names
// the caller and the method.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::session {

struct MethodRemovalSession {
  InstalledUserauthSession userauth;
  std::string actor_realm;
  // Absent when the session is opened; the removal commands own its use.
  std::optional<json::Value> record;
};

// The base URL must be a bare https (or loopback http) origin and the actor
// realm an opaque identifier (RuntimeInvalidContract, before the store is
// read); then the installed session is opened for the session in use.
Result<MethodRemovalSession, services::CoreError> check_method_removal_session(
    Url userauth_base_url, std::string actor_realm, const DesktopLinkedSession& in_use,
    const services::VerifiedApplicationIdentity& identity, const custody::CredentialStore& store,
    const Clock& clock = system_clock());

// The ten members that identify the caller and the method; never the access
// token or the routing attestation.
json::Value build_sign_in_method_removal_body(const MethodRemovalSession& session, std::string_view method,
                                              const gateway::GatewayClient& gateway);

// The installed session re-opened from the store must be the one held, with
// the same access token (else RuntimeInvalidContract), so that a refresh or
// another sign-in in between stops the removal instead of sending a stale
// token.
Result<void, services::CoreError> check_session_matches_linked_session(const InstalledUserauthSession& session,
                                                                       const custody::CredentialStore& store,
                                                                       const Clock& clock = system_clock());

}  // namespace quillmarsh::session
