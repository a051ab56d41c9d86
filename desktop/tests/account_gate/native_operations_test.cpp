// The setup panels' long operations: one native account operation at a
// time, refused at once while another runs, and the sentences each answers
// when its session is not there.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/session_refresh.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"
#include "tests/support/fake_keystead_actor.hpp"

namespace quillmarsh::desktop::testing {
namespace {

class NativeOperations : public GateFixture {
 protected:
  void SetUp() override {
    GateFixture::SetUp();
    services_->native_operations = &lock_;
    // The installed authorities a refresh reads first: the fakes'.
    installed_.binding.actor.baseUrl = kActorUrl;
    installed_.binding.actor.realmId = "realm-main";
    installed_.binding.userauth.baseUrl = userauth_.base_url() + "/";
    services_->installed_authorities = [this]() -> Outcome<authority::InstalledAuthorities> { return installed_; };
  }
  NativeAccountOperationLock lock_;
  authority::InstalledAuthorities installed_;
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

// The installed realm is read before the authentication service's address:
// with both unavailable, the realm's sentence is the answer.
TEST_F(NativeOperations, EnrollmentReadsTheRealmBeforeTheAuthenticationService) {
  ASSERT_TRUE(run("start_device_native_account").ok);
  services_->service_endpoint = [](std::string_view key) -> Outcome<Url> {
    if (key == "QUILLMARSH_ACTOR_HUB_URL") return *Url::parse(kActorUrl);
    return fail("the authentication service's address is unavailable");
  };
  services_->actor_realm_id = []() -> Outcome<std::string> { return fail("the installed realm is unavailable"); };
  EXPECT_EQ(run("enroll_keystead_host_presence").text, "the installed realm is unavailable");
  services_->actor_realm_id = []() -> Outcome<std::string> { return std::string("realm-main"); };
  EXPECT_EQ(run("enroll_keystead_host_presence").text, "the authentication service's address is unavailable");
  EXPECT_FALSE(lock_.is_held());
}

// Only this program's own device-native session may enroll a presence key;
// a session linked another way gets the device-native session's sentence.
TEST_F(NativeOperations, EnrollmentRefusesEverySessionButTheExactDeviceNativeOne) {
  struct Row {
    const char* name;
    std::string provider;
    std::string platform;
  };
  const std::vector<Row> rows = {
      {"linked through the browser", "desktop_browser_authorization", "linux"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto gateway = gateway::open_gateway_client(store_, kApp, kInstance);
    ASSERT_TRUE(gateway);
    session::DesktopLinkedSession linked{
        .contract = std::string(session::kLinkedSessionContract),
        .principalId = "prn_0001",
        .accountSpaceId = "as_0001",
        .accountSpaceRevision = 2,
        .actorRegistrationId = "reg-0001",
        .actorBaseUrl = kActorUrl,
        .deviceId = "device-0001",
        .appInstanceId = std::string(kInstance),
        .applicationId = std::string(kApp),
        .platform = row.platform,
        .signerIdentity = "signer.tarnwick",
        .runtimeFamilies = {"home"},
        .authProvider = row.provider,
        .assuranceClass = "device_key_unattested_desktop",
        .linkedAt = "2029-01-01T00:00:00+00:00",
        .expiresAt = "2100-01-01T00:00:00Z",
    };
    ManualClock before(*parse_rfc3339("2025-06-01T00:00:00Z"));
    ASSERT_TRUE(session::store_installed_session_credential(*gateway, std::string(40, 'a'), std::nullopt, linked,
                                                            before));
    EXPECT_EQ(run("enroll_keystead_host_presence").text,
              "First native Keystead-host activation requires the exact device-native Quillmarsh session.");
    EXPECT_FALSE(lock_.is_held());
  }
}

// A body that ends abnormally on the blocking pool (here: every service the
// bodies reach first throws) answers its command's own "task failed"
// sentence, and the native account operation lock is free again.
TEST_F(NativeOperations, ABodyThatFailsOnTheBlockingPoolAnswersItsTaskSentence) {
  const auto broken = [](const char* what) { return std::runtime_error(what); };
  services_->account_service = [&]() -> Outcome<account_service::AccountServiceClient> { throw broken("account"); };
  services_->credential_store = [&]() -> std::optional<custody::CredentialStore> { throw broken("store"); };
  services_->service_endpoint = [&](std::string_view) -> Outcome<Url> { throw broken("endpoint"); };
  struct Row {
    const char* command;
    json::Value::Object arguments;
    std::string sentence;
  };
  const std::vector<Row> rows = {
      {"enroll_keystead_host_presence", {}, "Presence enrollment task failed."},
      {"refresh_device_native_session", {}, "Session refresh task failed."},
      {"begin_fresh_identity", {{"confirmation", "START FRESH ON THIS DEVICE"}}, "Fresh-identity task failed."},
      {"resume_fresh_identity", {}, "Fresh-identity resume task failed."},
      {"activate_first_native_keystead_host", {}, "Protected activation task failed."},
      {"enable_keystead_signer", {}, "Protected activation task failed."},
      {"list_protected_profile_enrollments", {}, "Protected enrollment listing task failed."},
      {"protected_profile_enrollment_workflow_status", {}, "Protected enrollment status task failed."},
      {"start_or_resume_protected_profile_enrollment_workflow", {}, "Protected enrollment start task failed."},
      {"prepare_protected_profile_enrollment", {{"enrollmentId", "enr-1"}, {"memberId", "member-1"}},
       "Protected enrollment preparation task failed."},
      {"submit_source_absent_native_admission", {}, "Source-absent admission task failed."},
      {"native_public_contact_points",
       {{"request", json::Value::Object{{"action", "list"}}}, {"expectedDeviceAccountId", "dacc_1"}},
       "Public contact-point readiness task failed."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    CommandAnswer answer;
    try {
      answer = run(row.command, row.arguments);
    } catch (const std::exception& escaped) {
      ADD_FAILURE() << "the fault escaped the blocking pool: " << escaped.what();
      continue;
    }
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, row.sentence);
    EXPECT_FALSE(lock_.is_held());
  }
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

// The installed authorities are read and checked before the refresh asks
// anything: each fault is its own sentence, and nothing is sent or stored.
TEST_F(SessionRefreshes, TheInstalledAuthoritiesAreCheckedBeforeTheRefresh) {
  const auto before = stored_credential();
  ASSERT_TRUE(before);
  authority::RecoveryAuthority recovery;
  recovery.sourceActorRealmId = "realm-main";
  recovery.actor.baseUrl = "https://recovery-actor.example/";
  recovery.userauth.baseUrl = "https://recovery-auth.example/";
  using Edit = std::function<void(authority::InstalledAuthorities&)>;
  const struct {
    const char* what;
    Edit edit;
    std::string sentence;
  } rows[] = {
      {"the Actor", [](auto& a) { a.binding.actor.baseUrl = "not an address"; }, "The installed Actor authority is invalid."},
      {"the Userauth", [](auto& a) { a.binding.userauth.baseUrl = "::"; }, "The installed Userauth authority is invalid."},
      {"a recovery Actor",
       [&](auto& a) {
         a.binding.recoveryAuthorities = {recovery, recovery};
         a.binding.recoveryAuthorities[1].actor.baseUrl = "relative/actor";
       },
       "The installed recovery Actor is invalid."},
      {"a recovery Userauth",
       [&](auto& a) {
         a.binding.recoveryAuthorities = {recovery};
         a.binding.recoveryAuthorities[0].userauth.baseUrl = "";
       },
       "The installed recovery Userauth is invalid."},
  };
  const auto good = installed_;
  for (const auto& row : rows) {
    installed_ = good;
    row.edit(installed_);
    EXPECT_EQ(run("refresh_device_native_session").text, row.sentence) << row.what;
  }
  services_->installed_authorities = []() -> Outcome<authority::InstalledAuthorities> {
    return fail("installed Account Service connection and authority record differ");
  };
  EXPECT_EQ(run("refresh_device_native_session").text,
            "installed Account Service connection and authority record differ");
  EXPECT_TRUE(userauth_.session_refresh().checks().empty());
  const auto after = stored_credential();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->accessToken.view(), before->accessToken.view());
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

// A refresh on a computer that holds device accounts: the account is then
// brought up to date from the registry record the Actor service signs for
// the session (the fake Actor checks the gateway proof of every request),
// handed to the account service, which must then name the session's account
// as the selected one. When the Actor service has no record to give, the
// refreshed session stays and the person hears that synchronization is
// unavailable.
class RefreshWithDeviceAccounts : public NativeOperations {
 protected:
  void SetUp() override {
    NativeOperations::SetUp();
    userauth_.set_actor_base_url(actor_.base_url() + "/");
    installed_.binding.actor.baseUrl = actor_.base_url() + "/";
    services_->service_endpoint = [this](std::string_view key) -> Outcome<Url> {
      if (key == "QUILLMARSH_USERAUTH_URL") return *Url::parse(userauth_.base_url() + "/");
      if (key == "QUILLMARSH_ACTOR_HUB_URL") return *Url::parse(actor_.base_url() + "/");
      return fail("Unsupported authority selection: " + std::string(key));
    };
    services_->actor_gateway = [this](const session::DesktopLinkedSession&) -> Outcome<keystead::ActorGateway> {
      keystead::ActorGateway gateway;
      gateway.proofs = actor_.proofs();
      return gateway;
    };
    auto started = run("start_device_native_account");
    ASSERT_TRUE(started.ok) << started.text;
    auto linked = session::load_installed_session_credential_from(
        store_, kApp, kInstance, services::VerifiedApplicationIdentity{"linux", std::string(kApp), "signer.tarnwick"});
    ASSERT_TRUE(linked) << linked.error().sentence();
    linked_ = *linked;
    // The computer holds this session's device account, selected.
    auto held = account("dacc_held", "Held account", true);
    held.actorRegistrationId = linked_.actorRegistrationId;
    held.actorAccountSpaceId = linked_.accountSpaceId;
    held.actorAccountSpaceRevision = linked_.accountSpaceRevision;
    std::lock_guard lock(mutex_);
    accounts_ = {held};
  }

  json::Value registry_record() const {
    return test_support::registry_record_of({"dacc_held", linked_.actorRegistrationId, linked_.accountSpaceId,
                                             linked_.accountSpaceRevision, "Renamed on another device"});
  }

  // The assertions the account service was asked to synchronize.
  std::vector<json::Value> synchronized() {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> found;
    for (const auto& request : sent_) {
      const auto* operation = request.find("operation");
      if (operation == nullptr || operation->as_string() != "synchronize_actor_account") continue;
      found.push_back(*request.find("payload")->find("assertion"));
    }
    return found;
  }

  std::string stored_token() {
    auto read = custody::read_stored_credential(store_, kApp, "userauth-actor-bootstrap-session-v2:" + std::string(kInstance));
    const auto bytes = read.bytes();
    auto parsed = session::parse_installed_session_credential(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return parsed ? std::string(parsed->accessToken.view()) : std::string();
  }

  test_support::FakeKeysteadActor actor_{{.principalId = "prn_refresh",
                                          .accountSpaceId = "as_refresh",
                                          .actorRegistrationId = "reg_refresh",
                                          .appInstanceId = std::string(kInstance),
                                          .platform = "linux",
                                          .applicationId = std::string(kApp),
                                          .signerIdentity = "signer.tarnwick"}};
  session::DesktopLinkedSession linked_;
};

TEST_F(RefreshWithDeviceAccounts, TheAccountIsSynchronizedFromTheActorsRecordAfterTheRefresh) {
  actor_.set_registry_record(registry_record());
  const std::string before = stored_token();
  auto refreshed = run("refresh_device_native_session");
  ASSERT_TRUE(refreshed.ok) << refreshed.text;
  EXPECT_EQ(refreshed.text, "null");
  EXPECT_NE(stored_token(), before);
  EXPECT_EQ(actor_.requests_to("GET", "/actor/desktop/device-account/registry-record"), 1u);
  // The account service got the Actor's signed record as it was served.
  const auto handed = synchronized();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(json::write_compact(handed[0]), json::write_compact(registry_record()));
  EXPECT_EQ(handed[0].find("record")->find("display")->find("label")->as_string(), "Renamed on another device");
  EXPECT_FALSE(lock_.is_held());
}

TEST_F(RefreshWithDeviceAccounts, WithoutTheActorsRecordTheRefreshStaysAndSaysSynchronizationIsUnavailable) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string sentence;  // the whole sentence, or the account service's reason within it
    std::size_t handed;    // records handed to the account service by this refresh
  };
  const std::vector<Row> rows = {
      {"the Actor service has no record", [this] { actor_.set_registry_record(std::nullopt); },
       std::string(session::kSynchronizationUnavailableSentence), 0},
      {"the Actor service's answer is no registry record",
       [this] { actor_.set_registry_record(*json::parse(R"({"contract":"quillmarsh.actor.something-else.v1"})")); },
       std::string(session::kSynchronizationUnavailableSentence), 0},
      {"the account service refuses the record",
       [this] {
         actor_.set_registry_record(registry_record());
         more_answers_ = [](const quillmarsh::testing::FakeRequest& r,
                            const std::string& operation) -> std::optional<quillmarsh::testing::FakeAnswer> {
           if (operation != "synchronize_actor_account") return std::nullopt;
           return quillmarsh::testing::FakeAnswer::frame(
               quillmarsh::testing::reply_with_error(r, "the device account revision is stale"));
         };
       },
       "the device account revision is stale", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    const std::string before = stored_token();
    const auto handed = synchronized().size();
    auto answer = run("refresh_device_native_session");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find(row.sentence), std::string::npos) << answer.text;
    EXPECT_EQ(synchronized().size(), handed + row.handed);
    // The refreshed session is kept whatever the synchronization answered.
    EXPECT_NE(stored_token(), before);
    EXPECT_FALSE(lock_.is_held());
  }
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
