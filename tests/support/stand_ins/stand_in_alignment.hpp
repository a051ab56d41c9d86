#pragma once

// The existing Keystead host of an account at the stand-in services: what
// approves a computer that signed in to that account in the browser, as the
// person's phone does after scanning the computer's approval QR and
// comparing its short code. Whoever holds the short code the computer shows
// asks the stand-in actor, at kApprovalPath, to take the host's approval
// (the one a developer or a real-window test gives, in place of the phone):
// the host signs its decision over exactly that pending alignment, and the
// actor approves the alignment only under a good signature of the account's
// host. The assertion the actor then hands the computer is signed by the
// actor, and the authentication service trades it for a session of the same
// account only under that signature, once. The computer's own checks are
// unchanged: it sees what the real services would answer.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "tests/support/alignment_fake_services.hpp"
#include "tests/support/fake_native_account.hpp"

namespace quillmarsh::test_support {

class StandInAlignment {
 public:
  // Where a POST {"shortCode": "<the code the computer shows>"} hands the
  // host's approval to the actor; 200 with {"state":"approved"}, else an
  // error naming why.
  static constexpr std::string_view kApprovalPath = "/stand-in/keystead/alignment/approvals";

  StandInAlignment(AlignmentFakeActor& actor, AlignmentFakeUserauthExchanges& exchanges, FakeNativeAccount& account);

 private:
  ScriptedAnswer on_approval(const ReceivedRequest& request);
  std::optional<json::Value> session_answer(const json::Value& assertion);

  AlignmentFakeActor& actor_;
  FakeNativeAccount& account_;
  std::mutex mutex_;
  // Assertions the actor issued and the authentication service has not yet
  // traded, by their signature.
  std::set<std::string> unused_assertions_;
};

}  // namespace quillmarsh::test_support
