#pragma once

// Remote device enrollment at the stand-in authentication service: the
// routes a joining desktop calls (the remote enrollment fake's, with all its
// checks), and the inviting device, played by whoever holds the display code
// the joining desktop shows (a developer or a real-window test). The
// inviting device is a person signed in on the service's web page on another
// device: a session of an account the stand-in made for it. At
// kInvitationsPath that session asks for an invitation, which is tied to its
// account; at kApprovalsPath it approves the request proposed against the
// invitation, only when the code it is given is the one that request shows
// (the person compared the two screens). The desktop enrolled through the
// invitation joins that account.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/support/fake_native_account.hpp"
#include "tests/support/fake_remote_enrollment.hpp"

namespace quillmarsh::test_support {

class StandInEnrollment {
 public:
  // A POST (no body) answers 201 with {"invitation": "quillmarsh://device-
  // enrollment/den_…", "principalId", "accountSpaceId"}: the link and the
  // account it joins. With {"personaDisplayName": "…"} the person first
  // made that Persona on the signed-in device (once; later invitations keep
  // it), and the joining desktop is offered it to choose.
  static constexpr std::string_view kInvitationsPath = "/stand-in/device-enrollment/invitations";
  // A POST {"invitationId": "den_…", "displayCode": "<the code the desktop
  // shows>"} answers 200 with {"state":"approved"}, else an error naming why.
  static constexpr std::string_view kApprovalsPath = "/stand-in/device-enrollment/approvals";

  explicit StandInEnrollment(FakeNativeAccount& account);

  // The invitations and the inviting device's session, kept across a
  // restart of the stack; and back (false, changing nothing, when the state
  // is malformed).
  json::Value saved_state() const;
  bool restore_state(const json::Value& state);

 private:
  ScriptedAnswer on_invitation(const ReceivedRequest& request);
  ScriptedAnswer on_approval(const ReceivedRequest& request);

  FakeNativeAccount& account_;
  FakeRemoteEnrollment enrollment_;
  mutable std::mutex mutex_;
  // The web page's session on the inviting device (made on first use), and
  // whether the person made a Persona there.
  std::string inviting_session_;
  bool inviting_persona_ = false;
};

}  // namespace quillmarsh::test_support
