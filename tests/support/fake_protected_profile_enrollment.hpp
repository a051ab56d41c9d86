#pragma once

// The protected-profile enrollment routes of the actor service, served
// beside the fake actor's own routes: the enrollment workflow (read, and
// start or resume), the proposals waiting for this member, the issue of an
// attested enrollment signing intent with its review and the member's
// unsigned consent, and the consume of the signed approval.
//
// Every request must carry the gateway proof of exactly its method, path
// and body. A signed approval is accepted only when it answers the issued
// intent with its hash and requested key, and its controller signature
// verifies with the host key over the consent text. A refused request
// answers a short error code.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/services/actor_client.hpp"
#include "tests/support/fake_keystead_actor.hpp"

namespace quillmarsh::test_support {

class FakeProtectedProfileEnrollment {
 public:
  FakeProtectedProfileEnrollment(FakeKeysteadActor& actor, services::ActorRequestIdentity identity);
  // The routes of one caller behind a service of another fake (the
  // development stack's actor origin), which checks the caller's gateway
  // proof of each request itself and hands the request over through
  // `answer_checked`; this one installs no routes of its own.
  struct ProofCheckedByServer {};
  FakeProtectedProfileEnrollment(FakeKeysteadActor& actor, services::ActorRequestIdentity identity,
                                 ProofCheckedByServer);

  // The answer to a request of these routes (a consume only of an intent
  // issued here) whose gateway proof the serving fake found good for this
  // caller; none for any other request.
  std::optional<ScriptedAnswer> answer_checked(const ReceivedRequest& request);

  // The proposals listed, as the service writes them.
  void set_proposals(json::Value::Array proposals);
  // The workflow answer for reads and starts.
  void set_workflow(json::Value workflow);

  // Requests seen per route, and consumes accepted.
  int workflow_reads() const;
  int workflow_starts() const;
  int preparations() const;
  int consume_attempts() const;
  int accepted() const;
  // The bodies of every consume request, in order.
  std::vector<std::string> consume_bodies() const;
  std::vector<std::string> refusals() const;

  const Clock* clock = &system_clock();
  // The review answered names this member instead of the one asked for.
  std::optional<std::string> review_member;
  // Answers this many consume requests with 500 first.
  std::atomic<int> consume_failures = 0;
  // The approval names this member instead of the reviewed one.
  std::optional<std::string> approval_member;

 private:
  ScriptedAnswer workflow(const ReceivedRequest& request, bool start);
  ScriptedAnswer proposals(const ReceivedRequest& request);
  ScriptedAnswer issue(const ReceivedRequest& request);
  ScriptedAnswer consume(const ReceivedRequest& request, const std::string& intent_id);
  ScriptedAnswer refuse(int status, std::string code);
  bool proof_holds(const ReceivedRequest& request) const;

  FakeKeysteadActor& actor_;
  services::ActorRequestIdentity identity_;
  bool proof_checked_by_server_ = false;
  mutable std::mutex lock_;
  json::Value::Array proposals_;
  json::Value workflow_;
  std::map<std::string, signing::KeysteadSigningIntent> intents_;
  std::vector<std::string> consume_bodies_;
  std::vector<std::string> refusals_;
  int workflow_reads_ = 0;
  int workflow_starts_ = 0;
  int preparations_ = 0;
  int accepted_ = 0;
};

}  // namespace quillmarsh::test_support
