/*
 * Links a desktop authorization request to an invitation and carries the signed exchange that
 * follows from it. prepare_remote_enrollment checks that link, request and session belong together
 * and yields the pending state that later steps read but do not change. Each action is built and
 * signed from that state, posted as JSON, and its answer parsed; the answer is then judged against
 * values computed locally, as a review or as a delivered callback. The digest of the authorization
 * query ties the steps together: it goes into the signed text and the display code, and a review
 * must repeat it. The "result" action additionally needs the pending enrollment to be marked
 * confirmed beforehand.
 */
#include "core/signin/remote_enrollment.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::signin {
namespace {

using services::CoreError;
using services::CoreErrorKind;

bool is_invitation_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The query text of the authorization url, exactly as it stands there.
std::optional<std::string> authorization_query(const DesktopAuthorizationRequest& request) {
  auto url = Url::parse(request.authorizationUrl);
  if (!url) return std::nullopt;
  auto query = url->query();
  if (!query) return std::nullopt;
  return std::string(*query);
}

// The first match wins when a name is repeated: a query of "a=1&a=2" gives "1" for "a". An absent
// name gives nullopt, which compares unequal to any string, so callers can compare directly
// without a separate presence test.
std::optional<std::string> first_pair(const Url& url, std::string_view name) {
  for (auto& [key, value] : url.query_pairs()) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// An answer that is not an object is treated like an object without the member, so callers need no
// type check of their own before looking a name up.
const json::Value* member(const json::Value& answer, std::string_view name) {
  return answer.is_object() ? answer.find(name) : nullptr;
}

bool text_member_is(const json::Value& answer, std::string_view name, std::string_view expected) {
  const auto* found = member(answer, name);
  return found != nullptr && found->is_string() && found->as_string() == expected;
}

// A failure of the answer itself (its bound) is the service's fault, not the
// transport's.
bool is_answer_over_bound(const services::HttpFailure& failure) {
  return failure.cause() == services::HttpFailureCause::BodyAnnouncedOverBound ||
         failure.cause() == services::HttpFailureCause::BodyOverBound;
}

}  // namespace

// Writes with the same record description that verify_enrollment_review reads with, so a field
// added there affects both directions.
std::string serialize_enrollment_review(const EnrollmentReview& review) {
  return json::write_text(kEnrollmentReview, review);
}

Result<std::string, CoreError> parse_enrollment_invitation_link(std::string_view link) {
  if (link.size() < kEnrollmentInvitationPrefix.size() || !link.starts_with(kEnrollmentInvitationPrefix)) {
    return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected));
  }
  // The exact length fixes the size of the id: 78 bytes less the 31 of the prefix leaves 47, which
  // is "den_" and 43 more. The begin() + 4 below relies on this.
  if (link.size() != kEnrollmentInvitationLength) return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected));
  const auto id = link.substr(kEnrollmentInvitationPrefix.size());
  if (!id.starts_with("den_") || !std::all_of(id.begin() + 4, id.end(), is_invitation_char)) {
    return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected));
  }
  return std::string(id);
}

// Hashes the bytes as given. Decoding and re-encoding the query first, even to an equivalent form,
// would give another digest and break the match with the review.
std::string enrollment_request_digest(std::string_view authorization_query) {
  const auto digest = crypto::sha256(authorization_query);
  return base64url_encode(std::span<const std::uint8_t>(digest));
}

// The line feed keeps the two parts apart in the hashed text. Six digest bytes make twelve hex
// digits, cut into three groups: bytes 0A 1B 2C 3D 4E 5F would read "0A1B-2C3D-4E5F".
std::string enrollment_display_code(std::string_view invitation_id, std::string_view request_digest) {
  std::string text(invitation_id);
  text += '\n';
  text += request_digest;
  const auto digest = crypto::sha256(text);
  const std::string hex = upper_hex_encode(std::span<const std::uint8_t>(digest.data(), 6));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
}

// The contract, action, invitation id and digest each end with a line feed, the last one included.
// The order and the final line feed are part of what is signed, so changing either changes what
// the signature covers.
std::string enrollment_action_text(std::string_view action, std::string_view invitation_id,
                                   std::string_view request_digest) {
  std::string text(kDeviceEnrollmentContract);
  for (auto line : {action, invitation_id, request_digest}) {
    text += '\n';
    text += line;
  }
  text += '\n';
  return text;
}

Result<PendingRemoteEnrollment, CoreError> prepare_remote_enrollment(std::string_view link, const Url& base_url,
                                                                     DesktopAuthorizationRequest request,
                                                                     const gateway::GatewayClient& session) {
  const auto fail = [] { return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected)); };
  // A path in the base url is not refused here; credentials, a query or a fragment are.
  if (base_url.scheme() != "https" || !base_url.host() || base_url.has_credentials() || base_url.query() ||
      base_url.fragment()) {
    return fail();
  }
  auto url = Url::parse(request.authorizationUrl);
  // The request must point at the same origin the actions will be posted to, so an invitation
  // cannot be paired with a request made for another service.
  if (!url || !url->origin().same_origin(base_url.origin())) return fail();
  // The request must already name this session's app instance and public key, since that session's
  // key signs the actions. A missing parameter fails as a different one does.
  if (first_pair(*url, "targetAppInstanceId") != session.app_instance_id() ||
      first_pair(*url, "targetPublicKey") != session.public_key_text()) {
    return fail();
  }
  auto invitation = parse_enrollment_invitation_link(link);
  if (!invitation) return unexpected(invitation.error());
  return PendingRemoteEnrollment{std::move(*invitation), std::move(request),          base_url,
                                 session.app_instance_id(), session.public_key_text(), false};
}

Result<std::string, CoreError> build_enrollment_action_body(const PendingRemoteEnrollment& pending,
                                                            const gateway::GatewayClient& session,
                                                            std::string_view action, const Clock& clock) {
  const auto fail = [] { return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected)); };
  if (action != "propose" && action != "confirm" && action != "result") return fail();
  // The session is passed in anew for each action, so it is compared again with the identity
  // recorded at preparation; a session with another key cannot sign for this enrollment.
  if (pending.appInstanceId != session.app_instance_id() || pending.publicKey != session.public_key_text()) {
    return fail();
  }
  auto query = authorization_query(pending.request);
  if (!query) return fail();
  // authorization_query has just parsed this same text successfully, which is why the result is
  // used without another check.
  auto url = Url::parse(pending.request.authorizationUrl);
  auto expires_text = first_pair(*url, "requestExpiresAt");
  if (!expires_text) return fail();
  auto expires = parse_rfc3339(*expires_text);
  // The request must still have time left: an expiry equal to the current time already counts as
  // expired.
  if (!expires || !(clock.now() < *expires)) return fail();
  const std::string digest = enrollment_request_digest(*query);
  // The signature covers the digest while the body carries the full query, so the query must be
  // sent exactly as it was hashed.
  const std::string signature =
      gateway::sign_p256_der_base64(session, enrollment_action_text(action, pending.invitationId, digest));
  json::Value::Object body{{"action", std::string(action)},
                           {"authorizationQuery", *query},
                           {"invitationId", pending.invitationId},
                           {"signature", signature}};
  if (action == "result") {
    // Preparation starts with confirmed as false, so the code verifier is not put into a body
    // until a caller has set it.
    if (!pending.confirmed) return fail();
    body.emplace("codeVerifier", std::string(pending.request.codeVerifier.view()));
  }
  return json::write_compact(json::Value(std::move(body)));
}

Result<json::Value, CoreError> post_enrollment_action(const PendingRemoteEnrollment& pending,
                                                      const gateway::GatewayClient& session, std::string_view action,
                                                      const Clock& clock, const services::HttpClientSettings& http) {
  const auto fail = [] { return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected)); };
  services::HttpClientSettings settings = http;
  // Replaces whatever total timeout the caller's settings hold, in the local copy only.
  settings.total_timeout = services::kActorClientTimeout;
  services::HttpClient client(std::move(settings));
  auto target = pending.baseUrl.join(kDeviceEnrollmentPath);
  if (!target) return fail();
  // Built before anything is sent, so an unknown action, an expired request or a changed session
  // fails without contacting the service.
  auto body = build_enrollment_action_body(pending, session, action, clock);
  if (!body) return unexpected(body.error());

  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = target->href();
  // The body carries the code verifier on "result": it is cleared with the request.
  request.json_body = std::move(*body);
  request.cache_control_no_store = false;
  request.max_response_bytes = kEnrollmentAnswerMaxBytes;
  auto answer = client.send(request);
  if (request.json_body) std::fill(request.json_body->begin(), request.json_body->end(), '\0');
  if (!answer) {
    // An oversized answer is reported as a rejection; other failures to get an answer keep their
    // HTTP cause.
    if (is_answer_over_bound(answer.error())) return fail();
    return unexpected(CoreError::actor_hub_request_failed(std::move(answer.error())));
  }
  // The answer's body is a SecretBytes: it is wiped, capacity included, when
  // the response is released on every path below.
  if (!answer->is_success()) return fail();
  auto parsed = json::parse(answer->body_text());
  if (!parsed) return fail();
  return std::move(*parsed);
}

Result<EnrollmentReview, CoreError> verify_enrollment_review(const PendingRemoteEnrollment& pending,
                                                             const json::Value& answer, const Clock& clock) {
  const auto fail = [] { return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected)); };
  if (!text_member_is(answer, "contract", kDeviceEnrollmentContract)) return fail();
  // The record is lenient and would pass over these members, so they are refused explicitly: a
  // review must not already carry a callback or a token.
  if (member(answer, "callbackUri") != nullptr || member(answer, "accessToken") != nullptr) return fail();
  auto review = json::read_value(kEnrollmentReview, answer);
  if (!review) return fail();
  auto query = authorization_query(pending.request);
  if (!query) return fail();
  const std::string digest = enrollment_request_digest(*query);
  const std::string code = enrollment_display_code(pending.invitationId, digest);
  auto expires = parse_rfc3339(review->expiresAt);
  if (!expires) return fail();
  // The digest and display code are compared with the ones computed here from the pending request,
  // so the returned review can only show the values this desktop derived itself.
  if (review->invitationId != pending.invitationId || review->requestDigest != digest || review->displayCode != code ||
      review->platform != pending.request.platform || review->targetProductId != pending.request.targetProductId) {
    return fail();
  }
  if (review->state != "approved" && review->state != "target_proposed") return fail();
  // Read once, so that both limits are judged at the same instant.
  const UtcTime now = clock.now();
  if (!(now < *expires)) return fail();
  // Exactly 360 seconds ahead still passes: at 12:00:00 an expiry of 12:06:00 is accepted and
  // 12:06:01 is refused.
  if (*expires - now > std::chrono::nanoseconds(kEnrollmentReviewMaxLifetime)) return fail();
  return std::move(*review);
}

Result<std::string, CoreError> read_enrollment_result_code(const PendingRemoteEnrollment& pending,
                                                           const json::Value& answer) {
  const auto fail = [] { return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected)); };
  if (!text_member_is(answer, "state", "delivered")) return fail();
  const auto* callback = member(answer, "callbackUri");
  if (callback == nullptr || !callback->is_string()) return fail();
  auto url = Url::parse(callback->as_string());
  if (!url) return fail();
  const auto pairs = url->query_pairs();
  // Only the query is removed from the copy; scheme, host, port and path all stay in the
  // comparison with the redirect address.
  Url bare = *url;
  bare.set_query(std::nullopt);
  if (bare.href() != pending.request.redirectUri) return fail();
  if (url->fragment()) return fail();
  if (pairs.size() != 2) return fail();
  const auto named = [&](std::string_view name) {
    return std::count_if(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == name; });
  };
  // Together with the size check this leaves one state and one code, in either order.
  // "state=a&state=b" has two pairs but fails here.
  if (named("state") != 1 || named("code") != 1) return fail();
  std::string state, code;
  // Any name other than "state" must be "code" by now, so two branches are enough.
  for (const auto& [name, value] : pairs) (name == "state" ? state : code) = value;
  // The state ties the callback to this very request; a code delivered for another one is refused.
  if (state != pending.request.state) return fail();
  return code;
}

// Leaves the pending enrollment unconfirmed even when the review passes, so a successful proposal
// alone does not permit "result".
Result<EnrollmentReview, CoreError> propose_remote_enrollment(const PendingRemoteEnrollment& pending,
                                                              const gateway::GatewayClient& session,
                                                              const Clock& clock,
                                                              const services::HttpClientSettings& http) {
  auto answer = post_enrollment_action(pending, session, "propose", clock, http);
  if (!answer) return unexpected(answer.error());
  return verify_enrollment_review(pending, *answer, clock);
}

}  // namespace quillmarsh::signin
