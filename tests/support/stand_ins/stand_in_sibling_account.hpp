#pragma once

// The sibling application's own device account, as the stand-in actor
// service hands it to that application: "POST
// /stand-in/device-account/sibling-accounts" answers the signed account-sync
// assertion of the account Chatterly is signed in to on this computer (its
// own registration, account space and family, aligned, selected as an
// account the actor asserts alone is), which the development installation's
// sibling application (quillmarsh-stand-in-chatterly `synchronize`) hands to
// the account service. With {"appInstanceId": <the sibling's>} the record
// lists that app instance as active and as an active enrollment host, so the
// sibling can be the source of another application's bootstrap. Beside the
// desktop's own account, the account service then holds two and selects
// neither, as on a computer where both applications were signed in: the
// desktop asks which one to use. On a computer with no account yet it is
// the only one, and the desktop is offered to continue with Chatterly.
// Nothing of it is kept: each answer is signed afresh, at a new revision.

#include <mutex>
#include <string_view>

#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_keystead_actor.hpp"

namespace quillmarsh::test_support {

class StandInSiblingAccount {
 public:
  static constexpr std::string_view kPath = "/stand-in/device-account/sibling-accounts";
  // The account's label, as the person sees it among the choices.
  static constexpr std::string_view kLabel = "Chatterly account";
  static constexpr std::string_view kDeviceAccountId = "dacc_chatterly_stand_in";

  explicit StandInSiblingAccount(FakeHttpService& actor_service);
  StandInSiblingAccount(const StandInSiblingAccount&) = delete;
  StandInSiblingAccount& operator=(const StandInSiblingAccount&) = delete;

 private:
  ScriptedAnswer sibling_account(const ReceivedRequest& request);

  std::mutex mutex_;
  // Signs as the stand-in actor signs every account record; serves nothing.
  FakeKeysteadActor signer_;
};

}  // namespace quillmarsh::test_support
