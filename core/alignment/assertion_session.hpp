#pragma once

// The end of both ways of linking through the actor service (alignment and
// device-account bootstrap): the authentication service's session answer and
// the actor assertion it was obtained for become the linked session the app
// instance keeps. The caller has checked the assertion, the answer's
// contract, ids and token, and stores the result.

#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::alignment {

inline constexpr std::string_view kAlignmentAuthProvider = "keystead_alignment_bootstrap";
inline constexpr std::string_view kDeviceAccountAuthProvider = "device_account_bootstrap";

// Every failure is StoredSessionInvalid. Reads `clock` once, for linkedAt.
Result<session::DesktopLinkedSession, services::CoreError> build_linked_session_from_assertion(
    const gateway::GatewayClient& gateway, const json::Value& answer, const json::Value& assertion,
    std::string_view auth_provider, const Clock& clock = system_clock());

}  // namespace quillmarsh::alignment
