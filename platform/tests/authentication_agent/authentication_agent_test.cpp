// The program's own authentication agent against the stand-in authority on
// a private system bus, with the system's real setuid authentication helper
// and PAM behind it: PAM reads a test password database (pam_matrix), so
// the approval comes from PAM as it would on a real machine. The agent runs
// in a probe program with a mount namespace of its own (the helper clears
// its environment and always reaches the standard system bus socket and PAM
// configuration); the check is asked the way the key guard asks it.

#include "quillmarsh/platform/authentication_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/polkit_approver.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace quillmarsh::platform {
namespace {

using testing::TempDir;
using testing::TestPolkitAuthority;
using Answer = TestPolkitAuthority::Answer;

constexpr const char* kAction = "com.tarnwick.desktop.quillmarsh.use-protected-key";
constexpr const char* kHelper = "/usr/lib/polkit-1/polkit-agent-helper-1";
constexpr const char* kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr const char* kPassword = "correct horse battery staple";

std::string own_user_name() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// What the agent showed the person for one request.
struct Shown {
  std::string action, user, echo, message;
  std::map<std::string, std::string> details;
};

class Probe {
 public:
  // `for_child`: the probe starts a child and registers as its agent at
  // start() (the desktop's road for its helpers).
  Probe(const std::filesystem::path& bus_folder, const std::filesystem::path& pam_folder, bool for_child = false)
      : Probe(bus_folder, pam_folder, for_child ? std::vector<std::string>{"child"} : std::vector<std::string>{}) {}
  // `mode`: the probe's mode words ("own", "answer <cookie>", ...).
  Probe(const std::filesystem::path& bus_folder, const std::filesystem::path& pam_folder,
        const std::vector<std::string>& mode) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{std::string(QM_BIN_DIR) + "/quillmarsh-authentication-agent-probe",
                                  bus_folder.string(), pam_folder.string()};
    args.insert(args.end(), mode.begin(), mode.end());
    pid_ = testing::spawn_test_daemon(args, {}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = out[0];
  }
  // Every agent ends as quietly as it ran: a warning of GLib or of
  // polkit's agent library (an unregistration sent to an authority that is
  // gone, say) fails the test that ran it.
  ~Probe() {
    EXPECT_EQ(complaints_, std::vector<std::string>{}) << "the probe's libraries warned";
    if (to_ != nullptr) std::fclose(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The probe's next line; "" once it ended, or when nothing came within
  // the bound (a probe that never says what a test waits for fails the test
  // rather than holding it).
  std::string line(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (const auto end = read_.find('\n'); end != std::string::npos) {
        std::string text = read_.substr(0, end);
        read_.erase(0, end + 1);
        // What the libraries warned of is set aside, wherever it came.
        if (text.rfind("glib ", 0) == 0) {
          complaints_.push_back(text.substr(5));
          continue;
        }
        return text;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (from_ < 0 || left.count() <= 0) return "";
      pollfd readable{from_, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) return "";
      if (ready <= 0) continue;
      char buf[4096];
      const ssize_t got = ::read(from_, buf, sizeof buf);
      if (got <= 0) return "";
      read_.append(buf, static_cast<std::size_t>(got));
    }
  }

  // The pid of the child a probe for a child started, as its first line
  // says; -1 where it says anything else.
  pid_t its_child() {
    const std::string said = line();
    if (said.rfind("child ", 0) != 0) {
      ADD_FAILURE() << "the probe said " << said;
      return -1;
    }
    return std::stoi(said.substr(6));
  }
  void send(const std::string& text) {
    std::fputs((text + "\n").c_str(), to_);
    std::fflush(to_);
  }

  // The next request the agent showed.
  std::optional<Shown> shown() {
    std::string first = line();
    if (first.rfind("ask ", 0) != 0) return std::nullopt;
    Shown s;
    std::istringstream words(first.substr(4));
    words >> s.action >> s.user >> s.echo;
    for (std::string l = line(); !l.empty() && l != "end"; l = line()) {
      if (l.rfind("message ", 0) == 0) s.message = l.substr(8);
      if (l.rfind("detail ", 0) == 0) {
        const auto eq = l.find('=');
        s.details.emplace(l.substr(7, eq - 7), l.substr(eq + 1));
      }
    }
    return s;
  }

  // Ends the agent the way the desktop does (a starter's child first);
  // false when it did not say so.
  bool quit() {
    send("quit");
    for (std::string said = line();; said = line()) {
      if (said == "unregistered") return true;
      if (said.empty()) return false;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  int from_ = -1;
  std::string read_;
  std::vector<std::string> complaints_;
};

class AuthenticationAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the probe's mount namespace needs root";
    if (!std::filesystem::exists(kHelper) || !std::filesystem::exists(kPamMatrix))
      GTEST_SKIP() << "polkit's authentication helper or pam_matrix is not installed";
    authority_ = TestPolkitAuthority::start(dir_.path() / "bus");
    ASSERT_TRUE(authority_) << "private bus or stand-in authority did not start";
    const auto pam = dir_.path() / "pam.d";
    std::filesystem::create_directories(pam);
    std::ofstream(dir_.path() / "passdb") << own_user_name() << ":" << kPassword << ":polkit-1\n";
    std::ofstream(pam / "polkit-1") << "auth required " << kPamMatrix << " passdb=" << (dir_.path() / "passdb").string()
                                    << "\naccount required pam_permit.so\n";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", authority_->bus_address().c_str(), 1);
    pam_ = pam;
    probe_ = std::make_unique<Probe>(authority_->bus_socket_folder(), pam);
    const std::string first = probe_->line();
    if (first == "refused namespace") GTEST_SKIP() << "no mount namespace can be made here";
    ASSERT_EQ(first, "registered");
  }
  void TearDown() override {
    probe_.reset();
    authority_.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // One use asked the way the key guard asks it, for the probe's process
  // (or another one), of the authority of that unique name alone where one
  // is given.
  std::future<PresenceOutcome> ask_for_use(const std::string& use = "sign", pid_t caller = 0,
                                           std::string authority = {}) {
    authority_->script({Answer::ask_agent});
    if (caller == 0) caller = probe_->pid();
    detail::AuthoritySubject subject{static_cast<std::uint32_t>(caller), testing::process_start_time_of(caller),
                                     ::getuid()};
    return std::async(std::launch::async, [subject, use, authority = std::move(authority)] {
      detail::PolkitPresenceApprover approver(subject, kAction, std::chrono::seconds(60), authority);
      PresenceRequest request;
      request.key_name = "quillmarsh-keystead-host";
      request.friendly_name = "Quillmarsh protected Keystead key";
      request.operation = use;
      return approver.request_presence(request);
    });
  }

  // The unique name that owns the authority's name on the test's bus now.
  std::string owner_on_the_bus() const {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        authority_->bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    std::string owner = detail::polkit_authority_owner(bus);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    return owner;
  }

  TempDir dir_;
  std::filesystem::path pam_;
  std::unique_ptr<TestPolkitAuthority> authority_;
  std::unique_ptr<Probe> probe_;
};

TEST_F(AuthenticationAgentTest, RegistersForItsOwnProcessWhereNoLoginSessionIsKnownAndUnregistersAtTheEnd) {
  const auto agents = authority_->agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].subject_kind, "unix-process");
  EXPECT_EQ(agents[0].pid, static_cast<std::uint32_t>(probe_->pid()));
  EXPECT_TRUE(probe_->quit());
  EXPECT_TRUE(authority_->agents().empty());
}

TEST_F(AuthenticationAgentTest, ShowsTheRequestsDetailsAndAsksForTheUsersOwnPasswordHidden) {
  auto outcome = ask_for_use("decrypt");
  const auto shown = probe_->shown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->action, kAction);
  EXPECT_EQ(shown->user, own_user_name());
  EXPECT_EQ(shown->echo, "hidden");
  EXPECT_FALSE(shown->message.empty());
  EXPECT_EQ(shown->details.at("key"), "quillmarsh-keystead-host");
  EXPECT_EQ(shown->details.at("use"), "decrypt");
  EXPECT_EQ(shown->details.at("friendly-name"), "Quillmarsh protected Keystead key");
  probe_->send("cancel");
  EXPECT_EQ(outcome.get(), PresenceOutcome::Cancelled);
}

// The approval is PAM's: the agent passes on what was typed and nothing else.
TEST_F(AuthenticationAgentTest, OnlyTheRightPasswordApprovesAndACancelledPromptApprovesNothing) {
  struct Case {
    const char* name;
    std::string reply;
    PresenceOutcome expected;
    std::size_t helper_responses;
  };
  const Case cases[] = {
      {"right password", std::string("answer ") + kPassword, PresenceOutcome::Approved, 1},
      {"wrong password", "answer not the password", PresenceOutcome::Declined, 0},
      {"empty password", "answer ", PresenceOutcome::Declined, 0},
      {"cancelled", "cancel", PresenceOutcome::Cancelled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = authority_->agent_responses().size();
    auto outcome = ask_for_use();
    ASSERT_TRUE(probe_->shown());
    probe_->send(c.reply);
    EXPECT_EQ(outcome.get(), c.expected);
    EXPECT_EQ(authority_->agent_responses().size() - before, c.helper_responses);
  }
}

TEST_F(AuthenticationAgentTest, OneApprovalIsOneUseAndTheNextUseAsksAgain) {
  for (int use = 0; use < 2; ++use) {
    auto outcome = ask_for_use();
    ASSERT_TRUE(probe_->shown()) << "use " << use << " was not asked";
    probe_->send(std::string("answer ") + kPassword);
    EXPECT_EQ(outcome.get(), PresenceOutcome::Approved);
  }
  EXPECT_EQ(authority_->agent_responses().size(), 2u);
}

// The asking program gives up (its bound passed): the authority cancels the
// authentication and the prompt's late answer approves nothing.
TEST_F(AuthenticationAgentTest, AnAuthenticationWithdrawnByTheAuthorityApprovesNothing) {
  authority_->script({Answer::ask_agent});
  detail::AuthoritySubject subject{static_cast<std::uint32_t>(probe_->pid()),
                                   testing::process_start_time_of(probe_->pid()), ::getuid()};
  auto outcome = std::async(std::launch::async, [subject] {
    detail::PolkitPresenceApprover approver(subject, kAction, std::chrono::seconds(2));
    PresenceRequest request;
    request.key_name = "quillmarsh-keystead-host";
    request.operation = "sign";
    return approver.request_presence(request);
  });
  ASSERT_TRUE(probe_->shown());
  EXPECT_EQ(outcome.get(), PresenceOutcome::TimedOut);
  probe_->send(std::string("answer ") + kPassword);
  EXPECT_TRUE(probe_->quit());
  EXPECT_TRUE(authority_->agent_responses().empty());
}

// A starter registers as its child's agent before the child may ask: the
// child's approvals are then asked of the starter alone, and no later agent
// of the same user is taken for the child. One registered for the child
// before the start has the starter's refused (busy: the starter then ends
// the child and refuses its operation). A starter that is its session's
// agent too (the desktop in a session with none) registers for its child
// beside it.
TEST_F(AuthenticationAgentTest, AStartersAgentIsItsChildsAloneOrTheStartIsRefused) {
  const struct {
    const char* name;
    const char* mode;
    bool another_first;
  } cases[] = {
      {"the starter's agent alone", "child", false},
      {"the starter's agent beside its own", "child-beside-own", false},
      {"another agent registered for the child first", "child", true},
  };
  for (const auto& [name, mode, another_first] : cases) {
    SCOPED_TRACE(name);
    Probe starter(authority_->bus_socket_folder(), pam_, std::vector<std::string>{mode});
    const pid_t child = starter.its_child();
    ASSERT_GT(child, 0);
    std::unique_ptr<testing::TestAuthenticationAgent> other;
    if (another_first) {
      other = testing::TestAuthenticationAgent::start(authority_->bus_address(), "unix-process", child, "", true);
      ASSERT_TRUE(other);
    }
    starter.send("start");
    if (another_first) {
      EXPECT_EQ(starter.line(), "refused busy");
      continue;
    }
    ASSERT_EQ(starter.line(), "registered");
    EXPECT_EQ(testing::TestAuthenticationAgent::start(authority_->bus_address(), "unix-process", child, "", true),
              nullptr)
        << "a second agent was taken for the child";
    auto outcome = ask_for_use("decrypt", child);
    const auto shown = starter.shown();
    ASSERT_TRUE(shown) << "the starter was not asked";
    EXPECT_EQ(shown->details.at("use"), "decrypt");
    starter.send(std::string("answer ") + kPassword);
    EXPECT_EQ(outcome.get(), PresenceOutcome::Approved);
    EXPECT_TRUE(starter.quit());
  }
}

// What a starter probe said from now until it told what became of its
// child ("authority lost" or "authority kept"), and `also` if given (said
// on another of its threads), in order.
std::vector<std::string> lines_until_its_child_ended(Probe& starter, const std::string& also = {}) {
  std::vector<std::string> said;
  bool ended = false, seen = also.empty();
  for (std::string l = starter.line(); !l.empty(); l = starter.line()) {
    said.push_back(l);
    ended = ended || l == "authority lost" || l == "authority kept";
    seen = seen || l == also;
    if (ended && seen) break;
  }
  return said;
}

bool holds_an_agent_for(const TestPolkitAuthority& authority, pid_t pid) {
  for (const auto& agent : authority.agents())
    if (agent.subject_kind == "unix-process" && agent.pid == static_cast<std::uint32_t>(pid)) return true;
  return false;
}

// polkitd forgets every agent when it ends or restarts, and a program of the
// person's uid may register for a starter's child as it comes back, before
// anyone else: the starter's agent watches the authority's name, ends the
// child that still runs, and never registers for it again; a prompt open for
// the child is withdrawn (it would close). Rows: nothing asked yet, and the
// person's prompt open for the child.
TEST_F(AuthenticationAgentTest, AStartersAgentEndsItsChildWhereTheAuthorityLosesItsOwner) {
  for (const bool prompt_open : {false, true}) {
    SCOPED_TRACE(prompt_open ? "the person's prompt open" : "nothing asked yet");
    Probe starter(authority_->bus_socket_folder(), pam_, true);
    const pid_t child = starter.its_child();
    ASSERT_GT(child, 0);
    starter.send("start");
    ASSERT_EQ(starter.line(), "registered");
    std::optional<std::future<PresenceOutcome>> outcome;
    if (prompt_open) {
      outcome = ask_for_use("sign", child);
      ASSERT_TRUE(starter.shown());
    }
    const std::size_t calls_before = authority_->agent_calls().size();
    ASSERT_TRUE(authority_->restart());
    auto lines = lines_until_its_child_ended(starter, prompt_open ? "withdrawn" : "");
    std::sort(lines.begin(), lines.end());
    auto expected = prompt_open ? std::vector<std::string>{"authority lost", "ended signal 9", "withdrawn"}
                                : std::vector<std::string>{"authority lost", "ended signal 9"};
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(holds_an_agent_for(*authority_, child)) << "the starter registered for its child again";
    // Nor asked to: neither the starter's agent nor polkit's agent library
    // for the registration it held (freed as the authority left).
    const auto calls = authority_->agent_calls();
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
      EXPECT_NE(calls[i].agent.pid, static_cast<std::uint32_t>(child))
          << "the restarted authority was asked to " << calls[i].method << " an agent for the child";
    }
    if (outcome) {
      EXPECT_NE(outcome->get(), PresenceOutcome::Approved);
    }
    EXPECT_TRUE(starter.quit());
  }
}

// The same loss while the starter itself is stopped (a program of the
// person's uid sends it SIGSTOP once it registered, and SIGCONT once its
// child has ended): the starter runs again with its child already ended,
// and still learns that the authority it registered with is gone, before
// it takes anything the child answered.
TEST_F(AuthenticationAgentTest, AStarterStoppedUntilItsChildEndedStillLearnsTheAuthorityWasLost) {
  Probe starter(authority_->bus_socket_folder(), pam_, true);
  const pid_t child = starter.its_child();
  ASSERT_GT(child, 0);
  starter.send("start");
  ASSERT_EQ(starter.line(), "registered");
  ASSERT_EQ(::kill(starter.pid(), SIGSTOP), 0);
  ASSERT_TRUE(authority_->restart());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Ended, not yet reaped (its starter is stopped): a zombie.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(starter.pid(), SIGCONT), 0);
  auto lines = lines_until_its_child_ended(starter);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"authority lost", "ended signal 9"}));
  EXPECT_TRUE(starter.quit());
}

// The authority gives back an agent of a process only while it can still
// find that process (polkitd: "Cannot determine user of subject"), and keeps
// one it cannot until the starter's bus connection closes: the starter's
// agent is given back once its child has ended and before the child is
// reaped. A child that ended on its own is no lost authority.
TEST_F(AuthenticationAgentTest, AStartersAgentIsGivenBackWhileItsEndedChildIsStillThere) {
  Probe starter(authority_->bus_socket_folder(), pam_, true);
  const pid_t child = starter.its_child();
  ASSERT_GT(child, 0);
  starter.send("start");
  ASSERT_EQ(starter.line(), "registered");
  EXPECT_TRUE(holds_an_agent_for(*authority_, child));
  starter.send("end child");
  EXPECT_EQ(lines_until_its_child_ended(starter), (std::vector<std::string>{"ended signal 9", "authority kept"}));
  EXPECT_FALSE(holds_an_agent_for(*authority_, child)) << "the authority still holds the agent of a reaped child";
  EXPECT_TRUE(starter.quit());
}

// This program's agent for its session (here, with no login session known,
// for its own process) registers again as a restarted authority comes back,
// and asks again; where another program got there first it says it is lost,
// so the person can be told. It registers once: polkit's agent library would
// register a registration it still held again by itself as the authority
// came back, and that one, asked and then freed as the agent made its own,
// would withdraw the person's approval unasked.
TEST_F(AuthenticationAgentTest, ASessionsAgentRegistersAgainWhenTheAuthorityRestartsOrSaysItIsLost) {
  const std::size_t before = authority_->agent_calls().size();
  ASSERT_TRUE(authority_->restart());
  // What the restart brings: the agent's registration again.
  for (int wait = 0; wait < 600 && !holds_an_agent_for(*authority_, probe_->pid()); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(holds_an_agent_for(*authority_, probe_->pid())) << "the session's agent did not register again";
  auto outcome = ask_for_use();
  ASSERT_TRUE(probe_->shown()) << "the session's agent was not asked after the restart";
  probe_->send(std::string("answer ") + kPassword);
  EXPECT_EQ(outcome.get(), PresenceOutcome::Approved);
  const auto calls = authority_->agent_calls();
  std::vector<std::string> since;
  for (std::size_t i = before; i < calls.size(); ++i) {
    if (calls[i].agent.pid == static_cast<std::uint32_t>(probe_->pid())) since.push_back(calls[i].method);
  }
  EXPECT_EQ(since, std::vector<std::string>{"register"})
      << "the restarted authority was asked more than one registration";

  authority_->take_next_process_registration(probe_->pid());
  ASSERT_TRUE(authority_->restart());
  EXPECT_EQ(probe_->line(), "lost");
}

// A program outside every session (a service) registers as its own
// process's agent and hands each authentication to another program of its
// user (the desktop), which answers it with the system's helper: the
// person's password goes from that program to PAM alone, and the helper's
// report for the handed cookie is what approves. No other agent is taken
// for the service's process once it registered; one registered before
// has the service's own registration refused (busy), so the service can
// refuse to serve rather than be answered by it.
TEST_F(AuthenticationAgentTest, AServicesOwnAgentHandsItsApprovalsOverAndNoOtherProgramIsAsked) {
  enum class Other { none, after, before };
  struct Case {
    const char* name;
    Other other;
    std::string reply;  // the answering program's, "" where nothing is handed to it
    PresenceOutcome expected;
    std::size_t helper_responses;
  };
  const Case cases[] = {
      {"only the service's agent, the right password", Other::none, std::string("answer ") + kPassword,
       PresenceOutcome::Approved, 1},
      {"only the service's agent, a wrong password", Other::none, "answer not the password", PresenceOutcome::Declined,
       0},
      {"only the service's agent, nobody answers", Other::none, "", PresenceOutcome::Cancelled, 0},
      {"a same-uid agent registered after the service's", Other::after, std::string("answer ") + kPassword,
       PresenceOutcome::Approved, 1},
      {"a same-uid agent registered before the service's", Other::before, "", PresenceOutcome::Cancelled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other == Other::before) authority_->take_next_process_registration();
    Probe service(authority_->bus_socket_folder(), pam_, std::vector<std::string>{"own"});
    if (c.other == Other::before) {
      EXPECT_EQ(service.line(), "refused busy");
      continue;
    }
    ASSERT_EQ(service.line(), "registered");
    std::unique_ptr<testing::TestAuthenticationAgent> other;
    if (c.other == Other::after) {
      other = testing::TestAuthenticationAgent::start(authority_->bus_address(), "unix-process", service.pid(), "", true);
      EXPECT_EQ(other, nullptr) << "a second agent was taken for the service's process";
    }
    const std::size_t before = authority_->agent_responses().size();
    auto outcome = ask_for_use("sign", service.pid());
    const std::string handed = service.line();
    ASSERT_EQ(handed.rfind("handed ", 0), 0u) << handed;
    const std::string cookie = handed.substr(7);
    std::map<std::string, std::string> details;
    std::string message;
    for (std::string l = service.line(); !l.empty() && l != "end"; l = service.line()) {
      if (l.rfind("message ", 0) == 0) message = l.substr(8);
      if (l.rfind("detail ", 0) == 0) details.emplace(l.substr(7, l.find('=') - 7), l.substr(l.find('=') + 1));
    }
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(details["use"], "sign");
    EXPECT_EQ(details["key"], "quillmarsh-keystead-host");
    if (c.reply.empty()) {
      service.send("unanswered");
    } else {
      Probe desktop(authority_->bus_socket_folder(), pam_, std::vector<std::string>{"answer", cookie});
      const auto shown = desktop.shown();
      ASSERT_TRUE(shown) << "the answering program was not asked";
      EXPECT_EQ(shown->user, own_user_name());
      EXPECT_EQ(shown->echo, "hidden");
      desktop.send(c.reply);
      EXPECT_EQ(desktop.line(), c.expected == PresenceOutcome::Approved ? "answer authenticated"
                                                                       : "answer not_authenticated");
      service.send("answered");
    }
    EXPECT_EQ(outcome.get(), c.expected);
    EXPECT_EQ(authority_->agent_responses().size() - before, c.helper_responses);
    EXPECT_TRUE(service.quit());
  }
}

// The authority's unique name a probe's agent holds as the one it
// registered with.
std::string owner_held_by(Probe& probe) {
  probe.send("owner");
  const std::string said = probe.line();
  return said.rfind("owner ", 0) == 0 ? said.substr(6) : "(the probe said " + said + ")";
}

// polkitd forgets every agent when it restarts (an upgrade): the service's
// agent registers again as the authority comes back, so no other program
// can take its process then, and from then on names the restarted
// authority (another unique name) as the one its uses are asked of; where
// one got there first, the service is told it lost its process ("lost"),
// it stops asking about itself, and the name it holds stays the old one,
// so a use naming it asks nobody.
TEST_F(AuthenticationAgentTest, AServicesOwnAgentRegistersAgainWhenTheAuthorityRestarts) {
  for (const bool another_first : {false, true}) {
    SCOPED_TRACE(another_first ? "another program registers for the service first" : "nobody else");
    Probe service(authority_->bus_socket_folder(), pam_, std::vector<std::string>{"own"});
    ASSERT_EQ(service.line(), "registered");
    const std::string before = owner_held_by(service);
    ASSERT_EQ(before, owner_on_the_bus());
    if (another_first) authority_->take_next_process_registration(service.pid());
    const std::size_t calls_before = authority_->agent_calls().size();
    ASSERT_TRUE(authority_->restart());
    const std::string restarted = owner_on_the_bus();
    ASSERT_FALSE(restarted.empty());
    ASSERT_NE(restarted, before) << "the restarted authority kept its unique name";
    if (another_first) {
      EXPECT_EQ(service.line(), "lost");
      EXPECT_EQ(owner_held_by(service), before) << "the service names an authority it did not register with";
      const std::size_t checks = authority_->checks().size();
      EXPECT_EQ(ask_for_use("sign", service.pid(), owner_held_by(service)).get(), PresenceOutcome::Cancelled);
      EXPECT_EQ(authority_->checks().size(), checks) << "the restarted authority was asked";
      continue;
    }
    // What the restart brings: the service's registration again.
    const auto registered = [&] {
      for (const auto& agent : authority_->agents())
        if (agent.subject_kind == "unix-process" && agent.pid == static_cast<std::uint32_t>(service.pid())) return true;
      return false;
    };
    for (int wait = 0; wait < 200 && !registered(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(registered()) << "the service's agent did not register again";
    // What the registration brings once it is in place: the restarted
    // authority's name, which the uses from then on are asked of.
    std::string held = owner_held_by(service);
    for (int wait = 0; wait < 200 && held != restarted; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held = owner_held_by(service);
    }
    ASSERT_EQ(held, restarted) << "the service's agent still names the authority from before the restart";
    // Registered once, as the session's agent is (the test above).
    const auto calls = authority_->agent_calls();
    std::vector<std::string> since;
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
      if (calls[i].agent.pid == static_cast<std::uint32_t>(service.pid())) since.push_back(calls[i].method);
    }
    EXPECT_EQ(since, std::vector<std::string>{"register"})
      << "the restarted authority was asked more than one registration";
    EXPECT_EQ(testing::TestAuthenticationAgent::start(authority_->bus_address(), "unix-process", service.pid(), "", true),
              nullptr)
        << "another program's agent was taken for the service's process after the restart";
    auto outcome = ask_for_use("sign", service.pid(), held);
    const std::string handed = service.line();
    EXPECT_EQ(handed.rfind("handed ", 0), 0u) << handed;
    for (std::string l = service.line(); !l.empty() && l != "end"; l = service.line()) {
    }
    service.send("unanswered");
    EXPECT_EQ(outcome.get(), PresenceOutcome::Cancelled);
    EXPECT_TRUE(service.quit());
  }
}

// An authority that restarts again while the agent registers with it (one
// restart soon after another, as two upgrades) ends that registration
// unanswered: the session's agent, and the service's own, then register
// with the authority after it, once, and are asked there; neither tells that
// another program took its approvals.
TEST_F(AuthenticationAgentTest, AnAgentWhoseRegistrationTheAuthorityLeftUnansweredRegistersWithTheNextOne) {
  const auto registrations_since = [&](std::size_t before, pid_t pid) {
    const auto calls = authority_->agent_calls();
    std::vector<std::string> since;
    for (std::size_t i = before; i < calls.size(); ++i)
      if (calls[i].agent.pid == static_cast<std::uint32_t>(pid)) since.push_back(calls[i].method);
    return since;
  };
  const auto wait_for_agent_of = [&](pid_t pid) {
    for (int wait = 0; wait < 600 && !holds_an_agent_for(*authority_, pid); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return holds_an_agent_for(*authority_, pid);
  };
  {
    SCOPED_TRACE("the session's agent");
    const std::size_t before = authority_->agent_calls().size();
    authority_->restart_at_next_registration(probe_->pid());
    ASSERT_TRUE(authority_->restart());
    // Every agent is forgotten as the authority restarts: one held now was
    // registered with the authority after the one that left unanswered.
    ASSERT_TRUE(wait_for_agent_of(probe_->pid())) << "the session's agent did not register with the next authority";
    auto outcome = ask_for_use();
    ASSERT_TRUE(probe_->shown()) << "the session's agent was not asked (or said it was lost)";
    probe_->send(std::string("answer ") + kPassword);
    EXPECT_EQ(outcome.get(), PresenceOutcome::Approved);
    EXPECT_EQ(registrations_since(before, probe_->pid()), (std::vector<std::string>{"register", "register"}));
  }
  {
    SCOPED_TRACE("the service's own agent");
    Probe service(authority_->bus_socket_folder(), pam_, std::vector<std::string>{"own"});
    ASSERT_EQ(service.line(), "registered");
    const std::size_t before = authority_->agent_calls().size();
    authority_->restart_at_next_registration(service.pid());
    ASSERT_TRUE(authority_->restart());
    ASSERT_TRUE(wait_for_agent_of(service.pid())) << "the service's agent did not register with the next authority";
    const std::string restarted = owner_on_the_bus();
    std::string held = owner_held_by(service);
    ASSERT_NE(held, "(the probe said lost)") << "the service was told another program took its approvals";
    for (int wait = 0; wait < 200 && held != restarted; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held = owner_held_by(service);
    }
    ASSERT_EQ(held, restarted) << "the service names an authority it is not registered with";
    auto outcome = ask_for_use("sign", service.pid(), held);
    const std::string handed = service.line();
    EXPECT_EQ(handed.rfind("handed ", 0), 0u) << "the service said " << handed;
    for (std::string l = service.line(); !l.empty() && l != "end"; l = service.line()) {
    }
    service.send("unanswered");
    EXPECT_EQ(outcome.get(), PresenceOutcome::Cancelled);
    EXPECT_EQ(registrations_since(before, service.pid()), (std::vector<std::string>{"register", "register"}));
    EXPECT_TRUE(service.quit());
  }
}

// The stand-in refuses what polkitd refuses, as polkitd does: a session's
// agent from outside that session, and, last, a check about a session at
// all, on which polkitd ends: the caller gets no answer and the authority is
// gone from the bus.
TEST_F(AuthenticationAgentTest, TheStandInRefusesWhatPolkitdRefuses) {
  const auto agents = authority_->agents().size();
  EXPECT_EQ(testing::TestAuthenticationAgent::start(authority_->bus_address(), "unix-session", 0, "c9", true), nullptr)
      << "a session's agent from outside the session";
  EXPECT_EQ(authority_->agents().size(), agents);

  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      authority_->bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const auto check_session = [bus]() -> std::string {
    GVariantBuilder subject, details;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "session-id", g_variant_new_string("c9"));
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
        g_variant_new("((sa{sv})sa{ss}us)", "unix-session", &subject, kAction, &details, 1u, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply != nullptr) g_variant_unref(reply);
    gchar* name = error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr;
    std::string out = name != nullptr ? name : "answered";
    g_free(name);
    g_clear_error(&error);
    return out;
  };
  EXPECT_EQ(check_session(), "org.freedesktop.DBus.Error.NoReply");
  EXPECT_FALSE(authority_->running());
  EXPECT_EQ(check_session(), "org.freedesktop.DBus.Error.ServiceUnknown") << "the authority is still on the bus";
  g_object_unref(bus);
}

}  // namespace
}  // namespace quillmarsh::platform
