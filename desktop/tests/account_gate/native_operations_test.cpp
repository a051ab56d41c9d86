// The setup panels' long operations: one native account operation at a
// time, refused at once while another runs, and the sentences each answers
// when its session is not there.

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/session_refresh.hpp"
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

// The refresh of a session the device-native start stored, against the
// fake authentication service, which checks the proof of work and the app
// instance's signature and renews only a session it issued: the new token
// is stored with the routing attestation the service signed for it, the
// service answers the renewed session (routing header included) and no
// longer the old token.
class SessionRefreshes : public NativeOperations {
 protected:
  void SetUp() override {
    NativeOperations::SetUp();
    auto started = run("start_device_native_account");
    ASSERT_TRUE(started.ok) << started.text;
  }

  std::optional<session::DesktopInstalledSessionCredential> stored_credential() {
    auto read = custody::read_stored_credential(store_, kApp, "userauth-actor-bootstrap-session-v2:" + std::string(kInstance));
    if (!read.found()) return std::nullopt;
    const auto bytes = read.bytes();
    auto parsed = session::parse_installed_session_credential(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
};

TEST_F(SessionRefreshes, ARefreshedSessionCarriesTheServicesSignedRoute) {
  const auto before = stored_credential();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->routingAttestation);
  ASSERT_TRUE(run("desktop_persona_presentation").ok);

  auto refreshed = run("refresh_device_native_session");
  ASSERT_TRUE(refreshed.ok) << refreshed.text;
  EXPECT_EQ(refreshed.text, "null");
  const auto checks = userauth_.session_refresh().checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].shape_ok && checks[0].work_ok);
  EXPECT_TRUE(checks[1].shape_ok && checks[1].signature_ok);

  const auto after = stored_credential();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->accessToken.view(), userauth_.issued_token());
  EXPECT_NE(after->accessToken.view(), before->accessToken.view());
  ASSERT_TRUE(after->routingAttestation);
  EXPECT_TRUE(test_support::route_attestation_holds(*after->routingAttestation, userauth_.issued_token(),
                                                    userauth_.route_public_key(), "u1-native-session-route"));
  EXPECT_FALSE(test_support::route_attestation_holds(*after->routingAttestation, before->accessToken.view(),
                                                     userauth_.route_public_key(), "u1-native-session-route"));
  // Same account, a new validity window within the week.
  EXPECT_EQ(after->session.principalId, before->session.principalId);
  EXPECT_EQ(after->session.actorRegistrationId, before->session.actorRegistrationId);
  EXPECT_NE(after->session.expiresAt, before->session.expiresAt);

  // The service answers the renewed session, which sends its route.
  const auto refused = userauth_.refused_persona_requests();
  EXPECT_TRUE(run("desktop_persona_presentation").ok);
  EXPECT_EQ(userauth_.refused_persona_requests(), refused);
  EXPECT_FALSE(lock_.is_held());
}

TEST_F(SessionRefreshes, ARefusedAnswerLeavesTheStoredSessionAsItWas) {
  const auto read_bytes = [this] {
    auto read = custody::read_stored_credential(store_, kApp, "userauth-actor-bootstrap-session-v2:" + std::string(kInstance));
    const auto bytes = read.bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const std::string before = read_bytes();
  userauth_.spoil_refresh_answer([](json::Value::Object& answer) { answer["keysteadAuthorityGranted"] = true; });
  EXPECT_EQ(run("refresh_device_native_session").text, session::kRefreshFailedSentence);
  EXPECT_EQ(read_bytes(), before);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
