#pragma once

// A stand-in for the system's authorization authority (polkitd) where none
// can run: a private bus of its own (dbus-daemon with a bus configuration of
// the test's) on which this object answers polkit's
// org.freedesktop.PolicyKit1.Authority interface exactly as polkitd is
// called: CheckAuthorization with a "unix-process" subject, and
// CancelCheckAuthorization. A check with any other subject ends it, as it
// ends polkitd 122 (a "unix-session" subject trips an assertion there): the
// caller gets no answer and the authority's name leaves the bus. Answers
// are scripted in order; every check is recorded so tests see what the
// caller asked for and for whom. Agents register and are picked as polkitd
// does it. Once a test places a process in a login session, it also stands
// in for the login manager (logind's org.freedesktop.login1) on the same
// bus.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::testing {

// What an authentication agent shows for a check of `action_id`: the
// action's <message> in the policy file `policy` (its one place), each
// "$(name)" replaced by the check's detail of that name (by nothing when the
// check has none), as polkitd expands it. None when the file or the action's
// message cannot be read.
std::optional<std::string> polkit_action_message(const std::filesystem::path& policy, const std::string& action_id,
                                                 const std::map<std::string, std::string>& details);

class SocketFolder;

class TestPolkitAuthority {
 public:
  enum class Answer {
    authorize,  // authorized
    refuse,     // not authorized (the person failed to authenticate)
    dismiss,    // not authorized, "polkit.dismissed" = "true" (dialog closed)
    cancelled,  // the org.freedesktop.PolicyKit1.Error.Cancelled error
    silent,     // no answer until the caller cancels the check
    // Ask the registered authentication agent, as polkitd does for
    // auth_self: authorized only when the system's authentication helper
    // reported a successful authentication of the subject's user (as root)
    // before the agent finished; dismissed when the agent reported it was
    // cancelled; not authorized (with a challenge) when no agent is there.
    // The agent is polkitd's choice: the one registered for the process
    // (pid and start time), or else the one of the session the process is
    // placed in; a process placed in none has no other.
    ask_agent,
  };

  struct Check {
    std::string subject_kind;
    std::string session_id;  // of a "unix-session" subject
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    std::int32_t uid = -1;
    std::string action_id;
    std::map<std::string, std::string> details;
    std::uint32_t flags = 0;
    std::string cancellation_id;
  };

  // Starts the bus and the authority on it; null when either cannot start.
  static std::unique_ptr<TestPolkitAuthority> start(const std::filesystem::path& folder);
  ~TestPolkitAuthority();
  TestPolkitAuthority(const TestPolkitAuthority&) = delete;
  TestPolkitAuthority& operator=(const TestPolkitAuthority&) = delete;

  // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS of the program under test.
  const std::string& bus_address() const { return address_; }
  // The folder of the bus's socket "system_bus_socket", to stand as
  // /run/dbus where a program finds the system bus only there.
  const std::filesystem::path& bus_socket_folder() const;

  // The answers to the next checks, in order; once they run out, refuse.
  void script(std::vector<Answer> answers);
  // Answers every check the script does not, on the authority's own thread
  // (which it may block while someone is asked).
  void answer_with(std::function<Answer(const Check&)> answerer);
  // Answers every check the script does not later, through `reply` (from
  // any thread, once), leaving the authority to serve its other callers
  // meanwhile (an agent's unregistration among them). A check left
  // unanswered stays so until the authority ends; a reply after that is
  // dropped.
  using Reply = std::function<void(Answer)>;
  void answer_later_with(std::function<void(const Check&, Reply)> answerer);
  std::vector<Check> checks() const;
  std::vector<std::string> cancelled_ids() const;

  // False once a check ended it (as polkitd's abort ends polkitd).
  bool running() const;

  // Authentication agents as registered: the subject's kind and pid, and
  // the agent's object path; unregistered ones are removed. As polkitd, it
  // keeps one agent a subject ("An authentication agent already exists for
  // the given subject"), takes a process subject only of the registering
  // caller's own user (or from root) and a session subject only from a
  // process placed in that session.
  struct Agent {
    std::string sender;
    std::string subject_kind;
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    std::string session_id;
    std::string object_path;
  };
  std::vector<Agent> agents() const;
  // Every call that registered an agent or gave one back, taken or refused,
  // in the order the authority took them: "register" (either method) or
  // "unregister", and the agent as the call named it.
  struct AgentCall {
    std::string method;
    Agent agent;
  };
  std::vector<AgentCall> agent_calls() const;
  // The next registration for a process (for `pid`, where one is given)
  // finds an agent another program of the user registered for that process
  // just before (as one that watched for the process would), and is refused
  // as polkitd refuses it.
  void take_next_process_registration(pid_t pid = 0);
  // The next registration for the process `pid` is not answered: the
  // authority restarts instead (as restart() does), as a polkitd ends while
  // a registration is under way, one restart soon after another; the
  // registering caller is told its recipient left.
  void restart_at_next_registration(pid_t pid);
  // From now on every registration for a process other than the
  // registering one's own (a starter's for its child) is refused, as
  // polkitd refuses one it cannot take for a cause of its own (not that
  // another agent holds the process).
  void refuse_agents_for_other_processes();
  // As polkitd restarted (an upgrade): its name leaves the bus and comes
  // back with another unique name (a new process's connection), every agent
  // registered before is forgotten, and a check waiting for an agent's
  // answer ends unanswered. False when it could not take its name again.
  bool restart();

  // The login manager's record, as sd-login's files and the control group
  // give it to polkitd: `pid` is in the session `id` of `user` (in none for
  // an empty `id`). The first call puts the login manager's name
  // on the bus; processes not placed are in no session
  // (org.freedesktop.login1.NoSessionForPID).
  void place_in_session(pid_t pid, std::string id, uid_t user);
  // Every question to the login manager fails (AccessDenied) from now on.
  void fail_session_lookups();
  // Every response the authentication helper sent (cookie and uid it named).
  std::vector<std::pair<std::string, std::uint32_t>> agent_responses() const;
  // Reports the authentication of `cookie` as the system's setuid helper
  // does once PAM took the password of `uid` (which takes the test being
  // root); false when the authority refused it (no authentication of that
  // cookie is waiting, or the sender is not root).
  bool respond_as_helper(const std::string& cookie, std::uint32_t uid) const;

  struct State;

 private:
  TestPolkitAuthority() = default;

  // The bus's socket, short wherever `folder` lies: its clients reach it
  // only by a path within a socket address's bound.
  std::unique_ptr<SocketFolder> socket_folder_;
  std::string address_;
  pid_t bus_pid_ = -1;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// An authentication agent of a process of the test's own: registered on the
// bus for the subject it is given (as any process of the person's uid may
// register one for a process of that uid), it records what it is asked to
// show and, when it approves, reports the authentication as the system's
// setuid helper does (which takes the test being root). Unregistered when
// it goes.
class TestAuthenticationAgent {
 public:
  // `subject_kind` "unix-process" (with the pid's start time) or
  // "unix-session" (`session_id`). Null when it cannot register.
  static std::unique_ptr<TestAuthenticationAgent> start(const std::string& bus_address, std::string subject_kind,
                                                        pid_t pid, std::string session_id, bool approve);
  ~TestAuthenticationAgent();
  TestAuthenticationAgent(const TestAuthenticationAgent&) = delete;
  TestAuthenticationAgent& operator=(const TestAuthenticationAgent&) = delete;

  // The action and the details of every authentication it was asked for.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> asked() const;

  struct State;

 private:
  TestAuthenticationAgent() = default;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A program of the person's uid that answers as the authority does: a
// connection of its own on the bus serving the authority's object, which
// approves every check it is sent, without owning the authority's name. A
// caller that took its unique name for the authority's would be approved by
// it, whoever asked the person.
class TestAuthorityImpostor {
 public:
  // Null when it cannot connect to the bus at `bus_address`.
  static std::unique_ptr<TestAuthorityImpostor> start(const std::string& bus_address);
  ~TestAuthorityImpostor();
  TestAuthorityImpostor(const TestAuthorityImpostor&) = delete;
  TestAuthorityImpostor& operator=(const TestAuthorityImpostor&) = delete;

  // Its connection's unique name on the bus.
  std::string unique_name() const;
  // How many checks it was sent.
  std::size_t checks() const;

  struct State;

 private:
  TestAuthorityImpostor() = default;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// While it lives, the helpers this process starts have their approvals
// asked by the authority on the bus `bus_address` (DBUS_SYSTEM_BUS_ADDRESS)
// and answered by a dialog that answers nothing, as where their keys are the
// key guard's; when it goes, the bus and the approvals are put back.
class ChildApprovalsThrough {
 public:
  explicit ChildApprovalsThrough(const std::string& bus_address);
  ~ChildApprovalsThrough();
  ChildApprovalsThrough(const ChildApprovalsThrough&) = delete;
  ChildApprovalsThrough& operator=(const ChildApprovalsThrough&) = delete;
};

// The start time of a process as /proc/<pid>/stat gives it (field 22).
std::uint64_t process_start_time_of(pid_t pid);

}  // namespace quillmarsh::testing
