#pragma once

// A fake authentication service on loopback that checks what the real one
// checks before vouching for a request: the bearer token, the routing header
// that goes with it, and the app instance's DER signature over the signed
// description of the coming actor request. What it found is kept for tests.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

// The bearer of a session as the service knows it from issuing the session.
struct GatewayCaller {
  std::string app_instance_id;
  std::string app_instance_public_key;  // empty: the key the request names
  std::optional<std::string> routing_attestation;
  std::string principal_id;
  std::string actor_registration_id;
  std::string application_id;
  std::string platform;
  std::string account_space_id;
  // The signer the session's application was verified with.
  std::string signer_identity;
  // The host presence key the session's app instance enrolled; empty when
  // none was, and then no presence assertion can be accepted.
  std::string presence_public_key;
};

struct GatewayProofCheck {
  bool bearer_ok = false;
  bool routing_ok = false;
  bool signature_ok = false;
  bool body_shape_ok = false;
  std::string signed_text;  // as the service rebuilt it from the body
  std::string nonce;
  std::string signature;
  // The session's bearer, when a session resolver vouched for it.
  std::optional<GatewayCaller> caller;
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
  // Sessions another fake issued, besides the one accepted above: the
  // resolver names the bearer of the request's token, or nothing. For such a
  // session the service also checks what it knows of it: the app instance's
  // key, and that the user presence assertion goes with exactly the
  // first-native-host challenge request and no other, names this caller and
  // is signed by the presence key its app instance enrolled.
  void accept_sessions(std::function<std::optional<GatewayCaller>(const ReceivedRequest&)> resolve);
  // The proof object answered to an accepted gateway-proof request of the
  // session of `accept_session`.
  void set_proof_answer(std::string answer_body) { proof_answer_ = std::move(answer_body); }
  // Replaces the gateway-proof route by a scripted answer.
  void script_gateway_proof(ScriptedAnswer answer);

  std::vector<GatewayProofCheck> gateway_proof_checks() const;

  // What the actor service checks of an actor request's proof header: it
  // must be the one this service answered for a request it vouched for
  // (bearer, routing header and signature all accepted) that named exactly
  // this method, target and body digest. The latest such check, or nothing.
  // For the sessions of `accept_sessions` the proof is the service's own
  // signed statement of that one request, good for five minutes, and only
  // such a proof counts.
  std::optional<GatewayProofCheck> vouched_for(const ReceivedRequest& actor_request) const;

 private:
  ScriptedAnswer on_gateway_proof(const ReceivedRequest& request);

  FakeHttpService http_;
  mutable std::mutex mutex_;
  std::string app_instance_id_;
  std::string access_token_;
  std::optional<std::string> routing_attestation_;
  std::function<std::optional<GatewayCaller>(const ReceivedRequest&)> resolve_;
  std::string proof_answer_ = R"({"proof":{"kind":"fake","z":1,"a":[true]},"success":true})";
  std::vector<GatewayProofCheck> checks_;
};

}  // namespace quillmarsh::test_support
