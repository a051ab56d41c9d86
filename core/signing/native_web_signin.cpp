/*
 * Checks both ends of a native web sign-in: the presentation before approval, and the actor's
 * signed approval after it. For the second part, split_web_signin_intent separates intent and
 * scope, web_signin_intent_matches compares them with each other and with the envelope's actor
 * intent, and verify_web_signin_approval then compares the approval with both. That last step does
 * not repeat the matching, so callers need to do it first. The record descriptions supply the
 * member names used for reading and for the request digest. The functions keep no state between
 * calls apart from those descriptions, each built once.
 */
#include "core/signing/native_web_signin.hpp"

#include <algorithm>
#include <chrono>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/text/identifiers.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::signing {
namespace {

constexpr std::string_view kInvalid = "Native web sign-in presentation is invalid.";
constexpr std::string_view kOriginInvalid = "Native web sign-in origin is invalid.";
constexpr std::string_view kCallbackInvalid = "Native web sign-in callback is invalid.";
// Measured from the current time, since the request carries an expiry but no creation time.
constexpr auto kLongestLifetime = std::chrono::minutes(4);

// Empty text passes, so callers also check the length.
bool all_of(std::string_view text, bool (*ok)(char)) { return std::all_of(text.begin(), text.end(), ok); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_id_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

bool is_request_id(std::string_view id) {
  // The prefix counts towards the length, leaving 24 to 124 characters after it. The character set
  // has no slash, dot or percent sign, so the id stays a single path segment.
  return id.size() >= 28 && id.size() <= 128 && id.starts_with("nws_") && all_of(id, is_id_char);
}

// Compares values and shapes without parsing. The digest is only known to look like one here; its
// value is recomputed at the end of verify_native_web_signin_presentation. The request id is held
// to the expected one, not to is_request_id.
bool form_holds(std::string_view expected_id, const NativeWebSigninEnvelope& p, std::string_view realm) {
  const auto& r = p.request;
  return p.contract == kNativeWebSigninPresentationContract &&
         (p.state == "pending" || p.state == "approved" || p.state == "consumed") &&
         r.contract == kNativeWebSigninRequestContract && r.requestId == expected_id &&
         r.audience == "userauth_browser_session" && r.actorRealm == realm && r.displayCode.size() == 8 &&
         all_of(r.displayCode, is_digit) && r.requestDigest.size() == 64 && all_of(r.requestDigest, is_lower_hex);
}

}  // namespace

const json::RecordDesc<NativeWebSigninRequest>& native_web_signin_request_desc() {
  using R = NativeWebSigninRequest;
  // These names also become the members that native_web_signin_request_digest hashes, so renaming,
  // adding or dropping a field changes every digest. The local static is built on first use, which
  // keeps it independent of initialization order between source files.
  static const auto desc = json::record<R>(
      "NativeWebSigninRequest", json::field("contract", &R::contract), json::field("requestId", &R::requestId),
      json::field("requestDigest", &R::requestDigest), json::field("targetOrigin", &R::targetOrigin),
      json::field("callbackUrl", &R::callbackUrl), json::field("audience", &R::audience),
      json::field("actorRealm", &R::actorRealm), json::field("displayCode", &R::displayCode),
      json::field("expiresAt", &R::expiresAt));
  return desc;
}

const json::RecordDesc<NativeWebSigninEnvelope>& native_web_signin_envelope_desc() {
  using E = NativeWebSigninEnvelope;
  static const auto desc = json::record<E>(
      "NativeWebSigninEnvelope", json::field("contract", &E::contract), json::field("state", &E::state),
      json::field("request", &E::request, native_web_signin_request_desc()),
      json::field("actorIntent", &E::actorIntent));
  return desc;
}

std::string native_web_signin_request_digest(const NativeWebSigninRequest& request) {
  json::Value value = json::to_value(native_web_signin_request_desc(), request);
  // A digest cannot cover itself. The member is removed from a value built for this call, so the
  // request stays unchanged.
  value.as_object().erase("requestDigest");
  return crypto::to_hex(crypto::sha256(json::write_compact(value)));
}

// The first failed check decides the sentence returned. The digest covers the request's other
// members, including the origin, callback and expiry checked before it, but not the envelope's
// state or actor intent.
Outcome<void> verify_native_web_signin_presentation(std::string_view expected_request_id,
                                                    const NativeWebSigninEnvelope& presentation,
                                                    std::string_view expected_actor_realm, const Clock& clock) {
  if (!form_holds(expected_request_id, presentation, expected_actor_realm)) return fail(std::string(kInvalid));
  const auto& request = presentation.request;

  auto target = Url::parse(request.targetOrigin);
  if (!target) return fail(std::string(kOriginInvalid));
  const auto origin = target->origin();
  // A missing host becomes empty text and so does not count as loopback. The IPv6 loopback is
  // compared in its bracketed form.
  const auto host = target->host().value_or("");
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  // Comparing with the serialized origin demands the canonical spelling: a path, trailing slash or
  // explicit default port fails. Plain http is left to loopback hosts.
  if (origin.is_opaque() || origin.ascii_serialization() != request.targetOrigin ||
      !(target->scheme() == "https" || (target->scheme() == "http" && loopback))) {
    return fail(std::string(kOriginInvalid));
  }

  auto callback = Url::parse(request.callbackUrl);
  // Sharing the origin means scheme, host and port agree, so the callback inherits the
  // https-or-loopback rule without a second test. Its path and query are left free.
  if (!callback || !callback->origin().same_origin(origin) || !callback->username().empty() ||
      !callback->password().empty() || callback->fragment()) {
    return fail(std::string(kCallbackInvalid));
  }

  auto expires = parse_rfc3339(request.expiresAt);
  if (!expires) return fail("Native web sign-in expiry is invalid.");
  const UtcTime now = clock.now();
  // At 12:00:00 an expiry of 12:04:00 passes, while 12:00:00 and 12:04:01 are both refused. Too
  // late and too far ahead share one sentence.
  if (!(now < *expires) || *expires > now + kLongestLifetime) return fail("Native web sign-in request has expired.");

  if (native_web_signin_request_digest(request) != request.requestDigest) {
    return fail("Native web sign-in request digest is invalid.");
  }
  return {};
}

Outcome<Url> userauth_native_requests_url(std::string_view request_id, const Url& userauth) {
  if (!is_request_id(request_id)) return fail("Native web sign-in request is invalid.");
  Url url = userauth;
  url.set_fragment(std::nullopt);
  url.set_query(std::nullopt);
  if (url.has_opaque_path()) return fail("Installed Userauth authority URL cannot carry API paths.");
  // Drops an empty last segment, so a base path ending in a slash does not produce a double slash
  // before "api". Other base path segments are kept.
  url.pop_path_if_empty();
  for (std::string_view segment : {std::string_view("api"), std::string_view("auth"), std::string_view("keystead"),
                                   std::string_view("native"), std::string_view("requests"), request_id}) {
    if (!url.push_path_segment(segment)) return fail("Installed Userauth authority URL cannot carry API paths.");
  }
  return url;
}

namespace {

using services::CoreError;
using services::CoreErrorKind;

auto intent_invalid() { return unexpected(CoreError(CoreErrorKind::SigningIntentInvalid)); }

std::string text_member(const json::Value& object, std::string_view key) {
  // The object test comes first because the lookup below needs an object. A missing state
  // therefore reads as empty and fails the "consumed" comparison.
  if (!object.is_object()) return {};
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

}  // namespace

const json::RecordDesc<NativeWebSigninScope>& native_web_signin_scope_desc() {
  using S = NativeWebSigninScope;
  static const auto desc = json::record<S>(
      "NativeWebSigninScope", json::field("requestId", &S::requestId), json::field("requestDigest", &S::requestDigest),
      json::field("targetOrigin", &S::targetOrigin), json::field("targetOriginHash", &S::targetOriginHash),
      json::field("audience", &S::audience), json::field("deliveryMode", &S::deliveryMode),
      json::field("displayCode", &S::displayCode), json::field("expiresAt", &S::expiresAt));
  return desc;
}

const json::RecordDesc<NativeWebSigninApproval>& native_web_signin_approval_desc() {
  using A = NativeWebSigninApproval;
  // The signature is verified over the received JSON, not over this record written out again, so
  // the field order here does not affect the signed bytes.
  static const auto desc = json::record<A>(
      "NativeWebSigninApproval", json::field("contract", &A::contract),
      json::field("actorRegistrationRef", &A::actorRegistrationRef), json::field("actorRuntimeId", &A::actorRuntimeId),
      json::field("approvingAppInstanceId", &A::approvingAppInstanceId),
      json::field("approvingDeviceId", &A::approvingDeviceId), json::field("audience", &A::audience),
      json::field("expiresAt", &A::expiresAt), json::field("intentHash", &A::intentHash),
      json::field("intentId", &A::intentId), json::field("issuedAt", &A::issuedAt), json::field("keyId", &A::keyId),
      json::field("principalId", &A::principalId), json::field("requestDigest", &A::requestDigest),
      json::field("requestId", &A::requestId), json::field("targetOrigin", &A::targetOrigin),
      json::field("targetOriginHash", &A::targetOriginHash), json::field("signature", &A::signature));
  return desc;
}

Result<WebSigninIntent, CoreError> split_web_signin_intent(json::Value answer) {
  if (!answer.is_object()) return intent_invalid();
  auto& members = answer.as_object();
  auto found = members.find("webSigninScope");
  if (found == members.end()) return intent_invalid();
  // The scope is moved out before the erase, which destroys the element and invalidates the
  // iterator. The erase in turn comes before reading the intent, so the intent record does not
  // meet a member that is not its own.
  json::Value scope_value = std::move(found->second);
  members.erase(found);
  auto scope = json::read_value(native_web_signin_scope_desc(), scope_value);
  if (!scope) return unexpected(CoreError::actor_hub_invalid_contract(scope.error()));
  auto intent = json::read_value(kKeysteadSigningIntent, answer);
  if (!intent) return unexpected(CoreError::actor_hub_invalid_contract(intent.error()));
  return WebSigninIntent{std::move(*intent), std::move(*scope)};
}

bool web_signin_intent_matches(const WebSigninIntent& web, const json::Value& actor_intent) {
  const auto& i = web.intent;
  const auto& s = web.scope;
  // The request digest ties three sources together: the intent's payload hash, the scope and the
  // actor intent must all carry it. Expiries are compared as text, so two spellings of the same
  // instant, such as one with added zero fractions, do not match.
  return i.operationKind == "web_signin" && i.networkContext.runtimeFamilyId == "userauth" &&
         i.networkContext.runtimeNetworkLaneId == "shared" && i.payloadHash.value == s.requestDigest &&
         s.requestId == text_member(actor_intent, "requestId") &&
         s.requestDigest == text_member(actor_intent, "requestDigest") &&
         s.targetOrigin == text_member(actor_intent, "targetOrigin") &&
         s.targetOriginHash == text_member(actor_intent, "targetOriginHash") &&
         s.audience == "userauth_browser_session" && s.deliveryMode == "http_only_same_site_cookie" &&
         s.displayCode == text_member(actor_intent, "displayCode") &&
         s.expiresAt == text_member(actor_intent, "expiresAt") && s.expiresAt == i.expiresAt;
}

Result<json::Value, CoreError> verify_web_signin_approval(const json::Value& consume_answer, const WebSigninIntent& web,
                                                          const services::ActorRequestIdentity& identity,
                                                          const TrustedAttestationKeys& trusted_keys) {
  if (!consume_answer.is_object()) return intent_invalid();
  const json::Value* received = consume_answer.find("webSigninApproval");
  if (received == nullptr) return intent_invalid();
  auto approval = json::read_value(native_web_signin_approval_desc(), *received);
  if (!approval) return unexpected(CoreError::actor_hub_invalid_contract(approval.error()));
  const auto& a = *approval;
  const auto& i = web.intent;
  const auto& s = web.scope;
  const auto key = trusted_keys.find(a.keyId);
  auto signature = base64_decode(a.signature);
  // The intent hash is recomputed here instead of being taken from the answer, and the key must be
  // the one that attested the intent. The end test precedes the access to key->second, which would
  // otherwise dereference the end iterator. Ed25519 fixes the sizes at 32 bytes for the key and 64
  // for the signature. The received value must be an object because a member is erased from it by
  // name below.
  if (text_member(consume_answer, "state") != "consumed" || a.contract != kNativeWebSigninApprovalContract ||
      a.actorRuntimeId != i.actorHubId || a.actorRegistrationRef != identity.actorRegistrationId ||
      a.approvingAppInstanceId != identity.appInstanceId || a.principalId != identity.principalId ||
      a.requestId != s.requestId || a.requestDigest != s.requestDigest || a.targetOrigin != s.targetOrigin ||
      a.targetOriginHash != s.targetOriginHash || a.audience != s.audience || a.expiresAt != s.expiresAt ||
      a.intentId != i.intentId || a.intentHash != signing_intent_hash(i) || a.keyId != i.actorAttestation.keyId ||
      !is_valid_opaque_id(a.approvingDeviceId) || key == trusted_keys.end() || key->second.size() != 32 ||
      !signature || signature->size() != 64 || !received->is_object()) {
    return intent_invalid();
  }
  auto public_key = crypto::Ed25519PublicKey::from_bytes(key->second);
  if (!public_key) return intent_invalid();
  // The signed text is the received approval without its signature, written compact, so the signer
  // must have used the same serialization. Working on a copy leaves the signature in the value
  // returned.
  json::Value unsigned_approval = *received;
  unsigned_approval.as_object().erase("signature");
  const std::string signed_text = json::write_compact(unsigned_approval);
  if (!public_key->verify(crypto::as_bytes(signed_text), *signature)) return intent_invalid();
  return *received;
}

json::Value web_signin_approval_body(const json::Value& approval) {
  json::Value without = approval;
  // The argument itself is not changed. A value that is not an object has no member to erase and
  // is wrapped as it is.
  if (without.is_object()) without.as_object().erase("signature");
  return json::Value(json::Value::Object{{"webSigninApproval", std::move(without)}});
}

}  // namespace quillmarsh::signing
