#pragma once

// The program's own authentication agent for the system's authorization
// authority (polkit), for a session that has none of its own (a bare X
// server, a session without a desktop shell). When the authority needs the
// person to authenticate, this agent shows what is asked and why and asks
// for the person's password; the password goes to the system's own
// authentication helper, and the approval comes from PAM through that
// helper, never from this program: the agent cannot approve anything by
// itself.
//
// One attempt per request: a wrong password or a dismissed prompt refuses
// that one use, and the program asking may ask again.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/secret.hpp"
#include "quillmarsh/platform/error.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::platform {

struct AuthenticationPrompt {
  std::string action_id;  // the action the authority asks about
  std::string message;    // the action's own message, from its action file
  // What the program that asked gave with its request (for a protected key:
  // "key", "use", and "title", "friendly-name", "description" when set).
  std::map<std::string, std::string> details;
  std::string user_name;  // whose password is asked
  std::string request;    // the authentication helper's own prompt ("Password: ")
  bool echo = false;      // whether what is typed may be shown
  // Set once the authority withdrew the request (or it ended otherwise):
  // the prompt may close, as any answer now goes nowhere.
  std::shared_ptr<const std::atomic<bool>> withdrawn;
};

// Asks the person. Called on a thread of its own, which may block until the
// person answers; nullopt when the person cancelled.
using PasswordAsker = std::function<std::optional<SecretString>(const AuthenticationPrompt&)>;

// An authentication the authority asked this program's agent for, to be
// answered by another program of this user (a service that has no window
// hands it to the desktop's dialog). `prompt` carries what the authority
// gave (the action, its message, the details, whose password), not yet the
// helper's own request; `cookie` names the authentication to the authority.
// The cookie approves nothing by itself: the system's authentication helper
// that reports it to the authority does so only once PAM took the user's
// password.
struct HandedAuthentication {
  AuthenticationPrompt prompt;
  std::string cookie;
};

// Hands one authentication over and returns once it is answered: true when
// the program it went to ran the authentication (whatever PAM decided),
// false when nobody answered it. Called on a thread of its own.
using AuthenticationHandOver = std::function<bool(const HandedAuthentication&)>;

// How the program an authentication was handed to answered it.
enum class HandedAnswer {
  authenticated,      // PAM took the user's password; the helper told the authority
  not_authenticated,  // a wrong password, or the helper failed
  cancelled,          // the person cancelled, or no helper could run
};

class AuthenticationAgent {
 public:
  // Registers the agent with the authority on the system bus for this
  // process's login session, or for this process alone where no login
  // session is known. Fails when the authority cannot be reached or an
  // agent is already registered for the session (then that one asks). The
  // authority forgets every agent when it restarts: the agent watches its
  // name and registers again as it comes back, and calls `lost` (on a
  // thread of its own) where it cannot, as another program's agent may have
  // taken the session in between; an authentication open when the authority
  // leaves the bus ends as withdrawn, so its prompt closes.
  static PlatformResult<std::unique_ptr<AuthenticationAgent>> start(PasswordAsker ask,
                                                                    std::function<void()> lost = {});

  // Registers the agent for one process of this user that this program
  // started and has not reaped (`pid`), before the child asks for anything:
  // polkit asks the agent registered for a process before any other and
  // keeps one agent a process, so from then on no other process of the user
  // can be asked for it, word its prompt or answer it. busy when an agent is
  // already registered for that process (another program got there first);
  // not_found when the authority cannot be reached. The authority's name is
  // watched from before the registration: where it loses its owner while
  // the child runs (the authority ended or restarted and forgot this agent,
  // and another program's registration could come first as it comes back),
  // the agent ends the child at once and never registers for it again;
  // authority_lost() then says so, and the caller refuses the operation with
  // kApprovalAuthorityUnreachable. The registration is given back once the
  // child has ended and before it is reaped, while the authority can still
  // tell whose process it was.
  static PlatformResult<std::unique_ptr<AuthenticationAgent>> start_for_child(int pid, PasswordAsker ask);

  // Registers the agent for this very process, for a program that runs
  // outside every login session (a service its user's service manager
  // starts) and asks the authority about itself: from then on polkit asks
  // this agent about this process and refuses any other program's agent
  // for it. Each authentication is handed over as it comes (the person
  // answers it elsewhere). The authority forgets every agent when it
  // restarts: the agent then registers again at once, and calls `lost` (on
  // a thread of its own) where it cannot, as another program's agent may
  // have taken the process in between; the program must then ask the
  // authority about itself no more. An authority that leaves the bus
  // withdraws nothing itself: every authentication handed over and not yet
  // answered then ends as withdrawn, so the program answering it closes its
  // prompt. busy when another program registered an agent for this process
  // first; not_found when the authority cannot be reached or refused the
  // registration for any other cause.
  static PlatformResult<std::unique_ptr<AuthenticationAgent>> start_for_own_process(AuthenticationHandOver hand_over,
                                                                                    std::function<void()> lost);

  // For an agent of a child or of this very process: whether the authority
  // it registered with has lost its owner since the registration (while the
  // child ran, so that the agent ended it, or since: the bus is asked, so a
  // program that was stopped until its child ended, or across the
  // authority's restart, learns it as well).
  bool authority_lost() const;
  // For an agent of a child or of this very process: the authority's unique
  // bus name as the (first) registration was in place. A program hands it to
  // the key guard with its uses (KeyStorageSettings::approval_authority), so
  // a restarted authority, whoever registered with it, is asked nothing. For
  // an agent of this very process, the name of a restarted authority once
  // the agent registered again with it (the bus still naming that owner
  // after the registration shows it went there): until then, the old one.
  std::string authority_owner() const;
  // authority_owner() as it is whenever it is called, also from another
  // thread and after the agent went (then the last name it held): for a
  // program whose key uses each name the authority as they start
  // (KeyStorageSettings::read_approval_authority).
  std::function<std::string()> authority_owner_reader() const;

  ~AuthenticationAgent();
  AuthenticationAgent(const AuthenticationAgent&) = delete;
  AuthenticationAgent& operator=(const AuthenticationAgent&) = delete;

  struct State;

 private:
  explicit AuthenticationAgent(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The asker that answers the approvals of the helpers this program starts
// (the desktop's own dialog); none until the program sets one, and again
// once it sets an empty one. `helpers_keys` is where those helpers' keys
// live, as the installation gives them (none where its settings could not
// be read), and it alone decides whether a helper may begin where this
// program's agent cannot register for it for a cause other than another
// program's agent (no system bus, no authority, a time-out): where they are
// the key guard's (a guard socket is named), or unknown, the helper begins
// only once this program's agent holds its process, since every protected
// use of its keys asks the authority, reached by the guard, of whichever
// agent holds the process by then, and that may be another program's,
// registered after the start; where no guard is named, nothing they use
// asks the authority and they begin without an agent of this program's. No
// caller chooses that apart from what it says of the keys.
void set_child_approval_asker(PasswordAsker ask, const std::optional<KeyStorageSettings>& helpers_keys);

// What a program that starts a helper which may ask for an approval does
// between starting it and letting it begin (the helper waits for its start
// on its standard input): registers this program's agent for the child's
// process with the asker set above. busy when another program registered an
// agent for the child first: the caller then ends the child and refuses the
// operation with kApprovalTakenByAnotherProgram. Where the helpers' keys
// are the key guard's or unknown, not_found when no asker is set or the
// registration failed for any other cause: the caller ends the child and
// refuses the operation with kApprovalAuthorityUnreachable. Else null in
// both cases, and the child may begin. Once the child has ended, an agent
// whose authority_lost() holds tells the caller the authority it registered
// with is gone: what the child was asked after that was asked of nobody of
// this program's. A signing is then refused with
// kApprovalAuthorityUnreachable whatever the child answered; a custody
// request keeps what the child answered before it ended (the key guard asks
// only the authority named to the child, while it owns the authority's
// name, so an approval the child had was this agent's), and is refused so
// only where the child gave no answer or refused.
PlatformResult<std::unique_ptr<AuthenticationAgent>> answer_approvals_of_child(int pid);

// The unique bus name that owns the system's authorization authority's name
// now (an authority the bus starts on demand is started first); empty when
// none does or the system bus cannot be reached. A program
// that starts a helper reads it before the start and hands it to the helper
// in kApprovalAuthorityVariable; once its agent holds the child it checks
// that the agent registered with that very authority (authority_owner()),
// else it ends the child and refuses with kApprovalAuthorityUnreachable.
std::string approval_authority_now();
// The helper's environment variable that names that authority; the helper
// hands it to the key guard (KeyStorageSettings::approval_authority).
inline constexpr std::string_view kApprovalAuthorityVariable = "QUILLMARSH_APPROVAL_AUTHORITY";

// Answers an authentication another program of this user handed here: runs
// the system's authentication helper for its cookie, asks `ask` for the
// password the helper asks for, and returns once the helper has finished.
// Blocks its caller throughout.
HandedAnswer answer_handed_authentication(const HandedAuthentication& handed, const PasswordAsker& ask);

inline constexpr std::string_view kApprovalTakenByAnotherProgram =
    "another program tried to answer the approval of this operation; the operation was refused";
inline constexpr std::string_view kApprovalAuthorityUnreachable =
    "the system's authorization authority could not be reached to ask the approval of this operation; the operation "
    "was refused";

// The sentence an operation is refused with where answer_approvals_of_child
// failed with `error`.
std::string_view child_approval_refusal(const PlatformError& error);

}  // namespace quillmarsh::platform
