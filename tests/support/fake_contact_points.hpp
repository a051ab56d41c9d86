#pragma once

// The contact-point routes of the actor service, served beside the fake
// actor's own routes on its loopback service: listing and reading the
// public contact records of one principal, issuing a contact-point mutation
// signing intent (attested by the fake actor's key, with the readable review
// of the request), consuming the approved intent and applying the change.
//
// Every request must carry the gateway proof of exactly its method, path and
// body. A change is applied only when every binding and signature holds: the
// request is the one the intent was issued for, the signing result answers
// that intent with the key it asked for and verifies over the intent's
// canonical text, the intent was consumed with that result, and the new set's
// digest and controller signature verify (a rehome's authorization too,
// under the old controller). A refused request answers a short error code.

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

class FakeContactPoints {
 public:
  FakeContactPoints(FakeKeysteadActor& actor, services::ActorRequestIdentity identity);
  // The routes of one caller behind a service of another fake (the
  // development stack's actor origin), which checks the caller's gateway
  // proof of each request itself and hands the request over through
  // `answer_checked`; this one installs no routes of its own.
  struct ProofCheckedByServer {};
  FakeContactPoints(FakeKeysteadActor& actor, services::ActorRequestIdentity identity, ProofCheckedByServer);

  // The answer to a request whose gateway proof the serving fake found good
  // for this caller: at the contact-point route listing, reading and
  // applying (an apply names an intent this fake issued, so one issued
  // elsewhere is refused); at the contact intent route a new intent; at an
  // intent's own address (one this fake issued) its reading and its
  // consumption. None for any other route or intent.
  std::optional<ScriptedAnswer> answer_checked(const ReceivedRequest& request);

  // The public contact records held, one per subject and scope.
  std::vector<json::Value> records() const;
  // What outlasts a restart of the service: the records held (intents in
  // flight are not kept); and back, refused (false, changing nothing) when
  // it is not such a state.
  json::Value saved_records() const;
  bool restore_records(const json::Value& saved);
  static bool records_readable(const json::Value& saved);
  // Intents issued, consumed and changes applied so far.
  int issued() const;
  int consumed() const;
  int applied() const;
  // The error codes of refused requests, in order.
  std::vector<std::string> refusals() const;
  // Marks an issued intent consumed, as if an earlier attempt's consume
  // reached the service.
  void mark_consumed(const std::string& intent_id);

  // Seconds an issued intent lives, from the time of `clock`.
  std::atomic<int> intent_lifetime_seconds = 120;
  // The service's clock (set before the first request); a test that holds
  // the desktop's clock still hands it here, so that slow runs never see an
  // intent expire.
  const Clock* clock = &system_clock();
  // Answers this many apply requests with 503 first.
  std::atomic<int> apply_failures = 0;
  // Answers this many intent requests with 503 first.
  std::atomic<int> issue_failures = 0;
  // Applies the change but answers a receipt naming another principal.
  std::atomic<bool> spoil_receipt = false;
  // Answers a refusal whose error is this text instead of a code.
  std::optional<std::string> refusal_text;

 private:
  struct Issued {
    signing::KeysteadSigningIntent intent;
    json::Value request;
    bool consumed = false;
    std::optional<std::string> intentHash;
  };

  ScriptedAnswer points(const ReceivedRequest& request);
  ScriptedAnswer issue(const ReceivedRequest& request);
  ScriptedAnswer consume(const ReceivedRequest& request, const std::string& intent_id);
  ScriptedAnswer read_intent(const ReceivedRequest& request, const std::string& intent_id);
  ScriptedAnswer apply(const json::Value& body);
  ScriptedAnswer refuse(int status, std::string code);
  bool proof_holds(const ReceivedRequest& request) const;
  static std::string key_of(const json::Value& subject, const json::Value& scope);
  static std::optional<std::map<std::string, json::Value>> read_records(const json::Value& saved);

  FakeKeysteadActor& actor_;
  services::ActorRequestIdentity identity_;
  bool proof_checked_by_server_ = false;
  mutable std::mutex lock_;
  std::map<std::string, json::Value> heads_;
  std::map<std::string, Issued> intents_;
  std::vector<std::string> refusals_;
  int issued_ = 0;
  int consumed_ = 0;
  int applied_ = 0;
};

}  // namespace quillmarsh::test_support
