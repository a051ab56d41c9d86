#include "tests/support/fake_userauth.hpp"

#include <chrono>
#include <stdexcept>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"
#include "tests/support/host_presence_fakes.hpp"

namespace quillmarsh::test_support {
namespace {

std::string text_member(const json::Value& object, const char* key) {
  const auto* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The user presence assertion of a first-native-host challenge, checked as
// the real service checks it: for this caller and this very request, signed
// (r and s over the SHA-256 of the payload) by the presence key the caller's
// app instance enrolled.
bool presence_assertion_ok(const json::Value& value, const GatewayCaller& caller, const std::string& body_digest) {
  if (caller.presence_public_key.empty()) return false;
  auto assertion = json::read_value(account_service::kFirstNativeKeysteadHostUserPresenceAssertion, value);
  if (!assertion) return false;
  const auto& a = *assertion;
  if (a.requestBodySha256 != body_digest || a.appInstanceId != caller.app_instance_id ||
      a.principalId != caller.principal_id || a.actorRegistrationId != caller.actor_registration_id ||
      a.applicationId != caller.application_id || a.platform != caller.platform || a.proof.algorithm != "ES256" ||
      a.proof.publicKey != caller.presence_public_key) {
    return false;
  }
  const std::string host_key_digest = sha256_text(host_key_compact_json(a.hostKey));
  if (a.userPresenceEvidence.evidenceDigest != sha256_text(presence_evidence_text(a, host_key_digest))) return false;
  auto key = crypto::parse_p256_public_key_text(a.proof.publicKey);
  auto raw = base64url_decode(a.proof.signature);
  return key && raw && raw->size() == 64 &&
         key->verify(crypto::as_bytes(presence_assertion_payload(a, host_key_digest)), *raw);
}

// The proof object answered to the one session the service was told of.
constexpr std::string_view kConstantProof = R"({"a":[true],"kind":"fake","z":1})";
constexpr std::string_view kProofKeyId = "u1-keystead-gateway-proof";
constexpr std::string_view kProofAudience = "quillmarsh-actor-hub";
constexpr auto kProofLifetime = std::chrono::minutes(5);

// The key this service signs the gateway proofs of sessions it resolves with:
// a fixed test key, which the actor side of the same fakes verifies with.
const crypto::Ed25519PrivateKey& proof_key() {
  static const auto key = [] {
    const auto seed = crypto::sha256(std::string_view("quillmarsh stand-in authentication service gateway proof key"));
    auto made = crypto::Ed25519PrivateKey::from_seed(seed);
    if (!made) throw std::runtime_error("the stand-in gateway proof key cannot be made");
    return std::move(*made);
  }();
  return key;
}

// A signed proof: the statement of the one request it vouches for (for which
// app instance, until when), members in ascending key order as the desktop
// writes the proof object, and the service's signature over its compact text.
std::string signed_proof_answer(const json::Value& body, const std::string& app_instance_id) {
  json::Value::Object statement;
  statement.emplace("appInstanceId", json::Value(app_instance_id));
  statement.emplace("audience", json::Value(std::string(kProofAudience)));
  statement.emplace("expiresAt", json::Value(format_rfc3339_seconds(system_clock().now() + kProofLifetime)));
  for (const char* key : {"nonce", "requestBodySha256", "requestMethod", "requestPath"}) {
    statement.emplace(key, json::Value(text_member(body, key)));
  }
  const json::Value statement_value(std::move(statement));
  const auto signature = proof_key().sign(crypto::as_bytes(json::write_compact(statement_value)));
  json::Value::Object proof;
  proof.emplace("keyId", json::Value(std::string(kProofKeyId)));
  proof.emplace("signature", json::Value(base64url_encode(std::span<const std::uint8_t>(signature))));
  proof.emplace("statement", statement_value);
  json::Value::Object answer;
  answer.emplace("proof", json::Value(std::move(proof)));
  answer.emplace("success", json::Value(true));
  return json::write_compact(json::Value(std::move(answer)));
}

// The nonce of a signed proof that vouches for exactly this actor request
// (method, target, body digest, audience) and has not expired; nothing for
// any other header.
std::optional<std::string> signed_proof_nonce(std::string_view header, const ReceivedRequest& request) {
  auto bytes = base64url_decode(header);
  if (!bytes) return std::nullopt;
  auto proof = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!proof || !proof->is_object() || text_member(*proof, "keyId") != kProofKeyId) return std::nullopt;
  const auto* statement = proof->find("statement");
  auto signature = base64url_decode(text_member(*proof, "signature"));
  if (statement == nullptr || !statement->is_object() || !signature ||
      !proof_key().public_key().verify(crypto::as_bytes(json::write_compact(*statement)), *signature)) {
    return std::nullopt;
  }
  auto expires = parse_rfc3339(text_member(*statement, "expiresAt"));
  const std::string digest = "sha256:" + crypto::to_hex(crypto::sha256(request.body));
  if (!expires || *expires <= system_clock().now() || text_member(*statement, "audience") != kProofAudience ||
      text_member(*statement, "requestMethod") != request.method ||
      text_member(*statement, "requestPath") != request.target ||
      text_member(*statement, "requestBodySha256") != digest) {
    return std::nullopt;
  }
  return text_member(*statement, "nonce");
}

}  // namespace

FakeUserauth::FakeUserauth(ServiceTls tls, int preferred_port) : http_(tls, preferred_port) {
  http_.handle("POST", "/api/keystead/desktop-proof",
               [this](const ReceivedRequest& request) { return on_gateway_proof(request); });
}

void FakeUserauth::accept_session(std::string app_instance_id, std::string access_token,
                                  std::optional<std::string> routing_attestation) {
  std::lock_guard lock(mutex_);
  app_instance_id_ = std::move(app_instance_id);
  access_token_ = std::move(access_token);
  routing_attestation_ = std::move(routing_attestation);
}

void FakeUserauth::accept_sessions(std::function<std::optional<GatewayCaller>(const ReceivedRequest&)> resolve) {
  std::lock_guard lock(mutex_);
  resolve_ = std::move(resolve);
}

void FakeUserauth::script_gateway_proof(ScriptedAnswer answer) {
  http_.answer("POST", "/api/keystead/desktop-proof", std::move(answer));
}

std::vector<GatewayProofCheck> FakeUserauth::gateway_proof_checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

std::optional<GatewayProofCheck> FakeUserauth::vouched_for(const ReceivedRequest& actor_request) const {
  const auto header = actor_request.header("x-quillmarsh-userauth-keystead-proof");
  if (!header) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (resolve_) {
      // Sessions another fake issued get signed proofs, and only such a proof
      // counts: one this service signed for exactly this request.
      auto nonce = signed_proof_nonce(*header, actor_request);
      if (!nonce) return std::nullopt;
      for (auto check = checks_.rbegin(); check != checks_.rend(); ++check) {
        if (check->caller && check->nonce == *nonce && check->bearer_ok && check->routing_ok && check->signature_ok &&
            check->body_shape_ok) {
          return *check;
        }
      }
      return std::nullopt;
    }
  }
  if (*header != base64url_encode(std::string(kConstantProof))) return std::nullopt;
  const std::string described = "\n" + actor_request.method + "\n" + actor_request.target + "\nsha256:" +
                                crypto::to_hex(crypto::sha256(actor_request.body)) + "\n";
  std::lock_guard lock(mutex_);
  for (auto check = checks_.rbegin(); check != checks_.rend(); ++check) {
    if (check->bearer_ok && check->routing_ok && check->signature_ok &&
        check->signed_text.find(described) != std::string::npos) {
      return *check;
    }
  }
  return std::nullopt;
}

ScriptedAnswer FakeUserauth::on_gateway_proof(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  GatewayProofCheck check;
  if (resolve_) check.caller = resolve_(request);
  check.bearer_ok = check.caller || request.header("authorization") == "Bearer " + access_token_;
  const std::string app_instance_id = check.caller ? check.caller->app_instance_id : app_instance_id_;
  const auto& routing_attestation = check.caller ? check.caller->routing_attestation : routing_attestation_;
  const auto routing = request.header("x-quillmarsh-native-authority-routing");
  check.routing_ok = routing_attestation ? routing == base64url_encode(*routing_attestation) : !routing;

  auto body = json::parse(request.body);
  if (body && body->is_object()) {
    const auto key_text = text_member(*body, "appInstancePublicKey");
    check.nonce = text_member(*body, "nonce");
    check.signature = text_member(*body, "appInstanceProofSignature");
    // The signed text the real service rebuilds from the request's members.
    check.signed_text = "quillmarsh.keystead-gateway-request.v1\n" + text_member(*body, "requestMethod") + "\n" +
                        text_member(*body, "requestPath") + "\n" + text_member(*body, "requestBodySha256") + "\n" +
                        check.nonce + "\n" + app_instance_id + "\n" + key_text + "\n";
    check.body_shape_ok = text_member(*body, "audienceRuntimeId") == "quillmarsh-actor-hub" &&
                          check.nonce.size() == 49 && check.nonce.starts_with("keystead-desktop-") &&
                          body->find("contract") == nullptr;
    auto key = crypto::parse_p256_public_key_text(key_text);
    auto der = base64_decode(check.signature);
    check.signature_ok = key && der && key->verify_digest_der(crypto::sha256(check.signed_text), *der);
    if (check.caller) {
      // The key must be the one the session was issued to, and a presence
      // assertion is asked for the challenge request, bound to its body.
      if (!check.caller->app_instance_public_key.empty() && key_text != check.caller->app_instance_public_key) {
        check.signature_ok = false;
      }
      const auto* assertion = body->find("firstNativeKeysteadHostUserPresenceAssertion");
      const bool challenge = text_member(*body, "requestPath") == "/actor/desktop/keystead/first-native-host/challenges";
      const bool presence_ok = challenge ? assertion != nullptr && presence_assertion_ok(*assertion, *check.caller,
                                                                                         text_member(*body, "requestBodySha256"))
                                         : assertion == nullptr;
      check.body_shape_ok = check.body_shape_ok && presence_ok;
    }
  }
  checks_.push_back(check);
  if (!check.bearer_ok || !check.routing_ok) return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
  if (!check.signature_ok || !check.body_shape_ok) return ScriptedAnswer::json(400, R"({"error":"bad proof"})");
  if (check.caller) return ScriptedAnswer::json(200, signed_proof_answer(*body, check.caller->app_instance_id));
  return ScriptedAnswer::json(200, proof_answer_);
}

}  // namespace quillmarsh::test_support
