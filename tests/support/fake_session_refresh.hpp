#pragma once

// A fake authentication service for the device-native session refresh on
// loopback. It checks what the real service would before it answers: the
// challenge request's exact shape and sorted members, the proof of work over
// the scope's identity texts, and on completion a challenge it issued and
// the app instance's DER signature over the proof text, verified with the
// public key the scope named. The session it then issues is a template the
// test fills in and may spoil.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

struct SessionRefreshCheck {
  std::string path;
  bool shape_ok = false;      // exact keys, contract, written sorted and compact
  bool work_ok = false;       // 18 leading zero bits over the scope's identity
  bool signature_ok = false;  // completion only
  std::string scope_digest;   // as the service computed it from the scope
  std::string proof_text;     // completion only, as the service rebuilt it
  json::Value scope;
};

class FakeSessionRefresh {
 public:
  explicit FakeSessionRefresh(ServiceTls tls = ServiceTls::None);
  // Adds the two routes to a service that serves others too.
  explicit FakeSessionRefresh(FakeHttpService& http);

  FakeHttpService& http() { return *http_; }
  std::string base_url() const { return http_->base_url(); }

  // The members of a successful completion answer (actorBaseUrl included).
  void set_session_answer(json::Value::Object answer);
  // Or: the members of the answer for the scope a verified completion
  // proved, made when it arrives; none refuses the completion (no session
  // the service knows is that scope's).
  void answer_for(std::function<std::optional<json::Value::Object>(const json::Value& scope)> make);
  // The challenge's expiresAt text; empty: a minute after the system clock's now.
  void set_challenge_expiry(std::string expires_at);
  // Changes to the challenge or the answer just before they are sent.
  void spoil_challenge(std::function<void(json::Value::Object&)> spoil);
  void spoil_answer(std::function<void(json::Value::Object&)> spoil);
  // Runs when a completion arrives, before it is answered (another process
  // acting in between).
  void on_complete(std::function<void()> hook);

  std::vector<SessionRefreshCheck> checks() const;
  // Drops the checks and the challenges issued so far, for a caller that
  // keeps one service for many short runs (a fuzz target's inputs) and ends
  // each run with it, so what a run added is gone before the next.
  void forget_issued();

 private:
  ScriptedAnswer on_challenge(const ReceivedRequest& request);
  ScriptedAnswer on_complete_request(const ReceivedRequest& request);

  void add_routes();

  std::optional<FakeHttpService> own_;
  FakeHttpService* http_;
  mutable std::mutex mutex_;
  json::Value::Object answer_;
  std::function<std::optional<json::Value::Object>(const json::Value& scope)> answer_for_;
  std::string challenge_expiry_ = "2100-01-01T00:00:00Z";
  std::function<void(json::Value::Object&)> spoil_challenge_;
  std::function<void(json::Value::Object&)> spoil_answer_;
  std::function<void()> on_complete_;
  struct Issued {
    std::string challenge_id;
    std::string nonce;
    std::string scope_digest;
    std::string public_key;
    json::Value scope;
  };
  std::vector<Issued> issued_;
  std::vector<SessionRefreshCheck> checks_;
};

}  // namespace quillmarsh::test_support
