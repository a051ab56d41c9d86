/*
 * Plays the service side of a browser sign-in that a desktop approves. A POST to the park path
 * stores a pending request under its id and only then registers GET, DELETE and POST routes for
 * that id; a GET on the park path reports what became of the parked requests. The routes of an id
 * demand an issued session and move the request from pending to approved or cancelled, once at
 * most. All of this state sits in one map behind one lock, in memory, and entries are not removed.
 */
#include "tests/support/stand_ins/stand_in_web_signin.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/crypto/hash.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr std::string_view kRequestsPath = "/api/auth/keystead/native/requests/";
constexpr std::string_view kAudience = "userauth_browser_session";

ScriptedAnswer web_signin_refusal(int status, std::string_view why) {
  return ScriptedAnswer::json(status, json::write_compact(json::Value(json::Value::Object{{"error", std::string(why)}})));
}

// The id form the service issues: "nws_" and 24 to 124 more letters,
// digits, "_" or "-".
bool is_request_id(std::string_view id) {
  // The bounds count the four characters of the prefix: 4 + 24 = 28 and 4 + 124 = 128. The
  // characters allowed need no escaping, so an id can go straight into a path or link.
  return id.size() >= 28 && id.size() <= 128 && id.starts_with("nws_") &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

// Gives an empty string when the value is not an object, or the member is missing or not a string.
// Callers rely on this to treat these cases alike, as an absent value.
std::string web_signin_text_of(const json::Value& object, std::string_view key) {
  const json::Value* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

std::string origin_hash(std::string_view origin) { return "sha256:" + crypto::to_hex(crypto::sha256(origin)); }

}  // namespace

// The digest is computed last, once the other fields are in place. A field changed afterwards
// would leave the request with a digest that no longer matches it, so build a new request instead.
signing::NativeWebSigninRequest native_web_signin_request(std::string request_id, std::string actor_realm,
                                                          std::string display_code, std::string expires_at) {
  signing::NativeWebSigninRequest request{std::string(signing::kNativeWebSigninRequestContract),
                                          std::move(request_id),
                                          "",
                                          std::string(kWebSigninTargetOrigin),
                                          std::string(kWebSigninCallbackUrl),
                                          std::string(kAudience),
                                          std::move(actor_realm),
                                          std::move(display_code),
                                          std::move(expires_at)};
  request.requestDigest = signing::native_web_signin_request_digest(request);
  return request;
}

// actorIntent repeats fields of the request and adds the hash of its target origin, made by the
// same origin_hash that approval_holds later compares an approval with.
json::Value native_web_signin_envelope(const signing::NativeWebSigninRequest& request, std::string_view state) {
  const json::Value actor_intent(json::Value::Object{{"requestId", request.requestId},
                                                     {"requestDigest", request.requestDigest},
                                                     {"targetOrigin", request.targetOrigin},
                                                     {"targetOriginHash", origin_hash(request.targetOrigin)},
                                                     {"displayCode", request.displayCode},
                                                     {"expiresAt", request.expiresAt}});
  return json::Value(json::Value::Object{{"contract", std::string(signing::kNativeWebSigninPresentationContract)},
                                         {"state", std::string(state)},
                                         {"request", json::to_value(signing::native_web_signin_request_desc(), request)},
                                         {"actorIntent", actor_intent}});
}

// The state behind the routes. Handlers capture its address, so it lives on the heap and must stay
// in place while the service can call them.
struct StandInWebSignin::Held {
  struct Request {
    signing::NativeWebSigninRequest request;
    // Goes from "pending" to "approved" or "cancelled" and never back. Expiry is not stored here
    // but worked out from expiresAt when a change is asked for.
    std::string state = "pending";
    json::Value::Array approvals;  // accepted, as posted
    std::uint64_t refused = 0;     // approvals and cancellations refused
  };

  Held(FakeHttpService& service, const FakeNativeAccount& issued, std::string actor_realm)
      : http(service), accounts(issued), realm(std::move(actor_realm)) {}

  // Parks a request for the id the body names, as a browser's sign-in asks
  // the service for one; answers the link that opens it.
  ScriptedAnswer park(const ReceivedRequest& received) {
    auto body = json::parse(received.body);
    const std::string id = body ? web_signin_text_of(*body, "requestId") : std::string();
    // A body that does not parse leaves the id empty, which fails this check too, so both cases
    // get the same 400.
    if (!is_request_id(id))
      return web_signin_refusal(400, "requestId must be nws_ and 24 to 124 letters, digits, _ or -");
    // The display code is the first eight decimal digits found in the hex digest of the id, so the
    // same id always gives the same code. A digest beginning "a3f09b" would start the code with
    // 309; one with fewer than eight digits in all is filled up with zeros on the right.
    const auto digest = crypto::to_hex(crypto::sha256(id));
    std::string code;
    for (char c : digest) {
      if (c >= '0' && c <= '9' && code.size() < 8) code.push_back(c);
    }
    code.resize(8, '0');
    const std::string expires = format_rfc3339_seconds(system_clock().now() + std::chrono::minutes(3));
    {
      // The check and the insertion share one lock, so of two requests parking the same id just
      // one wins. The other gets 409 and leaves the first one's state alone.
      std::lock_guard hold(lock);
      if (requests.contains(id)) return web_signin_refusal(409, "a request with this id is parked already");
      requests.emplace(id, Request{native_web_signin_request(id, realm, code, expires), "pending", {}, 0});
    }
    const std::string path = std::string(kRequestsPath) + id;
    // Registered after the entry is stored, because answer() looks the id up without checking that
    // it is there. The lambda copies the id, since it outlives this call.
    for (const char* method : {"GET", "DELETE", "POST"}) {
      http.handle(method, path, [this, id](const ReceivedRequest& r) { return answer(id, r); });
    }
    return ScriptedAnswer::json(
        201, json::write_compact(json::Value(json::Value::Object{{"requestId", id},
                                                                 {"link", "quillmarsh://web-signin/" + id},
                                                                 {"displayCode", code},
                                                                 {"expiresAt", expires}})));
  }

  ScriptedAnswer list() {
    std::lock_guard hold(lock);
    json::Value::Array out;
    for (const auto& [id, held] : requests) {
      out.push_back(json::Value(json::Value::Object{{"requestId", id},
                                                    {"state", held.state},
                                                    {"approvals", json::Value(held.approvals)},
                                                    {"refused", json::Value(held.refused)}}));
    }
    return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(out))));
  }

  // The request's own address, for a session the service issued to a
  // desktop's app instance. The installation reads, cancels and approves a
  // request with the session's bearer token alone (no identity or routing
  // headers): the token names who the session was issued to, and an
  // approval must name that very holder.
  ScriptedAnswer answer(const std::string& id, const ReceivedRequest& received) {
    std::optional<FakeNativeAccount::SessionHolder> holder;
    if (auto token = received.bearer_token()) {
      holder = accounts.holder_of_token(*token);
      // A session that was not issued to an app instance counts as none and gets the same 401.
      if (holder && holder->app_instance_id.empty()) holder.reset();
    }
    if (!holder) return web_signin_refusal(401, "an issued session is required");
    std::lock_guard hold(lock);
    auto& held = requests.at(id);
    // Reading comes before the live check, so a request that is decided or past its time can still
    // be read, with its stored state.
    if (received.method == "GET") {
      return ScriptedAnswer::json(200, json::write_compact(native_web_signin_envelope(held.request, held.state)));
    }
    const auto expires = parse_rfc3339(held.request.expiresAt);
    // The expiry must lie strictly ahead: a request that expires at 12:03:00 is refused from
    // 12:03:00 on. An expiry that does not parse also counts as past.
    const bool live = held.state == "pending" && expires && *expires > system_clock().now();
    // Covers cancelling and approving alike, so a second approval, or a cancellation after an
    // approval, gets 409 and adds to the refused count.
    if (!live) {
      ++held.refused;
      return web_signin_refusal(409, "the request is no longer pending");
    }
    if (received.method == "DELETE") {
      held.state = "cancelled";
      return ScriptedAnswer::json(
          200, json::write_compact(json::Value(json::Value::Object{
                   {"contract", "quillmarsh.userauth.native-web-signin-cancellation.v1"},
                   {"requestId", id},
                   {"state", "cancelled"}})));
    }
    auto body = json::parse(received.body);
    // The approval must be the sole member of the body; one more member beside it and the whole
    // body is refused.
    const json::Value* approval = body && body->is_object() && body->as_object().size() == 1
                                      ? body->find("webSigninApproval")
                                      : nullptr;
    // The null test must come first, as approval is dereferenced next. A mismatch leaves the state
    // pending, so a correct approval can still follow until the expiry.
    if (approval == nullptr || !approval_holds(*approval, held.request, *holder)) {
      ++held.refused;
      return web_signin_refusal(422, "the approval does not match this request and session");
    }
    held.state = "approved";
    held.approvals.push_back(*approval);
    return ScriptedAnswer::json(
        200, json::write_compact(json::Value(json::Value::Object{
                 {"contract", "quillmarsh.userauth.native-web-signin-approval-result.v1"},
                 {"requestId", id},
                 {"state", "approved"}})));
  }

  // The actor's approval, its signature removed, names this very request
  // and the principal and app instance whose session posts it.
  static bool approval_holds(const json::Value& approval, const signing::NativeWebSigninRequest& request,
                             const FakeNativeAccount::SessionHolder& holder) {
    // An approval that still carries a signature member is refused, whatever its value.
    if (!approval.is_object() || approval.find("signature") != nullptr) return false;
    const auto is = [&](std::string_view key, std::string_view expected) {
      return web_signin_text_of(approval, key) == expected;
    };
    // These need only be non-empty strings, as the service holds nothing to compare them with; the
    // fields below must equal the stored request or the session's holder exactly.
    static constexpr std::string_view kNamed[] = {"actorRuntimeId", "approvingDeviceId", "intentHash",
                                                  "intentId",       "issuedAt",          "keyId"};
    const bool named = std::all_of(std::begin(kNamed), std::end(kNamed),
                                   [&](std::string_view key) { return !web_signin_text_of(approval, key).empty(); });
    return named && is("contract", signing::kNativeWebSigninApprovalContract) && is("requestId", request.requestId) &&
           is("requestDigest", request.requestDigest) && is("targetOrigin", request.targetOrigin) &&
           is("targetOriginHash", origin_hash(request.targetOrigin)) && is("audience", request.audience) &&
           is("expiresAt", request.expiresAt) && is("principalId", holder.principal_id) &&
           is("approvingAppInstanceId", holder.app_instance_id) &&
           is("actorRegistrationRef", holder.actor_registration_id);
  }

  // Both are references, so the service and the accounts must outlive this object.
  FakeHttpService& http;
  const FakeNativeAccount& accounts;
  const std::string realm;
  // Guards the map and the requests in it; park, list and answer each take it themselves, so none
  // may call another while holding it.
  std::mutex lock;
  std::map<std::string, Request> requests;
};

// Only the two routes of the park path exist from the start.
StandInWebSignin::StandInWebSignin(FakeHttpService& userauth, const FakeNativeAccount& accounts,
                                   std::string actor_realm)
    : held_(std::make_unique<Held>(userauth, accounts, std::move(actor_realm))) {
  userauth.handle("POST", std::string(kParkPath), [this](const ReceivedRequest& r) { return held_->park(r); });
  userauth.handle("GET", std::string(kParkPath), [this](const ReceivedRequest&) { return held_->list(); });
}

// Defined here, where Held is complete, because unique_ptr needs the full type to delete it.
StandInWebSignin::~StandInWebSignin() = default;

}  // namespace quillmarsh::test_support
