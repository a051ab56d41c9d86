/*
 * Answers the two steps of a session refresh on an HTTP service. The challenge step checks the
 * request, digests its scope, keeps an issued record and replies with the id, nonce and digest to
 * sign. The complete step finds that record by id, rebuilds the signed text from it and replies
 * with the session's members, so a challenge must come first. Both steps append a check before
 * they decide, so refused requests show up in checks() too. Settings, records and checks share one
 * mutex.
 */
#include "tests/support/fake_session_refresh.hpp"

#include "tests/support/admission_work_check.hpp"

#include <array>
#include <cstdint>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr const char* kRefreshChallengePath = "/api/device-native/session-refresh/challenge";
// Used for the route, the challenge's requestPath and a line of the signed proof text, so changing
// it changes what clients must sign.
constexpr const char* kCompletePath = "/api/device-native/session-refresh/complete";

// The order in which the digest writes the members; moving an entry changes the digest of the same
// scope.
const std::array<const char*, 8> kScopeOrder{"platform",      "applicationId",        "signerIdentity",
                                             "appInstanceId", "appInstancePublicKey", "principalId",
                                             "actorRegistrationId", "actorBaseUrl"};

std::set<std::string> refresh_keys_of(const json::Value::Object& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object) keys.insert(key);
  return keys;
}

const json::String* refresh_text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto* found = object.find(key);
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

// The scope digest rebuilt by hand in the declared member order.
std::optional<std::string> scope_digest_of(const json::Value& scope) {
  // Eight members, with each of the eight keys found below, leave no room for an unknown one: a
  // ninth member fails here, a misnamed one in the loop.
  if (!scope.is_object() || scope.as_object().size() != kScopeOrder.size()) return std::nullopt;
  std::string text = "{";
  for (const char* key : kScopeOrder) {
    const auto* value = refresh_text_member(scope, key);
    if (value == nullptr) return std::nullopt;
    // The text holds only the brace (size 1) before the first member, so no comma goes there.
    if (text.size() > 1) text += ",";
    text += json::write_compact(json::Value(key)) + ":" + json::write_compact(json::Value(*value));
  }
  text += "}";
  return "sha256:" + crypto::to_hex(crypto::sha256(text));
}

bool text_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const auto* value = refresh_text_member(object, key);
  return value != nullptr && *value == expected;
}

std::string random_token_piece() {
  std::array<std::uint8_t, 32> bytes{};
  crypto::system_random(bytes);
  return base64url_encode(bytes);
}

}  // namespace

// own_ is declared before http_, so the owned service exists when its address is taken. The routes
// capture this, so the object must stay alive while the service can still deliver requests.
FakeSessionRefresh::FakeSessionRefresh(ServiceTls tls) : own_(std::in_place, tls), http_(&*own_) { add_routes(); }

FakeSessionRefresh::FakeSessionRefresh(FakeHttpService& http) : http_(&http) { add_routes(); }

void FakeSessionRefresh::add_routes() {
  http_->handle("POST", kRefreshChallengePath, [this](const ReceivedRequest& r) { return on_challenge(r); });
  http_->handle("POST", kCompletePath, [this](const ReceivedRequest& r) { return on_complete_request(r); });
}

void FakeSessionRefresh::answer_for(std::function<std::optional<json::Value::Object>(const json::Value& scope)> make) {
  std::lock_guard lock(mutex_);
  answer_for_ = std::move(make);
}

void FakeSessionRefresh::set_session_answer(json::Value::Object answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void FakeSessionRefresh::set_challenge_expiry(std::string expires_at) {
  std::lock_guard lock(mutex_);
  challenge_expiry_ = std::move(expires_at);
}

// The change is made after the issued record is stored, so a completion is still checked against
// the unspoiled id, digest and nonce. It runs with mutex_ held and must not call this object's
// locking methods.
void FakeSessionRefresh::spoil_challenge(std::function<void(json::Value::Object&)> spoil) {
  std::lock_guard lock(mutex_);
  spoil_challenge_ = std::move(spoil);
}

void FakeSessionRefresh::spoil_answer(std::function<void(json::Value::Object&)> spoil) {
  std::lock_guard lock(mutex_);
  spoil_answer_ = std::move(spoil);
}

void FakeSessionRefresh::on_complete(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_complete_ = std::move(hook);
}

std::vector<SessionRefreshCheck> FakeSessionRefresh::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

// A completion for a challenge issued before this call finds no record and gets 401. clear() keeps
// the capacity, hence the request to shrink.
void FakeSessionRefresh::forget_issued() {
  std::lock_guard lock(mutex_);
  checks_.clear();
  checks_.shrink_to_fit();
  issued_.clear();
  issued_.shrink_to_fit();
}

ScriptedAnswer FakeSessionRefresh::on_challenge(const ReceivedRequest& request) {
  SessionRefreshCheck check;
  check.path = request.path;
  auto body = json::parse(request.body);
  const bool json_ok = body && body->is_object() && request.header("content-type") == "application/json" &&
                       !request.header("authorization");
  if (json_ok) {
    const auto* scope = body->find("scope");
    // The key set ignores order and spacing; writing the parsed body again and comparing bytes
    // catches those, so a space after a colon fails.
    check.shape_ok =
        refresh_keys_of(body->as_object()) ==
            std::set<std::string>{"admissionWork", "contractFamily", "contractVersion", "scope"} &&
        json::write_compact(*body) == request.body &&
        text_is(*body, "contractFamily", "userauth-device-native-session-refresh-challenge-request") &&
        text_is(*body, "contractVersion", "1");
    if (scope != nullptr) {
      check.scope = *scope;
      check.scope_digest = scope_digest_of(*scope).value_or("");
      check.work_ok = body->find("admissionWork") != nullptr && admission_work_holds(*body->find("admissionWork"), *scope);
    }
  }
  std::lock_guard lock(mutex_);
  checks_.push_back(check);
  // A digest exists only if all eight scope members were strings, so the public key lookup below
  // cannot return null.
  if (!check.shape_ok || !check.work_ok || check.scope_digest.empty()) return ScriptedAnswer::json(400, "{}");
  Issued issued{
      .challenge_id = "dnrf1." + random_token_piece() + "." + random_token_piece(),
      .nonce = random_token_piece(),
      .scope_digest = check.scope_digest,
      .public_key = *refresh_text_member(check.scope, "appInstancePublicKey"),
      .scope = check.scope,
  };
  json::Value::Object challenge{
      {"contractFamily", "userauth-device-native-session-refresh-challenge"},
      {"contractVersion", "1"},
      {"challengeId", issued.challenge_id},
      {"nonce", issued.nonce},
      {"requestMethod", "POST"},
      {"requestPath", kCompletePath},
      {"requestBodySha256", issued.scope_digest},
      {"expiresAt", challenge_expiry_.empty()
                        ? format_rfc3339_seconds(system_clock().now() + std::chrono::seconds(60))
                        : challenge_expiry_},
  };
  issued_.push_back(std::move(issued));
  if (spoil_challenge_) spoil_challenge_(challenge);
  return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(challenge))));
}

ScriptedAnswer FakeSessionRefresh::on_complete_request(const ReceivedRequest& request) {
  std::function<void()> hook;
  {
    // The hook is copied under the lock and run without it, so it may call the setters or
    // checks(); one thread cannot lock a std::mutex twice.
    std::lock_guard lock(mutex_);
    hook = on_complete_;
  }
  if (hook) hook();
  SessionRefreshCheck check;
  check.path = request.path;
  auto body = json::parse(request.body);
  std::lock_guard lock(mutex_);
  const Issued* issued = nullptr;
  if (body && body->is_object() && !request.header("authorization") &&
      request.header("content-type") == "application/json") {
    check.shape_ok =
        refresh_keys_of(body->as_object()) ==
            std::set<std::string>{"appInstanceProofSignature", "challengeId", "contractFamily", "contractVersion"} &&
        json::write_compact(*body) == request.body &&
        text_is(*body, "contractFamily", "userauth-device-native-session-refresh-complete-request") &&
        text_is(*body, "contractVersion", "1");
    const auto* id = refresh_text_member(*body, "challengeId");
    // issued points into the vector; the lock held until return keeps a concurrent challenge from
    // reallocating it.
    for (const auto& candidate : issued_) {
      if (id != nullptr && candidate.challenge_id == *id) issued = &candidate;
    }
    const auto* signature = refresh_text_member(*body, "appInstanceProofSignature");
    if (issued != nullptr && signature != nullptr) {
      check.scope_digest = issued->scope_digest;
      // Built from the stored record, with a newline after the last line too: a signature over a
      // spoiled nonce does not match.
      check.proof_text = "quillmarsh.device-native-session-refresh-proof.v1\nPOST\n" + std::string(kCompletePath) +
                         "\n" + issued->challenge_id + "\n" + issued->scope_digest + "\n" + issued->nonce + "\n";
      auto key = crypto::parse_p256_public_key_text(issued->public_key);
      auto der = base64_decode(*signature);
      check.signature_ok = key && der && key->verify_digest_der(crypto::sha256(check.proof_text), *der);
    }
  }
  checks_.push_back(check);
  // signature_ok is set only where a record was found, so issued is not null past this point.
  if (!check.shape_ok || !check.signature_ok) return ScriptedAnswer::json(401, R"({"error":"proof_rejected"})");
  // A copy, so spoiling one answer leaves the template as it was.
  json::Value::Object answer = answer_;
  if (answer_for_) {
    auto made = answer_for_(issued->scope);
    if (!made) return ScriptedAnswer::json(401, R"({"error":"unknown_session"})");
    answer = std::move(*made);
  }
  if (spoil_answer_) spoil_answer_(answer);
  return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(answer))));
}

}  // namespace quillmarsh::test_support
