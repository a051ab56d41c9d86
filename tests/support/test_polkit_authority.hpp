#pragma once

// A stand-in for the system's authorization authority (polkitd) where none
// can run: a private bus of its own (dbus-daemon with a bus configuration of
// the test's) on which this object answers polkit's
// org.freedesktop.PolicyKit1.Authority interface exactly as polkitd is
// called: CheckAuthorization with a "unix-process" subject, and
// CancelCheckAuthorization. Answers are scripted in order; every check is
// recorded so tests see what the caller asked for and for whom.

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
    ask_agent,
  };

  struct Check {
    std::string subject_kind;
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

  // The answers to the next checks, in order; once they run out, refuse.
  void script(std::vector<Answer> answers);
  // Answers every check the script does not, on the authority's own thread
  // (which it may block while someone is asked).
  void answer_with(std::function<Answer(const Check&)> answerer);
  std::vector<Check> checks() const;
  std::vector<std::string> cancelled_ids() const;

  // Authentication agents as registered: the subject's kind and pid, and
  // the agent's object path; unregistered ones are removed.
  struct Agent {
    std::string sender;
    std::string subject_kind;
    std::uint32_t pid = 0;
    std::string object_path;
  };
  std::vector<Agent> agents() const;
  // Every response the authentication helper sent (cookie and uid it named).
  std::vector<std::pair<std::string, std::uint32_t>> agent_responses() const;

  struct State;

 private:
  TestPolkitAuthority() = default;

  std::string address_;
  pid_t bus_pid_ = -1;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The start time of a process as /proc/<pid>/stat gives it (field 22).
std::uint64_t process_start_time_of(pid_t pid);

}  // namespace quillmarsh::testing
