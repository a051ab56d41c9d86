/*
 * Adds three routes to a service that is passed in: a listing, a hand-off and a two-step method
 * removal. Each handler takes the one mutex and asks holder_ok first. A removal challenge stores
 * its id under the method and the session's public key; the confirmation must bring that id back
 * with a signature by that key, which uses the challenge up and appends the method to removed_. A
 * listing built by list_when_ works from that list.
 */
#include "tests/support/fake_sign_in_methods.hpp"

#include "base/crypto/p256.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr const char* kFakeSignInMethodsPath = "/api/account/sign-in-methods/installed-handoff";
constexpr const char* kRemovePath = "/api/account/sign-in-methods/native-remove";
constexpr const char* kRemovalContract = "quillmarsh.userauth.native-method-removal.v1";

// Absent, non-string and empty members all come back as the empty text, so a body without an
// action ends at the final 400.
std::string sign_in_methods_text_of(const json::Value& value, const char* key) {
  const json::Value* member = value.is_object() ? value.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

std::string proof_message(const std::string& challenge_id) {
  return std::string(kRemovalContract) + "\nPOST\n" + kRemovePath + "\n" + challenge_id + "\n";
}

}  // namespace

// The handlers capture this, so the object must stay alive while the service can deliver requests
// to it.
FakeSignInMethods::FakeSignInMethods(FakeHttpService& http) {
  http.handle("GET", kFakeSignInMethodsPath, [this](const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!holder_ok(r)) return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
    // list_when_ runs with mutex_ held, so it must use the list it is given and not call
    // removed().
    return list_when_ ? list_when_(removed_) : listing_;
  });
  http.handle("POST", kFakeSignInMethodsPath, [this](const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    // A hand-off with a body gets 401 as well, but refused_ counts it only when the holder check
    // itself failed.
    if (!holder_ok(r) || !r.body.empty()) return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
    return handoff_;
  });
  http.handle("POST", kRemovePath, [this](const ReceivedRequest& r) { return on_remove(r); });
}

void FakeSignInMethods::accept(Holder holder) {
  std::lock_guard lock(mutex_);
  holder_ = std::move(holder);
}

// Replaces the token and header comparison entirely; an empty function brings the holder back.
void FakeSignInMethods::accept_when(std::function<bool(const ReceivedRequest&)> check) {
  std::lock_guard lock(mutex_);
  accept_when_ = std::move(check);
}

void FakeSignInMethods::set_binding(json::Value::Object claims) {
  std::lock_guard lock(mutex_);
  binding_ = std::move(claims);
}

void FakeSignInMethods::bind_when(
    std::function<std::optional<json::Value::Object>(const ReceivedRequest&)> binding) {
  std::lock_guard lock(mutex_);
  bind_when_ = std::move(binding);
}

void FakeSignInMethods::list_when(std::function<ScriptedAnswer(const std::vector<std::string>& removed)> listing) {
  std::lock_guard lock(mutex_);
  list_when_ = std::move(listing);
}

void FakeSignInMethods::set_listing(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  listing_ = std::move(answer);
}

void FakeSignInMethods::set_handoff(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  handoff_ = std::move(answer);
}

void FakeSignInMethods::spoil_challenge(
    std::function<void(json::Value::Object& challenge, json::Value::Object& payload)> spoil) {
  std::lock_guard lock(mutex_);
  spoil_ = std::move(spoil);
}

void FakeSignInMethods::set_receipt(std::optional<json::Value> receipt) {
  std::lock_guard lock(mutex_);
  receipt_ = std::move(receipt);
}

std::size_t FakeSignInMethods::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::size_t FakeSignInMethods::challenges_issued() const {
  std::lock_guard lock(mutex_);
  return challenges_;
}

std::vector<std::string> FakeSignInMethods::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::vector<json::Value> FakeSignInMethods::confirmation_bodies() const {
  std::lock_guard lock(mutex_);
  return confirmations_;
}

// The caller must hold mutex_, as this reads the settings and counts refusals without locking. An
// empty holder token accepts nobody, so without accept() or a check each request is refused.
bool FakeSignInMethods::holder_ok(const ReceivedRequest& request) {
  const bool ok = accept_when_
                      ? accept_when_(request)
                      : !holder_.token.empty() && request.header("authorization") == "Bearer " + holder_.token &&
                            request.header("x-quillmarsh-device-id") == holder_.device_id &&
                            request.header("x-quillmarsh-principal-id") == holder_.principal_id &&
                            request.header("x-quillmarsh-actor-registration-id") == holder_.registration_id;
  if (!ok) ++refused_;
  return ok;
}

ScriptedAnswer FakeSignInMethods::on_remove(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  if (!holder_ok(request)) return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return ScriptedAnswer::json(400, R"({"error":"bad request"})");
  const std::string action = sign_in_methods_text_of(*body, "action");
  const std::string method = sign_in_methods_text_of(*body, "method");
  // The claims of this request's session, and the key they name: a
  // challenge is confirmed only with the key it was issued for.
  json::Value::Object binding = binding_;
  if (bind_when_) {
    if (auto claims = bind_when_(request)) binding = std::move(*claims);
  }
  const auto key_member = binding.find("publicKey");
  const std::string key_text =
      key_member != binding.end() && key_member->second.is_string() ? key_member->second.as_string().str() : "";
  // Keying by both lets two sessions with different keys hold challenges for the same method at
  // once.
  const std::string issued_key = method + "\n" + key_text;
  if (action == "challenge" && body->as_object().size() == 2) {
    const std::int64_t now = system_clock().now().unix_millis();
    // insert_or_assign lets the values below win over claims of the same name in the binding.
    json::Value::Object payload = binding;
    payload.insert_or_assign("method", json::Value(method));
    payload.insert_or_assign("userId", json::Value(std::uint64_t{7}));
    payload.insert_or_assign("credentialId", json::Value("dnc_credential-0001"));
    payload.insert_or_assign("nonce", json::Value(std::string(43, 'n')));
    payload.insert_or_assign("issuedAt", json::Value(static_cast<std::uint64_t>(now)));
    // One minute in milliseconds: issued at 1000000, it expires at 1060000, and the record's
    // expiresAt gives the same instant as text.
    payload.insert_or_assign("expiresAt", json::Value(static_cast<std::uint64_t>(now + 60'000)));
    json::Value::Object challenge{
        {"contract", json::Value(kRemovalContract)},
        {"method", json::Value(method)},
        {"expiresAt", json::Value(format_rfc3339_millis(UtcTime::from_unix_millis(now + 60'000)))},
        {"requestMethod", json::Value("POST")},
        {"requestPath", json::Value(kRemovePath)},
        {"existingSessionsRevoked", json::Value(false)},
    };
    // Runs before the payload is encoded, so its changes reach the token. challengeId is
    // overwritten afterwards, while a proofMessage put here is kept.
    if (spoil_) spoil_(challenge, payload);
    const std::string id =
        "dnmr1." + base64url_encode(json::write_compact(json::Value(payload))) + "." + std::string(43, 'T');
    challenge.insert_or_assign("challengeId", json::Value(id));
    if (challenge.find("proofMessage") == challenge.end()) {
      challenge.insert_or_assign("proofMessage", json::Value(proof_message(id)));
    }
    // A newer challenge for the same method and key replaces the older id, whose confirmation then
    // gets 409.
    issued_[issued_key] = id;
    ++challenges_;
    return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(challenge))));
  }
  if (action == "confirm" && body->as_object().size() == 4) {
    // Recorded before it is judged, so confirmation_bodies() also holds those answered with 409 or
    // 403.
    confirmations_.push_back(*body);
    const std::string id = sign_in_methods_text_of(*body, "challengeId");
    auto issued = issued_.find(issued_key);
    if (issued == issued_.end() || issued->second != id) return ScriptedAnswer::json(409, R"({"error":"unknown"})");
    // Used up before the signature is checked: after a 403, a second try with the same id gets 409
    // and needs a new challenge. A wrong id, by contrast, leaves the stored challenge in place.
    issued_.erase(issued);
    auto key = crypto::parse_p256_public_key_text(key_text);
    auto der = base64_decode(sign_in_methods_text_of(*body, "signature"));
    // The message is rebuilt from the id, so a spoiled proofMessage does not change what must be
    // signed.
    if (!key || !der || !key->verify_digest_der(crypto::sha256(proof_message(id)), *der)) {
      return ScriptedAnswer::json(403, R"({"error":"signature"})");
    }
    removed_.push_back(method);
    // A set receipt changes only the answer; the method is already in removed_.
    json::Value receipt = receipt_.value_or(json::Value(json::Value::Object{
        {"state", json::Value("removed")}, {"method", json::Value(method)}, {"existingSessionsRevoked", json::Value(false)}}));
    return ScriptedAnswer::json(200, json::write_compact(receipt));
  }
  return ScriptedAnswer::json(400, R"({"error":"bad request"})");
}

}  // namespace quillmarsh::test_support
