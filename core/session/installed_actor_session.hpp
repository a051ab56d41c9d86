#pragma once

// Reading the installed actor session of one app instance for the work that
// renews or acts on it device-natively: the store entry's name, the checked
// session (only a kind that a device-native refresh can replace), and the
// gateway client of the session's own app instance, whose key is never made
// here. The access token and routing attestation of the entry are not
// handed out.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/utc_time.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::session {

// "userauth-actor-bootstrap-session-v2:" followed by the session's app instance.
std::string bootstrap_session_account_name(const DesktopLinkedSession& session);

// The desktop's application or its sibling, linked device-natively or
// through the browser, of an unattested or readmitted class, and valid for
// exactly its application's one runtime family.
bool is_refreshable_linked_session(const DesktopLinkedSession& session);

// The stored session of the app instance, bound to the caller, of a kind a
// refresh can replace. An absent entry or store is StoredSessionInvalid; the
// parser's and the binding check's errors are passed on.
Result<DesktopLinkedSession, services::CoreError> load_installed_actor_session(
    const custody::CredentialStore& store, std::string_view application_id, std::string_view app_instance_id,
    const services::VerifiedApplicationIdentity& caller);

// The session's own gateway client; a missing key is GatewayProofUnavailable.
Result<gateway::GatewayClient, services::CoreError> open_device_native_session(const DesktopLinkedSession& session,
                                                                              const custody::CredentialStore& store);

// `at` plus `span`; a span beyond the largest signed 64-bit count of
// milliseconds is first reduced to it.
UtcTime timestamp_after(UtcTime at, std::chrono::nanoseconds span);

}  // namespace quillmarsh::session
