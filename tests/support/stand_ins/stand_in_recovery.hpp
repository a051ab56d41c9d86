#pragma once

// The stand-in actor's answers to the Recovery view's first looks, for
// `make run` and the real-window runs: the witness of each caller's
// protected native credential (status, enroll and revoke), and the
// protected-profile enrollment proposals waiting for the caller, served by
// the enrollment fake of the command tests (none are ever proposed here).
// A request is answered only with a gateway proof the authentication
// service vouched for exactly that request of the caller's session, as the
// real actor service accepts it. The witnesses outlast a restart of the
// stack through the services' state file (saved_state, restore_state).

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_protected_profile_enrollment.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/native_keystead_actors.hpp"

namespace quillmarsh::test_support {

class StandInRecovery {
 public:
  // Serves the routes on `actor_service` (the stand-in's actor origin),
  // ahead of the origin's other answers.
  StandInRecovery(const FakeUserauth& userauth, NativeKeysteadActors& actors, FakeHttpService& actor_service);
  StandInRecovery(const StandInRecovery&) = delete;
  StandInRecovery& operator=(const StandInRecovery&) = delete;

  // Every caller's witness, by caller; and back (false, changing nothing,
  // when the state is malformed).
  json::Value saved_state() const;
  bool restore_state(const json::Value& state);

 private:
  ScriptedAnswer witness(const ReceivedRequest& request);
  ScriptedAnswer proposals(const ReceivedRequest& request);

  const FakeUserauth& userauth_;
  NativeKeysteadActors& actors_;
  mutable std::mutex mutex_;
  // Per caller: the witness the service holds (absent: not enrolled).
  std::map<std::string, json::Value::Object> witnesses_;
  std::map<std::string, std::unique_ptr<FakeProtectedProfileEnrollment>> enrollments_;
};

}  // namespace quillmarsh::test_support
