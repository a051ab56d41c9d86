#pragma once

// Device-account app bootstrap grants, consuming side: a grant the account
// service delivered is checked against this app instance and its delivery,
// proven with the gateway key to consume it at the actor service, and the
// actor's device-account assertion that comes back is checked and turned
// into the exchange text for the authentication service. The approving
// side's answer record, ApprovedDeviceAccountBootstrap, lives here too.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::alignment {

inline constexpr std::string_view kAppBootstrapGrantContract = "quillmarsh.device-account.app-bootstrap-grant.v1";
inline constexpr std::string_view kAppBootstrapProofContract = "quillmarsh.device-account.app-bootstrap-proof.v1";
inline constexpr std::string_view kDeviceAccountExchangeContract = "quillmarsh.userauth.device-account-exchange.v1";
inline constexpr std::string_view kDeviceAccountAssertionFamily = "actor-device-account-session-bootstrap-assertion";

// The answer of an approved local app bootstrap: both members kept as parsed.
struct ApprovedDeviceAccountBootstrap {
  json::Value request;
  json::Value grant;
  friend bool operator==(const ApprovedDeviceAccountBootstrap&, const ApprovedDeviceAccountBootstrap&) = default;
};

// Other keys are passed over; a two-element array reads as request, grant.
inline const auto kApprovedDeviceAccountBootstrap = json::record<ApprovedDeviceAccountBootstrap>(
    "ApprovedDeviceAccountBootstrap", json::lenient,
    json::field("request", &ApprovedDeviceAccountBootstrap::request),
    json::field("grant", &ApprovedDeviceAccountBootstrap::grant));

// Every failure below is AlignmentBootstrapInvalid.

// The delivered grant names this app instance, its key, its application and
// the delivery's grant and signer identity, and is an issued app-bootstrap
// grant for the authentication service.
Result<void, services::CoreError> verify_app_bootstrap_grant(const gateway::GatewayClient& gateway,
                                                             const account_service::desktop::AccountBootstrapDelivery& delivery);

// The grant proof text, from the grant's own values only.
Result<std::string, services::CoreError> bootstrap_grant_challenge_text(const gateway::GatewayClient& gateway,
                                                                        const json::Value& grant);

// The actor's device-account assertion names this app instance, its key,
// its application and a known platform.
Result<void, services::CoreError> verify_device_account_bootstrap_assertion(const gateway::GatewayClient& gateway,
                                                                            const json::Value& assertion);

// The exchange text for an assertion that passed the check above.
Result<std::string, services::CoreError> bootstrap_grant_assertion_text(const gateway::GatewayClient& gateway,
                                                                        const json::Value& assertion);

}  // namespace quillmarsh::alignment
