// The alignment and device-account bootstrap exchanges through the real HTTP
// layer against fake actor and authentication services on loopback that
// check the gateway proofs (bearer token and routing header included) and
// the app instance's signatures as the real services do.

#include "core/alignment/alignment_exchanges.hpp"

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "core/alignment/alignment_session.hpp"
#include "core/alignment/assertion_session.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/services/session_authorization.hpp"
#include "core/session/installed_session.hpp"
#include "core/tests/alignment/alignment_fixtures.hpp"
#include "tests/support/alignment_fake_services.hpp"

namespace quillmarsh::alignment {
namespace {

using namespace testing;
using services::CoreErrorKind;
using test_support::AlignmentFakeActor;
using test_support::AlignmentFakeUserauthExchanges;
using test_support::FakeUserauth;
using test_support::ScriptedAnswer;

const std::string kToken = "tok_" + std::string(40, 'k');
const std::string kSessionsPath(kAlignmentSessionsPath);
const std::string kPollPath = kSessionsPath + "/aln_sess_0001";
const std::string kConsumePath = kPollPath + "/consume";
const std::string kGrantPath = "/actor/public/device-account/bootstrap-grants/grant-0001/consume";

std::string attestation_for(std::string_view token) {
  return R"({"claims":{"bearerSha256":")" + crypto::to_hex(crypto::sha256(token)) +
         R"("},"version":"quillmarsh-native-session-route-v1"})";
}

void counting_random(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
}

class AlignmentExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    userauth.accept_session(std::string(kInstance), kToken, attestation_for(kToken));
    auto session = std::make_shared<gateway::UserauthGatewaySession>(gateway::UserauthGatewaySession{
        .userauth_base_url = *Url::parse(userauth.base_url()),
        .application_id = std::string(kApp),
        .app_instance_id = std::string(kInstance),
        .access_token = SecretString(kToken),
        .app_instance_public_key = gateway.public_key_text(),
        .principal_id = "prn_0001",
        .actor_registration_id = "reg-0001",
        .platform = "windows",
        .signer_identity = "CN=Tarnwick",
        .authority_pin = std::nullopt,
        .routing_attestation = attestation_for(kToken),
        .gateway_key = gateway.signing_key(),
    });
    client = std::make_unique<services::ActorClient>(services::new_actor_client(*Url::parse(actor.base_url() + "/"), identity(),
                                        std::make_shared<gateway::UserauthGatewayProofProvider>(session)));
  }

  Url userauth_url() const { return *Url::parse(userauth.base_url()); }
  Url actor_url() const { return *Url::parse(actor.base_url()); }

  DesktopPendingAlignment opened() {
    auto pending = open_alignment_session(*client, gateway, home, now, counting_random);
    EXPECT_TRUE(pending) << pending.error().sentence();
    return pending.value_or(DesktopPendingAlignment{});
  }

  FakeUserauth userauth;
  AlignmentFakeActor actor{userauth};
  AlignmentFakeUserauthExchanges exchanges{userauth};
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  gateway::GatewayClient gateway = make_gateway(map);
  std::unique_ptr<services::ActorClient> client;
  std::vector<std::string> home = {"home"};
  UtcTime now = at("2026-03-01T12:00:00.250Z");
};

TEST_F(AlignmentExchangeTest, AlignmentFromStartToLinkedSession) {
  auto pending = opened();
  EXPECT_EQ(pending.alignmentSessionId, "aln_sess_0001");
  EXPECT_EQ(pending.rendezvousNonce, "rdv:nonce:0001");
  EXPECT_EQ(pending.expiresAt, "2026-03-01T12:04:00Z");
  EXPECT_EQ(pending.shortCode, "QX7-2K9P");
  EXPECT_EQ(pending.actorBaseUrl, actor.base_url());
  EXPECT_TRUE(pending.deepLink.starts_with("quillmarsh://keystead-align?sessionId=aln_sess_0001&nonce=rdv%3Anonce%3A0001&"));
  EXPECT_TRUE(pending.deepLink.ends_with("&expiresAt=2026-03-01T12%3A04%3A00Z&signature=YWN0b3I%2Bc2ln%2Fw%3D%3D"));

  // The creation request on the wire: thirteen members in ascending order,
  // the nonce from the random source, the expiry 240 s after `now`.
  const auto created = actor.checks().at(0);
  EXPECT_TRUE(created.gateway_proof_ok);
  EXPECT_TRUE(created.signature_ok);
  const auto raw = actor.http().requests().at(0).body;
  std::size_t last = 0;
  for (const char* key : {"approverSurface", "audience", "clientNonce", "contractFamily", "contractVersion",
                          "creationProofSignature", "expiresAt", "initiatorSurface", "requestedOutcome",
                          "runtimeFamilies", "targetAppInstanceId", "targetApplicationIdentity", "targetPublicKey"}) {
    const auto at_key = raw.find("\"" + std::string(key) + "\":");
    ASSERT_NE(at_key, std::string::npos) << key;
    EXPECT_GT(at_key, last) << key;
    last = at_key;
  }
  EXPECT_EQ(created.body.as_object().size(), 13u);
  EXPECT_EQ(*created.body.find("contractVersion"), json::Value("1"));
  EXPECT_EQ(*created.body.find("clientNonce"), json::Value("aln_client_AAECAwQFBgcICQoLDA0ODxAR"));
  EXPECT_EQ(*created.body.find("expiresAt"), json::Value("2026-03-01T12:04:00Z"));
  EXPECT_TRUE(created.signed_text.ends_with("\nhome\n"));

  ASSERT_TRUE(store_pending_alignment(gateway, pending));
  ManualClock clock(now);
  auto loaded = load_pending_alignment(gateway, clock);
  ASSERT_TRUE(loaded);

  auto waiting = poll_alignment_session(*client, gateway, *loaded);
  ASSERT_TRUE(waiting) << waiting.error().sentence();
  EXPECT_EQ(waiting->state, "awaiting_approval");
  EXPECT_EQ(consume_alignment_session(*client, gateway, *loaded, *waiting).error().kind(),
            CoreErrorKind::AlignmentBootstrapInvalid);

  actor.set_state("approved");
  auto approved = poll_alignment_session(*client, gateway, *loaded);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->state, "approved");
  auto assertion = consume_alignment_session(*client, gateway, *loaded, *approved);
  ASSERT_TRUE(assertion) << assertion.error().sentence();
  for (const auto& check : actor.checks()) {
    SCOPED_TRACE(check.route);
    EXPECT_TRUE(check.gateway_proof_ok);
    EXPECT_TRUE(check.signature_ok);
    if (check.route != "create") {
      EXPECT_TRUE(check.nonce_ok);
    }
  }
  const auto consumed = actor.checks().back();
  EXPECT_EQ(consumed.route, "consume");
  EXPECT_EQ(consumed.body, parse(R"({"proofSignature":")" + consumed.body.find("proofSignature")->as_string() +
                                 R"(","targetAppInstanceId":"inst-0001","targetApplicationIdentity":)"
                                 R"({"applicationId":"com.tarnwick.desktop.quillmarsh","platform":"windows",)"
                                 R"("signerIdentity":"CN=Tarnwick"}})"));

  auto answer = exchange_alignment_assertion(gateway, userauth_url(), *assertion);
  ASSERT_TRUE(answer) << answer.error().sentence();
  EXPECT_TRUE(exchanges.checks().at(0).signature_ok);
  EXPECT_EQ(exchanges.checks().at(0).body.find("actorAssertion")->as_object(), assertion->as_object());
  EXPECT_EQ(answer->access_token.view(), "tok_" + std::string(40, 'z'));
  EXPECT_EQ(answer->answer.find("accessToken"), nullptr);

  auto linked = build_linked_session_from_assertion(gateway, answer->answer, *assertion, kAlignmentAuthProvider);
  ASSERT_TRUE(linked) << linked.error().sentence();
  EXPECT_EQ(linked->assuranceClass, "keystead_aligned");
  ASSERT_TRUE(session::store_installed_session_credential(gateway, answer->access_token.view(), std::nullopt, *linked));
  delete_pending_alignment(gateway);
  EXPECT_FALSE(load_pending_alignment(gateway, clock));
}

TEST_F(AlignmentExchangeTest, PollRefusesAPendingAlignmentOfAnotherActorServiceBeforeSending) {
  auto pending = opened();
  pending.actorBaseUrl = "https://elsewhere.example";
  const auto sent = actor.http().requests().size();
  EXPECT_EQ(poll_alignment_session(*client, gateway, pending).error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  EXPECT_EQ(actor.http().requests().size(), sent);
}

TEST_F(AlignmentExchangeTest, OpeningRefusesAClientOfAnotherAppInstanceBeforeSending) {
  auto other = *client;
  other.identity.appInstanceId = "inst-0002";
  auto result = open_alignment_session(other, gateway, home, now);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sentence(), "desktop Keystead alignment bootstrap is invalid or mismatched");
  EXPECT_TRUE(actor.http().requests().empty());
}

TEST_F(AlignmentExchangeTest, ActorFailuresBecomeTheirSentences) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string sentence;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  const std::string control = std::string("denied\x01\x02 here\n") + std::string(600, 'x');
  const std::vector<Case> cases = {
      {"rejected, trimmed", ScriptedAnswer::json(409, "  busy \n"), "actor-hub rejected the request (409 Conflict): busy"},
      {"not JSON", ScriptedAnswer::json(200, "{nope"), "actor-hub returned an invalid public contract: ", true},
      {"secret-bearing answer", ScriptedAnswer::json(200, R"({"session":{"private_key":"x"}})"),
       "secret-bearing data is forbidden at the desktop broker boundary"},
      {"over the bound", ScriptedAnswer::json(200, "\"" + std::string(services::kActorRequestBodyLimit, 'a') + "\""),
       "runtime returned an invalid or mismatched public contract"},
      {"announced over the bound",
       [] {
         auto a = ScriptedAnswer::json(200, "{}");
         a.announced_length = services::kActorRequestBodyLimit + 1;
         return a;
       }(),
       "runtime returned an invalid or mismatched public contract"},
      {"chunked over the bound",
       [] {
         auto a = ScriptedAnswer::json(200, "\"" + std::string(services::kActorRequestBodyLimit + 10, 'a') + "\"");
         a.chunked = true;
         return a;
       }(),
       "runtime returned an invalid or mismatched public contract"},
      {"cut short",
       [] {
         auto a = ScriptedAnswer::json(200, "{}");
         a.announced_length = 100;
         return a;
       }(),
       "actor-hub request failed: ", true},
      {"wrong shape", ScriptedAnswer::json(201, R"({"session":{}})"),
       "desktop Keystead alignment bootstrap is invalid or mismatched"},
  };
  // A rejection's body reaches the sentence capped and without control characters.
  actor.http().answer("POST", kSessionsPath, ScriptedAnswer::json(403, control));
  const std::string rejected = open_alignment_session(*client, gateway, home, now).error().sentence();
  const std::string prefix = "actor-hub rejected the request (403 Forbidden): denied  here xxxx";
  EXPECT_TRUE(rejected.starts_with(prefix)) << rejected;
  EXPECT_TRUE(rejected.ends_with("x\xE2\x80\xA6"));
  EXPECT_LE(rejected.size() - prefix.size() + 4, services::kCoreErrorDetailMaxBytes);
  EXPECT_EQ(rejected.find_first_of("\x01\x02\n"), std::string::npos);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actor.http().answer("POST", kSessionsPath, c.answer);
    auto result = open_alignment_session(*client, gateway, home, now);
    ASSERT_FALSE(result);
    if (c.prefix) {
      EXPECT_TRUE(result.error().sentence().starts_with(c.sentence)) << result.error().sentence();
    } else {
      EXPECT_EQ(result.error().sentence(), c.sentence);
    }
  }
}

TEST_F(AlignmentExchangeTest, ActorRequestsTimeOut) {
  auto slow = ScriptedAnswer::json(200, "{}");
  slow.delay_before_head = std::chrono::milliseconds(3000);
  actor.http().answer("POST", kSessionsPath, slow);
  client->http = services::HttpClient(services::default_http_client_settings(std::chrono::milliseconds(300)));
  auto result = open_alignment_session(*client, gateway, home, now);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().http_failure());
  EXPECT_TRUE(result.error().http_failure()->is_timeout());
  EXPECT_EQ(services::new_actor_client(actor_url(), identity(), nullptr).http.settings().total_timeout,
            std::chrono::milliseconds(15'000));
}

TEST_F(AlignmentExchangeTest, MissingGatewayProofIsRefusedByTheActorService) {
  userauth.accept_session(std::string(kInstance), "tok_" + std::string(40, 'o'), std::nullopt);
  auto result = open_alignment_session(*client, gateway, home, now);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreErrorKind::ActorHubRejected);  // the proof request was refused
  EXPECT_TRUE(actor.http().requests().empty());
}

TEST_F(AlignmentExchangeTest, ConsumeAnswerChecks) {
  auto pending = opened();
  actor.set_state("approved");
  auto status = poll_alignment_session(*client, gateway, pending);
  ASSERT_TRUE(status);
  auto good = alignment_assertion(gateway);
  struct Case {
    std::string name;
    json::Value answer;
    CoreErrorKind error;
  };
  const std::vector<Case> cases = {
      {"no assertion", parse(R"({"other":1})"), CoreErrorKind::AlignmentBootstrapInvalid},
      {"assertion for another key",
       json::Value(json::Value::Object{{"actorAssertion", with(good, "targetPublicKey", json::Value("p256:x"))}}),
       CoreErrorKind::AlignmentBootstrapInvalid},
      {"secret-bearing member", parse(R"({"actorAssertion":{"Pass-Phrase":"x"}})"), CoreErrorKind::SecretBearingData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actor.set_state("approved");
    actor.set_consume_answer(c.answer);
    auto result = consume_alignment_session(*client, gateway, pending, *status);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.error);
  }
  auto no_challenge = *status;
  no_challenge.record.as_object().erase("consumeChallenge");
  EXPECT_EQ(consume_alignment_session(*client, gateway, pending, no_challenge).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
}

TEST_F(AlignmentExchangeTest, AlignmentExchangeAnswerChecks) {
  const auto assertion = alignment_assertion(gateway);
  const auto good = test_support::session_answer_for(assertion, "userauth-alignment-session-bootstrap",
                                                     "tok_" + std::string(28, 'a'));  // 32 characters
  struct Case {
    std::string name;
    json::Value answer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"well formed, 32-character token", good, true},
      {"31-character token", with(good, "accessToken", json::Value(std::string(31, 'a'))), false},
      {"token with a space", with(good, "accessToken", json::Value(std::string(40, 'a') + " ")), false},
      {"no token", without(good, "accessToken"), false},
      {"token a number", with(good, "accessToken", json::Value(5)), false},
      {"other family", with(good, "contractFamily", json::Value("userauth-native-session-bootstrap")), false},
      {"version a number", with(good, "contractVersion", json::Value(1)), false},
      {"other principal", with(good, "principalId", json::Value("prn_other")), false},
      {"principal only in the assertion", without(good, "principalId"), false},
      {"principal a number in the answer",
       with(good, "principalId", json::Value(3)), false},
      {"revision 8 against 7", with(good, "accountSpaceRevision", json::Value(8)), false},
      {"revision missing in the answer", without(good, "accountSpaceRevision"), false},
      {"other registration", with(good, "actorRegistrationId", json::Value("reg-9")), false},
      {"other app instance", with(good, "appInstanceId", json::Value("inst-9")), false},
      {"other application", with(good, "applicationId", json::Value("com.other")), false},
      {"other device id is not compared", with(good, "deviceId", json::Value("any")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exchanges.set_answer(c.answer);
    auto result = exchange_alignment_assertion(gateway, userauth_url(), assertion);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
    }
  }
}

TEST_F(AlignmentExchangeTest, SessionExchangeFailuresBecomeTheirSentences) {
  const auto assertion = alignment_assertion(gateway);
  const std::string path(kAlignmentExchangePath);
  userauth.http().answer("POST", path, ScriptedAnswer::json(401, R"({"error":"secret detail"})"));
  EXPECT_EQ(exchange_alignment_assertion(gateway, userauth_url(), assertion).error().sentence(),
            "actor-hub rejected the request (401 Unauthorized): Userauth rejected the Actor alignment assertion");
  userauth.http().answer("POST", path, ScriptedAnswer::json(200, "not json"));
  EXPECT_TRUE(exchange_alignment_assertion(gateway, userauth_url(), assertion)
                  .error()
                  .sentence()
                  .starts_with("actor-hub request failed: "));
  userauth.http().answer("POST", path,
                         ScriptedAnswer::json(200, "\"" + std::string(kAlignmentAnswerMaxBytes, 'a') + "\""));
  auto over = exchange_alignment_assertion(gateway, userauth_url(), assertion);
  ASSERT_TRUE(over.error().http_failure());
  EXPECT_TRUE(over.error().http_failure()->is_over_bound());
  // The answer carries an access token: it is not screened.
  userauth.http().answer("POST", path,
                         ScriptedAnswer::json(201, json::write_compact(test_support::session_answer_for(
                                                       assertion, "userauth-alignment-session-bootstrap",
                                                       "tok_" + std::string(40, 'q')))));
  EXPECT_TRUE(exchange_alignment_assertion(gateway, userauth_url(), assertion));
  // An assertion that fails its check is never sent.
  const auto sent = userauth.http().request_count(path);
  EXPECT_FALSE(exchange_alignment_assertion(gateway, userauth_url(), with(assertion, "audience", json::Value("x"))));
  EXPECT_EQ(userauth.http().request_count(path), sent);
  EXPECT_EQ(gateway.http().settings().total_timeout, std::chrono::milliseconds(20'000));
}

TEST_F(AlignmentExchangeTest, SessionExchangeTimesOutAfterTwentySeconds) {
  auto slow = ScriptedAnswer::json(200, "{}");
  slow.delay_before_head = std::chrono::milliseconds(25'000);
  userauth.http().answer("POST", std::string(kDeviceAccountExchangePath), slow);
  const auto started = std::chrono::steady_clock::now();
  auto result = exchange_device_account_assertion(gateway, userauth_url(), device_account_assertion(gateway));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().http_failure());
  EXPECT_TRUE(result.error().http_failure()->is_timeout());
  EXPECT_GE(waited, std::chrono::seconds(19));
  userauth.http().stop();
}

class BootstrapGrantExchangeTest : public AlignmentExchangeTest {
 protected:
  void SetUp() override {
    AlignmentExchangeTest::SetUp();
    actor.set_grant(grant_record(gateway),
                    json::Value(json::Value::Object{{"actorAssertion", device_account_assertion(gateway)}}));
  }
};

TEST_F(BootstrapGrantExchangeTest, GrantConsumedAndExchangedForALinkedSession) {
  auto assertion = consume_bootstrap_grant(gateway, actor_url(), delivery(gateway));
  ASSERT_TRUE(assertion) << assertion.error().sentence();
  const auto grant = actor.checks().at(0);
  EXPECT_TRUE(grant.signature_ok);
  EXPECT_EQ(grant.target, kGrantPath);
  EXPECT_EQ(grant.body.as_object().size(), 1u);
  EXPECT_TRUE(grant.signed_text.ends_with("\nhome\n"));

  auto answer = exchange_device_account_assertion(gateway, userauth_url(), *assertion);
  ASSERT_TRUE(answer) << answer.error().sentence();
  EXPECT_TRUE(exchanges.checks().at(0).signature_ok);
  auto linked = build_linked_session_from_assertion(gateway, answer->answer, *assertion, kDeviceAccountAuthProvider);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->deviceId, "dev-0001");
  EXPECT_EQ(linked->assuranceClass, "device_account_linked");
}

TEST_F(BootstrapGrantExchangeTest, DeliveryRefusalsReachNoService) {
  struct Case {
    std::string name;
    std::function<void(account_service::desktop::AccountBootstrapDelivery&)> change;
  };
  const std::vector<Case> cases = {
      {"state ready", [](auto& d) { d.state = "ready"; }},
      {"reference to another grant", [](auto& d) { d.actorGrantRef = "actor:device-account-bootstrap:grant-0002"; }},
      {"another application", [](auto& d) { d.audienceApplicationId = "com.other"; }},
      {"another app instance", [](auto& d) { d.audienceAppInstanceId = "inst-0002"; }},
      {"grant of another signer", [](auto& d) { d.audienceSignerIdentity = "CN=Other"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = delivery(gateway);
    c.change(d);
    auto result = consume_bootstrap_grant(gateway, actor_url(), d);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().sentence(), "desktop Keystead alignment bootstrap is invalid or mismatched");
  }
  EXPECT_TRUE(actor.http().requests().empty());
  EXPECT_TRUE(userauth.http().requests().empty());
}

// A grant id that is no opaque id never reaches a URL path: the delivery is
// refused before anything is sent.
TEST_F(BootstrapGrantExchangeTest, GrantIdMustBeAnOpaqueIdBeforeItReachesThePath) {
  for (const std::string& id : std::vector<std::string>{"../../desktop/x?y", "ab", std::string(129, 'g'), "-grant-0001",
                                                      "grant 0001", "grant%2F01"}) {
    auto d = delivery(gateway);
    d.grantId = id;
    d.actorGrantRef = "actor:device-account-bootstrap:" + d.grantId;
    d.actorGrant = with(d.actorGrant, "grantId", json::Value(d.grantId));
    auto result = consume_bootstrap_grant(gateway, actor_url(), d);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().sentence(), "desktop Keystead alignment bootstrap is invalid or mismatched") << id;
  }
  EXPECT_TRUE(actor.http().requests().empty());
}

TEST_F(BootstrapGrantExchangeTest, GrantAnswerChecks) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"actor refuses the proof", ScriptedAnswer::json(403, R"({"error":"no"})"),
       "actor-hub rejected the request (403 Forbidden): Actor rejected the pre-session target proof"},
      {"no assertion", ScriptedAnswer::json(200, R"({"x":1})"),
       "desktop Keystead alignment bootstrap is invalid or mismatched"},
      {"a private key anywhere", ScriptedAnswer::json(200, R"({"actorAssertion":{},"x":[{"private_key":"k"}]})"),
       "secret-bearing data is forbidden at the desktop broker boundary"},
      {"assertion of another platform",
       ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
                                     {"actorAssertion", with(device_account_assertion(gateway), "targetApplicationIdentity",
                                                             parse(R"({"applicationId":"com.tarnwick.desktop.quillmarsh","platform":"Windows"})"))}}))),
       "desktop Keystead alignment bootstrap is invalid or mismatched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actor.http().answer("POST", kGrantPath, c.answer);
    auto result = consume_bootstrap_grant(gateway, actor_url(), delivery(gateway));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().sentence(), c.sentence);
  }
  actor.http().answer("POST", kGrantPath,
                      ScriptedAnswer::json(201, json::write_compact(json::Value(json::Value::Object{
                                                    {"actorAssertion", device_account_assertion(gateway)}}))));
  EXPECT_TRUE(consume_bootstrap_grant(gateway, actor_url(), delivery(gateway)));
}

TEST_F(BootstrapGrantExchangeTest, DeviceAccountExchangeAnswerChecks) {
  const auto assertion = device_account_assertion(gateway);
  const auto good = test_support::session_answer_for(assertion, "userauth-native-session-bootstrap",
                                                     "tok_" + std::string(40, 'a'));
  struct Case {
    std::string name;
    json::Value answer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"well formed", good, true},
      {"principal only in the assertion", without(good, "principalId"), false},
      {"other principal", with(good, "principalId", json::Value("prn_9")), false},
      {"revision 8 against 7", with(good, "accountSpaceRevision", json::Value(8)), false},
      {"other device", with(good, "deviceId", json::Value("dev-9")), false},
      {"families in another order",
       with(good, "runtimeFamilies", json::Value(json::Value::Array{json::Value("work"), json::Value("home")})), false},
      {"alignment family", with(good, "contractFamily", json::Value("userauth-alignment-session-bootstrap")), false},
      {"31-character token", with(good, "accessToken", json::Value(std::string(31, 'a'))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exchanges.set_answer(c.answer);
    auto result = exchange_device_account_assertion(gateway, userauth_url(), assertion);
    EXPECT_EQ(result.has_value(), c.accepted);
  }
  userauth.http().answer("POST", std::string(kDeviceAccountExchangePath), ScriptedAnswer::json(500, "boom"));
  EXPECT_EQ(exchange_device_account_assertion(gateway, userauth_url(), assertion).error().sentence(),
            "actor-hub rejected the request (500 Internal Server Error): Userauth rejected the Actor Device Account "
            "assertion");
}

}  // namespace
}  // namespace quillmarsh::alignment
