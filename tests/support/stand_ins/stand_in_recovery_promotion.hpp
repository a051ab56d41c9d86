#pragma once

// The stand-in actor's side of catastrophic recovery, for `make run` and the
// real-window runs: the protected Actor takeover in its two steps (the
// preparation review and its signed approval, then the takeover review and
// its signed approval), served for each caller by the recovery fake of the
// command tests with all its checks: the reviews are bound to the caller's
// account and its ready host key, and an approval is accepted only when its
// signature verifies with that key over the message the review issued. A
// request is answered only with a gateway proof the authentication service
// vouched for exactly that request of the caller's session.
//
// At kControlPath a development run reads what the service received (GET:
// {"preparationRequests", "acceptedPreparations", "takeoverRequests",
// "acceptedTakeovers"}, summed over every caller) and makes the next
// approvals fail as an outage would (POST {"preparationApprovalFailures": n,
// "takeoverApprovalFailures": n}: that many of each answer 503 first), so
// that the person meets the retained state and its retry. The same POST may
// give "preparationLifetimeSeconds" (10 to 600; 60 when absent): how long
// the preparation authorizations issued after it last, so that a run meets
// one that has expired without waiting the full minute. Kept in memory
// only.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_recovery_actor.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/native_keystead_actors.hpp"

namespace quillmarsh::test_support {

class StandInRecoveryPromotion {
 public:
  static constexpr std::string_view kControlPath = "/stand-in/recovery-promotion";

  // Serves the routes on `actor_service` (the stand-in's actor origin),
  // ahead of the origin's other answers.
  StandInRecoveryPromotion(const FakeUserauth& userauth, NativeKeysteadActors& actors, FakeHttpService& actor_service);
  StandInRecoveryPromotion(const StandInRecoveryPromotion&) = delete;
  StandInRecoveryPromotion& operator=(const StandInRecoveryPromotion&) = delete;

 private:
  ScriptedAnswer review(const ReceivedRequest& request);
  ScriptedAnswer approval(const ReceivedRequest& request);
  ScriptedAnswer control(const ReceivedRequest& request);
  ScriptedAnswer counts();
  // The caller's recovery fake, made for its ready host on first use; none
  // while the caller has no ready host.
  FakeRecoveryActor* fake_for(const GatewayCaller& caller);

  const FakeUserauth& userauth_;
  NativeKeysteadActors& actors_;
  FakeHttpService& actor_service_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<FakeRecoveryActor>> fakes_;  // by caller
  // Failures to hand to the next approvals, whichever caller makes them.
  int preparation_approval_failures_ = 0;
  int takeover_approval_failures_ = 0;
  int preparation_lifetime_seconds_ = 60;
};

}  // namespace quillmarsh::test_support
