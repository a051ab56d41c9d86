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

#include "base/json/record.hpp"
#include "core/account_service/ipc.hpp"
#include "core/account_service/records.hpp"
#include "desktop/tests/portable_keys/command_runner_fixture.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/account_service_pipe.hpp"
#include "tests/support/fake_account_service.hpp"

namespace quillmarsh::desktop::profile_account_service {

inline constexpr std::string_view kApp = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kSigner = "signer.tarnwick";

// The operation a request names ("" when none).
inline std::string operation_of(const quillmarsh::testing::FakeRequest& r) {
  const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
  const auto* operation = request != nullptr && request->is_object() ? request->find("operation") : nullptr;
  return operation != nullptr && operation->is_string() ? operation->as_string() : "";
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

  quillmarsh::testing::TempDir dir_;
  std::string self_, self_sha256_;
};

}  // namespace quillmarsh::desktop::profile_account_service
