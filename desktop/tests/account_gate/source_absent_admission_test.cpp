// Source-absent admission through the program's command table: a linked
// installation, the installed authority binding with its recovery routes,
// and a recovery authority's authentication service on loopback that checks
// every request's digest, proof and headers and signs its recovery targets.

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/admission/source_absent_target.hpp"
#include "core/gateway/gateway_key.hpp"
#include "desktop/src/account_gate/source_absent_admission.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"
#include "tests/support/admission_fake_userauth.hpp"

namespace quillmarsh::desktop::testing {
namespace {

// Three places must agree on this realm: the installed actor binding, the source realm of the
// recovery route and the realm read again during the admission. The spoiling cases break one of
// them at a time.
constexpr std::string_view kInstalledRealm = "realm-1";
// SetUp gives this origin to the fake and route_to writes it into the route, so both sides name
// the same replacement actor. A test that adds a second fake has to set it there too.
const std::string kRecoveryActor = "https://recovery-actor.example/";

// Holds the installed side as plain members and the recovery authority as a fake service. The
// service hooks read those members when they are called, so a test may change installed_ or
// realm_read_again_ after SetUp and the next command sees the change.
class SourceAbsentAdmission : public GateFixture {
 public:
  void SetUp() override {
    GateFixture::SetUp();
    // The command takes the same lock that the tests can see, which lets them hold it beforehand
    // or check that it was released afterwards.
    services_->native_operations = &lock_;
    services_->source_absent_timeout = std::chrono::milliseconds(3000);
    services_->actor_realm_id = [this]() -> Outcome<std::string> { return realm_read_again_; };
    // Returns a copy, so a change to installed_ affects the next read and not one already handed
    // out.
    services_->installed_authorities = [this]() -> Outcome<authority::InstalledAuthorities> { return installed_; };
    recovery_.replacement_actor_origin = kRecoveryActor;

    installed_.binding.actor = {"https://actor.example", std::string(kInstalledRealm), "actor-runtime-0", "actor-key-0"};
    installed_.binding.userauth = {userauth_.base_url(), "auth-realm-0", "auth-runtime-0", "receipt-key-0"};
    // Needs the replacement origin set above and the fake's current ids, because route_to copies
    // them at this moment.
    installed_.recoveryRoutes.push_back(route_to(recovery_));
  }

  // A recovery route whose authentication service is the given fake.
  authority::RecoveryRoute route_to(const test_support::AdmissionFakeUserauth& fake) const {
    // The ids and the receipt key are copied from the fake, so the route describes the fake as it
    // is now. A later change to the fake's identity would need a new route.
    authority::RecoveryRoute route;
    route.sourceActorRealmId = std::string(kInstalledRealm);
    route.actor = {kRecoveryActor, "recovery-actor-realm", fake.replacement_actor_runtime_id, "recovery-actor-key"};
    route.userauth = {fake.base_url(), fake.issuer_realm_id, fake.issuer_runtime_id, fake.issuer_key_id};
    route.actorKey = {};  // the fake names the all-zero key as the replacement actor's trust key
    route.userauthReceiptKey = fake.issuer_public_key();
    return route;
  }

  // A linked installation with its source-absent credential id stored.
  void link_with_credential() {
    // The start command creates the gateway key and the session; the client is then reopened from
    // the store to write the credential id. The fixed value cred-0001 replaces whatever id the
    // start kept, so a test can look for it in the stored target. A failed assertion leaves this
    // helper but not the calling test.
    ASSERT_TRUE(run("start_device_native_account").ok);
    auto gateway = gateway::open_existing_gateway_client(store_, kApp, kInstance);
    ASSERT_TRUE(gateway);
    ASSERT_TRUE(admission::store_source_absent_credential_id(*gateway, "cred-0001"));
  }

  // Counts the requests the fake checked at exactly this path, whether or not they passed its
  // checks.
  std::size_t requests_to(const test_support::AdmissionFakeUserauth& fake, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& check : fake.checks()) n += check.path == path ? 1 : 0;
    return n;
  }

  NativeAccountOperationLock lock_;
  test_support::AdmissionFakeUserauth recovery_;
  authority::InstalledAuthorities installed_;
  std::string realm_read_again_{kInstalledRealm};
};

constexpr std::string_view kTargetPath = "/api/device-native/source-absent-recovery-target";
constexpr std::string_view kAdmissionPath = "/api/device-native/source-absent-admission";

TEST_F(SourceAbsentAdmission, AnotherNativeOperationRefusesItAtOnce) {
  // The lock is held by this variable, so it has to stay in scope until the command has answered.
  auto hold = lock_.try_take();
  ASSERT_TRUE(hold);
  auto answer = run("submit_source_absent_native_admission");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "A native account operation is already running.");
  // The refusal comes before the gateway is even asked who is calling.
  EXPECT_EQ(count_operation("describe_caller"), 0u);
}

TEST_F(SourceAbsentAdmission, WithoutASessionNothingIsAsked) {
  EXPECT_EQ(run("submit_source_absent_native_admission").text,
            "The original native account credential is unavailable. Refresh cannot create a replacement account.");
  EXPECT_TRUE(recovery_.checks().empty());
  // The early return has to give the lock back, or the next native operation would be refused as
  // already running.
  EXPECT_FALSE(lock_.is_held());
}

// Each case spoils one thing the admission starts from; none of them sends
// a request to any recovery authority.
TEST_F(SourceAbsentAdmission, WhatItStartsFromMustHold) {
  // The spoilers are plain function pointers, which works because the lambdas capture nothing and
  // get the fixture as an argument.
  struct Case {
    const char* name;
    void (*spoil)(SourceAbsentAdmission&);
    bool store_credential;
    std::string_view sentence;
  };
  // The case without a credential must stay first: once a later case has stored the id, the loop
  // does not take it out again.
  const Case cases[] = {
      {"no credential id", [](SourceAbsentAdmission&) {}, false, kNoSourceAbsentTarget},
      {"installed actor moved",
       [](SourceAbsentAdmission& t) { t.installed_.binding.actor.baseUrl = "https://elsewhere.example"; }, true,
       kInstalledAuthorityChanged},
      {"realm read again differs", [](SourceAbsentAdmission& t) { t.realm_read_again_ = "realm-2"; }, true,
       kInstalledAuthorityChanged},
      {"installed realm differs", [](SourceAbsentAdmission& t) { t.installed_.binding.actor.realmId = "realm-2"; },
       true, kInstalledAuthorityChanged},
      {"no route for the realm",
       [](SourceAbsentAdmission& t) { t.installed_.recoveryRoutes.front().sourceActorRealmId = "realm-9"; }, true,
       kNoRecoveryAuthority},
      {"no routes at all", [](SourceAbsentAdmission& t) { t.installed_.recoveryRoutes.clear(); }, true,
       kNoRecoveryAuthority},
      {"route address unreadable",
       [](SourceAbsentAdmission& t) { t.installed_.recoveryRoutes.front().userauth.baseUrl = "not a url"; }, true,
       kRecoveryAuthorityInvalid},
  };
  // The device-native start keeps the credential id the service issued;
  // the first case runs without it.
  ASSERT_TRUE(run("start_device_native_account").ok);
  ASSERT_TRUE(custody::delete_stored_credential(
      store_, kApp, std::string(admission::kSourceAbsentCredentialIdEntryPrefix) + std::string(kInstance)));
  // An unspoiled copy from which each round starts again.
  const auto installed = installed_;
  bool credential_stored = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stores the id once, at the first case that needs it; the cases after that rely on it still
    // being there.
    if (c.store_credential && !credential_stored) {
      auto gateway = gateway::open_existing_gateway_client(store_, kApp, kInstance);
      ASSERT_TRUE(gateway);
      ASSERT_TRUE(admission::store_source_absent_credential_id(*gateway, "cred-0001"));
      credential_stored = true;
    }
    // Without this reset the spoilers would add up. The case before the last empties the routes,
    // and the last one calls front() on them, which is undefined for an empty vector.
    installed_ = installed;
    realm_read_again_ = std::string(kInstalledRealm);
    c.spoil(*this);
    auto answer = run("submit_source_absent_native_admission");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.sentence);
    EXPECT_TRUE(recovery_.checks().empty());
    EXPECT_FALSE(lock_.is_held());
  }
}

TEST_F(SourceAbsentAdmission, AdmitsThroughTheRecoveryAuthorityAndStopsWhenNoReplacementSessionComes) {
  link_with_credential();
  auto answer = run("submit_source_absent_native_admission");
  // The installed authentication service here serves no session refresh,
  // so the admission is done and the replacement session is missing.
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, kReplacementSessionNotIssued);

  const auto checks = recovery_.checks();
  // Fatal on purpose, because the next lines index both entries. The target is fetched first and
  // the admission follows, one request each.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].path, kTargetPath);
  EXPECT_EQ(checks[1].path, kAdmissionPath);
  for (const auto& check : checks) EXPECT_TRUE(check.all_ok()) << check.path;

  // The target that was admitted is the one kept in the credential store.
  auto gateway = gateway::open_existing_gateway_client(store_, kApp, kInstance);
  ASSERT_TRUE(gateway);
  auto kept = admission::read_source_absent_target(*gateway);
  ASSERT_TRUE(kept) << kept.error().sentence();
  // This is the id link_with_credential stored, so the kept target belongs to this installation's
  // credential.
  EXPECT_EQ(kept->credentialId, "cred-0001");
  EXPECT_EQ(kept->replacementActorMemberId, recovery_.replacement_actor_member_id);
  EXPECT_FALSE(lock_.is_held());
}

// The admission's nonce is its request identifier: every run sends the
// same one, "native-source-absent-" and the device id, which the service
// checks.
TEST_F(SourceAbsentAdmission, EachRunSendsTheSameAdmissionNonce) {
  link_with_credential();
  (void)run("submit_source_absent_native_admission");
  (void)run("submit_source_absent_native_admission");
  std::vector<std::string> nonces;
  // The target requests are skipped, so two runs should leave exactly two nonces.
  for (const auto& request : recovery_.http().requests()) {
    if (request.path != kAdmissionPath) continue;
    auto body = json::parse(request.body);
    ASSERT_TRUE(body && body->find("nonce") && body->find("installation"));
    const std::string device = body->find("installation")->find("deviceId")->as_string();
    // The expected value is built from the device id in the same body, so the nonce and the
    // installation it speaks for cannot drift apart.
    EXPECT_EQ(body->find("nonce")->as_string(), "native-source-absent-" + device);
    nonces.push_back(body->find("nonce")->as_string());
  }
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_EQ(nonces[0], nonces[1]);
  for (const auto& check : recovery_.checks()) EXPECT_TRUE(check.all_ok()) << check.path;
}

TEST_F(SourceAbsentAdmission, AFailingAuthorityIsPassedOverForTheNext) {
  test_support::AdmissionFakeUserauth second;
  second.replacement_actor_origin = kRecoveryActor;
  // The first authority signs with a key the installation does not trust.
  auto untrusted = route_to(recovery_);
  // Flipping the lowest bit of the first byte gives a key that is sure to differ from the fake's
  // own.
  untrusted.userauthReceiptKey[0] ^= 1;
  installed_.recoveryRoutes = {untrusted, route_to(second)};
  link_with_credential();

  // This is the sentence that follows a completed admission, so the second authority carried the
  // run through. The counts below show the first one was asked for a target, and after its answer
  // failed it was not sent an admission.
  EXPECT_EQ(run("submit_source_absent_native_admission").text, kReplacementSessionNotIssued);
  EXPECT_EQ(requests_to(recovery_, kTargetPath), 1u);
  EXPECT_EQ(requests_to(recovery_, kAdmissionPath), 0u);
  EXPECT_EQ(requests_to(second, kTargetPath), 1u);
  EXPECT_EQ(requests_to(second, kAdmissionPath), 1u);
}

TEST_F(SourceAbsentAdmission, WhenEveryAuthorityFailsThePersonIsToldOnlyThat) {
  // The service's refusal text never reaches the sentence.
  recovery_.before_signing = [](json::Value::Object& record) { record["principalId"] = "prn_someone_else"; };
  link_with_credential();
  EXPECT_EQ(run("submit_source_absent_native_admission").text, kNoRecoveryAuthorityAccepted);
  // A target that fails its checks ends that route before the admission request.
  EXPECT_EQ(requests_to(recovery_, kAdmissionPath), 0u);
  EXPECT_FALSE(lock_.is_held());
}

TEST_F(SourceAbsentAdmission, AnAdmissionAnswerOfTheWrongShapeIsRefused) {
  // Spoils the second answer and leaves the target intact, so the run gets through the first
  // request.
  recovery_.edit_admission_answer = [](json::Value::Object& answer) { answer["extra"] = true; };
  link_with_credential();
  // The contract sentence is expected here, not the one saying that no authority accepted: a bad
  // admission answer is reported as itself.
  EXPECT_EQ(run("submit_source_absent_native_admission").text,
            services::CoreError(services::CoreErrorKind::RuntimeContractInvalid).sentence());
}

TEST(SourceAbsentAdmissionView, IsWrittenInItsFieldOrder) {
  // Compares the full text, so a reordered or renamed field fails even though the parsed value
  // might still be equal.
  EXPECT_EQ(json::write_text(kSourceAbsentAdmissionView,
                             SourceAbsentAdmissionView{"quillmarsh.actor.source-absent-native-admission-response",
                                                       "sha256:ab", "session_refreshed"}),
            R"({"contract":"quillmarsh.actor.source-absent-native-admission-response","clientRequestDigest":"sha256:ab","state":"session_refreshed"})");
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
