#pragma once

// The authentication service's side of a remote device enrollment, added to
// a FakeNativeAccount. It checks what the real service would before it
// answers: the body written compactly with exactly its members in byte
// order, an invitation it issued, the app instance's DER signature over the
// four-line action text (verified with the public key the authorization
// query names), one authorization query per invitation, and on "result" the
// PKCE verifier against the query's challenge. The inviting device is the
// test: it approves an invitation when it chooses. The code delivered on
// "result" is exchanged at the account fake like a browser sign-in's code.
//
// An invitation may also come from a signed-in device: it is then tied to
// the account of the session whose access token asked for it, only a
// session of that account sees its code and approves it, and the device
// enrolled through it joins that account.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/fake_native_account.hpp"

namespace quillmarsh::test_support {

struct EnrollmentActionCheck {
  std::string action;
  bool shape_ok = false;
  bool signature_ok = false;
  bool binding_ok = false;  // the invitation is known and keeps its first query
};

class FakeRemoteEnrollment {
 public:
  explicit FakeRemoteEnrollment(FakeNativeAccount& account);

  // A new invitation's link ("quillmarsh://device-enrollment/den_…").
  std::string invite();
  // The inviting device approves what was proposed against the invitation.
  void approve(const std::string& invitation_id);
  // The display code the inviting device shows, once proposed.
  std::string display_code(const std::string& invitation_id) const;

  // The same, asked by the session holding `token`: an invitation's link
  // only for a session the account fake issued; its display code and its
  // approval only for a session of the account it was made for (empty /
  // false otherwise).
  std::optional<std::string> invite_as(std::string_view token);
  std::string display_code_as(std::string_view token, const std::string& invitation_id) const;
  bool approve_as(std::string_view token, const std::string& invitation_id);
  // Changes every answer of this action before it is sent ("" for all).
  void spoil(std::string action, std::function<void(json::Value::Object&)> spoil);
  // Answers every action with this status and body instead.
  void script(int status, std::string body);
  // The seconds from now that a review expires at.
  void set_review_lifetime_seconds(int seconds);

  std::vector<EnrollmentActionCheck> checks() const;

  // What outlasts a restart of the service: the invitations issued, each
  // with its bound query, its progress and the account it was made for;
  // and back (false, changing nothing, when it is not such a state).
  json::Value saved_invitations() const;
  bool restore_invitations(const json::Value& saved);

 private:
  struct Invitation {
    std::string query;  // bound by the first proposal
    bool approved = false;
    bool confirmed = false;
    bool delivered = false;
    // The inviting session's account (none: an invitation of the test's own).
    std::optional<FakeNativeAccount::HeldAccount> account;
  };
  // The invitation when the session of `token` is of its account.
  const Invitation* invitation_of_account(std::string_view token, const std::string& invitation_id) const;

  ScriptedAnswer on_action(const ReceivedRequest& request);

  FakeNativeAccount& account_;
  mutable std::mutex mutex_;
  std::map<std::string, Invitation> invitations_;
  std::map<std::string, std::function<void(json::Value::Object&)>> spoilers_;
  std::optional<std::pair<int, std::string>> scripted_;
  int review_lifetime_ = 300;
  std::vector<EnrollmentActionCheck> checks_;
};

}  // namespace quillmarsh::test_support
