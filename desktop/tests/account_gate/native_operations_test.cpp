// The setup panels' long operations: one native account operation at a
// time, refused at once while another runs, and the sentences each answers
// when its session is not there.

#include <gtest/gtest.h>

#include "desktop/tests/account_gate/gate_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

class NativeOperations : public GateFixture {
 protected:
  void SetUp() override {
    GateFixture::SetUp();
    services_->native_operations = &lock_;
  }
  NativeAccountOperationLock lock_;
};

TEST_F(NativeOperations, ASecondOperationIsRefusedAtOnce) {
  auto hold = lock_.try_take();
  ASSERT_TRUE(hold);
  for (const char* command : {"enroll_keystead_host_presence", "refresh_device_native_session"}) {
    SCOPED_TRACE(command);
    auto answer = run(command);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "A native account operation is already running.");
  }
  EXPECT_EQ(count_operation("describe_caller"), 0u);
}

TEST_F(NativeOperations, WithoutASessionEachSaysWhatIsMissingAndReleasesTheLock) {
  EXPECT_EQ(run("refresh_device_native_session").text,
            "The original native account credential is unavailable. Refresh cannot create a replacement account.");
  EXPECT_EQ(run("enroll_keystead_host_presence").text,
            "this desktop application must be linked to a Quillmarsh actor account");
  EXPECT_FALSE(lock_.is_held());
}

TEST_F(NativeOperations, EnrollmentNeedsTheActorAuthorityTheSessionWasLinkedWith) {
  ASSERT_TRUE(run("start_device_native_account").ok);
  services_->service_endpoint = [this](std::string_view key) -> Outcome<Url> {
    if (key == "QUILLMARSH_USERAUTH_URL") return *Url::parse(userauth_.base_url() + "/");
    return *Url::parse("https://other-actor.example/");
  };
  EXPECT_EQ(run("enroll_keystead_host_presence").text,
            "The configured Actor authority changed. Reconnect before enrollment.");
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
