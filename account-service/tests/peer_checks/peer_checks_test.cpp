// The four checks of the process at a pipe's other end (the desktop's of
// the account service, the service's of its caller, the presence relay's of
// the desktop, the broker helper's of its caller) with the other process in
// a real audit session: the one of this test, another of the same uid (as
// the user manager's beside a log-in's), or another uid. A process of the
// person is known by its uid and its image, whichever audit session it was
// started in; another uid is refused.
//
// As root: the kernel gives a process that writes its uid to
// /proc/self/loginuid an audit session of its own, and only root may switch
// a child to another uid.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "account-service/src/caller_verification.hpp"
#include "account-service/src/serve.hpp"
#include "base/encoding/hex.hpp"
#include "base/random/random.hpp"
#include "broker-helper/src/pipe_server.hpp"
#include "broker-helper/src/provisioning.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/client_transport.hpp"
#include "core/installation/pipe_name.hpp"
#include "core/presence/presence_relay.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kIdentity = "quillmarsh-local-installation-v1";
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr uid_t kOtherUid = 65534;

enum class Other { same_session, other_session, other_user };
enum class Check { desktop_checks_service, service_checks_desktop, relay, broker_helper };

const char* name_of(Other other) {
  switch (other) {
    case Other::same_session: return "the same audit session";
    case Other::other_session: return "another audit session of the same uid";
    case Other::other_user: return "another uid";
  }
  return "";
}

const char* name_of(Check check) {
  switch (check) {
    case Check::desktop_checks_service: return "the desktop checking the service";
    case Check::service_checks_desktop: return "the service checking the desktop";
    case Check::relay: return "the presence relay";
    case Check::broker_helper: return "the broker helper";
  }
  return "";
}

std::string proc_text(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return wrote;
}

// This very program stands for the desktop and for the service: each check
// then looks at the image a forked child runs, which is this file.
std::string own_image() { return *platform::current_executable_path(); }
// Hashed once: every row's check, and every forked child's, looks at the
// same file.
const std::string& own_digest() {
  static const std::string digest = lower_hex_encode(*platform::file_sha256(own_image(), std::size_t{1} << 30));
  return digest;
}

class PeerChecksAcrossAuditSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a child another audit session or another uid";
    // This test's own audit session, which the "same" rows share: one of
    // its own, so the rows do not rest on how the test was started.
    if (!write_text("/proc/self/loginuid", std::to_string(::getuid())) ||
        proc_text("/proc/self/sessionid") == "4294967295") {
      GTEST_SKIP() << "this kernel keeps no audit sessions";
    }
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_.path() / "local").c_str(), 1);
    auto policy = build_peer_policy(installed_caller_scope(kIdentity),
                                    {WindowsExecutableIdentity{own_digest(), std::string(kDesktopApplicationId),
                                                               kIdentity, std::nullopt, own_image()}});
    ASSERT_TRUE(policy);
    policy_ = std::move(*policy);
  }

  // A forked child in the row's session or user, running `body` with its
  // end of a status pipe (one byte: 'r' ready, 'f' it could not) and of a
  // pipe the parent closes once it is done with the row.
  struct Child {
    pid_t pid = -1;
    int status = -1, done = -1;  // the parent's ends
    std::string session, uid;
  };
  static Child fork_child(Other other, const std::function<int(int status, int done)>& body) {
    int status[2], done[2];
    EXPECT_EQ(::pipe(status), 0);
    EXPECT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(status[0]);
      ::close(done[1]);
      if (other == Other::other_session && !write_text("/proc/self/loginuid", std::to_string(::getuid()))) _exit(90);
      if (other == Other::other_user &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0)) {
        _exit(91);
      }
      // Switched: the parent reads what this process now is, then lets it
      // begin.
      char byte = 's';
      if (::write(status[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) != 1) _exit(92);
      _exit(body(status[1], done[0]));
    }
    ::close(status[1]);
    ::close(done[0]);
    Child child{pid, status[0], done[1], "", ""};
    char byte = 0;
    EXPECT_EQ(::read(child.status, &byte, 1), 1) << "the child ended before its row began";
    const std::string proc = "/proc/" + std::to_string(pid);
    child.session = proc_text(proc + "/sessionid");
    std::ifstream in(proc + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Uid:")) child.uid = std::to_string(std::stoul(line.substr(4)));
    }
    EXPECT_EQ(::write(child.done, "b", 1), 1);
    return child;
  }

  // The child's one status byte: 'r' ready, anything else (or its end) not.
  static bool ready(const Child& child) {
    char byte = 0;
    return ::read(child.status, &byte, 1) == 1 && byte == 'r';
  }

  static int finish(Child& child) {
    ::close(child.done);
    ::close(child.status);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Blocks until the parent closes its end.
  static void wait_for_parent(int done) {
    char byte = 0;
    while (::read(done, &byte, 1) > 0) {
    }
  }

  // The service's end of the account-service pipe, in the child: one frame
  // read and sent back.
  static int serve_echo(const std::string& pipe_name, int status) {
    auto server = platform::PipeServer::listen(pipe_name);
    if (!server) return (void)::write(status, "f", 1), 10;
    if (::write(status, "r", 1) != 1) return 11;
    auto connection = server->accept(60s);
    if (!connection) return 12;
    auto frame = platform::read_frame(connection->stream(), 1 << 20);
    if (!frame) return 13;
    return platform::write_frame(connection->stream(), *frame, 1 << 20) ? 0 : 14;
  }

  // A caller's end, in the child: connected, then held open while the
  // parent checks it.
  static int connect_and_hold(const std::string& pipe_name, int status, int done) {
    auto connection = platform::connect_pipe(pipe_name);
    if (!connection) return (void)::write(status, "f", 1), 20;
    if (::write(status, "r", 1) != 1) return 21;
    wait_for_parent(done);
    return 0;
  }

  // What one row's check made of the other process: "answered" or why not.
  std::string run_row(Check check, Other other, std::string& session, std::string& uid) {
    std::string outcome;
    switch (check) {
      case Check::desktop_checks_service: {
        const std::string pipe = std::string(kClientPipePrefix) + "peer-checks-across-audit-sessions";
        auto made = validate_account_service_client(pipe, kIdentity, own_image(), own_digest(), kNonce);
        EXPECT_TRUE(made) << made.error();
        auto client = made->with_bounds(AccountServiceBounds{2000ms, 10000ms, 10000ms, 10000ms});
        Child child = fork_child(other, [&](int status, int) { return serve_echo(pipe, status); });
        session = child.session, uid = child.uid;
        (void)ready(child);  // where it could not serve, the client finds no service
        auto answer = exchange_account_service_request(client, "{}");
        outcome = answer ? "answered" : "refused: " + answer.error();
        const int child_rc = finish(child);
        if (answer) {
          EXPECT_EQ(child_rc, 0);
        }
        return outcome;
      }
      case Check::service_checks_desktop:
      case Check::broker_helper: {
        std::string pipe = std::string(kClientPipePrefix) + "peer-checks-service";
        std::optional<broker::BrokerServerState> broker_state;
        if (check == Check::broker_helper) {
          // The installation as the broker helper proves it, naming this
          // program as the desktop.
          const fs::path helper = dir_.path() / "broker-helper";
          std::ofstream(helper) << "the broker helper's installed file";
          auto evidence = broker::provision_broker_installation(own_image(), helper.string());
          EXPECT_TRUE(evidence) << evidence.error().message;
          auto name = installation::derive_custody_pipe_name(platform::current_user_identity(),
                                                             evidence->installationIdentity,
                                                             evidence->installationNonce,
                                                             installation::kBrokerPipePurpose);
          broker_state = broker::BrokerServerState{
              *evidence, {evidence->protocolHandlerPath, evidence->supervisionId}, *name};
          pipe = *name;
        }
        auto server = platform::PipeServer::listen(pipe);
        EXPECT_TRUE(server);
        Child child = fork_child(other, [&](int status, int done) { return connect_and_hold(pipe, status, done); });
        session = child.session, uid = child.uid;
        if (!ready(child)) {
          outcome = "refused: the pipe did not take the connection";
        } else {
          auto connection = server->accept(30s);
          EXPECT_TRUE(connection);
          if (check == Check::broker_helper) {
            auto verified = broker::verify_broker_peer(*broker_state, *connection);
            outcome = verified ? "answered" : "refused: " + verified.error().message;
          } else {
            auto verified = verify_pipe_client(policy_, *connection);
            outcome = verified && verified->applicationId == kDesktopApplicationId ? "answered" : "refused";
          }
        }
        finish(child);
        return outcome;
      }
      case Check::relay: {
        const std::string pipe = presence::current_presence_relay_pipe_name();
        const std::string image = own_image(), digest = own_digest();
        Child child = fork_child(other, [&](int status, int done) {
          struct Approving final : platform::PresenceApprover {
            platform::PresenceOutcome request_presence(const platform::PresenceRequest&) override {
              return platform::PresenceOutcome::Approved;
            }
          };
          // The desktop's end: this user's, the relay's own name for it.
          auto relay = presence::PresenceRelayServer::listen(
              presence::current_presence_relay_pipe_name(), std::make_shared<Approving>(),
              [image, digest](const platform::ProcessIdentity& peer) {
                return presence::runs_admitted_program(peer, {{image, digest}});
              });
          if (!relay) return (void)::write(status, "f", 1), 30;
          (*relay)->start();
          if (::write(status, "r", 1) != 1) return 31;
          wait_for_parent(done);
          (*relay)->stop();
          return 0;
        });
        session = child.session, uid = child.uid;
        (void)ready(child);
        presence::RelayPresenceApprover approver(pipe, installed_desktop_check(policy_), system_random());
        const platform::PresenceRequest request{"Quillmarsh Keystead approval", "Quillmarsh protected Keystead key",
                                                "Approve this exact Quillmarsh Keystead operation.",
                                                "quillmarsh-account-presence-0a1b", "sign", ""};
        outcome = approver.request_presence(request) == platform::PresenceOutcome::Approved ? "answered" : "refused";
        finish(child);
        return outcome;
      }
    }
    return outcome;
  }

  testing::TempDir dir_;
  PeerPolicy policy_;
};

TEST_F(PeerChecksAcrossAuditSessions, APersonsProcessIsAnsweredInAnyAuditSessionAndAnotherUidIsRefused) {
  const std::string own_session = proc_text("/proc/self/sessionid");
  for (Check check : {Check::desktop_checks_service, Check::service_checks_desktop, Check::relay,
                      Check::broker_helper}) {
    for (Other other : {Other::same_session, Other::other_session, Other::other_user}) {
      std::string session, uid;
      const std::string outcome = run_row(check, other, session, uid);
      std::cout << name_of(check) << " | " << name_of(other) << " | this test: session " << own_session << " uid "
                << ::getuid() << " | the other: session " << session << " uid " << uid << " | " << outcome
                << std::endl;
      SCOPED_TRACE(std::string(name_of(check)) + ", " + name_of(other));
      // The row is the one it says.
      if (other == Other::same_session) {
        EXPECT_EQ(session, own_session);
      } else if (other == Other::other_session) {
        EXPECT_NE(session, own_session);
      }
      EXPECT_NE(session, "4294967295");
      EXPECT_EQ(uid, std::to_string(other == Other::other_user ? kOtherUid : ::getuid()));
      if (other == Other::other_user) {
        EXPECT_TRUE(outcome.starts_with("refused")) << outcome;
      } else {
        EXPECT_EQ(outcome, "answered");
      }
    }
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
