#include "core/signing/native_web_signin.hpp"

#include <algorithm>
#include <chrono>

#include "base/crypto/hash.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::signing {
namespace {

constexpr std::string_view kInvalid = "Native web sign-in presentation is invalid.";
constexpr std::string_view kOriginInvalid = "Native web sign-in origin is invalid.";
constexpr std::string_view kCallbackInvalid = "Native web sign-in callback is invalid.";
constexpr auto kLongestLifetime = std::chrono::minutes(4);

bool all_of(std::string_view text, bool (*ok)(char)) { return std::all_of(text.begin(), text.end(), ok); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_id_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

bool is_request_id(std::string_view id) {
  return id.size() >= 28 && id.size() <= 128 && id.starts_with("nws_") && all_of(id, is_id_char);
}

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
  value.as_object().erase("requestDigest");
  return crypto::to_hex(crypto::sha256(json::write_compact(value)));
}

Outcome<void> verify_native_web_signin_presentation(std::string_view expected_request_id,
                                                    const NativeWebSigninEnvelope& presentation,
                                                    std::string_view expected_actor_realm, const Clock& clock) {
  if (!form_holds(expected_request_id, presentation, expected_actor_realm)) return fail(std::string(kInvalid));
  const auto& request = presentation.request;

  auto target = Url::parse(request.targetOrigin);
  if (!target) return fail(std::string(kOriginInvalid));
  const auto origin = target->origin();
  const auto host = target->host().value_or("");
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (origin.is_opaque() || origin.ascii_serialization() != request.targetOrigin ||
      !(target->scheme() == "https" || (target->scheme() == "http" && loopback))) {
    return fail(std::string(kOriginInvalid));
  }

  auto callback = Url::parse(request.callbackUrl);
  if (!callback || !callback->origin().same_origin(origin) || !callback->username().empty() ||
      !callback->password().empty() || callback->fragment()) {
    return fail(std::string(kCallbackInvalid));
  }

  auto expires = parse_rfc3339(request.expiresAt);
  if (!expires) return fail("Native web sign-in expiry is invalid.");
  const UtcTime now = clock.now();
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
  url.pop_path_if_empty();
  for (std::string_view segment : {std::string_view("api"), std::string_view("auth"), std::string_view("keystead"),
                                   std::string_view("native"), std::string_view("requests"), request_id}) {
    if (!url.push_path_segment(segment)) return fail("Installed Userauth authority URL cannot carry API paths.");
  }
  return url;
}

}  // namespace quillmarsh::signing
