#include "tests/support/fake_userauth.hpp"

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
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
  if (!header || *header != base64url_encode(std::string(R"({"a":[true],"kind":"fake","z":1})"))) return std::nullopt;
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
  return ScriptedAnswer::json(200, proof_answer_);
}

}  // namespace quillmarsh::test_support
