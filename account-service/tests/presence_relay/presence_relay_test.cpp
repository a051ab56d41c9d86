// The service's protected presence key on a software TPM, approved through
// the relay by a desktop on the real pipe: the service's own key storage
// settings (its installation's TPM, the relay approver that believes only
// the installed desktop), and a desktop end that answers from a script.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "account-service/src/caller_verification.hpp"
#include "account-service/src/presence/host_presence.hpp"
#include "account-service/src/serve.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/hex.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/presence/presence_relay.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/key_guard_process.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using platform::PresenceOutcome;

constexpr std::string_view kIdentity = "installation-1";
constexpr std::string_view kKeyName = "quillmarsh-account-presence-relay-test";

class PresenceThroughTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-relay-XXXXXX";
    root_ = ::mkdtemp(pattern);
    tpm_ = testing::Swtpm::start(root_ / "tpm");
    if (!tpm_) GTEST_SKIP() << "swtpm is not available";
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "appdata").c_str(), 1);
    fs::create_directories(root_ / "install");
    std::ofstream(root_ / "install" / "installation-settings.json")
        << R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" << tpm_->tcti()
        << R"("})";

    // This test process plays the installed desktop.
    self_ = *platform::current_executable_path();
    const std::string digest = lower_hex_encode(*platform::file_sha256(self_, 1u << 30, platform::Links::follow));
    auto policy = build_peer_policy(installed_caller_scope(std::string(kIdentity)),
                                    {{digest, std::string(kDesktopApplicationId), std::string(kIdentity), {}, self_}});
    ASSERT_TRUE(policy.has_value());
    policy_ = std::move(*policy);
  }
  void TearDown() override {
    relay_.reset();
    tpm_.reset();
    fs::remove_all(root_);
  }

  // A key guard under a stand-in authority of its own, named by the
  // installation's settings.
  void name_a_key_guard(std::unique_ptr<testing::TestPolkitAuthority>& authority,
                        std::unique_ptr<testing::KeyGuardProcess>& guard) {
    authority = testing::TestPolkitAuthority::start(root_ / "bus");
    ASSERT_TRUE(authority);
    guard = testing::KeyGuardProcess::start(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", root_ / "guard",
                                            tpm_->tcti(), authority->bus_address());
    ASSERT_TRUE(guard);
    std::ofstream(root_ / "install" / "installation-settings.json", std::ios::trunc)
        << R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" << tpm_->tcti()
        << R"(","keyGuardSocket":")" << guard->socket() << R"(","keyGuardUser":")"
        << testing::KeyGuardProcess::user_name(testing::KeyGuardProcess::guard_uid()) << R"("})";
  }

  std::unique_ptr<platform::KeyStorage> installed_storage() {
    auto settings = installed_key_storage_settings((root_ / "install").string(), policy_, system_random());
    EXPECT_TRUE(settings.has_value());
    if (!settings) return nullptr;
    EXPECT_EQ(settings->tpm_tcti, tpm_->tcti());
    return platform::make_key_storage(std::move(*settings));
  }

  void start_desktop(std::shared_ptr<platform::PresenceApprover> approver, std::string admitted) {
    auto server = presence::PresenceRelayServer::listen(
        presence::current_presence_relay_pipe_name(), std::move(approver),
        [admitted](const platform::ProcessIdentity& peer) {
          return presence::runs_admitted_program(peer, {{admitted, testing::installed_sha256(admitted)}});
        });
    ASSERT_TRUE(server.has_value());
    relay_ = std::move(*server);
    relay_->start();
  }

  fs::path root_;
  std::unique_ptr<testing::Swtpm> tpm_;
  std::string self_;
  PeerPolicy policy_;
  std::unique_ptr<presence::PresenceRelayServer> relay_;
};

TEST_F(PresenceThroughTheDesktop, ThePersonsAnswerInTheDesktopDecidesEachSignature) {
  auto storage = installed_storage();
  ASSERT_TRUE(storage);
  auto key = custody::create_protected_p256_key(*storage, kKeyName);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  auto point = custody::export_p256_public_key(*key);
  ASSERT_TRUE(point.has_value());
  auto public_key = crypto::P256PublicKey::from_uncompressed(*point);
  ASSERT_TRUE(public_key.has_value());

  HostPresenceProvider provider(std::string(kKeyName), *storage, system_clock(), system_random());
  const auto digest = crypto::sha256(crypto::as_bytes(std::string_view("one exact operation")));

  // No desktop session: nobody can approve, so nothing is signed.
  auto unasked = provider.sign_with_presence_prompt(digest);
  ASSERT_FALSE(unasked.has_value());

  auto desktop = std::make_shared<testing::ScriptedPresenceApprover>(
      std::deque{PresenceOutcome::Approved, PresenceOutcome::Declined});
  start_desktop(desktop, self_);
  auto signature = provider.sign_with_presence_prompt(digest);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(public_key->verify_digest(digest, *signature));
  auto declined = provider.sign_with_presence_prompt(digest);
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error(), PromptFailure::Cancelled);

  // The desktop was shown the key's own policy texts.
  const auto asked = desktop->requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Quillmarsh Keystead approval");
  EXPECT_EQ(asked[0].friendly_name, "Quillmarsh protected Keystead key");
  EXPECT_EQ(asked[0].description, "Approve this exact Quillmarsh Keystead operation.");
  EXPECT_EQ(asked[0].key_name, kKeyName);
  EXPECT_EQ(asked[0].operation, "sign");
}

TEST_F(PresenceThroughTheDesktop, AnAnswerFromAnythingButTheInstalledDesktopIsNotBelieved) {
  auto storage = installed_storage();
  ASSERT_TRUE(storage);
  ASSERT_TRUE(custody::create_protected_p256_key(*storage, kKeyName).has_value());
  HostPresenceProvider provider(std::string(kKeyName), *storage, system_clock(), system_random());
  const auto digest = crypto::sha256(crypto::as_bytes(std::string_view("one exact operation")));

  // The desktop named by the policy is another file than the one serving.
  auto other = build_peer_policy(
      installed_caller_scope(std::string(kIdentity)),
      {{std::string(64, 'a'), std::string(kDesktopApplicationId), std::string(kIdentity), {}, self_}});
  ASSERT_TRUE(other.has_value());
  policy_ = std::move(*other);
  auto squatted = installed_storage();
  ASSERT_TRUE(squatted);
  HostPresenceProvider fooled(std::string(kKeyName), *squatted, system_clock(), system_random());
  auto always_yes = std::make_shared<testing::ScriptedPresenceApprover>();
  start_desktop(always_yes, self_);
  EXPECT_FALSE(fooled.sign_with_presence_prompt(digest).has_value());
  EXPECT_TRUE(always_yes->requests().empty());
}

// An installation that names the key guard: the service's presence key is
// the guard's, and each signature is the authority's to allow for this
// process; the desktop's dialog is no longer what decides.
TEST_F(PresenceThroughTheDesktop, WithAKeyGuardEachSignatureIsTheAuthoritysToAllow) {
  std::unique_ptr<testing::TestPolkitAuthority> authority;
  std::unique_ptr<testing::KeyGuardProcess> guard;
  ASSERT_NO_FATAL_FAILURE(name_a_key_guard(authority, guard));
  auto storage = installed_storage();
  ASSERT_TRUE(storage);
  auto key = custody::create_protected_p256_key(*storage, kKeyName);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  auto public_key = crypto::P256PublicKey::from_uncompressed(*custody::export_p256_public_key(*key));
  ASSERT_TRUE(public_key.has_value());
  EXPECT_FALSE(fs::exists(root_ / "appdata" / "Quillmarsh" / "AccountServiceKeys" / "tpm" / (std::string(kKeyName) + ".key")))
      << "the key lies with the guard, not in the user's folder";

  auto desktop = std::make_shared<testing::ScriptedPresenceApprover>(std::deque{PresenceOutcome::Approved});
  start_desktop(desktop, self_);
  HostPresenceProvider provider(std::string(kKeyName), *storage, system_clock(), system_random());
  const auto digest = crypto::sha256(crypto::as_bytes(std::string_view("one exact operation")));
  authority->script({testing::TestPolkitAuthority::Answer::authorize, testing::TestPolkitAuthority::Answer::refuse});
  auto signature = provider.sign_with_presence_prompt(digest);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(public_key->verify_digest(digest, *signature));
  EXPECT_FALSE(provider.sign_with_presence_prompt(digest).has_value());
  const auto checks = authority->checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(checks[0].details.at("key"), kKeyName);
  EXPECT_TRUE(desktop->requests().empty());
}

// The service runs outside every login session, so the authority's check
// about its process has no session's agent to ask: the service registers
// as its own process's agent before it serves and hands each
// authentication to the installed desktop, whose helper reports the typed
// password for the handed cookie (played here by a report as root, as the
// setuid helper makes it). Rows: what another program of the person's uid
// does around the service's start, and whether the desktop is there.
TEST_F(PresenceThroughTheDesktop, WithAKeyGuardTheServicesOwnApprovalsAreAskedOfTheDesktopAlone) {
  std::unique_ptr<testing::TestPolkitAuthority> authority;
  std::unique_ptr<testing::KeyGuardProcess> guard;
  ASSERT_NO_FATAL_FAILURE(name_a_key_guard(authority, guard));
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", authority->bus_address().c_str(), 1);
  auto settings = installed_key_storage_settings((root_ / "install").string(), policy_, system_random());
  ASSERT_TRUE(settings.has_value());
  auto storage = platform::make_key_storage(*settings);
  ASSERT_TRUE(storage);
  auto key = custody::create_protected_p256_key(*storage, kKeyName);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  auto public_key = crypto::P256PublicKey::from_uncompressed(*custody::export_p256_public_key(*key));
  ASSERT_TRUE(public_key.has_value());
  HostPresenceProvider provider(std::string(kKeyName), *storage, system_clock(), system_random());
  const auto digest = crypto::sha256(crypto::as_bytes(std::string_view("one exact operation")));
  // Every check is the agent's to answer, as polkitd does for the action.
  authority->answer_with([](const testing::TestPolkitAuthority::Check&) {
    return testing::TestPolkitAuthority::Answer::ask_agent;
  });

  // The desktop's end: records each handed authentication and answers it
  // as its dialog and helper would.
  struct Desktop {
    std::mutex lock;
    std::vector<platform::HandedAuthentication> handed;
    bool saw_withdrawal = false;
  };
  auto desktop = std::make_shared<Desktop>();
  // `answer`, or none: the person does not answer before the guard stops
  // waiting, and the prompt is left open until it is withdrawn; with
  // `authority_leaves`, the authority leaves the bus (and comes back, as a
  // restarted one does) while the prompt is open.
  const auto serve_desktop = [&](std::optional<platform::HandedAnswer> answer, bool authority_leaves) {
    presence::RelayAnswerers answerers;
    answerers.approver = std::make_shared<testing::ScriptedPresenceApprover>();
    const presence::PeerAdmission admit = [self = self_](const platform::ProcessIdentity& peer) {
      return presence::runs_admitted_program(peer, {{self, testing::installed_sha256(self)}});
    };
    answerers.admit = admit;
    answerers.admit_handing = admit;
    answerers.answer_authentication = [desktop, answer, authority_leaves,
                                       &authority](const platform::HandedAuthentication& handed) {
      {
        std::lock_guard hold(desktop->lock);
        desktop->handed.push_back(handed);
      }
      if (authority_leaves) {
        EXPECT_TRUE(authority->restart());
      }
      if (!answer) {
        // What the withdrawal brings: the prompt's flag, set once the
        // service's end says so (bounded, should it never come).
        for (int wait = 0; wait < 600 && !(handed.prompt.withdrawn && handed.prompt.withdrawn->load()); ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard hold(desktop->lock);
        desktop->saw_withdrawal = handed.prompt.withdrawn && handed.prompt.withdrawn->load();
        return platform::HandedAnswer::cancelled;
      }
      if (answer == platform::HandedAnswer::authenticated &&
          !authority->respond_as_helper(handed.cookie, static_cast<std::uint32_t>(::getuid()))) {
        return platform::HandedAnswer::not_authenticated;
      }
      return *answer;
    };
    auto server = presence::PresenceRelayServer::listen(presence::current_presence_relay_pipe_name(), answerers);
    EXPECT_TRUE(server.has_value());
    if (server) {
      relay_ = std::move(*server);
      relay_->start();
    }
  };

  enum class Other { none, after, before };
  enum class Desktop_ { answers, leaves_it_open, absent, open_as_the_authority_leaves };
  struct Row {
    const char* name;
    Other other;
    std::optional<platform::HandedAnswer> desktop;  // what the desktop answers
    bool signed_ = false;
    Desktop_ runs = Desktop_::answers;
  };
  const Row rows[] = {
      {"only the service's agent, the person approves in the desktop", Other::none,
       platform::HandedAnswer::authenticated, true},
      {"only the service's agent, the person's password is wrong", Other::none,
       platform::HandedAnswer::not_authenticated, false},
      {"only the service's agent, the person cancels", Other::none, platform::HandedAnswer::cancelled, false},
      {"a same-uid agent registered after the service's start", Other::after, platform::HandedAnswer::authenticated,
       true},
      {"a same-uid agent registered after the service's start, no desktop", Other::after, std::nullopt, false,
       Desktop_::absent},
      {"the person leaves the desktop's prompt open past the guard's wait", Other::none, std::nullopt, false,
       Desktop_::leaves_it_open},
      {"a same-uid agent registered before the service's start", Other::before, platform::HandedAnswer::authenticated,
       false},
      // The hand-over ends as withdrawn when the authority's name leaves the
      // bus (polkitd's own ending, which withdraws nothing itself, is
      // scripts/check-system-polkit's row).
      {"the authority leaves the bus with the desktop's prompt open", Other::none, std::nullopt, false,
       Desktop_::open_as_the_authority_leaves},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay_.reset();
    {
      std::lock_guard hold(desktop->lock);
      desktop->handed.clear();
      desktop->saw_withdrawal = false;
    }
    const std::size_t checks_before = authority->checks().size();
    std::unique_ptr<testing::TestAuthenticationAgent> other;
    if (row.other == Other::before) {
      other = testing::TestAuthenticationAgent::start(authority->bus_address(), "unix-process", ::getpid(), "", true);
      ASSERT_TRUE(other);
    }
    auto own = answer_own_approvals_in_the_desktop(*settings, policy_, system_random());
    if (row.other == Other::before) {
      // The service does not serve: nothing of its is ever asked of the
      // agent that got there first.
      ASSERT_FALSE(own.has_value());
      EXPECT_EQ(own.error().message, kApprovalsTakenByAnotherProgram);
      EXPECT_EQ(authority->checks().size(), checks_before);
      EXPECT_TRUE(other->asked().empty());
      continue;
    }
    ASSERT_TRUE(own.has_value()) << own.error().message;
    ASSERT_TRUE(*own) << "the service registered no agent of its own";
    if (row.other == Other::after) {
      other = testing::TestAuthenticationAgent::start(authority->bus_address(), "unix-process", ::getpid(), "", true);
      EXPECT_EQ(other, nullptr) << "another program's agent was taken for the service's process";
    }
    if (row.runs != Desktop_::absent) serve_desktop(row.desktop, row.runs == Desktop_::open_as_the_authority_leaves);

    auto signature = provider.sign_with_presence_prompt(digest);
    EXPECT_EQ(signature.has_value(), row.signed_);
    if (signature) {
      EXPECT_TRUE(public_key->verify_digest(digest, *signature));
    }
    const auto checks = authority->checks();
    ASSERT_EQ(checks.size(), checks_before + 1);
    EXPECT_EQ(checks.back().pid, static_cast<std::uint32_t>(::getpid()));
    relay_.reset();  // the desktop's end has answered whatever it was handed
    std::lock_guard hold(desktop->lock);
    if (row.runs == Desktop_::absent) {
      EXPECT_TRUE(desktop->handed.empty());
      continue;
    }
    // The authority's withdrawal reached the desktop's prompt.
    EXPECT_EQ(desktop->saw_withdrawal,
              row.runs == Desktop_::leaves_it_open || row.runs == Desktop_::open_as_the_authority_leaves);
    // The desktop was handed the authority's own words for this use (the
    // action's message with the key and the service's words for the use
    // put in: polkitd gives an agent none of the check's details themselves).
    ASSERT_EQ(desktop->handed.size(), 1u);
    const auto& handed = desktop->handed.front();
    EXPECT_EQ(handed.prompt.action_id, platform::kKeyUseAction);
    EXPECT_NE(handed.prompt.message.find("(" + std::string(kKeyName) + ") to confirm your presence on this device."),
              std::string::npos)
        << handed.prompt.message;
    EXPECT_FALSE(handed.cookie.empty());
  }
  relay_.reset();
  // The authentication left open as the authority restarted went with the
  // agent's registration: nothing of it holds the bus it came on, so where
  // the service names another bus from now on, its next agent registers
  // with the authority there.
  const auto next = testing::TestPolkitAuthority::start(root_ / "next-bus");
  ASSERT_TRUE(next);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", next->bus_address().c_str(), 1);
  auto again = platform::AuthenticationAgent::start_for_own_process(
      [](const platform::HandedAuthentication&) { return false; }, [] {});
  ASSERT_TRUE(again.has_value()) << "no agent on the bus named now";
  const auto registered = next->agents();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(authority->agents().empty());
  again->reset();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// An authority not yet on the bus (polkitd still starting, the system bus
// not yet there): the service does not serve without its own agent, where a
// program of the person's uid that registered first would word and answer
// its approvals. It says it waits, tries again, and returns registered once
// the authority is there; nothing of its was asked meanwhile.
TEST_F(PresenceThroughTheDesktop, WithAKeyGuardTheServiceRegistersItsOwnAgentBeforeItServesWhenTheAuthorityComesLate) {
  std::unique_ptr<testing::TestPolkitAuthority> authority;
  std::unique_ptr<testing::KeyGuardProcess> guard;
  ASSERT_NO_FATAL_FAILURE(name_a_key_guard(authority, guard));
  auto settings = installed_key_storage_settings((root_ / "install").string(), policy_, system_random());
  ASSERT_TRUE(settings.has_value());
  // The service's system bus: a socket path where nothing listens yet.
  const fs::path later = root_ / "later-bus";
  fs::create_directories(later);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (later / "system_bus_socket").string()).c_str(), 1);

  // What the service writes, read as it comes.
  int captured[2];
  ASSERT_EQ(::pipe(captured), 0);
  const int kept_stderr = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(captured[1], STDERR_FILENO), STDERR_FILENO);
  ::close(captured[1]);
  std::promise<Outcome<std::unique_ptr<platform::AuthenticationAgent>>> registered;
  auto own = registered.get_future();
  std::thread service(
      [&] { registered.set_value(answer_own_approvals_in_the_desktop(*settings, policy_, system_random())); });
  // Read within a bound: a service that returns without saying it waits
  // (one that fails open) ends the reading as it returns, and one that says
  // nothing at all, at the bound.
  std::string written;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (written.find(kWaitingForTheAuthority) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd readable{captured[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (own.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      continue;
    }
    char buffer[256];
    const ssize_t got = ::read(captured[0], buffer, sizeof buffer);
    if (got <= 0) break;
    written.append(buffer, static_cast<std::size_t>(got));
  }
  ::dup2(kept_stderr, STDERR_FILENO);
  ::close(kept_stderr);
  ::close(captured[0]);
  EXPECT_NE(written.find(kWaitingForTheAuthority), std::string::npos) << written;
  EXPECT_EQ(own.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "it returned without an agent";
  EXPECT_TRUE(authority->agents().empty());

  // The authority's bus comes to that path.
  const std::string address = authority->bus_address();
  fs::create_symlink(address.substr(address.find('=') + 1), later / "system_bus_socket");
  ASSERT_EQ(own.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  service.join();
  auto agent = own.get();
  ASSERT_TRUE(agent.has_value()) << agent.error().message;
  ASSERT_TRUE(*agent);
  const auto agents = authority->agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].subject_kind, "unix-process");
  EXPECT_EQ(agents[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(authority->checks().empty());
  agent->reset();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quillmarsh::account_service
