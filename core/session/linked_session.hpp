#pragma once

// The linked actor session of an app instance, its record, and the checks
// every path runs on it before anything is sent on its behalf.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::session {

inline constexpr std::string_view kLinkedSessionContract = "quillmarsh.desktop.linked-actor-session.v2";

struct DesktopLinkedSession {
  std::string contract;
  std::string principalId;
  std::string accountSpaceId;
  std::uint64_t accountSpaceRevision = 0;
  std::string actorRegistrationId;
  std::string actorBaseUrl;
  std::string deviceId;
  std::string appInstanceId;
  std::string applicationId;
  std::string platform;
  std::string signerIdentity;
  std::vector<std::string> runtimeFamilies;
  std::string authProvider;
  std::string assuranceClass;
  std::string linkedAt;
  std::string expiresAt;
  friend bool operator==(const DesktopLinkedSession&, const DesktopLinkedSession&) = default;
};

inline const auto kDesktopLinkedSession = json::record<DesktopLinkedSession>(
    "DesktopLinkedSession", json::field("contract", &DesktopLinkedSession::contract),
    json::field("principalId", &DesktopLinkedSession::principalId),
    json::field("accountSpaceId", &DesktopLinkedSession::accountSpaceId),
    json::field("accountSpaceRevision", &DesktopLinkedSession::accountSpaceRevision),
    json::field("actorRegistrationId", &DesktopLinkedSession::actorRegistrationId),
    json::field("actorBaseUrl", &DesktopLinkedSession::actorBaseUrl),
    json::field("deviceId", &DesktopLinkedSession::deviceId),
    json::field("appInstanceId", &DesktopLinkedSession::appInstanceId),
    json::field("applicationId", &DesktopLinkedSession::applicationId),
    json::field("platform", &DesktopLinkedSession::platform),
    json::field("signerIdentity", &DesktopLinkedSession::signerIdentity),
    json::field("runtimeFamilies", &DesktopLinkedSession::runtimeFamilies),
    json::field("authProvider", &DesktopLinkedSession::authProvider),
    json::field("assuranceClass", &DesktopLinkedSession::assuranceClass),
    json::field("linkedAt", &DesktopLinkedSession::linkedAt),
    json::field("expiresAt", &DesktopLinkedSession::expiresAt));

// Shape and binding to the expected application, app instance and verified
// identity; never looks at the clock. Every failure is StoredSessionInvalid.
Result<void, services::CoreError> verify_linked_session_binding(const DesktopLinkedSession& session,
                                                                std::string_view expected_application_id,
                                                                std::string_view expected_app_instance_id,
                                                                const services::VerifiedApplicationIdentity& identity);

// Valid only while `now` is strictly earlier than `expiresAt`:
// unreadable StoredSessionInvalid, expired ActorAccountLinkRequired.
Result<void, services::CoreError> check_linked_session_expiry(const DesktopLinkedSession& session, UtcTime now);

// The binding, then the expiry.
Result<void, services::CoreError> verify_linked_session_for(const DesktopLinkedSession& session,
                                                            std::string_view expected_application_id,
                                                            std::string_view expected_app_instance_id,
                                                            const services::VerifiedApplicationIdentity& identity,
                                                            const Clock& clock = system_clock());
// The same against the session's own application and app instance.
Result<void, services::CoreError> verify_linked_session_current(const DesktopLinkedSession& session,
                                                                const services::VerifiedApplicationIdentity& identity,
                                                                const Clock& clock = system_clock());

// The session's own platform, application id and signer identity.
services::VerifiedApplicationIdentity linked_session_own_identity(const DesktopLinkedSession& session);

services::ActorRequestIdentity linked_session_actor_identity(const DesktopLinkedSession& session);

// An actor service base URL a session may name: absolute, no user name,
// password, query or fragment; https, or http to 127.0.0.1 or localhost.
bool is_acceptable_actor_base_url(std::string_view text);

}  // namespace quillmarsh::session
