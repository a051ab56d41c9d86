/*
 * Plays an account service for tests over HTTP: it signs a device in, refreshes its session and
 * keeps the Personas of its account. A sign-in goes either from challenge to signed bootstrap, or
 * from authorize, with or without an approval page, to a code exchange; both end in a Holder
 * stored in holders_ under its access token. A refresh moves that Holder to a new token and ties
 * it to a signed routing attestation, which requests with the new token must then carry. The
 * persona routes and the lookups for other fakes start from the bearer token and find the Holder
 * again. Handlers and setters share their state under mutex_, and the private helpers that touch
 * it expect the caller to hold the lock.
 */
#include "tests/support/fake_native_account.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <set>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"
#include "tests/support/admission_work_check.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr const char* kChallengePath = "/api/device-native/challenge";
constexpr const char* kBootstrapPath = "/api/device-native/session-bootstrap";
// No route is installed for this path here. The challenge names it as the request to be proved,
// and on_bootstrap puts it into the proof text, so both must use the same constant.
constexpr const char* kMembershipsPath = "/actor/device-native-memberships";
constexpr const char* kPersonaPath = "/api/account/persona";
constexpr const char* kAuthorizePath = "/api/desktop/authorize";
constexpr const char* kCodeExchangePath = "/api/desktop/session-bootstrap/authorization-code";
constexpr const char* kApprovePath = "/api/desktop/authorize/approve";
// The members on_challenge copies from a request into the binding it keeps. The order that is
// hashed comes from the list given to ordered_object there, so a member added here must be added
// to that list too.
const std::array<const char*, 5> kBindingOrder{"platform", "applicationId", "signerIdentity", "appInstanceId",
                                               "appInstancePublicKey"};

// Compared with a fixed set, this refuses a missing member as well as an extra one. It reads the
// value as an object without asking, so callers check is_object first.
std::set<std::string> keys_of(const json::Value& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.as_object()) keys.insert(key);
  return keys;
}

// A value that is no object, a missing member and a member that is no string all read as empty
// text. Callers that must tell these from a real text check for empty themselves.
std::string text_of(const json::Value& object, std::string_view key) {
  const auto* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

// "key":value pairs joined in the given order, as a compact object.
std::string ordered_object(const json::Value& object, std::initializer_list<const char*> keys) {
  // A missing key gives an empty text. Even an empty key list gives a pair of braces, so an empty
  // result can only mean that a member was absent.
  std::string text = "{";
  for (const char* key : keys) {
    const auto* value = object.find(key);
    if (value == nullptr) return {};
    // The text holds just the opening brace before the first pair, so a length above 1 means a
    // pair is already there and a comma is due.
    if (text.size() > 1) text += ",";
    text += json::write_compact(json::Value(key)) + ":" + json::write_compact(*value);
  }
  return text + "}";
}

// Makes tokens, codes, nonces and approval ids from 32 random bytes. The base64url alphabet has no
// plus, slash or dot, so a piece can stand in a query or be joined to another with a dot.
std::string random_piece() {
  std::array<std::uint8_t, 32> bytes{};
  crypto::system_random(bytes);
  return base64url_encode(bytes);
}

// Works on one character at a time, so the ampersand of an entity just written is not escaped
// again. Both kinds of quote are replaced, which lets the result stand inside a quoted attribute
// as well as in running text.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page a person approves the sign-in on. It runs no script and may not
// be framed: its one button is what a person presses, nobody else.
ScriptedAnswer approval_page(const std::string& approval_id, const std::string& product) {
  ScriptedAnswer page;
  page.content_type = "text/html; charset=utf-8";
  // With default-src none the page loads nothing, and only its inline style is let in. The form
  // can still be posted, because form-action does not fall back to default-src. The page is not to
  // be stored since its approval id works once: a stored copy would post a spent id.
  page.headers = {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"},
                  {"X-Frame-Options", "DENY"},
                  {"Cache-Control", "no-store"}};
  // The product name comes from the query of the authorize request, so it is escaped before it
  // enters the page. The hidden field must remain the only named one: on_approve takes everything
  // after "approval=" as the id, and a second field would become part of it. The button has no
  // name and so adds nothing to the body.
  page.body = std::string(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Approve sign-in</title>
<style>
body{font-family:system-ui,sans-serif;background:#f4f1ea;color:#1f2328;display:grid;place-items:center;min-height:90vh;margin:0}
main{background:#fff;border-radius:16px;padding:32px 40px;max-width:28rem;box-shadow:0 8px 30px rgba(0,0,0,.08)}
h1{font-size:1.4rem;margin:0 0 .5rem}p{line-height:1.5}
button{font:inherit;font-weight:600;color:#fff;background:#2f6f4f;border:0;border-radius:10px;padding:.7rem 1.6rem;cursor:pointer}
</style></head>
<body><main>
<h1>Sign in to Quillmarsh</h1>
<p>The )") + html_escaped(product) + R"( desktop app on this computer asks to sign in. This is the development stand-in of the authentication service: approving signs in a development account.</p>
<form method="post" action=")" + kApprovePath + R"(">
<input type="hidden" name="approval" value=")" + html_escaped(approval_id) + R"(">
<button type="submit" id="approve">Approve</button>
</form>
</main></body></html>
)";
  return page;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  crypto::system_random(bytes);
  return bytes;
}

// Used twice in an attestation: as its version member and as the first line of the signed text. A
// change here makes route_attestation_holds refuse attestations signed before it, such as those in
// a saved state.
constexpr std::string_view kRouteVersion = "quillmarsh-native-session-route-v1";

// What a routing attestation's signature covers: its version line and its
// claims as compact JSON.
std::string route_signed_text(const json::Value& claims) {
  // Signer and checker both come through here. The checker writes the parsed claims again instead
  // of using the bytes it received, so the same claims must give the same compact text on both
  // sides.
  return std::string(kRouteVersion) + "\n" + json::write_compact(claims);
}

// The count is in bytes, and the text is twice as long: 12 bytes give 24 hex digits, so a
// principal id is "prn_" and 24 digits.
std::string random_hex(std::size_t bytes_count) {
  std::vector<std::uint8_t> bytes(bytes_count);
  crypto::system_random(bytes);
  return crypto::to_hex(bytes);
}

}  // namespace

// http_ starts as null because own_ must be built before its address can be taken, and the routes
// are added once http_ points at it.
FakeNativeAccount::FakeNativeAccount(ServiceTls tls) : http_(nullptr) {
  own_.emplace(tls);
  http_ = &*own_;
  add_routes();
}

// Adds the same routes to a service somebody else owns. That service must outlive this object, and
// since the handlers capture this object, it must in turn exist for as long as they can be called.
FakeNativeAccount::FakeNativeAccount(FakeHttpService& http) : http_(&http) { add_routes(); }

void FakeNativeAccount::add_routes() {
  // A fresh key for each instance, so an attestation from one fake does not verify with the key of
  // another unless a test shares one through set_route_signing_key. route_key_ only points at the
  // key held in own_route_key_.
  own_route_key_.emplace(*crypto::Ed25519PrivateKey::from_seed(random_bytes(32)));
  route_key_ = RouteSigningKey{&*own_route_key_, "u1-native-session-route", "realm-userauth"};
  refresh_ = std::make_unique<FakeSessionRefresh>(*http_);
  refresh_->set_challenge_expiry("");
  // refreshed_answer takes mutex_ itself, so this handler must not hold it when calling.
  refresh_->answer_for([this](const json::Value& scope) { return refreshed_answer(scope); });
  http_->handle("POST", kChallengePath, [this](const ReceivedRequest& r) { return on_challenge(r); });
  http_->handle("POST", kBootstrapPath, [this](const ReceivedRequest& r) { return on_bootstrap(r); });
  http_->handle("GET", kAuthorizePath, [this](const ReceivedRequest& r) { return on_authorize(r); });
  http_->handle("POST", kApprovePath, [this](const ReceivedRequest& r) { return on_approve(r); });
  http_->handle("POST", kCodeExchangePath, [this](const ReceivedRequest& r) { return on_code_exchange(r); });
  // One handler serves all three methods. It branches on GET and POST and treats what is left as
  // PUT, so a method added to this list would be handled as a selection.
  for (const char* method : {"GET", "POST", "PUT"}) {
    http_->handle(method, kPersonaPath, [this](const ReceivedRequest& r) { return on_persona(r); });
  }
}

// Tells whether an attestation belongs to this token and was signed by this key. It checks the
// exact shape, the token's SHA-256, the key id and then the signature over the claims. The times,
// the application and the realm are covered by the signature but are not compared with anything
// here.
bool route_attestation_holds(std::string_view attestation, std::string_view token,
                             const crypto::Ed25519PublicKey& key, std::string_view key_id) {
  auto value = json::parse(attestation);
  if (!value || !value->is_object() || value->as_object().size() != 3 || text_of(*value, "version") != kRouteVersion) {
    return false;
  }
  const auto* claims = value->find("claims");
  if (claims == nullptr || !claims->is_object() ||
      keys_of(*claims) != std::set<std::string>{"applicationId", "bearerSha256", "expiresAt", "issuedAt",
                                                "issuerKeyId", "realmId"} ||
      text_of(*claims, "bearerSha256") != crypto::to_hex(crypto::sha256(token)) ||
      text_of(*claims, "issuerKeyId") != key_id) {
    return false;
  }
  const std::string signature_text = text_of(*value, "signature");
  auto signature = base64_decode(signature_text);
  // An Ed25519 signature has 64 bytes, and padded base64 writes them as 22 groups of 4, which is
  // 88 characters. Checking the length of the text too refuses a spelling without padding,
  // whatever the decoder accepts.
  return signature && signature->size() == crypto::ed25519_signature_size && signature_text.size() == 88 &&
         key.verify(crypto::as_bytes(route_signed_text(*claims)), *signature).has_value();
}

// Only the pointer to the key is kept, so the key must live as long as this object may sign with
// it. Attestations already handed out stay with their holders and still name the earlier key.
void FakeNativeAccount::set_route_signing_key(RouteSigningKey key) {
  std::lock_guard lock(mutex_);
  route_key_ = std::move(key);
}

const crypto::Ed25519PublicKey& FakeNativeAccount::route_public_key() const {
  std::lock_guard lock(mutex_);
  return route_key_.key->public_key();
}

// Counts for sessions refreshed or moved from now on. A refresh uses it twice, for the expiry
// inside the attestation and for the one in the answer. First sessions take their expiry from
// set_session_expiry.
void FakeNativeAccount::set_refreshed_session_lifetime_seconds(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  refreshed_lifetime_ = seconds;
}

// The function runs under mutex_ after the new session is stored, so it changes what the client
// reads and not what the service holds. It must not call back into methods here that take the
// lock.
void FakeNativeAccount::spoil_refresh_answer(std::function<void(json::Value::Object&)> spoil) {
  std::lock_guard lock(mutex_);
  spoil_refresh_answer_ = std::move(spoil);
}

// Expects mutex_ to be held. The claims carry the hash of the token, not the token, which ties the
// attestation to one session. With a clock at 1000 and a lifetime of 300, issuedAt is 1000 and
// expiresAt is 1300.
std::string FakeNativeAccount::sign_route(std::string_view token, std::string_view application_id) {
  const auto now = system_clock().now().unix_seconds();
  json::Value claims(json::Value::Object{
      {"applicationId", json::Value(std::string(application_id))},
      {"bearerSha256", json::Value(crypto::to_hex(crypto::sha256(token)))},
      {"expiresAt", json::Value(static_cast<std::uint64_t>(now + refreshed_lifetime_))},
      {"issuedAt", json::Value(static_cast<std::uint64_t>(now))},
      {"issuerKeyId", json::Value(route_key_.key_id)},
      {"realmId", json::Value(route_key_.realm_id)},
  });
  // Signed before the claims are moved into the result below. The other way round, the signature
  // would cover an emptied value.
  const auto signature = route_key_.key->sign(crypto::as_bytes(route_signed_text(claims)));
  return json::write_compact(json::Value(json::Value::Object{
      {"version", json::Value(std::string(kRouteVersion))},
      {"signature", json::Value(base64_encode(std::span<const std::uint8_t>(signature)))},
      {"claims", std::move(claims)},
  }));
}

// Finds the session by the device and account the scope describes, as the scope is not asked for a
// token, and gives it a new token. No match gives nullopt and changes nothing.
std::optional<json::Value::Object> FakeNativeAccount::refreshed_answer(const json::Value& scope) {
  std::lock_guard lock(mutex_);
  auto found = holders_.begin();
  for (; found != holders_.end(); ++found) {
    const Holder& h = found->second;
    // A web session has no app instance id. Skipping it keeps a scope with missing members, which
    // read as empty text, from matching it. If several sessions fit, as after
    // issue_further_session, the first in token order is moved and the others stay good.
    if (!h.app_instance_id.empty() && h.app_instance_id == text_of(scope, "appInstanceId") &&
        h.app_instance_public_key == text_of(scope, "appInstancePublicKey") &&
        h.principal_id == text_of(scope, "principalId") &&
        h.registration_id == text_of(scope, "actorRegistrationId") &&
        h.application_id == text_of(scope, "applicationId") && h.platform == text_of(scope, "platform") &&
        h.signer_identity == text_of(scope, "signerIdentity")) {
      break;
    }
  }
  if (found == holders_.end()) return std::nullopt;
  // The session moves to the new token: the old one is good no longer.
  Holder holder = std::move(found->second);
  holders_.erase(found);
  issued_token_ = random_piece();
  // Once this text is set, holder_of demands it in the routing header of every request with the
  // new token.
  holder.routing_attestation = sign_route(issued_token_, holder.application_id);
  const auto expires = system_clock().now() + std::chrono::seconds(refreshed_lifetime_);
  json::Value::Object answer{
      {"contractFamily", "userauth-device-native-session-refresh"},
      {"contractVersion", "1"},
      {"principalId", holder.principal_id},
      {"accountSpaceId", holder.account_space_id},
      {"accountSpaceRevision", json::Value(std::uint64_t{1})},
      {"actorRegistrationId", holder.registration_id},
      {"accessToken", issued_token_},
      {"routingAttestation", holder.routing_attestation},
      {"deviceId", holder.device_id},
      {"appInstanceId", holder.app_instance_id},
      {"applicationId", holder.application_id},
      {"platform", holder.platform},
      {"signerIdentity", holder.signer_identity},
      {"assuranceClass", "device_key_unattested_desktop"},
      {"runtimeFamilies", json::Value(json::Value::Array{json::Value("home")})},
      {"keysteadAuthorityGranted", false},
      {"keysteadHostPresencePublicKey", ""},
      {"keysteadHostPresenceProvider", ""},
      {"keysteadHostPresenceAssuranceClass", ""},
      {"keysteadHostPresenceVerifiedAt", ""},
      {"expiresAt", format_rfc3339_seconds(expires)},
      {"actorBaseUrl", text_of(scope, "actorBaseUrl")},
  };
  // Moved only here, because the answer above still reads the holder's members.
  holders_[issued_token_] = std::move(holder);
  if (spoil_refresh_answer_) spoil_refresh_answer_(answer);
  return answer;
}

// Sets the expiresAt text of later challenges. Zero or a negative number gives a challenge whose
// expiry has already come when it is handed out, which lets a test see how a client treats it.
void FakeNativeAccount::set_challenge_lifetime_seconds(int seconds) {
  std::lock_guard lock(mutex_);
  challenge_lifetime_ = seconds;
}

// The text goes unchanged into the answers of a bootstrap and of a code exchange, so a test may
// set a past time or one that is malformed. A refresh works out its own expiry.
void FakeNativeAccount::set_session_expiry(std::string expires_at) {
  std::lock_guard lock(mutex_);
  session_expiry_ = std::move(expires_at);
}

// Runs after the challenge is recorded. If it changes the id or the nonce, a client that sends
// back what it read matches no record, and on_bootstrap answers 401.
void FakeNativeAccount::spoil_challenge(std::function<void(json::Value::Object&)> spoil) {
  std::lock_guard lock(mutex_);
  spoil_challenge_ = std::move(spoil);
}

// Shared by both ways to sign in, with different effects. on_bootstrap builds the holder from the
// changed answer, so the service goes along with a changed principal or device id.
// on_code_exchange has stored the holder by then, so client and service disagree afterwards.
void FakeNativeAccount::spoil_answer(std::function<void(json::Value::Object&)> spoil) {
  std::lock_guard lock(mutex_);
  spoil_answer_ = std::move(spoil);
}

// One entry for each challenge or bootstrap request in the order they were recorded, refused ones
// included, so a test can see which check failed.
std::vector<NativeAccountCheck> FakeNativeAccount::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

std::size_t FakeNativeAccount::refused_exchanges() const {
  std::lock_guard lock(mutex_);
  return refused_exchanges_;
}

// Expects mutex_ to be held. It overwrites the principal and registration ids with fresh ones, so
// a caller that wants the session in an existing account must set the principal after this call.
std::string FakeNativeAccount::issue_holder(Holder holder) {
  issued_token_ = random_piece();
  holder.principal_id = "prn_" + random_hex(12);
  holder.registration_id = "reg_" + random_hex(12);
  holders_[issued_token_] = std::move(holder);
  return issued_token_;
}

// Checks the sign-in request the browser brings, then either sends the browser back with a code at
// once or shows the approval page, depending on approval_page_.
ScriptedAnswer FakeNativeAccount::on_authorize(const ReceivedRequest& request) {
  auto url = Url::parse(http_->base_url() + request.target);
  if (!url) return ScriptedAnswer::json(400, R"({"error":"invalid_request"})");
  // The first of a repeated name wins, as emplace does not replace. Reading a missing name below
  // with the index operator adds it as empty text, so one check for empty covers missing and blank
  // values.
  std::map<std::string, std::string> asked;
  for (auto& [name, value] : url->query_pairs()) asked.emplace(name, value);
  auto redirect = Url::parse(asked["redirectUri"]);
  if (!redirect || redirect->scheme() != "http" || redirect->host() != "localhost" ||
      asked["contract"] != "quillmarsh.userauth.desktop-authorization-request.v1" || asked["codeChallenge"].empty() ||
      asked["state"].empty()) {
    return ScriptedAnswer::json(400, R"({"error":"invalid_request"})");
  }
  std::lock_guard lock(mutex_);
  if (!approval_page_) return send_back_with_code(std::move(asked));
  const std::string approval_id = random_piece();
  // Copied before the map is moved into awaiting_approval_, as the page still needs it.
  const std::string product = asked["targetProductId"];
  awaiting_approval_.emplace(approval_id, std::move(asked));
  return approval_page(approval_id, product);
}

ScriptedAnswer FakeNativeAccount::on_approve(const ReceivedRequest& request) {
  // The page's form: "approval=<id>", the id being base64url.
  constexpr std::string_view kField = "approval=";
  std::lock_guard lock(mutex_);
  // The whole rest of the body is the id. A body without the field name takes the same path as an
  // unknown id.
  auto found = request.body.starts_with(kField) ? awaiting_approval_.find(request.body.substr(kField.size()))
                                                : awaiting_approval_.end();
  if (found == awaiting_approval_.end()) return ScriptedAnswer::json(400, R"({"error":"unknown_approval"})");
  auto asked = std::move(found->second);
  awaiting_approval_.erase(found);  // a page is approved once
  ScriptedAnswer back = send_back_with_code(std::move(asked));
  back.status = 303;  // the browser follows with a GET
  return back;
}

// Expects mutex_ to be held by the caller. The complete request is kept under the new code, so
// that the exchange can compare each value it gets with what was asked here.
ScriptedAnswer FakeNativeAccount::send_back_with_code(std::map<std::string, std::string> asked) {
  auto redirect = Url::parse(asked["redirectUri"]);
  if (!redirect) return ScriptedAnswer::json(400, R"({"error":"invalid_request"})");
  const std::string code = random_piece();
  redirect->append_query_pair("code", code);
  redirect->append_query_pair("state", asked["state"]);
  // The last use of the map: the state had to be read out of it before this move.
  codes_.emplace(code, std::move(asked));
  return ScriptedAnswer::redirect(302, redirect->href());
}

// Only sessions and their Personas are kept. Open challenges, codes and waiting approvals are left
// out, so a sign-in under way across a restart has to begin again.
json::Value FakeNativeAccount::saved_state() const {
  std::lock_guard lock(mutex_);
  json::Value::Array holders;
  for (const auto& [token, holder] : holders_) {
    // Member by member: g++ 12 at -O2 warns falsely about a braced list of
    // string members here.
    json::Value::Array personas;
    for (const auto& [id, name] : holder.personas) {
      json::Value::Object persona;
      persona.emplace("personaId", json::Value(id));
      persona.emplace("displayName", json::Value(name));
      personas.emplace_back(std::move(persona));
    }
    json::Value::Object entry;
    entry.emplace("accessToken", json::Value(token));
    entry.emplace("deviceId", json::Value(holder.device_id));
    entry.emplace("principalId", json::Value(holder.principal_id));
    entry.emplace("actorRegistrationId", json::Value(holder.registration_id));
    entry.emplace("personas", json::Value(std::move(personas)));
    entry.emplace("defaultPersonaId", json::Value(holder.default_persona));
    entry.emplace("appInstanceId", json::Value(holder.app_instance_id));
    entry.emplace("appInstancePublicKey", json::Value(holder.app_instance_public_key));
    entry.emplace("applicationId", json::Value(holder.application_id));
    entry.emplace("platform", json::Value(holder.platform));
    entry.emplace("accountSpaceId", json::Value(holder.account_space_id));
    entry.emplace("signerIdentity", json::Value(holder.signer_identity));
    // Left out when empty. restore_state reads a missing member as empty text, which again means a
    // session that is routed by its token alone.
    if (!holder.routing_attestation.empty()) {
      entry.emplace("routingAttestation", json::Value(holder.routing_attestation));
    }
    holders.emplace_back(std::move(entry));
  }
  json::Value::Object state;
  state.emplace("holders", json::Value(std::move(holders)));
  return json::Value(std::move(state));
}

// Everything is built in a local map and swapped in at the end, so a malformed state returns false
// and leaves the present sessions as they are. On success they are replaced, not merged.
bool FakeNativeAccount::restore_state(const json::Value& state) {
  const auto* holders = state.is_object() ? state.find("holders") : nullptr;
  if (holders == nullptr || !holders->is_array()) return false;
  std::map<std::string, Holder> restored;
  for (const auto& entry : holders->as_array()) {
    const auto* personas = entry.is_object() ? entry.find("personas") : nullptr;
    if (personas == nullptr || !personas->is_array()) return false;
    Holder holder;
    holder.device_id = text_of(entry, "deviceId");
    holder.principal_id = text_of(entry, "principalId");
    holder.registration_id = text_of(entry, "actorRegistrationId");
    holder.default_persona = text_of(entry, "defaultPersonaId");
    holder.signer_identity = text_of(entry, "signerIdentity");
    holder.app_instance_id = text_of(entry, "appInstanceId");
    holder.app_instance_public_key = text_of(entry, "appInstancePublicKey");
    holder.application_id = text_of(entry, "applicationId");
    holder.platform = text_of(entry, "platform");
    holder.account_space_id = text_of(entry, "accountSpaceId");
    holder.routing_attestation = text_of(entry, "routingAttestation");
    for (const auto& persona : personas->as_array()) {
      // A Persona needs an id but may have an empty name. Refusing empty ids here also keeps a
      // selection request without an id from matching a Persona later.
      if (text_of(persona, "personaId").empty()) return false;
      holder.personas.emplace_back(text_of(persona, "personaId"), text_of(persona, "displayName"));
    }
    const std::string token = text_of(entry, "accessToken");
    // A token and a device id are required, while other missing texts are restored as empty. The
    // insert comes last because it moves the holder, and its result turns a token listed twice
    // into a failure.
    if (token.empty() || holder.device_id.empty() || !restored.emplace(token, std::move(holder)).second) return false;
  }
  std::lock_guard lock(mutex_);
  holders_ = std::move(restored);
  return true;
}

// Makes a code without a browser. The map must hold the same names an authorize query would, since
// on_code_exchange compares the body with it. With an account in joins, the resulting session
// belongs to that account instead of a new one.
std::string FakeNativeAccount::issue_authorization_code(std::map<std::string, std::string> asked,
                                                        std::optional<HeldAccount> joins) {
  const std::string code = random_piece();
  std::lock_guard lock(mutex_);
  codes_.emplace(code, std::move(asked));
  if (joins) joining_.emplace(code, std::move(*joins));
  return code;
}

// The app instance id is left empty, and that is what marks a web session. session_holder,
// refreshed_answer and issue_further_session pass over such holders for that reason.
std::string FakeNativeAccount::issue_web_session() {
  Holder holder;
  holder.device_id = "web_" + random_hex(12);
  holder.account_space_id = "as_" + random_hex(12);
  std::lock_guard lock(mutex_);
  return issue_holder(std::move(holder));
}

// The new Persona also becomes the default of this session. An unknown token or an empty name
// gives nullopt.
std::optional<std::string> FakeNativeAccount::add_persona(std::string_view token, std::string display_name) {
  std::lock_guard lock(mutex_);
  auto found = holders_.find(std::string(token));
  if (found == holders_.end() || display_name.empty()) return std::nullopt;
  const std::string id = "persona_" + random_hex(8);
  found->second.personas.emplace_back(id, std::move(display_name));
  found->second.default_persona = id;
  return id;
}

std::optional<FakeNativeAccount::HeldAccount> FakeNativeAccount::account_of(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto found = holders_.find(std::string(token));
  if (found == holders_.end()) return std::nullopt;
  return HeldAccount{found->second.principal_id, found->second.account_space_id};
}

// Turns a code into a session when the body repeats what the code was issued for, its verifier
// fits the challenge and the device key signed the exchange. Each refusal is counted and gets the
// same answer, so the client cannot tell which check failed.
ScriptedAnswer FakeNativeAccount::on_code_exchange(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  auto refuse = [this] {
    ++refused_exchanges_;
    return ScriptedAnswer::json(400, R"({"error":"invalid_grant"})");
  };
  auto body = json::parse(request.body);
  // Writing the parsed body again must give the very same text, which refuses spaces and other
  // spellings. The eleven members are the code, the verifier, the proof signature and the eight
  // compared with the request below.
  if (!body || !body->is_object() || json::write_compact(*body) != request.body ||
      body->as_object().size() != 11) {
    return refuse();
  }
  auto issued = codes_.find(text_of(*body, "code"));
  if (issued == codes_.end()) return refuse();
  // A copy, since the entry is erased on the next line. Because the erase comes before the checks
  // that follow, an exchange refused further down has spent its code too.
  auto asked = issued->second;
  codes_.erase(issued);  // a code is good once
  std::optional<HeldAccount> joins;
  // Taken out together with its code, so an account to join does not stay behind when the exchange
  // is refused.
  if (auto joining = joining_.find(text_of(*body, "code")); joining != joining_.end()) {
    joins = std::move(joining->second);
    joining_.erase(joining);
  }
  const std::string verifier = text_of(*body, "codeVerifier");
  // The PKCE S256 rule: the challenge sent with authorize is the base64url of the SHA-256 of a
  // verifier, which the client first shows here.
  if (base64url_encode(crypto::sha256(verifier)) != asked["codeChallenge"]) return refuse();
  for (const char* key : {"redirectUri", "deviceId", "platform", "signerIdentity", "targetProductId",
                          "targetAppInstanceId", "applicationId", "targetPublicKey"}) {
    if (text_of(*body, key) != asked[key]) return refuse();
  }
  std::string proof = "quillmarsh.userauth.desktop-authorization-exchange.v1\n";
  // The blank entry marks the place of the code challenge, which is not a member of the body and
  // comes from the stored request. Each line, the last included, ends in a newline. The order is
  // part of what the client signs, so changing it makes every proof fail.
  for (const char* key : {"code", "", "targetProductId", "targetAppInstanceId", "platform", "applicationId",
                          "signerIdentity", "deviceId", "targetPublicKey", "redirectUri"}) {
    proof += std::string(key).empty() ? asked["codeChallenge"] : text_of(*body, key);
    proof += "\n";
  }
  // The loop above has already matched this key with the one named at authorize, so the signature
  // shows that the device which began the sign-in is finishing it.
  auto key = crypto::parse_p256_public_key_text(text_of(*body, "targetPublicKey"));
  auto der = base64_decode(text_of(*body, "targetProofSignature"));
  if (!key || !der || !key->verify_digest_der(crypto::sha256(proof), *der)) return refuse();

  Holder issued_to;
  issued_to.device_id = asked["deviceId"];
  issued_to.app_instance_id = asked["targetAppInstanceId"];
  issued_to.app_instance_public_key = asked["targetPublicKey"];
  issued_to.application_id = asked["applicationId"];
  issued_to.platform = asked["platform"];
  issued_to.signer_identity = asked["signerIdentity"];
  issued_to.account_space_id = "as_" + random_hex(12);
  const std::string token = issue_holder(std::move(issued_to));
  // A reference to the stored holder, so the replacement below changes the session itself, and the
  // answer reads the same ids from it.
  Holder& holder = holders_[token];
  if (joins) {
    holder.principal_id = joins->principal_id;
    holder.account_space_id = joins->account_space_id;
  }
  json::Value::Array families;
  std::string list = asked["runtimeFamilies"];
  // Splits at commas and skips empty parts. For "a,,b" the start goes 0, 2, 3 and then 5: it takes
  // a, skips the empty part, takes b and stops as 5 is beyond the length 4. An empty list goes
  // round once and adds nothing.
  for (std::size_t start = 0; start <= list.size();) {
    const auto comma = list.find(',', start);
    const auto end = comma == std::string::npos ? list.size() : comma;
    if (end > start) families.push_back(json::Value(list.substr(start, end - start)));
    start = end + 1;
  }
  json::Value::Object answer{
      {"contractFamily", "userauth-desktop-session-bootstrap"},
      {"contractVersion", "1"},
      {"accessToken", token},
      {"runtimeFamilies", json::Value(std::move(families))},
      {"appInstanceId", asked["targetAppInstanceId"]},
      {"applicationId", asked["applicationId"]},
      {"platform", asked["platform"]},
      {"signerIdentity", asked["signerIdentity"]},
      {"deviceId", asked["deviceId"]},
      {"authProvider", "desktop_browser_authorization"},
      {"accountSpaceId", holder.account_space_id},
      {"accountSpaceRevision", json::Value(std::uint64_t{1})},
      {"principalId", holder.principal_id},
      {"actorRegistrationId", holder.registration_id},
      {"actorBaseUrl", actor_base_url_},
      {"deviceCredentialId", "dnc_" + random_hex(12)},
      {"assuranceClass", "device_key_unattested_desktop"},
      {"expiresAt", session_expiry_},
  };
  if (spoil_answer_) spoil_answer_(answer);
  return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(answer))));
}

std::size_t FakeNativeAccount::refused_persona_requests() const {
  std::lock_guard lock(mutex_);
  return refused_persona_;
}

// The latest token from any path: bootstrap, code exchange, refresh, web session, further session
// or move. An older session can still be good beside it.
std::string FakeNativeAccount::issued_token() const {
  std::lock_guard lock(mutex_);
  return issued_token_;
}

// Checks a request for a challenge down to its exact text, tests its admission work and records
// the challenge with the binding it was asked for. The checks touch no shared state, so the lock
// is taken only after them.
ScriptedAnswer FakeNativeAccount::on_challenge(const ReceivedRequest& request) {
  NativeAccountCheck check;
  check.path = request.path;
  auto body = json::parse(request.body);
  json::Value binding;
  if (body && body->is_object() && request.header("content-type") == "application/json" &&
      !request.header("authorization")) {
    const auto* work = body->find("admissionWork");
    // The request text itself: the seven texts in order, then the work
    // object with its three members in order.
    std::string rebuilt;
    if (work != nullptr && work->is_object()) {
      rebuilt = ordered_object(*body, {"contractFamily", "contractVersion", "platform", "applicationId",
                                       "signerIdentity", "appInstanceId", "appInstancePublicKey"});
      if (!rebuilt.empty()) {
        // Takes off the closing brace so that the work object can be added as the eighth member.
        // If the work lacks a member, ordered_object gives nothing and the text ends in a colon
        // and a brace. That is not JSON, so it cannot equal a body that was parsed.
        rebuilt.pop_back();
        rebuilt += ",\"admissionWork\":" + ordered_object(*work, {"algorithm", "issuedAtMinute", "nonce"}) + "}";
      }
    }
    check.shape_ok = keys_of(*body) == std::set<std::string>{"contractFamily", "contractVersion", "platform",
                                                             "applicationId", "signerIdentity", "appInstanceId",
                                                             "appInstancePublicKey", "admissionWork"} &&
                     rebuilt == request.body &&
                     text_of(*body, "contractFamily") == "userauth-device-native-challenge-request" &&
                     text_of(*body, "contractVersion") == "1";
    // A good shape also means that work points at an object. Otherwise the rebuilt text would have
    // stayed empty and could not equal the body, so work can be used below without another check.
    if (check.shape_ok) {
      json::Value::Object members;
      for (const char* key : kBindingOrder) members.emplace(key, text_of(*body, key));
      binding = json::Value(std::move(members));
      // The digest covers the five binding texts as a compact object in this order. It goes out as
      // requestBodySha256 and comes back as a line of the proof text in on_bootstrap.
      check.binding_digest = sha256_prefixed_hex(
          ordered_object(binding, {"platform", "applicationId", "signerIdentity", "appInstanceId",
                                   "appInstancePublicKey"}));
      check.work_ok = admission_work_holds(*work, binding);
    }
  }
  std::lock_guard lock(mutex_);
  // Recorded before any refusal, so that a test can read from the entry whether the shape or the
  // work was at fault.
  checks_.push_back(check);
  if (!check.shape_ok || !check.work_ok) return ScriptedAnswer::json(400, R"({"error":"invalid_request"})");
  Issued issued{"dnct1." + random_piece() + "." + random_piece(), random_piece(), check.binding_digest, binding};
  json::Value::Object challenge{
      {"contractFamily", "userauth-device-native-challenge"},
      {"contractVersion", "1"},
      {"challengeId", issued.challenge_id},
      {"nonce", issued.nonce},
      {"requestMethod", "POST"},
      {"requestPath", kMembershipsPath},
      {"requestBodySha256", issued.binding_digest},
      {"expiresAt", format_rfc3339_seconds(system_clock().now() + std::chrono::seconds(challenge_lifetime_))},
  };
  // Moved only after the challenge object has copied the id, the nonce and the digest from it.
  issued_.push_back(std::move(issued));
  if (spoil_challenge_) spoil_challenge_(challenge);
  return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(challenge))));
}

// Opens a session for a client that signs the challenge it was given. All failures answer the same
// 401; the entry in checks_ tells them apart.
ScriptedAnswer FakeNativeAccount::on_bootstrap(const ReceivedRequest& request) {
  NativeAccountCheck check;
  check.path = request.path;
  auto body = json::parse(request.body);
  // Held from here to the end, since issued points into issued_ and a challenge added by another
  // request could move its elements.
  std::lock_guard lock(mutex_);
  const Issued* issued = nullptr;
  if (body && body->is_object() && request.header("content-type") == "application/json" &&
      !request.header("authorization")) {
    const auto* proof = body->find("proof");
    check.shape_ok = keys_of(*body) == std::set<std::string>{"challengeId", "contractFamily", "contractVersion",
                                                             "nonce", "proof"} &&
                     json::write_compact(*body) == request.body &&
                     text_of(*body, "contractFamily") == "userauth-device-native-session-bootstrap-request" &&
                     text_of(*body, "contractVersion") == "1" && proof != nullptr && proof->is_object() &&
                     keys_of(*proof) == std::set<std::string>{"appInstanceProofSignature"};
    for (const auto& candidate : issued_) {
      if (candidate.challenge_id == text_of(*body, "challengeId") && candidate.nonce == text_of(*body, "nonce")) {
        issued = &candidate;
      }
    }
    if (check.shape_ok && issued != nullptr) {
      check.binding_digest = issued->binding_digest;
      // The text the client must have signed, rebuilt from the stored challenge: a version line,
      // the method, the path, the binding's digest, the nonce, the app instance id and its public
      // key, each ended by a newline.
      check.proof_text = std::string("quillmarsh.keystead-gateway-request.v1\nPOST\n") + kMembershipsPath + "\n" +
                         issued->binding_digest + "\n" + issued->nonce + "\n" +
                         text_of(issued->binding, "appInstanceId") + "\n" +
                         text_of(issued->binding, "appInstancePublicKey") + "\n";
      // The key comes from the binding of the challenge, not from this request, so the one who
      // asked for the challenge has to be the one who signs it.
      auto key = crypto::parse_p256_public_key_text(text_of(issued->binding, "appInstancePublicKey"));
      auto der = base64_decode(text_of(*proof, "appInstanceProofSignature"));
      check.signature_ok = key && der && key->verify_digest_der(crypto::sha256(check.proof_text), *der);
    }
  }
  checks_.push_back(check);
  if (issued == nullptr || !check.shape_ok || !check.signature_ok) {
    return ScriptedAnswer::json(401, R"({"error":"invalid_proof"})");
  }
  const auto& binding = issued->binding;
  issued_token_ = random_piece();
  // Principal, account space and registration ids are fresh at every bootstrap, so signing in
  // twice this way gives two separate accounts. The device id is derived from the app instance id
  // instead.
  json::Value::Object answer{
      {"contractFamily", "userauth-device-native-session-bootstrap"},
      {"contractVersion", "1"},
      {"principalId", "prn_" + random_hex(12)},
      {"accountSpaceId", "as_" + random_hex(12)},
      {"accountSpaceRevision", json::Value(std::uint64_t{1})},
      {"actorRegistrationId", "reg_" + random_hex(12)},
      {"deviceCredentialId", "dnc_" + random_hex(12)},
      {"accessToken", issued_token_},
      {"deviceId", derive_device_id(text_of(binding, "appInstanceId"))},
      {"appInstanceId", text_of(binding, "appInstanceId")},
      {"applicationId", text_of(binding, "applicationId")},
      {"platform", text_of(binding, "platform")},
      {"signerIdentity", text_of(binding, "signerIdentity")},
      {"assuranceClass", "device_key_unattested_desktop"},
      {"runtimeFamilies", json::Value(json::Value::Array{json::Value("home")})},
      {"keysteadAuthorityGranted", false},
      {"keysteadHostPresencePublicKey", ""},
      {"keysteadHostPresenceProvider", ""},
      {"keysteadHostPresenceAssuranceClass", ""},
      {"keysteadHostPresenceVerifiedAt", ""},
      {"expiresAt", session_expiry_},
  };
  if (spoil_answer_) spoil_answer_(answer);
  // A copy taken after the spoil function ran. The holder is filled from it, so later requests are
  // checked against the ids the client was really told, while the answer itself can still be moved
  // into the reply.
  const json::Value issued_answer(answer);
  Holder issued_to;
  issued_to.device_id = text_of(issued_answer, "deviceId");
  issued_to.principal_id = text_of(issued_answer, "principalId");
  issued_to.registration_id = text_of(issued_answer, "actorRegistrationId");
  issued_to.signer_identity = text_of(issued_answer, "signerIdentity");
  issued_to.app_instance_id = text_of(issued_answer, "appInstanceId");
  // Read from the binding because the answer has no member for the public key.
  issued_to.app_instance_public_key = text_of(binding, "appInstancePublicKey");
  issued_to.application_id = text_of(issued_answer, "applicationId");
  issued_to.platform = text_of(issued_answer, "platform");
  issued_to.account_space_id = text_of(issued_answer, "accountSpaceId");
  holders_[issued_token_] = std::move(issued_to);
  return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(answer))));
}

// Expects mutex_ to be held, and the pointer is good only while it is. A request without a bearer
// token looks up the empty text, under which no session is stored. A session without an
// attestation must come without the routing header, and one with an attestation must carry exactly
// its base64url.
const FakeNativeAccount::Holder* FakeNativeAccount::holder_of(const ReceivedRequest& request) const {
  auto found = holders_.find(request.bearer_token().value_or(""));
  if (found == holders_.end()) return nullptr;
  const Holder& holder = found->second;
  const auto routing = request.header("x-quillmarsh-native-authority-routing");
  const bool routed = holder.routing_attestation.empty() ? !routing
                                                         : routing == base64url_encode(holder.routing_attestation);
  return routed ? &holder : nullptr;
}

// Stricter than session_holder: besides token and routing, the device, principal and registration
// headers must name the same session.
bool FakeNativeAccount::holds_session(const ReceivedRequest& request) const {
  std::lock_guard lock(mutex_);
  const Holder* holder = holder_of(request);
  return holder != nullptr && request.header("x-quillmarsh-device-id") == holder->device_id &&
         request.header("x-quillmarsh-principal-id") == holder->principal_id &&
         request.header("x-quillmarsh-actor-registration-id") == holder->registration_id;
}

namespace {

// Fills the members by position, so the order here must follow the declaration of SessionHolder.
// All ten are texts, and two of them swapped would still compile.
template <class Holder, class SessionHolder>
SessionHolder as_session_holder(const Holder& h) {
  return SessionHolder{h.device_id,      h.principal_id, h.registration_id, h.app_instance_id,
                       h.app_instance_public_key, h.application_id, h.platform, h.account_space_id,
                       h.signer_identity, h.routing_attestation};
}

}  // namespace

// Finds the session of a request by its token and routing header. A web session gives nullopt, as
// it has no app instance to report.
std::optional<FakeNativeAccount::SessionHolder> FakeNativeAccount::session_holder(const ReceivedRequest& request) const {
  std::lock_guard lock(mutex_);
  const Holder* found = holder_of(request);
  if (found == nullptr || found->app_instance_id.empty()) return std::nullopt;
  return as_session_holder<Holder, SessionHolder>(*found);
}

// Looks at the token alone: no routing header is checked, and a web session is returned too, with
// its app instance members empty.
std::optional<FakeNativeAccount::SessionHolder> FakeNativeAccount::holder_of_token(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto found = holders_.find(std::string(token));
  if (found == holders_.end()) return std::nullopt;
  return as_session_holder<Holder, SessionHolder>(found->second);
}

// Gathers the ids over all sessions of the principal. Sessions are walked in token order and an id
// is listed once, where it is first met, so the result does not follow the order of creation.
std::vector<std::string> FakeNativeAccount::persona_ids(const std::string& principal_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [token, holder] : holders_) {
    if (holder.principal_id != principal_id) continue;
    for (const auto& [id, name] : holder.personas) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

// Opens a second session beside an existing one of the same app instance, which stays good. It
// does not go through issue_holder, because that would give the copy a new principal and
// registration.
std::optional<FakeNativeAccount::FurtherSession> FakeNativeAccount::issue_further_session(
    const std::string& principal_id, const std::string& registration_id, const std::string& app_instance_id,
    const std::string& app_instance_public_key) {
  std::lock_guard lock(mutex_);
  for (const auto& [token, h] : holders_) {
    if (h.app_instance_id.empty() || h.principal_id != principal_id || h.registration_id != registration_id ||
        h.app_instance_id != app_instance_id || h.app_instance_public_key != app_instance_public_key) {
      continue;
    }
    Holder further = h;
    // A fresh session is routed like a first one: by its token alone.
    further.routing_attestation.clear();
    const std::string issued = random_piece();
    issued_token_ = issued;
    // Copied out before the holder is moved into the map.
    SessionHolder holder{further.device_id,      further.principal_id,      further.registration_id,
                         further.app_instance_id, further.app_instance_public_key, further.application_id,
                         further.platform,        further.account_space_id,  further.signer_identity,
                         {}};
    holders_[issued] = std::move(further);
    return FurtherSession{issued, std::move(holder)};
  }
  return std::nullopt;
}

// Does to a session known by its token what a refresh does: the old token ends, the new one needs
// its fresh attestation, and ids and Personas go along. An unknown token gives nullopt.
std::optional<FakeNativeAccount::FurtherSession> FakeNativeAccount::move_session(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto found = holders_.find(std::string(token));
  if (found == holders_.end()) return std::nullopt;
  Holder moved = std::move(found->second);
  holders_.erase(found);
  const std::string issued = random_piece();
  issued_token_ = issued;
  moved.routing_attestation = sign_route(issued, moved.application_id);
  auto holder = as_session_holder<Holder, SessionHolder>(moved);
  holders_[issued] = std::move(moved);
  return FurtherSession{issued, std::move(holder)};
}

ScriptedAnswer FakeNativeAccount::on_persona(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  const Holder* held = holder_of(request);
  if (held == nullptr || request.header("x-quillmarsh-device-id") != held->device_id ||
      request.header("x-quillmarsh-principal-id") != held->principal_id ||
      request.header("x-quillmarsh-actor-registration-id") != held->registration_id) {
    ++refused_persona_;
    return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
  }
  // holder_of gives a pointer to const, so the entry is looked up again to be changed. The lock is
  // still held and the key was just found, so at does not throw.
  Holder& holder = holders_.at(request.bearer_token().value_or(""));
  // The account's Personas are its principal's, whichever session made them;
  // a session that has chosen none yet is offered them to choose from.
  std::vector<std::pair<std::string, std::string>> account_personas;
  for (const auto& [token, other] : holders_) {
    if (other.principal_id != holder.principal_id) continue;
    for (const auto& persona : other.personas) {
      const bool known = std::any_of(account_personas.begin(), account_personas.end(),
                                     [&](const auto& listed) { return listed.first == persona.first; });
      if (!known) account_personas.push_back(persona);
    }
  }
  if (request.method == "GET") {
    json::Value::Array personas;
    for (const auto& [id, name] : account_personas) {
      personas.push_back(json::Value(json::Value::Object{
          {"personaId", id}, {"displayName", name}, {"isDefault", id == holder.default_persona}}));
    }
    // Ready depends on this session's own default, not on the account. A new session of an account
    // that has one Persona gets "choose"; with no Persona at all it gets "setup_required".
    const bool ready = !holder.default_persona.empty();
    json::Value::Object presentation{
        {"contract", "quillmarsh.userauth.persona-presentation-suggestions.v1"},
        {"state", ready ? "ready" : account_personas.empty() ? "setup_required" : "choose"},
        {"personas", json::Value(std::move(personas))},
        {"suggestions", json::Value(json::Value::Array{json::Value(json::Value::Object{
                            {"field", "display_name"}, {"source", "device"}, {"value", "Quillmarsh user"}})})},
        {"manualEntryAvailable", true},
    };
    return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(presentation))));
  }
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return ScriptedAnswer::json(400, R"({"error":"invalid_request"})");
  if (request.method == "POST") {
    const std::string name = text_of(*body, "displayName");
    const std::string source = text_of(*body, "acceptedSuggestionSource");
    // The limit counts bytes, not letters: a name of 41 two-byte letters has 82 bytes and is
    // refused. The last condition refuses a body that is not in compact form.
    if (name.empty() || name.size() > 80 || (source != "manual" && source != "device" && source != "provider") ||
        json::write_compact(*body) != request.body) {
      return ScriptedAnswer::json(400, R"({"error":"invalid_persona"})");
    }
    const std::string id = "persona_" + random_hex(8);
    // Stored with this session alone. Other sessions of the account see it through the principal
    // scan above, but their own defaults stay as they were.
    holder.personas.emplace_back(id, name);
    holder.default_persona = id;
    return ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
                                         {"contract", "quillmarsh.userauth.persona-activation.v1"},
                                         {"personaId", id},
                                         {"displayName", name}})));
  }
  // What remains is PUT, a selection. It may name a Persona that another session of the account
  // made, and only this session's default changes. A missing id reads as empty text, matches none
  // and ends in the 404.
  const std::string id = text_of(*body, "personaId");
  for (const auto& [known, name] : account_personas) {
    if (known != id) continue;
    holder.default_persona = id;
    return ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
                                         {"contract", "quillmarsh.userauth.persona-selection.v1"},
                                         {"personaId", id},
                                         {"displayName", name}})));
  }
  return ScriptedAnswer::json(404, R"({"error":"unknown_persona"})");
}

}  // namespace quillmarsh::test_support
