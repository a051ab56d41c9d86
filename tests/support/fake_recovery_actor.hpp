#pragma once

// The Actor service's side of recovery promotion on loopback, added to a
// FakeKeysteadActor's routes: it issues the takeover-preparation intent,
// accepts a signed preparation approval only when its DER signature
// verifies with this host's public key over the signing message it issued,
// answers with promotion evidence (votes of its own members), issues the
// takeover intent for exactly that evidence, and accepts the signed takeover
// approval the same way. Every request must carry the gateway proof of its
// method, path and body. Answers can be made to fail or to misbehave.
//
// The records it answers with are made by the builders of
// tests/support/recovery_records.hpp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/recovery/recovery_promotion_records.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/recovery_records.hpp"

namespace quillmarsh::test_support {

class FakeRecoveryActor {
 public:
  FakeRecoveryActor(FakeKeysteadActor& actor, recovery::RecoveryPromotionExpectation scope);
  // The routes of one caller behind a service of another fake (the
  // development stack's actor origin), which checks the caller's gateway
  // proof of each request itself and hands the request over through
  // `answer_checked`; this one installs no routes of its own.
  struct ProofCheckedByServer {};
  FakeRecoveryActor(FakeKeysteadActor& actor, recovery::RecoveryPromotionExpectation scope, ProofCheckedByServer);

  // The answer to a request for a review or an approval (of an intent
  // issued here) whose gateway proof the serving fake found good for this
  // caller; none for any other request.
  std::optional<ScriptedAnswer> answer_checked(const ReceivedRequest& request);

  // The host key whose signatures the service accepts ("p256:x963:...").
  void set_host_public_key(std::string key);

  // Fails this many requests of each kind with 503 first.
  std::atomic<int> preparation_request_failures = 0;
  std::atomic<int> preparation_authorize_failures = 0;
  std::atomic<int> takeover_request_failures = 0;
  std::atomic<int> takeover_authorize_failures = 0;
  // How long each preparation authorization issued from now on lasts.
  std::atomic<int> preparation_lifetime_seconds = 60;
  // Changes an answer before it is sent (after it was made consistent).
  std::function<void(json::Value&)> spoil_preparation_answer;
  std::function<void(json::Value&)> spoil_preparation_result;
  std::function<void(json::Value&)> spoil_takeover_answer;
  std::function<void(json::Value&)> spoil_takeover_result;

  std::size_t preparation_requests() const;
  std::size_t accepted_preparations() const;
  std::size_t takeover_requests() const;
  std::size_t accepted_takeovers() const;
  // The approval bodies the service received, in order.
  std::vector<std::string> approval_bodies() const;

 private:
  struct IssuedPreparation {
    recovery::PreparationAuthorization authorization;
    std::string signingMessage;
  };
  struct IssuedTakeover {
    recovery::RecoveryPromotionAuthorization authorization;
    std::string signingMessage;
  };
  ScriptedAnswer request_preparation(const ReceivedRequest& request);
  ScriptedAnswer authorize_preparation(const ReceivedRequest& request, const std::string& intent_id);
  ScriptedAnswer request_takeover(const ReceivedRequest& request);
  ScriptedAnswer authorize_takeover(const ReceivedRequest& request, const std::string& intent_id);
  bool proof_holds(const ReceivedRequest& request) const;
  bool signature_holds(const json::Value& approval, const std::string& message, const std::string& intent_id,
                       std::string_view contract) const;

  FakeKeysteadActor& actor_;
  recovery::RecoveryPromotionExpectation scope_;
  bool proof_checked_by_server_ = false;
  mutable std::mutex lock_;
  std::string host_public_key_;
  int next_intent_ = 1;
  std::map<std::string, IssuedPreparation> preparations_;
  std::map<std::string, IssuedTakeover> takeovers_;
  std::optional<json::Value> evidence_;
  std::size_t preparation_requests_ = 0;
  std::size_t accepted_preparations_ = 0;
  std::size_t takeover_requests_ = 0;
  std::size_t accepted_takeovers_ = 0;
  std::vector<std::string> approval_bodies_;
};

}  // namespace quillmarsh::test_support
