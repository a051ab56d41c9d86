#pragma once

// The public contact points of the stand-in actor service, for `make run`
// and the real-window runs: each caller's contact records, served by the
// contact fake of the contact-point command tests behind the stand-in's
// actor origin: listing and changing them through the contact intents the
// fake issues, attested as the caller's actor would and consumed with the
// caller's protected host signature. A request reaches a caller's records only with a gateway
// proof the authentication service vouched for exactly that request of that
// caller's session, as the real actor service accepts it; the fake then
// checks the management contract and that the request names the caller's
// own principal. The records outlast a restart of the stack through the
// services' state file (saved_state, restore_state).

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/fake_contact_points.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/native_keystead_actors.hpp"

namespace quillmarsh::test_support {

class StandInContacts {
 public:
  // Serves the contact-point route and the contact intent route on
  // `actor_service` (the stand-in's actor origin), ahead of the origin's
  // other answers, and each issued contact intent's own address from its
  // issue on.
  StandInContacts(const FakeUserauth& userauth, NativeKeysteadActors& actors, FakeHttpService& actor_service);
  StandInContacts(const StandInContacts&) = delete;
  StandInContacts& operator=(const StandInContacts&) = delete;

  // Every caller's records, by caller; and back (false, changing nothing,
  // when the state is malformed). A caller's restored records are its own
  // once it asks again.
  json::Value saved_state() const;
  bool restore_state(const json::Value& state);

 private:
  ScriptedAnswer answer(const ReceivedRequest& request);

  const FakeUserauth& userauth_;
  NativeKeysteadActors& actors_;
  FakeHttpService& actor_service_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<FakeContactPoints>> contacts_;
  // Records restored for callers that have not asked since.
  std::map<std::string, json::Value> restored_;
};

}  // namespace quillmarsh::test_support
