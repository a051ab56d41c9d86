// A second desktop added to an account from the first, as two desktop
// profiles on one machine, each its own installation, state and credential
// store, each one running program that takes command after command (the
// enrollment in progress lives in the program's memory between them). The
// existing desktop made its account at the fake authentication service;
// its session invites, the new desktop proposes itself against the
// invitation, both show the same comparison code, the person approves on the
// existing side and finishes on the new one, which then holds a session of
// its own in the inviting account, its device account registered at the
// Actor service and held by its account service. The fake authentication
// service checks every action's shape, signature and binding, and lets only
// the inviting account see and approve.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/account_service/ipc.hpp"
#include "core/account_service/records.hpp"
#include "core/session/installed_session.hpp"
#include "core/signin/remote_enrollment.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/tests/device_transfer/two_profile_fixture.hpp"
#include "desktop/tests/portable_keys/command_runner_fixture.hpp"
#include "tests/support/account_service_pipe.hpp"
#include "tests/support/credential_file.hpp"
#include "tests/support/fake_account_service.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/fake_native_account.hpp"
#include "tests/support/fake_remote_enrollment.hpp"
#include "tests/support/test_pki.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using profile_account_service::kApp;
using profile_account_service::kSigner;
constexpr std::string_view kRejected = "the desktop browser authorization was rejected or did not return safely";

using RunnerAnswer = runner_fixture::Answer;

// One desktop: its installation folder with the command runner as the
// foreground program, its state, home and credential store, and the
// account service the test serves for it, which holds the device accounts
// the program hands it.
struct EnrollmentProfile {
  std::string instance;
  fs::path dir, desktop, credentials;
  std::string account_pipe;
  std::unique_ptr<quillmarsh::testing::FakeAccountService> account_service;
  std::mutex mutex;
  std::vector<json::Value> accounts;  // device account records, as listed
};

// The account service of a profile: who the program is, the device
// accounts it holds (none at first), and a synchronized Actor record taken
// as the selected account.
quillmarsh::testing::FakeAnswer answer_account_service(const quillmarsh::testing::FakeRequest& r,
                                                       EnrollmentProfile& p) {
  const std::string name = profile_account_service::operation_of(r);
  if (auto answered = profile_account_service::answer_identity(r, name, p.instance)) return std::move(*answered);
  std::lock_guard lock(p.mutex);
  if (name == "list_accounts") {
    return profile_account_service::reply(r, "accounts", json::Value(json::Value::Array(p.accounts)));
  }
  if (name == "synchronize_actor_account") {
    const auto* request = r.envelope.find("request");
    const auto* payload = request->find("payload");
    const auto* assertion = payload != nullptr && payload->is_object() ? payload->find("assertion") : nullptr;
    const auto* record = assertion != nullptr && assertion->is_object() ? assertion->find("record") : nullptr;
    if (record == nullptr || !record->is_object()) return quillmarsh::testing::FakeAnswer::close();
    // Taken from the Actor service's signed record, the account is aligned
    // with it, and the one this desktop uses.
    json::Value::Object held = record->as_object();
    held["selected"] = json::Value(true);
    held["alignmentState"] = json::Value("aligned");
    p.accounts = {json::Value(std::move(held))};
    return quillmarsh::testing::FakeAnswer::frame(
        quillmarsh::testing::reply_with_response(r, json::Value(json::Value::Object{{"result", "updated"}})));
  }
  return quillmarsh::testing::FakeAnswer::close();
}

class TwoProfileEnrollment : public profile_account_service::TwoProfileTest {
 protected:
  void SetUp() override {
    TwoProfileTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install(existing_, "app-existing");
    install(joining_, "app-joining");
    auth_.set_actor_base_url(actor_.base_url() + "/");
    actor_.registry_for_enrollment = [this](const json::Value& enrollment) { return registry_record(enrollment); };
  }

  // The Actor service registers a device account for the newest session's
  // device, and only when the enrollment names that device and its app
  // instance's key: the record signed for its registration, in its account
  // space at the revision the session was issued with.
  std::optional<json::Value> registry_record(const json::Value& enrollment) const {
    auto holder = auth_.holder_of_token(auth_.issued_token());
    const auto* device = enrollment.find("deviceId");
    const auto* key = enrollment.find("publicKey");
    const auto* account = enrollment.find("deviceAccountId");
    if (!holder || device == nullptr || key == nullptr || account == nullptr ||
        device->as_string() != holder->device_id || key->as_string() != holder->app_instance_public_key) {
      return std::nullopt;
    }
    return test_support::registry_record_of(
        {account->as_string(), holder->actor_registration_id, holder->account_space_id, 1, "Joined desktop"});
  }

  void install(EnrollmentProfile& p, std::string instance) {
    p.instance = std::move(instance);
    p.dir = dir_.path() / p.instance;
    install_runner(p.dir, "two-profile-enrollment-" + p.instance, p.desktop);
    if (HasFatalFailure()) return;
    p.account_service = serve_account_service(
        p.account_pipe, [&p](const quillmarsh::testing::FakeRequest& r) { return answer_account_service(r, p); });
    ASSERT_NE(p.account_service, nullptr);
    p.credentials = p.dir / "credentials.json";
  }

  // The profile's program, started with its settings: its own store, its
  // account service, the authentication service (trusted through the test
  // authority) and the Actor service address the sessions name.
  std::unique_ptr<RunnerSession> start(const EnrollmentProfile& p) const {
    const auto ca = test_support::TestPki::shared().ca.der();
    const std::pair<const char*, std::string> settings[] = {
        {"LOCALAPPDATA", (p.dir / "local").string()},
        {"HOME", (p.dir / "home").string()},
        {"QM_TEST_APP_INSTANCE_ID", p.instance},
        {"QM_TEST_CREDENTIAL_FILE", p.credentials.string()},
        {"QM_TEST_ACTOR_URL", actor_.base_url() + "/"},
        // The key the fake Actor service checks every gateway proof with.
        {"QM_TEST_GATEWAY_PROOF_KEY", "fake-actor-gateway-proof-key"},
        {"QM_TEST_USERAUTH_URL", auth_.base_url() + "/"},
        {"QM_TEST_SERVICE_CA", base64_encode(std::span<const std::uint8_t>(ca.data(), ca.size()))},
        {"QM_TEST_ACCOUNT_SERVICE", account_service_setting(p.account_pipe)},
    };
    for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
    return std::make_unique<RunnerSession>(p.desktop);
  }

  static RunnerAnswer ask(RunnerSession& program, std::string_view command, json::Value::Object args = {}) {
    return program.run(command, json::write_compact(json::Value(std::move(args))));
  }

  static signin::EnrollmentReview shown(const RunnerAnswer& answer) {
    auto read = json::read_text(signin::kEnrollmentReview, answer.text);
    EXPECT_TRUE(read) << answer.text;
    return read ? *read : signin::EnrollmentReview{};
  }

  // The session a profile's store holds, as the desktop reads it.
  std::optional<session::DesktopLinkedSession> stored_session(const EnrollmentProfile& p) const {
    auto map = quillmarsh::testing::load_credential_file(p.credentials);
    if (!map) return std::nullopt;
    auto store = custody::CredentialStore::in_memory(*map);
    const services::VerifiedApplicationIdentity verified{"linux", std::string(kApp), std::string(kSigner)};
    auto linked = session::load_installed_session_credential_from(store, kApp, p.instance, verified);
    if (!linked) return std::nullopt;
    return std::move(*linked);
  }

  test_support::FakeNativeAccount auth_{test_support::ServiceTls::CaSigned};
  test_support::FakeRemoteEnrollment enrollment_{auth_};
  test_support::FakeKeysteadActor actor_{{.principalId = "prn_unused",
                                          .accountSpaceId = "as_unused",
                                          .actorRegistrationId = "reg_unused",
                                          .appInstanceId = "app-joining",
                                          .platform = "linux",
                                          .applicationId = std::string(kApp),
                                          .signerIdentity = std::string(kSigner)}};
  EnrollmentProfile existing_, joining_;
};

TEST_F(TwoProfileEnrollment, TheNewDesktopJoinsTheInvitingAccountOnceBothCodesMatchAndBothSidesConfirm) {
  // The existing desktop makes its account at the authentication service.
  // (One program at a time: the presence relay each serves is the user's
  // one pipe.)
  {
    auto existing = start(existing_);
    auto made = ask(*existing, "start_device_native_account");
    ASSERT_TRUE(made.ok) << made.text;
  }
  const auto inviter = stored_session(existing_);
  ASSERT_TRUE(inviter);
  const std::string inviting_token = auth_.issued_token();
  ASSERT_TRUE(auth_.account_of(inviting_token));

  // Another account of the same service: a session of it may neither see
  // this account's invitation nor approve it.
  json::Value state = auth_.saved_state();
  json::Value::Object other{{"accessToken", "tok-of-another-account"}, {"deviceId", "device-other"},
                            {"principalId", "prn_another"},          {"actorRegistrationId", "reg_another"},
                            {"personas", json::Value(json::Value::Array{})}, {"defaultPersonaId", ""},
                            {"accountSpaceId", "as_another"}};
  json::Value::Object saved = state.as_object();
  json::Value::Array holders = saved["holders"].as_array();
  holders.emplace_back(std::move(other));
  saved["holders"] = json::Value(std::move(holders));
  ASSERT_TRUE(auth_.restore_state(json::Value(std::move(saved))));

  // Only a session the service issued gets an invitation.
  EXPECT_FALSE(enrollment_.invite_as("tok-nobody-was-given"));
  const auto link = enrollment_.invite_as(inviting_token);
  ASSERT_TRUE(link);
  const std::string invitation_id = link->substr(link->size() - 47);

  // The joining desktop proposes itself; both sides show one code, each
  // computed on its own side.
  auto joining = start(joining_);
  auto begun = ask(*joining, "begin_remote_device_enrollment", {{"payload", *link}});
  ASSERT_TRUE(begun.ok) << begun.text;
  const auto review = shown(begun);
  EXPECT_EQ(review.invitationId, invitation_id);
  EXPECT_EQ(review.state, "target_proposed");
  EXPECT_FALSE(review.displayCode.empty());
  EXPECT_EQ(enrollment_.display_code_as(inviting_token, invitation_id), review.displayCode);

  // What the person may get wrong, each leaving the enrollment in the
  // joining program as it was.
  struct Row {
    const char* name;
    std::function<void()> act;
    std::string digest;
  };
  std::string other_digest = review.requestDigest;
  other_digest[0] = other_digest[0] == 'A' ? 'B' : 'A';
  const std::vector<Row> rows = {
      {"finished before the existing desktop approved", [] {}, review.requestDigest},
      {"approved by a session of another account",
       [&] {
         EXPECT_EQ(enrollment_.display_code_as("tok-of-another-account", invitation_id), "");
         EXPECT_FALSE(enrollment_.approve_as("tok-of-another-account", invitation_id));
       },
       review.requestDigest},
      {"approved, but finished with a request other than the one shown",
       [&] { EXPECT_TRUE(enrollment_.approve_as(inviting_token, invitation_id)); }, other_digest},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.act();
    auto refused = ask(*joining, "finish_remote_device_enrollment", {{"requestDigest", row.digest}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.sentence(), kRejected);
    auto kept = ask(*joining, "review_remote_device_enrollment");
    ASSERT_TRUE(kept.ok) << kept.text;
    EXPECT_EQ(shown(kept).requestDigest, review.requestDigest);
    EXPECT_FALSE(stored_session(joining_));
  }
  EXPECT_EQ(shown(ask(*joining, "review_remote_device_enrollment")).state, "approved");

  // The person confirms on the joining desktop: it ends with a session of
  // its own, in the inviting account.
  auto finished = ask(*joining, "finish_remote_device_enrollment", {{"requestDigest", review.requestDigest}});
  ASSERT_TRUE(finished.ok) << finished.text;
  EXPECT_EQ(finished.text,
            R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account","accountPosture":"verified_account"})");
  const auto joined = stored_session(joining_);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->principalId, inviter->principalId);
  EXPECT_EQ(joined->accountSpaceId, inviter->accountSpaceId);
  EXPECT_EQ(joined->appInstanceId, joining_.instance);
  EXPECT_EQ(joined->deviceId, derive_device_id(joining_.instance));
  EXPECT_EQ(joined->authProvider, "desktop_browser_authorization");
  EXPECT_NE(joined->actorRegistrationId, inviter->actorRegistrationId);
  EXPECT_NE(auth_.issued_token(), inviting_token);
  EXPECT_EQ(auth_.refused_exchanges(), 0u);
  // The joining desktop became known to the Actor service in its role,
  // registered its device account there, and its account service now holds
  // that account, selected, in the inviting account's space.
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/keystead/app-instances"), 1u);
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/enrollments"), 1u);
  {
    std::lock_guard lock(joining_.mutex);
    ASSERT_EQ(joining_.accounts.size(), 1u);
    const json::Value& held = joining_.accounts[0];
    EXPECT_EQ(held.find("actorRegistrationId")->as_string(), joined->actorRegistrationId);
    EXPECT_EQ(held.find("actorAccountSpaceId")->as_string(), inviter->accountSpaceId);
    EXPECT_TRUE(held.find("selected")->as_bool());
  }
  // The existing desktop keeps its own session.
  const auto kept = stored_session(existing_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->appInstanceId, existing_.instance);

  // Every action was well formed, signed by the joining desktop's app
  // instance and bound to its invitation and request.
  std::vector<std::string> actions;
  for (const auto& check : enrollment_.checks()) {
    EXPECT_TRUE(check.shape_ok && check.signature_ok && check.binding_ok) << check.action;
    actions.push_back(check.action);
  }
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[actions.size() - 2], "confirm");
  EXPECT_EQ(actions.back(), "result");

  // The enrollment is over in the joining program.
  EXPECT_EQ(ask(*joining, "review_remote_device_enrollment").sentence(), kRejected);
}

}  // namespace
}  // namespace quillmarsh::desktop
