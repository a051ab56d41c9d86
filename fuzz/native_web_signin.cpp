// Reads arbitrary bytes as the authentication service's native web sign-in
// presentation: every reading road agrees, and a presentation that reads is
// checked against the presentation's rules, written here: the envelope's and
// the request's contracts, one of the three states, the request id this
// target expects, the audience, the installed realm, a display code of eight
// ASCII digits and a digest of 64 lowercase hex digits (else the presentation
// is invalid); a target origin that is exactly its own origin's text
// (scheme, "://", host and a port that is not the scheme's default), https,
// or http on localhost, 127.0.0.1 or [::1] (else the origin is invalid); a
// callback of that same scheme, host and port, with no user name, password
// or fragment (else the callback is invalid); an expiry that is an RFC 3339
// time (else the expiry is invalid) after now and at most 4 minutes ahead
// (else the request has expired); and the request's digest, SHA-256 of the
// request without its digest member, written compact with its members in
// name order by this target (else the digest is invalid). The first rule
// broken names the sentence, and a presentation is taken exactly when none
// is. Each input is checked as it came and with its digest computed anew by
// the target, so that a mutant of the origin, the callback or the expiry can
// be taken. The service's address of a request is held to its rules too (an
// id of 28 to 128 letters, digits, "_" and "-" that begins "nws_", under
// api/auth/keystead/native/requests/). The same bytes are the Actor's answer
// consuming a web sign-in intent's approval, checked against the intent
// with its actor key trusted (a test key; the seed maker signs with it),
// and the Actor's answer giving that intent with its scope, matched against
// an actor intent.

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"
#include "core/signing/native_web_signin.hpp"
#include "fuzz/answer_shapes.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;
using signing::NativeWebSigninEnvelope;
using signing::NativeWebSigninRequest;

// The checks run at 2026-03-01T10:00:00Z.
constexpr std::int64_t kNowSeconds = 1'772'359'200;
constexpr std::int64_t kLongestLifetimeSeconds = 240;
constexpr std::string_view kExpectedId = "nws_0123456789abcdefghijklmnop";
constexpr std::string_view kRealm = "realm-main";

constexpr std::string_view kFormInvalid = "Native web sign-in presentation is invalid.";
constexpr std::string_view kOriginInvalid = "Native web sign-in origin is invalid.";
constexpr std::string_view kCallbackInvalid = "Native web sign-in callback is invalid.";
constexpr std::string_view kExpiryInvalid = "Native web sign-in expiry is invalid.";
constexpr std::string_view kExpired = "Native web sign-in request has expired.";
constexpr std::string_view kDigestInvalid = "Native web sign-in request digest is invalid.";

bool all_digits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A JSON string as the digest writes it: the quotation mark, the reverse
// solidus and the bytes below 0x20 escaped (the five short forms, else
// \u00 and two lowercase hex digits), every other byte as it is.
std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// SHA-256, in lowercase hex, of the request's eight other members written
// compact in ascending order of their names.
std::string own_digest(const NativeWebSigninRequest& r) {
  const std::string text = "{\"actorRealm\":" + json_string(r.actorRealm) +
                           ",\"audience\":" + json_string(r.audience) +
                           ",\"callbackUrl\":" + json_string(r.callbackUrl) +
                           ",\"contract\":" + json_string(r.contract) +
                           ",\"displayCode\":" + json_string(r.displayCode) +
                           ",\"expiresAt\":" + json_string(r.expiresAt) +
                           ",\"requestId\":" + json_string(r.requestId) +
                           ",\"targetOrigin\":" + json_string(r.targetOrigin) + "}";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// The sentence the presentation's first broken rule gives, or nothing when
// it breaks none.
std::optional<std::string_view> broken_rule(const NativeWebSigninEnvelope& p, std::string_view expected_id) {
  const NativeWebSigninRequest& r = p.request;
  const bool form = p.contract == "quillmarsh.userauth.native-web-signin-presentation.v1" &&
                    (p.state == "pending" || p.state == "approved" || p.state == "consumed") &&
                    r.contract == "quillmarsh.userauth.native-web-signin-request.v1" && r.requestId == expected_id &&
                    r.audience == "userauth_browser_session" && r.actorRealm == kRealm &&
                    r.displayCode.size() == 8 && all_digits(r.displayCode) && r.requestDigest.size() == 64 &&
                    r.requestDigest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (!form) return kFormInvalid;

  auto origin = Url::parse(r.targetOrigin);
  if (!origin) return kOriginInvalid;
  const std::string_view scheme = origin->scheme();
  const std::string host(origin->host().value_or(""));
  const auto port = origin->port();
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  const std::string written = std::string(scheme) + "://" + host + (port ? ":" + std::to_string(*port) : "");
  if (!(scheme == "https" || (scheme == "http" && loopback)) || written != r.targetOrigin) return kOriginInvalid;

  auto callback = Url::parse(r.callbackUrl);
  if (!callback || callback->scheme() != scheme || callback->host().value_or("") != host || !callback->host() ||
      callback->port() != port || !callback->username().empty() || !callback->password().empty() ||
      callback->fragment().has_value()) {
    return kCallbackInvalid;
  }

  auto expires = parse_rfc3339(r.expiresAt);
  if (!expires) return kExpiryInvalid;
  const UtcTime now = UtcTime::from_unix_seconds(kNowSeconds);
  if (!(now < *expires) || UtcTime::from_unix_seconds(kNowSeconds + kLongestLifetimeSeconds) < *expires) {
    return kExpired;
  }
  if (r.requestDigest != own_digest(r)) return kDigestInvalid;
  return std::nullopt;
}

void check_presentation(const NativeWebSigninEnvelope& p, std::string_view expected_id) {
  static const ManualClock clock(UtcTime::from_unix_seconds(kNowSeconds));
  const auto broken = broken_rule(p, expected_id);
  auto checked = signing::verify_native_web_signin_presentation(expected_id, p, kRealm, clock);
  check(checked.has_value() == !broken.has_value());
  if (!checked) check(checked.error().message == *broken);
}

// The service's address of a request: its id is 28 to 128 letters, digits,
// "_" and "-", beginning "nws_", and the address is the service's with the
// six segments after its path.
void check_request_address(std::string_view id) {
  static const Url service = *Url::parse("https://auth.example/");
  const bool id_form = id.size() >= 28 && id.size() <= 128 && id.starts_with("nws_") &&
                       id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                           std::string_view::npos;
  auto url = signing::userauth_native_requests_url(id, service);
  check(url.has_value() == id_form);
  if (url) check(url->href() == "https://auth.example/api/auth/keystead/native/requests/" + std::string(id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes as the Actor's answer to the consumed approval of a web
  // sign-in intent, checked with no key trusted (none passes) and with the
  // actor key of the intent trusted: one that passes is the approval it
  // received, signed by that key.
  if (auto answer = json::parse(text)) {
    const signing::TrustedAttestationKeys none;
    auto approved = signing::verify_web_signin_approval(*answer, signing::WebSigninIntent{}, fuzz::kSignedInIdentity, none);
    check(!approved && !approved.error().sentence().empty());
    static const auto web = fuzz::answer_shapes::web_signin_intent();
    static const auto trusted = fuzz::answer_shapes::web_signin_trusted_keys();
    auto trusted_approval = signing::verify_web_signin_approval(*answer, web, fuzz::kSignedInIdentity, trusted);
    if (trusted_approval) {
      check(*trusted_approval == *answer->find("webSigninApproval"));
      check(!signing::verify_web_signin_approval(*answer, web, fuzz::kSignedInIdentity, none).has_value());
    } else {
      check(!trusted_approval.error().sentence().empty());
    }
  }
  // The same bytes as the Actor's answer to the web sign-in intent request
  // (the intent with its scope beside it), matched against the envelope's
  // actor intent ("actorIntent" beside them, or the answer itself); and as
  // an approval sent back, which goes without its signature.
  if (auto answer = json::parse(text)) {
    const json::Value* beside = answer->is_object() ? answer->find("actorIntent") : nullptr;
    const json::Value actor_intent = beside != nullptr ? *beside : *answer;
    json::Value intent_answer = *answer;
    if (intent_answer.is_object()) intent_answer.as_object().erase("actorIntent");
    auto web = signing::split_web_signin_intent(std::move(intent_answer));
    if (web) {
      if (signing::web_signin_intent_matches(*web, actor_intent)) {
        check(web->scope.expiresAt == web->intent.expiresAt && web->intent.payloadHash.value == web->scope.requestDigest);
      }
    } else {
      check(!web.error().sentence().empty());
    }
    const json::Value body = signing::web_signin_approval_body(*answer);
    const json::Value* sent = body.find("webSigninApproval");
    check(sent != nullptr && (!sent->is_object() || sent->find("signature") == nullptr));
  }
  const auto& desc = signing::native_web_signin_envelope_desc();
  fuzz::check_record_roads(desc, text, [&](std::string_view t) { return json::read_text(desc, t); });
  auto envelope = json::read_text(desc, text);
  if (!envelope) return 0;
  // The product's digest is the one the target writes.
  check(signing::native_web_signin_request_digest(envelope->request) == own_digest(envelope->request));
  check_presentation(*envelope, kExpectedId);
  // With the digest the target computes, the rules before it decide; and
  // with the request's own id expected, the rules after the id.
  NativeWebSigninEnvelope digested = *envelope;
  digested.request.requestDigest = own_digest(digested.request);
  check_presentation(digested, kExpectedId);
  check_presentation(digested, digested.request.requestId);
  check_request_address(envelope->request.requestId);
  return 0;
}
