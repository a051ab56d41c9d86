#pragma once

// A fake authentication service on loopback that checks what the real one
// checks before vouching for a request: the bearer token, the routing header
// that goes with it, and the app instance's DER signature over the signed
// description of the coming actor request. What it found is kept for tests.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

struct GatewayProofCheck {
  bool bearer_ok = false;
  bool routing_ok = false;
  bool signature_ok = false;
  bool body_shape_ok = false;
  std::string signed_text;  // as the service rebuilt it from the body
  std::string nonce;
  std::string signature;
};

class FakeUserauth {
 public:
  explicit FakeUserauth(ServiceTls tls = ServiceTls::None, int preferred_port = 0);

  FakeHttpService& http() { return http_; }
  std::string base_url() const { return http_.base_url(); }

  // The session the service accepts: the app instance it was issued to, its
  // token and the routing attestation that goes with it, when any.
  void accept_session(std::string app_instance_id, std::string access_token,
                      std::optional<std::string> routing_attestation);
  // The proof object answered to an accepted gateway-proof request.
  void set_proof_answer(std::string answer_body) { proof_answer_ = std::move(answer_body); }
  // Replaces the gateway-proof route by a scripted answer.
  void script_gateway_proof(ScriptedAnswer answer);

  std::vector<GatewayProofCheck> gateway_proof_checks() const;

 private:
  ScriptedAnswer on_gateway_proof(const ReceivedRequest& request);

  FakeHttpService http_;
  mutable std::mutex mutex_;
  std::string app_instance_id_;
  std::string access_token_;
  std::optional<std::string> routing_attestation_;
  std::string proof_answer_ = R"({"proof":{"kind":"fake","z":1,"a":[true]},"success":true})";
  std::vector<GatewayProofCheck> checks_;
};

}  // namespace quillmarsh::test_support
