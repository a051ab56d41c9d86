#pragma once

// An account-service client whose installed executable is this test
// program, talking over a real pipe to a fake account service served by
// this same process (so the server verification sees the installed file),
// and a presence key in the platform's software key storage whose every
// signature asks a scripted person.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding/hex.hpp"
#include "base/random/random.hpp"
#include "core/account_service/client.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/host_presence_fakes.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::host {

class HostPipeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "runtime");
    std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
    pipe_name_ = std::string(account_service::kClientPipePrefix) + random_hex_token(system_random(), 16);
    self_ = *platform::current_executable_path();
    self_sha_ = lower_hex_encode(*platform::file_sha256(self_, std::size_t{1} << 30, platform::Links::follow));
    presence_key_ = test_support::HostPresenceKey::create(dir_.path() / "keys", approver_);
    ASSERT_NE(presence_key_, nullptr);
  }

  account_service::AccountServiceClient client() const {
    auto c = account_service::validate_account_service_client(pipe_name_, "quillmarsh-test-installation", self_,
                                                              self_sha_, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    EXPECT_TRUE(c);
    return c->with_bounds({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                           std::chrono::milliseconds(3000)});
  }

  void serve(test_support::HostAccountServiceScript script) {
    service_ = test_support::FakeHostAccountService::start(pipe_name_, std::move(script), presence_key_);
    ASSERT_NE(service_, nullptr);
  }

  testing::TempDir dir_;
  std::string pipe_name_, self_, self_sha_;
  std::shared_ptr<testing::ScriptedPresenceApprover> approver_ = std::make_shared<testing::ScriptedPresenceApprover>();
  std::shared_ptr<test_support::HostPresenceKey> presence_key_;
  std::unique_ptr<test_support::FakeHostAccountService> service_;
};

}  // namespace quillmarsh::host
