#pragma once

// The authentication service's side of an actor authority transition, for
// `make run` and the real-window runs: a session the account fake issued is
// moved from the stand-in actor to the second stand-in actor origin (another
// listener of the same stand-in actor, with a certificate of its own, as a
// replica of the protected realm serves the same accounts). The preparation
// answers only the session's own bearer and only a move to that origin (any
// other replacement Actor is not one the service knows: 404); it is the
// preparation the command tests' transition fake gives, bound to the
// session. The execution applies only a prepared transition of that very
// session whose native approval carries a proof: the session moves under a
// new token with a signed routing attestation (the old token is good no
// longer), and the receipt names the replacement session at the second
// origin.
//
// At kControlPath (on the actor origin) a development run reads what the
// service received (GET: {"preparations", "executions", "applied"}) and
// makes the next executions fail as an outage would (POST
// {"executionFailures": n}: that many answer 503 first), so that the person
// meets the retained transition and its retry. Kept in memory only.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/session/transition_response.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_native_account.hpp"

namespace quillmarsh::test_support {

class StandInAuthorityTransition {
 public:
  static constexpr std::string_view kControlPath = "/stand-in/authority-transition";

  // Serves the two routes on `userauth` and the control route on
  // `actor_service`; sessions move from `actor_origin` to
  // `second_actor_origin`.
  StandInAuthorityTransition(FakeHttpService& userauth, FakeNativeAccount& account, FakeHttpService& actor_service,
                             std::string actor_origin, std::string second_actor_origin);
  StandInAuthorityTransition(const StandInAuthorityTransition&) = delete;
  StandInAuthorityTransition& operator=(const StandInAuthorityTransition&) = delete;

 private:
  ScriptedAnswer prepare(const ReceivedRequest& request);
  ScriptedAnswer execute(const ReceivedRequest& request);
  ScriptedAnswer control(const ReceivedRequest& request);

  FakeNativeAccount& account_;
  std::string actor_origin_;
  std::string second_actor_origin_;
  std::mutex mutex_;
  // The prepared transitions by request digest, with the app instance whose
  // session prepared them.
  std::map<std::string, std::pair<std::string, session::TransitionExpectation>> prepared_;
  int execution_failures_ = 0;
  std::size_t preparations_ = 0;
  std::size_t executions_ = 0;
  std::size_t applied_ = 0;
};

}  // namespace quillmarsh::test_support
