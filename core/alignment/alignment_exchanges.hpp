#pragma once

// The service exchanges of the two ways of linking through the actor
// service: opening, polling and consuming an alignment session at the actor
// service, consuming a delivered bootstrap grant there, and trading either
// actor assertion at the authentication service for a session answer.
//
// Every exchange has a total time-out and a bound on its answer: the actor
// desktop requests go through the actor client (15 seconds, its answer
// bound), the grant consumption and both session exchanges through the
// gateway client's HTTP client (20 seconds, kAlignmentAnswerMaxBytes).
// Remote bodies reach a sentence only through the core error, capped and
// stripped of control characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/crypto/random.hpp"
#include "base/json/value.hpp"
#include "base/time/utc_time.hpp"
#include "base/url/url.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/alignment/pending_alignment.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"

namespace quillmarsh::alignment {

inline constexpr std::string_view kAlignmentSessionsPath = "/actor/desktop/keystead/alignment/v1/sessions";
inline constexpr std::string_view kBootstrapGrantsPath = "/actor/public/device-account/bootstrap-grants/";
inline constexpr std::string_view kAlignmentExchangePath = "/api/session-bootstrap/alignment";
inline constexpr std::string_view kDeviceAccountExchangePath = "/api/session-bootstrap/device-account";
inline constexpr std::string_view kAlignmentCreateFamily = "keystead-identity-alignment-create";
inline constexpr std::string_view kInitiatorSurface = "desktop_quillmarsh";
inline constexpr std::string_view kApproverSurface = "mobile_quillmarsh";
inline constexpr std::string_view kAlignmentAnswerFamily = "userauth-alignment-session-bootstrap";
inline constexpr std::string_view kDeviceAccountAnswerFamily = "userauth-native-session-bootstrap";
inline constexpr std::string_view kBootstrapGrantRefPrefix = "actor:device-account-bootstrap:";
inline constexpr std::string_view kGrantProofRejectedDetail = "Actor rejected the pre-session target proof";
inline constexpr std::string_view kAlignmentExchangeRejectedDetail = "Userauth rejected the Actor alignment assertion";
inline constexpr std::string_view kDeviceAccountExchangeRejectedDetail =
    "Userauth rejected the Actor Device Account assertion";
// The requested lifetime of a new alignment session, in seconds.
inline constexpr std::int64_t kAlignmentRequestedLifetimeSeconds = 240;
// The most answer-body bytes any of these exchanges reads.
inline constexpr std::size_t kAlignmentAnswerMaxBytes = 65'536;

// "aln_client_" and 18 random bytes as unpadded base64url.
std::string new_alignment_client_nonce(const crypto::FillRandom& random = crypto::system_random);

// The creation request's body (keys ascending) for the given nonce and expiry.
Result<json::Value, services::CoreError> alignment_create_request_body(
    const services::ActorClient& client, const gateway::GatewayClient& gateway, std::string_view client_nonce,
    std::string_view expires_at, const std::vector<std::string>& runtime_families);

// Opens an alignment session for this app instance and returns the checked
// pending alignment (not yet stored). The client's identity must name the
// gateway client's app instance and application.
Result<DesktopPendingAlignment, services::CoreError> open_alignment_session(
    const services::ActorClient& client, const gateway::GatewayClient& gateway,
    const std::vector<std::string>& runtime_families, UtcTime now,
    const crypto::FillRandom& random = crypto::system_random);

// The session record as the actor service reports it now, checked against
// the pending alignment, with its state.
struct AlignmentSessionStatus {
  std::string state;
  json::Value record;
};
Result<AlignmentSessionStatus, services::CoreError> poll_alignment_session(const services::ActorClient& client,
                                                                          const gateway::GatewayClient& gateway,
                                                                          const DesktopPendingAlignment& pending);

// Consumes an approved session; gives the checked alignment assertion.
Result<json::Value, services::CoreError> consume_alignment_session(const services::ActorClient& client,
                                                                   const gateway::GatewayClient& gateway,
                                                                   const DesktopPendingAlignment& pending,
                                                                   const AlignmentSessionStatus& status);

// A session answer of the authentication service, checked against the
// assertion it was obtained for. The access token is taken out of the answer
// into a buffer that is cleared on release.
struct SessionExchangeAnswer {
  json::Value answer;  // without its accessToken
  SecretString access_token;
};

// Trades a checked alignment assertion for a session answer.
Result<SessionExchangeAnswer, services::CoreError> exchange_alignment_assertion(
    const gateway::GatewayClient& gateway, const Url& userauth_base_url, const json::Value& assertion);

// Checks the delivery and its grant, proves the grant and consumes it at the
// actor service; gives the checked device-account assertion.
Result<json::Value, services::CoreError> consume_bootstrap_grant(const gateway::GatewayClient& gateway,
                                                                 const Url& actor_base_url,
                                                                 const account_service::desktop::AccountBootstrapDelivery& delivery);

// Trades a checked device-account assertion for a session answer.
Result<SessionExchangeAnswer, services::CoreError> exchange_device_account_assertion(
    const gateway::GatewayClient& gateway, const Url& userauth_base_url, const json::Value& assertion);

}  // namespace quillmarsh::alignment
