#pragma once

// Native web sign-in: a website asks, through the authentication service,
// that the person sign in with this computer's Keystead. Before anything of
// the request is shown or approved, the presentation the service returned
// is checked: bound to the request this desktop expects, returning only to
// a safe origin, short-lived, and with the request digest recomputed here.
// The service's address of one request is built here too.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/services/actor_client.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::signing {

inline constexpr std::string_view kNativeWebSigninPresentationContract =
    "quillmarsh.userauth.native-web-signin-presentation.v1";
inline constexpr std::string_view kNativeWebSigninRequestContract = "quillmarsh.userauth.native-web-signin-request.v1";

struct NativeWebSigninRequest {
  std::string contract;
  std::string requestId;
  std::string requestDigest;
  std::string targetOrigin;
  std::string callbackUrl;
  std::string audience;
  std::string actorRealm;
  std::string displayCode;
  std::string expiresAt;
  friend bool operator==(const NativeWebSigninRequest&, const NativeWebSigninRequest&) = default;
};

struct NativeWebSigninEnvelope {
  std::string contract;
  std::string state;
  NativeWebSigninRequest request;
  // Passed on to the actor service unchanged.
  json::Value actorIntent;
};

const json::RecordDesc<NativeWebSigninRequest>& native_web_signin_request_desc();
const json::RecordDesc<NativeWebSigninEnvelope>& native_web_signin_envelope_desc();

// What the page shows of the request that waits for approval.
struct PendingNativeWebSigninView {
  std::string requestId;
  std::string targetOrigin;
  std::string displayCode;
  std::string expiresAt;
};
inline const auto kPendingNativeWebSigninView = json::record<PendingNativeWebSigninView>(
    "PendingNativeWebSigninView", json::field("requestId", &PendingNativeWebSigninView::requestId),
    json::field("targetOrigin", &PendingNativeWebSigninView::targetOrigin),
    json::field("displayCode", &PendingNativeWebSigninView::displayCode),
    json::field("expiresAt", &PendingNativeWebSigninView::expiresAt));

// SHA-256, as 64 lower-case hex digits, of the request without its
// requestDigest member, written compact with its members in name order.
std::string native_web_signin_request_digest(const NativeWebSigninRequest& request);

// Nothing when the presentation may be shown and approved; else one sentence.
Outcome<void> verify_native_web_signin_presentation(std::string_view expected_request_id,
                                                    const NativeWebSigninEnvelope& presentation,
                                                    std::string_view expected_actor_realm, const Clock& clock);

// The installed authentication service's address of one request: query and
// fragment dropped, the path ending in api/auth/keystead/native/requests/<id>.
Outcome<Url> userauth_native_requests_url(std::string_view request_id, const Url& userauth);

inline constexpr std::string_view kNativeWebSigninApprovalContract = "quillmarsh.keystead.web-signin-approval.v1";

// What the actor service binds a web sign-in intent to.
struct NativeWebSigninScope {
  std::string requestId;
  std::string requestDigest;
  std::string targetOrigin;
  std::string targetOriginHash;
  std::string audience;
  std::string deliveryMode;
  std::string displayCode;
  std::string expiresAt;
};

// The actor's signed approval of a web sign-in, handed on to the
// authentication service without its signature.
struct NativeWebSigninApproval {
  std::string contract;
  std::string actorRegistrationRef;
  std::string actorRuntimeId;
  std::string approvingAppInstanceId;
  std::string approvingDeviceId;
  std::string audience;
  std::string expiresAt;
  std::string intentHash;
  std::string intentId;
  std::string issuedAt;
  std::string keyId;
  std::string principalId;
  std::string requestDigest;
  std::string requestId;
  std::string targetOrigin;
  std::string targetOriginHash;
  std::string signature;
};

const json::RecordDesc<NativeWebSigninScope>& native_web_signin_scope_desc();
const json::RecordDesc<NativeWebSigninApproval>& native_web_signin_approval_desc();

struct WebSigninIntent {
  KeysteadSigningIntent intent;
  NativeWebSigninScope scope;
};

// The actor's answer to the web sign-in intent request: the intent with its
// scope beside it. No scope (or no object) is SigningIntentInvalid; a scope
// or intent that does not read is ActorHubInvalidContract.
Result<WebSigninIntent, services::CoreError> split_web_signin_intent(json::Value answer);

// The intent and its scope against each other and against the envelope's
// actor intent (a member missing or not text compares as empty).
bool web_signin_intent_matches(const WebSigninIntent& web, const json::Value& actor_intent);

// The consume answer's approval: read, checked against the intent, its
// scope and the session's identity, and its signature verified with the
// installed actor key it names. The received approval value is returned.
Result<json::Value, services::CoreError> verify_web_signin_approval(const json::Value& consume_answer,
                                                                    const WebSigninIntent& web,
                                                                    const services::ActorRequestIdentity& identity,
                                                                    const TrustedAttestationKeys& trusted_keys);

// {"webSigninApproval": the approval without its signature}.
json::Value web_signin_approval_body(const json::Value& approval);

}  // namespace quillmarsh::signing
