#pragma once

// Two desktop profiles on one machine, each an installation whose
// foreground program is the command runner: the account service the test
// serves for a profile (the protocol it speaks and the profile's program as
// the caller it describes; a test adds the operations its steps need), and
// the test program's own file, which the profiles' account-service clients
// check as the service's.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/ipc.hpp"
#include "core/account_service/records.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/session/installed_session.hpp"
#include "desktop/tests/portable_keys/command_runner_fixture.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/account_service_pipe.hpp"
#include "tests/support/credential_file.hpp"
#include "tests/support/fake_account_service.hpp"
#include "tests/support/fake_source_authorizations.hpp"

namespace quillmarsh::desktop::profile_account_service {

inline constexpr std::string_view kApp = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kSigner = "signer.tarnwick";

// The operation a request names ("" when none).
inline std::string operation_of(const quillmarsh::testing::FakeRequest& r) {
  const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
  const auto* operation = request != nullptr && request->is_object() ? request->find("operation") : nullptr;
  return operation != nullptr && operation->is_string() ? operation->as_string().str() : "";
}

// A result of the given kind with its payload.
inline quillmarsh::testing::FakeAnswer reply(const quillmarsh::testing::FakeRequest& r, std::string_view kind,
                                             json::Value payload) {
  return quillmarsh::testing::FakeAnswer::frame(quillmarsh::testing::reply_with_response(
      r, json::Value(json::Value::Object{{"result", std::string(kind)}, {"payload", std::move(payload)}})));
}

// The answer to "negotiate" and "describe_caller" for the profile whose
// program runs as app instance `instance`; none for another operation.
inline std::optional<quillmarsh::testing::FakeAnswer> answer_identity(const quillmarsh::testing::FakeRequest& r,
                                                                      std::string_view operation,
                                                                      const std::string& instance) {
  if (operation == "negotiate") {
    account_service::AccountServiceProtocol protocol{"quillmarsh.desktop.account-service.ipc.v3",
                                                     3,
                                                     3,
                                                     "quillmarsh.device-account.registry-record.v3",
                                                     {"account_discovery", "app_bootstrap_delivery",
                                                      "app_bootstrap_coordination",
                                                      "fresh_identity_logical_credential_slot"},
                                                     "not_keystead_host"};
    return reply(r, "protocol", json::to_value(account_service::kAccountServiceProtocol, protocol));
  }
  if (operation == "describe_caller") {
    const account_service::LocalApplicationIdentity caller{"linux", std::string(kApp), instance, std::string(kSigner)};
    return reply(r, "caller", json::to_value(account_service::kLocalApplicationIdentity, caller));
  }
  return std::nullopt;
}

// One desktop of a device transfer: its installation folder with the command
// runner as the foreground program and its own custody helper, its state,
// home and credential store (a session linked to the Actor service that
// authorizes sources), and the account service the test serves for it.
struct TransferProfile {
  std::string instance;
  std::filesystem::path dir, root, desktop, credentials;
  std::string proof_key;
  std::string account_pipe;
  std::unique_ptr<quillmarsh::testing::FakeAccountService> account_service;
};

class TwoProfileTest : public runner_fixture::InstalledCommandRunnerTest {
 protected:
  // Skips unless run as root (the installation folders must be root's).
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installation folders must be owned by root";
    ASSERT_NE(tpm_, nullptr);
    auto self = platform::current_executable_path();
    ASSERT_TRUE(self);
    self_ = *self;
    self_sha256_ = runner_fixture::sha256_file(self_);
  }

  // A profile's account service on a pipe of its own, answering with
  // `answer`; sets `pipe_name`.
  std::unique_ptr<quillmarsh::testing::FakeAccountService> serve_account_service(
      std::string& pipe_name, std::function<quillmarsh::testing::FakeAnswer(const quillmarsh::testing::FakeRequest&)> answer) {
    auto pipe = quillmarsh::testing::make_account_service_pipe(dir_.path(), std::chrono::milliseconds(5000));
    EXPECT_TRUE(pipe);
    if (!pipe) return nullptr;
    pipe_name = pipe->pipe_name;
    return quillmarsh::testing::FakeAccountService::start(pipe_name, std::move(answer));
  }

  // The runner's QM_TEST_ACCOUNT_SERVICE setting for a profile's service.
  std::string account_service_setting(const std::string& pipe_name) const {
    return pipe_name + " " + self_sha256_ + " " + self_;
  }

  // Lays out `p` as app instance `instance` under this test's folder: the
  // runner installed, its account service served, and a session linked to
  // `actor`, which knows the host and its gateway proof key.
  void install_profile(TransferProfile& p, std::string instance, test_support::FakeSourceAuthorizations& actor) {
    p.instance = std::move(instance);
    p.dir = dir_.path() / p.instance;
    p.root = p.dir / "install";
    install_runner(p.dir, "two-profile-transfer-" + p.instance, p.desktop);
    if (::testing::Test::HasFatalFailure()) return;

    // The account service that tells this profile's program who it is.
    p.account_service = serve_account_service(p.account_pipe, [instance = p.instance](
                                                                  const quillmarsh::testing::FakeRequest& r) {
      if (auto answered = answer_identity(r, operation_of(r), instance)) return std::move(*answered);
      return quillmarsh::testing::FakeAnswer::close();
    });
    ASSERT_NE(p.account_service, nullptr);

    p.proof_key = "gateway-proof-key-" + p.instance;
    actor.add_host(p.instance, "reg-" + p.instance, {"linux", std::string(kApp), std::string(kSigner)}, p.proof_key);
    auto map = std::make_shared<custody::StoredCredentialMap>();
    auto store = custody::CredentialStore::in_memory(map);
    auto gateway = gateway::open_gateway_client(store, kApp, p.instance);
    ASSERT_TRUE(gateway);
    const session::DesktopLinkedSession linked{
        .contract = std::string(session::kLinkedSessionContract),
        .principalId = "prn_0001",
        .accountSpaceId = "as_0001",
        .accountSpaceRevision = 2,
        .actorRegistrationId = "reg-" + p.instance,
        .actorBaseUrl = actor.base_url() + "/",
        .deviceId = "device-" + p.instance,
        .appInstanceId = p.instance,
        .applicationId = std::string(kApp),
        .platform = "linux",
        .signerIdentity = std::string(kSigner),
        .runtimeFamilies = {"home"},
        .authProvider = "device_native",
        .assuranceClass = "device_key_unattested_desktop",
        .linkedAt = "2029-01-01T00:00:00+00:00",
        .expiresAt = "2100-01-01T00:00:00Z",
    };
    ManualClock before(*parse_rfc3339("2025-06-01T00:00:00Z"));
    ASSERT_TRUE(session::store_installed_session_credential(*gateway, std::string(40, 'a'), std::nullopt, linked,
                                                            before));
    p.credentials = p.dir / "credentials.json";
    ASSERT_TRUE(quillmarsh::testing::save_credential_file(p.credentials, *map));
  }

  // One command of profile `p`, trusting what `actor` signs; its gateway
  // proofs made with `proof_key` when one is given.
  runner_fixture::Answer run_profile(const TransferProfile& p, const test_support::FakeSourceAuthorizations& actor,
                                     std::string_view command, const json::Value& args,
                                     std::string_view proof_key = {}) const {
    const auto trust_keys = actor.trust_keys();
    const auto trust = trust_keys.begin();
    const std::string trust_setting =
        trust->first + "=" + base64_encode(std::span<const std::uint8_t>(trust->second.data(), trust->second.size()));
    const std::pair<const char*, std::string> settings[] = {
        {"LOCALAPPDATA", (p.dir / "local").string()},
        {"HOME", (p.dir / "home").string()},
        {"QM_TEST_APP_INSTANCE_ID", p.instance},
        {"QM_TEST_CREDENTIAL_FILE", p.credentials.string()},
        {"QM_TEST_ACTOR_URL", actor.base_url() + "/"},
        {"QM_TEST_GATEWAY_PROOF_KEY", proof_key.empty() ? p.proof_key : std::string(proof_key)},
        {"QM_TEST_ACTOR_TRUST_KEY", trust_setting},
        {"QM_TEST_ACCOUNT_SERVICE", account_service_setting(p.account_pipe)},
    };
    for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
    return run_runner(p.desktop, command, json::write_compact(args));
  }

  quillmarsh::testing::TempDir dir_;
  std::string self_, self_sha256_;
};

}  // namespace quillmarsh::desktop::profile_account_service
