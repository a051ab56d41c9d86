#pragma once

// The sibling application's own device account, as the stand-in actor
// service hands it to that application: "POST
// /stand-in/device-account/sibling-accounts" answers the signed account-sync
// assertion of a second device account beside the one the ready Keystead
// host's account holds (its own registration, account space and family, in
// the same realm), which the development installation's sibling application
// (quillmarsh-stand-in-chatterly `synchronize`) hands to the account service.
// The account service then holds two device accounts, none of them selected,
// as it does on a computer where both applications were signed in: the
// desktop asks the person which one to use. 409 until a host of this
// computer holds an account. Nothing of it is kept: each answer is signed
// afresh, at a new revision.

#include <string_view>

#include "tests/support/fake_http_service.hpp"
#include "tests/support/native_keystead_actors.hpp"

namespace quillmarsh::test_support {

class StandInSiblingAccount {
 public:
  static constexpr std::string_view kPath = "/stand-in/device-account/sibling-accounts";
  // The second account's label, as the person sees it among the choices.
  static constexpr std::string_view kLabel = "Chatterly account";

  StandInSiblingAccount(NativeKeysteadActors& actors, FakeHttpService& actor_service);
  StandInSiblingAccount(const StandInSiblingAccount&) = delete;
  StandInSiblingAccount& operator=(const StandInSiblingAccount&) = delete;

 private:
  ScriptedAnswer sibling_account();

  NativeKeysteadActors& actors_;
};

}  // namespace quillmarsh::test_support
