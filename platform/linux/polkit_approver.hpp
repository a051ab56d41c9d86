#pragma once

// Per-use approval through the system's authorization authority: polkit's
// org.freedesktop.PolicyKit1.Authority.CheckAuthorization on the system bus,
// asked for one calling process. The authority finds the person's
// authentication agent, which asks for the person's password; the answer
// comes from PAM, never from this program.
//
// Polkit asks the agent registered for the process it is asked about, or
// else the agent of that process's login session. The subject is always the
// caller's process ("unix-process"), never its session: the system's
// polkitd cannot take a "unix-session" subject in a check and ends on it.
// Any process of the caller's uid may register an agent for the caller's
// process, but polkit keeps one agent a process: the program that starts a
// caller registers its own for the child's process before the child asks
// anything (AuthenticationAgent::start_for_child), so no other one can.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quillmarsh/platform/presence.hpp"

// As the system bus library declares it.
typedef struct _GDBusConnection GDBusConnection;

namespace quillmarsh::platform::detail {

// The unique bus name that owns the authorization authority's name on `bus`
// now; empty when none does, or the bus is null or cannot say.
std::string polkit_authority_owner(GDBusConnection* bus);

// The process the authorization is for, as polkit's "unix-process" subject
// names it: the start time pins the pid to one process.
struct AuthoritySubject {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot, /proc/<pid>/stat field 22
  std::uint32_t uid = 0;
};

// The words the action's message shows after "to": the program's own fixed
// words for the operation it runs, or kUnnamedOperation for a use that named
// none (never an empty hole in the sentence).
inline constexpr std::string_view kUnnamedOperation = "do an operation it did not name";
std::string approval_operation_words(std::string_view purpose);

class PolkitPresenceApprover final : public PresenceApprover {
 public:
  // `authority`: the unique bus name of the one authority to ask, or empty
  // for whichever owns the authority's well-known name.
  PolkitPresenceApprover(AuthoritySubject subject, std::string action_id, std::chrono::seconds timeout,
                         std::string authority = {})
      : subject_(subject), action_id_(std::move(action_id)), timeout_(timeout), authority_(std::move(authority)) {}

  // Approved only when the authority says authorized; Cancelled when the
  // person dismissed the dialog, no agent could ask, or the authority
  // cannot be reached, or the authority named does not own the authority's
  // name (then nobody is asked); TimedOut when nobody answered in time (the
  // check is then cancelled at the authority); Declined for every other
  // refusal.
  PresenceOutcome request_presence(const PresenceRequest& request) override;

 private:
  AuthoritySubject subject_;
  std::string action_id_;
  std::chrono::seconds timeout_;
  std::string authority_;
};

}  // namespace quillmarsh::platform::detail
