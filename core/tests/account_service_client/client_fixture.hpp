#pragma once

// A client whose installed executable is this test program, and a fake
// account service served by this same process on a fresh pipe name: the
// server verification then sees the installed file running as the server.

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
#include "tests/support/fake_account_service.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {

inline const std::string kTestIdentity = "quillmarsh-test-installation";
inline const std::string kTestServerNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "runtime");
    std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
    // The service's start-up log, which the client reads where no service
    // serves, is this test's own.
    ::setenv("LOCALAPPDATA", (dir_.path() / "appdata").c_str(), 1);
    pipe_name_ = std::string(kClientPipePrefix) + random_hex_token(system_random(), 16);
    self_ = *platform::current_executable_path();
    self_sha_ = lower_hex_encode(*platform::file_sha256(self_, std::size_t{1} << 30, platform::Links::follow));
  }

  AccountServiceClient client(std::string sha = {}) const {
    auto c = validate_account_service_client(pipe_name_, kTestIdentity, self_, sha.empty() ? self_sha_ : sha,
                                             kTestServerNonce);
    EXPECT_TRUE(c);
    return c->with_bounds({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                           std::chrono::milliseconds(1500)});
  }

  void serve(testing::FakeScript script) {
    fake_ = testing::FakeAccountService::start(pipe_name_, std::move(script));
    ASSERT_NE(fake_, nullptr);
  }

  // Serves every request with the given response value, bound to the request.
  void answer_with(json::Value response) {
    serve([response](const testing::FakeRequest& r) {
      return testing::FakeAnswer::frame(testing::reply_with_response(r, response));
    });
  }

  testing::TempDir dir_;
  std::string pipe_name_, self_, self_sha_;
  std::unique_ptr<testing::FakeAccountService> fake_;
};

}  // namespace quillmarsh::account_service
