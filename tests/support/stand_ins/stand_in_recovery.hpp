#pragma once

// The stand-in actor's answers to the Recovery view's first looks, for
// `make run` and the real-window runs: the witness of each caller's
// protected native credential (status, enroll and revoke), and the
// protected-profile enrollment, served by the enrollment fake of the command
// tests with all its checks: none until the caller starts one; once
// started it is pending, and one proposal waits for this computer's member
// ("member-desktop") until its signed consent is accepted. At
// kEnrollmentControlPath a development run reads what the service received
// (GET: {"workflowStarts", "preparations", "accepted"}, summed over every
// caller).
// A request is answered only with a gateway proof the authentication
// service vouched for exactly that request of the caller's session, as the
// real actor service accepts it. The witnesses outlast a restart of the
// stack through the services' state file (saved_state, restore_state).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_protected_profile_enrollment.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/native_keystead_actors.hpp"

namespace quillmarsh::test_support {

class StandInRecovery {
 public:
  static constexpr std::string_view kEnrollmentControlPath = "/stand-in/protected-profile-enrollment";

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
  ScriptedAnswer enrollment(const ReceivedRequest& request);
  ScriptedAnswer enrollment_counts();

  const FakeUserauth& userauth_;
  NativeKeysteadActors& actors_;
  FakeHttpService& actor_service_;
  mutable std::mutex mutex_;
  // Per caller: the witness the service holds (absent: not enrolled).
  std::map<std::string, json::Value::Object> witnesses_;
  std::map<std::string, std::unique_ptr<FakeProtectedProfileEnrollment>> enrollments_;
};

}  // namespace quillmarsh::test_support
