// Runs the authentication agent for the agent's tests, in a mount namespace
// of its own where the system bus is the test's private bus and PAM reads the
// test's configuration. The system's authentication helper this agent starts
// clears its environment and always reaches the standard system bus socket
// and PAM configuration, so only the mounts can point it at the test's.
//
//   quillmarsh-authentication-agent-probe <bus folder> <pam folder> [child | child-beside-own | pid <pid> | own |
//                                       answer <cookie>]
//
// Lines out: "registered", "refused <reason>", "ask <action> <user> <echo>",
// "detail <key>=<value>", "message <text>", "end", and "withdrawn" where a
// request it shows is withdrawn before it is answered (its prompt would
// close). Lines in: "answer <password>", "cancel", "quit". The plain mode
// registers for its session (as the desktop in a session with none) and
// says "lost" where it could not register again after the authority
// restarted. With "child" it is a starter: it starts a
// child that waits (sleep), says "child <pid>", and registers as that
// child's agent (as the desktop does for its helpers) at the line "start";
// once the child has ended it says "ended <signal N|exit N>" and "authority
// lost" (its agent ended the child as the authority lost its owner) or
// "authority kept"; the line "end child" ends the child.
// "child-beside-own" is a starter that first registers its own agent as
// the plain mode does (as the desktop does in a session with none) and keeps
// it meanwhile.
// With "pid <pid>" it registers for that process of its user (as any other
// program of the user may), as the desktop registers for a child. With "own" it registers for its own process
// and hands each authentication over (as a service without a window does):
// it says "handed <cookie>", "message <text>", "detail …", "end", and waits
// for "answered" or "unanswered"; it says "lost" where it could not register
// again after the authority restarted. With "answer <cookie>" it answers one
// handed authentication (as the desktop does for a service): it asks as
// above, then says "answer authenticated|not_authenticated|cancelled" and
// ends. In every mode that registers, the line "owner" has it say "owner
// <name>": the authority's unique bus name its agent holds as the one it
// registered with (AuthenticationAgent::authority_owner()). Whatever GLib or
// polkit's agent library warns of goes to the standard output as "glib
// <level> <message>", in the order it came among the other lines (the
// standard error is the test's /dev/null). Folders given as "-" are left as they are (no
// namespace, and the system bus DBUS_SYSTEM_BUS_ADDRESS names if any: a
// probe run by a person in a throwaway root of its own, or under another uid).

#include <glib.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/process.hpp"

namespace {

std::mutex lock;
std::condition_variable arrived;
std::deque<std::string> answers;
bool quitting = false;

void say(const std::string& line) {
  static std::mutex out;
  std::lock_guard hold(out);
  std::cout << line << std::endl;
}

// The libraries' warnings, each as one line of its own.
GLogWriterOutput say_logged(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return G_LOG_WRITER_HANDLED;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].value != nullptr) {
      message = fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                     : std::string(static_cast<const char*>(fields[i].value),
                                                   static_cast<std::size_t>(fields[i].length));
    }
  }
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  say(std::string("glib ") + ((level & G_LOG_LEVEL_WARNING) != 0 ? "warning " : "critical ") + message);
  return G_LOG_WRITER_HANDLED;
}

std::optional<quillmarsh::SecretString> ask(const quillmarsh::platform::AuthenticationPrompt& prompt) {
  say("ask " + prompt.action_id + " " + prompt.user_name + " " + (prompt.echo ? "echo" : "hidden"));
  say("message " + prompt.message);
  for (const auto& [key, value] : prompt.details) say("detail " + key + "=" + value);
  say("end");
  std::unique_lock hold(lock);
  // As the desktop's dialog, which looks at the withdrawal as it waits.
  const auto withdrawn = [&prompt] { return prompt.withdrawn && prompt.withdrawn->load(); };
  while (!arrived.wait_for(hold, std::chrono::milliseconds(20), [] { return quitting || !answers.empty(); })) {
    if (withdrawn()) {
      say("withdrawn");
      return std::nullopt;
    }
  }
  if (quitting) return std::nullopt;
  std::string line = std::move(answers.front());
  answers.pop_front();
  if (line.rfind("answer ", 0) != 0) return std::nullopt;
  return quillmarsh::SecretString(std::string_view(line).substr(7));
}

std::string next_line() {
  std::unique_lock hold(lock);
  arrived.wait(hold, [] { return quitting || !answers.empty(); });
  if (quitting) return {};
  std::string line = std::move(answers.front());
  answers.pop_front();
  return line;
}

bool hand_over(const quillmarsh::platform::HandedAuthentication& handed) {
  say("handed " + handed.cookie);
  say("message " + handed.prompt.message);
  for (const auto& [key, value] : handed.prompt.details) say("detail " + key + "=" + value);
  say("end");
  return next_line() == "answered";
}

bool bind(const char* from, const char* onto) { return ::mount(from, onto, nullptr, MS_BIND, nullptr) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const bool beside_own = argc == 4 && std::string_view(argv[3]) == "child-beside-own";
  const bool for_child = beside_own || (argc == 4 && std::string_view(argv[3]) == "child");
  const bool for_pid = argc == 5 && std::string_view(argv[3]) == "pid";
  const bool for_own = argc == 4 && std::string_view(argv[3]) == "own";
  const bool answering = argc == 5 && std::string_view(argv[3]) == "answer";
  if (argc != 3 && !for_child && !for_pid && !for_own && !answering) return 2;
  g_log_set_writer_func(say_logged, nullptr, nullptr);
  if (std::string_view(argv[1]) != "-") {
    ::mkdir("/run/dbus", 0755);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !bind(argv[1], "/run/dbus") || !bind(argv[2], "/etc/pam.d")) {
      say("refused namespace");
      return 0;
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  if (answering) {
    std::thread reader([] {
      for (std::string line; std::getline(std::cin, line);) {
        std::lock_guard hold(lock);
        answers.push_back(line);
        arrived.notify_all();
      }
      std::lock_guard hold(lock);
      quitting = true;
      arrived.notify_all();
    });
    reader.detach();
    quillmarsh::platform::HandedAuthentication handed;
    handed.prompt.action_id = "com.tarnwick.desktop.quillmarsh.use-protected-key";
    handed.cookie = argv[4];
    const auto answer = quillmarsh::platform::answer_handed_authentication(handed, ask);
    using quillmarsh::platform::HandedAnswer;
    say(std::string("answer ") + (answer == HandedAnswer::authenticated       ? "authenticated"
                                  : answer == HandedAnswer::not_authenticated ? "not_authenticated"
                                                                              : "cancelled"));
    std::_Exit(0);
  }
  // As the desktop in a session with no agent of its own: its agent for the
  // session (here, with no session known, for its own process) stays
  // registered while it registers for the child.
  std::unique_ptr<quillmarsh::platform::AuthenticationAgent> own;
  if (beside_own) {
    auto registered = quillmarsh::platform::AuthenticationAgent::start(ask);
    if (!registered) {
      say("refused own " + registered.error().sentence());
      return 0;
    }
    own = std::move(*registered);
  }
  std::optional<quillmarsh::platform::ChildProcess> child;
  if (for_child) {
    auto started = quillmarsh::platform::spawn_process(quillmarsh::platform::SpawnRequest("/bin/sleep", {"600"}));
    if (!started) {
      say("refused child");
      return 0;
    }
    child.emplace(std::move(*started));
    say("child " + std::to_string(child->pid()));
    std::string line;
    if (!std::getline(std::cin, line) || line != "start") return 0;
  }
  auto agent = for_child ? quillmarsh::platform::AuthenticationAgent::start_for_child(child->pid(), ask)
               : for_own  ? quillmarsh::platform::AuthenticationAgent::start_for_own_process(hand_over, [] { say("lost"); })
               : for_pid  ? quillmarsh::platform::AuthenticationAgent::start_for_child(std::atoi(argv[4]), ask)
                          : quillmarsh::platform::AuthenticationAgent::start(ask, [] { say("lost"); });
  if (!agent) {
    say("refused " + agent.error().sentence());
    if (child) (void)child->kill();
    return 0;
  }
  say("registered");
  // The child is waited for (and reaped) here as the desktop waits for a
  // helper; it is ended through a descriptor of its own, whenever asked.
  const int child_pidfd = child ? static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)) : -1;
  const auto end_child = [child_pidfd] {
    if (child_pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, child_pidfd, SIGKILL, nullptr, 0);
  };
  std::thread waiter;
  if (child) {
    waiter = std::thread([&child, &agent] {
      auto status = child->wait();
      say(!status             ? "ended unknown"
          : status->exited ? "ended exit " + std::to_string(status->code)
                           : "ended signal " + std::to_string(status->signal));
      say((*agent)->authority_lost() ? "authority lost" : "authority kept");
    });
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "end child") {
      end_child();
      continue;
    }
    if (line == "owner") {
      say("owner " + (*agent)->authority_owner());
      continue;
    }
    std::lock_guard hold(lock);
    if (line == "quit") break;
    answers.push_back(line);
    arrived.notify_all();
  }
  {
    std::lock_guard hold(lock);
    quitting = true;
    arrived.notify_all();
  }
  end_child();
  if (waiter.joinable()) waiter.join();
  agent->reset();
  say("unregistered");
  return 0;
}
