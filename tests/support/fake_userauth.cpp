#include "tests/support/fake_userauth.hpp"

#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"

namespace quillmarsh::test_support {
namespace {

std::string text_member(const json::Value& object, const char* key) {
  const auto* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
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

void FakeUserauth::script_gateway_proof(ScriptedAnswer answer) {
  http_.answer("POST", "/api/keystead/desktop-proof", std::move(answer));
}

std::vector<GatewayProofCheck> FakeUserauth::gateway_proof_checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

ScriptedAnswer FakeUserauth::on_gateway_proof(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  GatewayProofCheck check;
  check.bearer_ok = request.header("authorization") == "Bearer " + access_token_;
  const auto routing = request.header("x-quillmarsh-native-authority-routing");
  check.routing_ok = routing_attestation_ ? routing == base64url_encode(*routing_attestation_) : !routing;

  auto body = json::parse(request.body);
  if (body && body->is_object()) {
    const auto key_text = text_member(*body, "appInstancePublicKey");
    check.nonce = text_member(*body, "nonce");
    check.signature = text_member(*body, "appInstanceProofSignature");
    // The signed text the real service rebuilds from the request's members.
    check.signed_text = "quillmarsh.keystead-gateway-request.v1\n" + text_member(*body, "requestMethod") + "\n" +
                        text_member(*body, "requestPath") + "\n" + text_member(*body, "requestBodySha256") + "\n" +
                        check.nonce + "\n" + app_instance_id_ + "\n" + key_text + "\n";
    check.body_shape_ok = text_member(*body, "audienceRuntimeId") == "quillmarsh-actor-hub" &&
                          check.nonce.size() == 49 && check.nonce.starts_with("keystead-desktop-") &&
                          body->find("contract") == nullptr;
    auto key = crypto::parse_p256_public_key_text(key_text);
    auto der = base64_decode(check.signature);
    check.signature_ok = key && der && key->verify_digest_der(crypto::sha256(check.signed_text), *der);
  }
  checks_.push_back(check);
  if (!check.bearer_ok || !check.routing_ok) return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
  if (!check.signature_ok || !check.body_shape_ok) return ScriptedAnswer::json(400, R"({"error":"bad proof"})");
  return ScriptedAnswer::json(200, proof_answer_);
}

}  // namespace quillmarsh::test_support
