#pragma once

// Per-use approval through the system's authorization authority: polkit's
// org.freedesktop.PolicyKit1.Authority.CheckAuthorization on the system bus,
// asked for one calling process. The authority finds the person's
// authentication agent, which asks for the person's password; the answer
// comes from PAM, never from this program.
//
// Polkit asks the agent registered for the subject it is given. Any process
// of the caller's uid may register one for the caller's process, and would
// then word and answer the prompt; only a process of the login session may
// register the session's, and the session has its own (the desktop shell's).
// So the subject is the caller's login session wherever the login manager
// knows one of the caller's own user, and the process only where it knows
// none.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quillmarsh/platform/presence.hpp"

namespace quillmarsh::platform::detail {

// The process the authorization is for, as polkit's "unix-process" subject
// names it: the start time pins the pid to one process.
struct AuthoritySubject {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot, /proc/<pid>/stat field 22
  std::uint32_t uid = 0;
};

// The login session a process is in, as the system's login manager keeps
// it: logind reads it from the kernel's record of the process (its control
// group), which no process of the user can move into another session. Never
// anything the process says of itself.
struct LoginSession {
  std::string id;
  std::uint32_t user = 0;  // whose session it is
};

class LoginSessions {
 public:
  enum class Found {
    session,  // the process is in `session`
    none,     // in no session, or the system keeps no login sessions
    unknown,  // the login manager is there but did not say
  };
  struct Lookup {
    Found found = Found::none;
    LoginSession session;
  };
  virtual ~LoginSessions() = default;
  virtual Lookup session_of(std::uint32_t pid) = 0;
};

// logind (org.freedesktop.login1) on the system bus the approvals use: none
// where no login manager is on it.
std::shared_ptr<LoginSessions> system_login_sessions();

// The words the action's message shows after "to": the program's own fixed
// words for the operation it runs, or kUnnamedOperation for a use that named
// none (never an empty hole in the sentence).
inline constexpr std::string_view kUnnamedOperation = "do an operation it did not name";
std::string approval_operation_words(std::string_view purpose);

class PolkitPresenceApprover final : public PresenceApprover {
 public:
  PolkitPresenceApprover(AuthoritySubject subject, std::string action_id, std::chrono::seconds timeout,
                         std::shared_ptr<LoginSessions> sessions = system_login_sessions())
      : subject_(subject), action_id_(std::move(action_id)), timeout_(timeout), sessions_(std::move(sessions)) {}

  // Approved only when the authority says authorized; Cancelled when the
  // person dismissed the dialog, no agent could ask, the authority cannot
  // be reached, the login manager could not say the caller's session, or
  // the caller ended; TimedOut when nobody answered in time (the check is
  // then cancelled at the authority); Declined for every other refusal.
  PresenceOutcome request_presence(const PresenceRequest& request) override;

 private:
  AuthoritySubject subject_;
  std::string action_id_;
  std::chrono::seconds timeout_;
  std::shared_ptr<LoginSessions> sessions_;
};

}  // namespace quillmarsh::platform::detail
