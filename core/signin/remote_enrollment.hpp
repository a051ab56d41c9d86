#pragma once

// Remote device enrollment as this desktop speaks it: another device already
// signed in to the account invites this one with a link; the desktop binds
// its own authorization request (the one a browser sign-in would send) to
// the invitation, proposes it to the authentication service with the app
// instance's signature, and shows the person a review whose digest and
// display code it computed itself. Once the inviting device has approved,
// the desktop confirms exactly the request it showed and collects the
// authorization code that the service delivered for it, accepted only at the
// redirect address its own request named.
//
// Every check fails with BrowserAuthorizationRejected; only the HTTP layer's
// own failures are ActorRequestFailed. No answer text, status or digest of
// the service ever reaches the person.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"
#include "core/signin/browser_sign_in.hpp"

namespace quillmarsh::signin {

inline constexpr std::string_view kEnrollmentInvitationPrefix = "quillmarsh://device-enrollment/";
inline constexpr std::size_t kEnrollmentInvitationLength = 78;
inline constexpr std::string_view kDeviceEnrollmentContract = "quillmarsh.userauth.device-enrollment.v1";
inline constexpr std::string_view kDeviceEnrollmentPath = "/api/mobile/enrollment";
inline constexpr std::size_t kEnrollmentAnswerMaxBytes = 16'384;
// A review must expire within this window from its arrival.
inline constexpr std::chrono::seconds kEnrollmentReviewMaxLifetime{360};

// What the person reviews; written to the web UI in exactly this order.
struct EnrollmentReview {
  std::string invitationId;
  std::string state;
  std::string requestDigest;
  std::string displayCode;
  std::string expiresAt;
  std::string targetProductId;
  std::string platform;
  bool targetConfirmed = false;
  friend bool operator==(const EnrollmentReview&, const EnrollmentReview&) = default;
};

// The service's answer carries further members (its contract among them),
// which are passed over.
inline const auto kEnrollmentReview = json::record<EnrollmentReview>(
    "EnrollmentReview", json::lenient, json::field("invitationId", &EnrollmentReview::invitationId),
    json::field("state", &EnrollmentReview::state), json::field("requestDigest", &EnrollmentReview::requestDigest),
    json::field("displayCode", &EnrollmentReview::displayCode), json::field("expiresAt", &EnrollmentReview::expiresAt),
    json::field("targetProductId", &EnrollmentReview::targetProductId),
    json::field("platform", &EnrollmentReview::platform),
    json::field("targetConfirmed", &EnrollmentReview::targetConfirmed));

std::string serialize_enrollment_review(const EnrollmentReview& review);

// The one enrollment in progress. It holds the PKCE verifier: it lives in
// process memory only and never reaches disk or the web UI.
struct PendingRemoteEnrollment {
  std::string invitationId;
  DesktopAuthorizationRequest request;
  Url baseUrl;
  std::string appInstanceId;
  std::string publicKey;
  bool confirmed = false;
};

// The invitation id ("den_" and 43 letters, digits, '_' or '-') of a link of
// exactly 78 bytes; byte-exact, no case folding or trimming.
Result<std::string, services::CoreError> parse_enrollment_invitation_link(std::string_view link);

// SHA-256 of the authorization url's query text as it stands, base64url
// without padding (43 characters).
std::string enrollment_request_digest(std::string_view authorization_query);
// "XXXX-XXXX-XXXX": the first 6 bytes of SHA-256 of the invitation id, a line
// feed and the request digest, in upper-case hexadecimal.
std::string enrollment_display_code(std::string_view invitation_id, std::string_view request_digest);
// The four lines the app instance signs for one action.
std::string enrollment_action_text(std::string_view action, std::string_view invitation_id,
                                   std::string_view request_digest);

// The session whose key signs the actions: the app instance's gateway key.
Result<PendingRemoteEnrollment, services::CoreError> prepare_remote_enrollment(
    std::string_view link, const Url& base_url, DesktopAuthorizationRequest request,
    const gateway::GatewayClient& session);

// The action body, compact with its members in byte order. "result" is built
// only for a confirmed enrollment and then carries the code verifier.
Result<std::string, services::CoreError> build_enrollment_action_body(const PendingRemoteEnrollment& pending,
                                                                      const gateway::GatewayClient& session,
                                                                      std::string_view action, const Clock& clock);

// Sends one action; the answer as a parsed value. The answer buffer is
// cleared on every path.
Result<json::Value, services::CoreError> post_enrollment_action(const PendingRemoteEnrollment& pending,
                                                                const gateway::GatewayClient& session,
                                                                std::string_view action, const Clock& clock,
                                                                const services::HttpClientSettings& http);

Result<EnrollmentReview, services::CoreError> verify_enrollment_review(const PendingRemoteEnrollment& pending,
                                                                       const json::Value& answer, const Clock& clock);

// The authorization code of a "delivered" result, whose callback is exactly
// the pending redirect address with the two pairs state and code.
Result<std::string, services::CoreError> read_enrollment_result_code(const PendingRemoteEnrollment& pending,
                                                                     const json::Value& answer);

// "propose", then the review checks.
Result<EnrollmentReview, services::CoreError> propose_remote_enrollment(const PendingRemoteEnrollment& pending,
                                                                        const gateway::GatewayClient& session,
                                                                        const Clock& clock,
                                                                        const services::HttpClientSettings& http);

}  // namespace quillmarsh::signin
