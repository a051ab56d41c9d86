#pragma once

// Fake actor and authentication-service routes for the Keystead alignment and
// the device-account bootstrap, checking what the real services check: the
// actor service accepts an alignment or grant request only with a gateway
// proof the authentication service issued for exactly that request (which in
// turn checked the bearer token and the routing header) and with the app
// instance's signature over the proof text it rebuilds itself; the
// authentication service accepts an exchange only with the app instance's
// signature over the exchange text it rebuilds from the assertion.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_userauth.hpp"

namespace quillmarsh::test_support {

struct AlignmentRequestCheck {
  std::string route;        // "create", "poll", "consume", "grant", "alignment-exchange", "device-exchange"
  std::string target;       // path and query as sent
  bool gateway_proof_ok = false;  // actor routes only
  bool signature_ok = false;      // the proof or exchange signature
  bool nonce_ok = false;          // the rendezvous nonce in the query (poll, consume)
  std::string signed_text;        // as the fake rebuilt it
  json::Value body;
};

class AlignmentFakeActor {
 public:
  static constexpr const char* kSessionId = "aln_sess_0001";
  static constexpr const char* kNonce = "rdv:nonce:0001";  // ':' travels as %3A
  static constexpr const char* kGrantId = "grant-0001";
  static constexpr const char* kShortCode = "QX7-2K9P";

  // Actor requests must carry proofs `userauth` issued.
  explicit AlignmentFakeActor(FakeUserauth& userauth, ServiceTls tls = ServiceTls::None, int preferred_port = 0);

  FakeHttpService& http() { return http_; }
  std::string base_url() const { return http_.base_url(); }

  // What polls report from now on: the state, and the assertion a consume
  // answers with (made for the key the session was created for when unset).
  void set_state(std::string state);
  void set_consume_answer(std::optional<json::Value> answer);
  // The device-account grant the grant route accepts, and its answer.
  void set_grant(json::Value grant, json::Value answer);

  std::vector<AlignmentRequestCheck> checks() const;
  // The session's state, and the caller whose vouched request created it
  // with its creation request's body (nothing before one was created).
  std::string state() const;
  struct Creation {
    GatewayCaller caller;
    json::Value body;
  };
  std::optional<Creation> creation() const;

 private:
  ScriptedAnswer on_create(const ReceivedRequest& request);
  ScriptedAnswer on_poll(const ReceivedRequest& request);
  ScriptedAnswer on_consume(const ReceivedRequest& request);
  ScriptedAnswer on_grant(const ReceivedRequest& request);
  bool gateway_proof_ok(const ReceivedRequest& request) const;
  json::Value session_record() const;

  FakeUserauth& userauth_;
  FakeHttpService http_;
  mutable std::mutex mutex_;
  std::string state_ = "awaiting_approval";
  std::optional<json::Value> consume_answer_;
  json::Value created_;  // the creation request body
  std::optional<GatewayCaller> creator_;
  json::Value grant_;
  json::Value grant_answer_;
  std::vector<AlignmentRequestCheck> checks_;
};

// The two session exchanges of the authentication service, added to a fake.
class AlignmentFakeUserauthExchanges {
 public:
  explicit AlignmentFakeUserauthExchanges(FakeUserauth& userauth);

  // The answer to a well-signed exchange (members besides the checked ones);
  // by default a session answer mirroring the assertion.
  void set_answer(std::optional<json::Value> answer);
  // Makes the answer to a well-signed alignment exchange from its assertion
  // instead: a refusal when it gives nothing.
  void set_alignment_answer_maker(std::function<std::optional<json::Value>(const json::Value& assertion)> make);
  std::vector<AlignmentRequestCheck> checks() const;

 private:
  ScriptedAnswer on_exchange(const ReceivedRequest& request, bool alignment);

  mutable std::mutex mutex_;
  std::optional<json::Value> answer_;
  std::function<std::optional<json::Value>(const json::Value&)> make_alignment_answer_;
  std::vector<AlignmentRequestCheck> checks_;
};

// A session answer for an assertion, as the authentication service writes it.
json::Value session_answer_for(const json::Value& assertion, const std::string& family, const std::string& token);

}  // namespace quillmarsh::test_support
