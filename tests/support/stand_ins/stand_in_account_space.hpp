#pragma once

// The stand-in actor's account-space routes, for `make run` and the
// real-window runs: an identity leaving its shared account space on its own
// (the unlink review, the unlink and its status) and the partition of a
// connected view (each member's consent, the partition and its status),
// served for each principal by the account-space fake of the command tests
// with its checks: an unlink only for the review handed out, a partition
// only with consents issued here. The space is a shared view of two
// identities. A request is answered only with a gateway proof the
// authentication service vouched for exactly that request of the caller's
// session, and only on the caller's own principal's unlink routes.
//
// The other identities of the view are played at kControlPath, as their own
// computers would: POST {"partitionReview": {"otherPrincipalId"}} answers
// the review carrier the service hands every member of a partition that
// keeps the caller's group and moves that identity to a space of its own;
// POST {"partitionConsent": {"principalId"}} has that identity approve the
// last review handed out and answers its approval carrier. GET reads what
// was carried out: {"unlinks": [...], "partitions": [...]} (operation ids).
// Kept in memory only.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "tests/support/fake_account_space_actor.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_userauth.hpp"

namespace quillmarsh::test_support {

class StandInAccountSpace {
 public:
  static constexpr std::string_view kControlPath = "/stand-in/account-space";

  // Serves the control on `actor_service` (the stand-in's actor origin).
  StandInAccountSpace(FakeUserauth& userauth, FakeHttpService& actor_service);
  StandInAccountSpace(const StandInAccountSpace&) = delete;
  StandInAccountSpace& operator=(const StandInAccountSpace&) = delete;

  // The answer to a request of these routes for `caller`, whose proof the
  // origin found vouched for that request; none for any other request.
  std::optional<ScriptedAnswer> answer(const ReceivedRequest& request, const GatewayCaller& caller);

 private:
  FakeAccountSpaceActor& fake_for(const GatewayCaller& caller);
  ScriptedAnswer control(const ReceivedRequest& request);

  FakeUserauth& userauth_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<FakeAccountSpaceActor>> fakes_;  // by principal
  // The last partition review handed out: its fake and scope.
  FakeAccountSpaceActor* reviewed_ = nullptr;
  json::Value review_;
};

}  // namespace quillmarsh::test_support
