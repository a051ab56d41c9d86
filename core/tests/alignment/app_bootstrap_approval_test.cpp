// Accepting another application's bootstrap ask: the two actor requests over
// the real HTTP layer against a fake actor service on loopback, each proved
// through the fake authentication service for exactly its method, path and
// body; the checks of the local ask, of the created request and of the
// issued grant; and what of a refusal may reach the person.

#include "core/alignment/app_bootstrap_approval.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/hash.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/services/remote_rejection.hpp"
#include "core/tests/alignment/alignment_fixtures.hpp"
#include "core/tests/alignment/app_bootstrap_records.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_userauth.hpp"

namespace quillmarsh::alignment {
namespace {

using namespace testing;
using account_service::LocalBootstrapRequest;
using services::CoreErrorKind;
using test_support::ReceivedRequest;
using test_support::ScriptedAnswer;

// Runs approve_app_bootstrap_request through real HTTP requests against two fakes that live in the
// fixture. SetUp registers a session with the authentication fake, builds a client around the same
// session and gives the actor fake its two handlers. create() keeps the request it answers with in
// stored, and decide() builds the grant from it, so creation has to come before the decision.
// Tests bend the answers through the spoil functions or decision_answer, then look at the delivery
// or error and at the requests the fake recorded.
const std::string kApprovalToken = "tok_" + std::string(40, 'k');
// A literal, not a call to the deriving function, so the first test compares that function with an
// independent value.
const std::string kActorRequestId = "abr_desktop_9c27ce280377c75cf8a2ce63f7215377afab";  // worked out by hand
// The decision handler is registered for this path alone, so a decision sent under another request
// id would not reach it.
const std::string kDecisionPath = "/actor/desktop/device-account/bootstrap-requests/" + kActorRequestId + "/decision";

// Ties the attestation to one token through the token's SHA-256 in hex. SetUp calls it twice with
// the same token, so the fake is told to accept exactly the text that the session carries.
std::string approval_attestation_for(std::string_view token) {
  return R"({"claims":{"bearerSha256":")" + crypto::to_hex(crypto::sha256(token)) +
         R"("},"version":"quillmarsh-native-session-route-v1"})";
}

// Gives a new request on each call, so a row that spoils its copy leaves the next row untouched.
LocalBootstrapRequest local_request() { return local_bootstrap_request(identity()); }

class AppBootstrapApproval : public ::testing::Test {
 protected:
  void SetUp() override {
    userauth.accept_session(std::string(kInstance), kApprovalToken, approval_attestation_for(kApprovalToken));
    // The public key text and the signing key come from the same gateway. A pair that did not
    // belong together would make the signature checks fail.
    auto session = std::make_shared<gateway::UserauthGatewaySession>(gateway::UserauthGatewaySession{
        .userauth_base_url = *Url::parse(userauth.base_url()),
        .application_id = std::string(kApp),
        .app_instance_id = std::string(kInstance),
        .access_token = SecretString(kApprovalToken),
        .app_instance_public_key = gateway.public_key_text(),
        .principal_id = "prn_0001",
        .actor_registration_id = "reg-0001",
        .platform = "windows",
        .signer_identity = "CN=Tarnwick",
        .authority_pin = std::nullopt,
        .routing_attestation = approval_attestation_for(kApprovalToken),
        .gateway_key = gateway.signing_key(),
    });
    // The base URL gets a trailing slash here, yet the handlers and the first test expect paths
    // that begin with a single slash, so the client has to join the two without doubling it.
    client = std::make_unique<services::ActorClient>(services::new_actor_client(
        *Url::parse(actor.base_url() + "/"), identity(),
        std::make_shared<gateway::UserauthGatewayProofProvider>(session)));
    actor.handle("POST", std::string(kActorBootstrapRequestsPath), [this](const ReceivedRequest& r) { return create(r); });
    actor.handle("POST", kDecisionPath, [this](const ReceivedRequest& r) { return decide(r); });
  }

  // The actor service keeps the request as asked, with what it adds.
  ScriptedAnswer create(const ReceivedRequest& r) {
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return ScriptedAnswer::json(400, R"({"error":"bad_request"})");
    auto held = created_bootstrap_request(body->as_object(), kInstance);
    // Spoils before storing, so stored always matches what the client was sent, and a grant built
    // later agrees with the same altered request.
    if (spoil_request) spoil_request(held);
    stored = held;
    return ScriptedAnswer::json(200, json::write_compact(json::Value(held)));
  }

  ScriptedAnswer decide(const ReceivedRequest& r) {
    // A scripted answer takes over before the body is looked at and without a grant being built,
    // while creation still runs as usual.
    if (decision_answer) return *decision_answer;
    // Compares bytes, not parsed JSON: even an added space in {"approved":true} would give a 400.
    if (r.body != R"({"approved":true})") return ScriptedAnswer::json(400, R"({"error":"bad_request"})");
    auto grant = issued_bootstrap_grant(stored, kActorRequestId, identity());
    // Changes the grant alone, before it is placed in the answer. The request sent beside it stays
    // correct, so a refusal is due to the grant.
    if (spoil_grant) spoil_grant(grant);
    return ScriptedAnswer::json(200, json::write_compact(json::Value(bootstrap_decision_answer(stored, std::move(grant)))));
  }

  // Every actor request carried a proof the authentication service issued
  // for exactly its method, path and body bytes.
  void expect_every_request_proved() {
    const auto checks = userauth.gateway_proof_checks();
    for (const auto& request : actor.requests()) {
      // The line feeds at both ends make the match cover whole lines. A signed path that merely
      // starts with this one, or a longer method name, does not count.
      const std::string bound = "\nPOST\n" + request.path + "\nsha256:" + crypto::to_hex(crypto::sha256(request.body)) + "\n";
      // The bearer, routing, signature and text must be right in one and the same check, so a good
      // signature for one request cannot vouch for another.
      const bool proved = std::any_of(checks.begin(), checks.end(), [&](const auto& c) {
        return c.bearer_ok && c.routing_ok && c.signature_ok && c.signed_text.find(bound) != std::string::npos;
      });
      EXPECT_TRUE(proved) << request.path;
      EXPECT_TRUE(request.header(std::string(gateway::kGatewayProofHeader))) << request.path;
    }
  }

  test_support::FakeUserauth userauth;
  test_support::FakeHttpService actor;
  gateway::GatewayClient gateway = make_gateway();
  // Held by pointer because it cannot be built until SetUp has the address of the actor fake.
  std::unique_ptr<services::ActorClient> client;
  json::Value::Object stored;
  // Empty means the answer is left alone. The handlers test for that first, since calling an empty
  // std::function throws.
  std::function<void(json::Value::Object&)> spoil_request;
  std::function<void(json::Value::Object&)> spoil_grant;
  std::optional<ScriptedAnswer> decision_answer;
};

TEST_F(AppBootstrapApproval, AnAcceptedAskBecomesAnIssuedDelivery) {
  // Checked before the exchange, because the decision path depends on it: a wrong id shows up here
  // rather than as an unexplained failed request.
  EXPECT_EQ(derive_actor_bootstrap_request_id("lbr_0001"), kActorRequestId);
  auto delivery = approve_app_bootstrap_request(*client, local_request());
  ASSERT_TRUE(delivery) << delivery.error().sentence();
  EXPECT_EQ(delivery->localRequestId, "lbr_0001");
  EXPECT_EQ(delivery->grantId, "grant-0001");
  EXPECT_EQ(delivery->deviceAccountId, "dacct_0001");
  EXPECT_EQ(delivery->audienceApplicationId, "com.tarnwick.desktop.chatterly");
  EXPECT_EQ(delivery->audienceAppInstanceId, "inst-chat-0001");
  EXPECT_EQ(delivery->audienceSignerIdentity, "CN=Tarnwick");
  // The reference is a fixed prefix followed by the grant id, here "grant-0001".
  EXPECT_EQ(delivery->actorGrantRef, "actor:device-account-bootstrap:grant-0001");
  EXPECT_EQ(delivery->actorGrant.find("audience")->as_string(), "quillmarsh-rt-userauth");  // kept whole
  EXPECT_EQ(delivery->issuedAt, "2026-03-01T12:01:00Z");
  EXPECT_EQ(delivery->expiresAt, "2026-03-01T12:06:00Z");
  EXPECT_EQ(delivery->state, "issued");
  EXPECT_EQ(delivery->deliveredAt, "");

  const auto requests = actor.requests();
  // Fatal, because the lines below index the first two requests and would read past the end of a
  // shorter list.
  ASSERT_EQ(requests.size(), 2u);
  const auto& create_body = requests[0].body;
  // Compact, in byte order, with neither contract nor source.
  EXPECT_EQ(json::write_compact(*json::parse(create_body)), create_body);
  EXPECT_TRUE(create_body.starts_with(R"({"audience":"quillmarsh-rt-userauth","challengeHash":)")) << create_body;
  EXPECT_EQ(create_body.find("contract"), std::string::npos);
  EXPECT_EQ(create_body.find("sourceAppInstanceId"), std::string::npos);
  EXPECT_EQ(requests[1].path, kDecisionPath);
  expect_every_request_proved();
}

// Each row breaks one field of a request that otherwise fits, and the same sentence is expected
// whichever field is wrong.
TEST_F(AppBootstrapApproval, ALocalAskThatDoesNotFitIsRefusedBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    std::function<void(LocalBootstrapRequest&)> spoil;
  };
  // Some rows sit at a limit: the challenge must be 64 hex digits, so 63 digits or a leading "g"
  // fail. The key needs the prefix "p256:x963:" and something after it, so a key of another kind
  // is refused however long it is.
  const std::vector<Row> rows = {
      {"another contract", [](auto& l) { l.contract += "2"; }},
      {"asked of another installation", [](auto& l) { l.sourceAppInstanceId = "inst-0002"; }},
      {"another platform", [](auto& l) { l.targetPlatform = "linux"; }},
      {"another signer", [](auto& l) { l.targetSignerIdentity = "CN=Other"; }},
      {"already decided", [](auto& l) { l.state = "rejected"; }},
      {"request id too short", [](auto& l) { l.requestId = "ab"; }},
      {"target instance id too short", [](auto& l) { l.targetAppInstanceId = "ab"; }},
      {"key prefix only", [](auto& l) { l.targetPublicKey = "p256:x963:"; }},
      {"key of another kind", [](auto& l) { l.targetPublicKey = "ed25519:" + std::string(44, 'A'); }},
      {"challenge 63 digits", [](auto& l) { l.challengeHash.pop_back(); }},
      {"challenge not hex", [](auto& l) { l.challengeHash[0] = 'g'; }},
      {"no runtime family", [](auto& l) { l.runtimeFamilies.clear(); }},
  };
  for (const auto& row : rows) {
    auto local = local_request();
    row.spoil(local);
    auto refused = approve_app_bootstrap_request(*client, local);
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().sentence(), "desktop Keystead alignment bootstrap is invalid or mismatched") << row.name;
  }
  // Looked at once after the loop, which is enough: a request sent by any of the rows would still
  // be on record.
  EXPECT_TRUE(actor.requests().empty());
  auto shortest = local_request();
  // The accepted side of the limit: one character after the prefix is enough for this check, which
  // therefore does not ask for a complete key.
  shortest.targetPublicKey = "p256:x963:A";
  EXPECT_TRUE(check_local_bootstrap_request(identity(), shortest));
}

// Each row spoils either the created request or the issued grant and uses the no-op for the other,
// so it is plain which answer caused the refusal.
TEST_F(AppBootstrapApproval, AnswersThatDoNotMatchTheAskAreRefused) {
  struct Row {
    const char* name;
    std::function<void(json::Value::Object&)> request;
    std::function<void(json::Value::Object&)> grant;
  };
  const auto none = [](json::Value::Object&) {};
  // The revision must be a whole, non-negative number that is not too old: 1, -2, 2.5 and the text
  // "3" are refused. The explicit integer types choose how the JSON number is held, so the signed
  // and unsigned cases are both covered.
  const std::vector<Row> rows = {
      {"request: another key", [](auto& o) { o["targetPublicKey"] = "p256:x963:CC"; }, none},
      {"request: families reordered",
       [](auto& o) { o["runtimeFamilies"] = json::Value(json::Value::Array{"home", "chatterly"}); }, none},
      {"request: no identity object", [](auto& o) { o["targetApplicationIdentity"] = "windows"; }, none},
      {"request: approved already", [](auto& o) { o["state"] = "approved"; }, none},
      {"request: another source", [](auto& o) { o["sourceAppInstanceId"] = "inst-0002"; }, none},
      {"grant: another registration", none, [](auto& g) { g["actorRegistrationId"] = "reg-0002"; }},
      {"grant: an older revision", none, [](auto& g) { g["accountSpaceRevision"] = json::Value(std::uint64_t{1}); }},
      {"grant: a negative revision", none, [](auto& g) { g["accountSpaceRevision"] = json::Value(std::int64_t{-2}); }},
      {"grant: a fractional revision", none, [](auto& g) { g["accountSpaceRevision"] = json::Value(2.5); }},
      {"grant: the revision as text", none, [](auto& g) { g["accountSpaceRevision"] = "3"; }},
      {"grant: an unusable id", none, [](auto& g) { g["grantId"] = "g"; }},
      {"grant: another request", none, [](auto& g) { g["requestId"] = "abr_desktop_other"; }},
      {"grant: another challenge", none, [](auto& g) { g["challengeHash"] = std::string(64, 'b'); }},
      {"grant: no expiry", none, [](auto& g) { g.erase("expiresAt"); }},
      {"grant: another application",
       none,
       [](auto& g) {
         // auto makes a copy here, so the edit has no effect until the object is assigned back
         // into the grant.
         auto identity = g["targetApplicationIdentity"].as_object();
         identity["applicationId"] = "com.tarnwick.desktop.other";
         g["targetApplicationIdentity"] = json::Value(identity);
       }},
  };
  for (const auto& row : rows) {
    // Both functions are set anew for each row, as they stay in the fixture and would otherwise
    // act on the next exchange.
    spoil_request = row.request;
    spoil_grant = row.grant;
    auto refused = approve_app_bootstrap_request(*client, local_request());
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid) << row.name;
  }
  spoil_request = nullptr;
  // A revision of 7 passes where 1 was refused, so it is the value that decides and not the mere
  // fact that the field was rewritten.
  spoil_grant = [](auto& g) { g["accountSpaceRevision"] = json::Value(std::uint64_t{7}); };
  EXPECT_TRUE(approve_app_bootstrap_request(*client, local_request()));
}

// A refused decision reaches the person as its status and a short code; the
// service's own words never do.
TEST_F(AppBootstrapApproval, ARefusedDecisionShowsOnlyItsStatusAndCode) {
  struct Row {
    const char* name;
    std::string body;
    std::string sentence;
  };
  // The code is taken from "error" or "code" and may hold underscores and dots, but no spaces and
  // no more than 64 characters. If none can be used, the sentence stops after the colon and space,
  // and neither the message field nor plain text is shown.
  const std::vector<Row> rows = {
      {"a code", R"({"error":"request_expired","message":"Ask <b>again</b> at evil.example"})",
       "actor-hub rejected the request (409 Conflict): request_expired"},
      {"a code under its other name", R"({"code":"bootstrap.conflict"})",
       "actor-hub rejected the request (409 Conflict): bootstrap.conflict"},
      {"a code with spaces", R"({"error":"call support now"})", "actor-hub rejected the request (409 Conflict): "},
      {"a code too long", R"({"error":")" + std::string(65, 'x') + R"("})",
       "actor-hub rejected the request (409 Conflict): "},
      {"plain text", "Visit evil.example to continue", "actor-hub rejected the request (409 Conflict): "},
  };
  for (const auto& row : rows) {
    // Replaces only the decision's answer. The request is still created normally first, so the
    // error comes from the second call.
    decision_answer = ScriptedAnswer::json(409, row.body);
    auto refused = approve_app_bootstrap_request(*client, local_request());
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().sentence(), row.sentence) << row.name;
  }
  // The longest code still shown is 64 characters, one less than the row refused above. Called
  // directly with just 409 and a body, the function also shows that it supplies the word
  // "Conflict" itself.
  EXPECT_EQ(services::rejection_without_remote_text(409, R"({"error":")" + std::string(64, 'x') + R"("})").sentence(),
            "actor-hub rejected the request (409 Conflict): " + std::string(64, 'x'));
}

}  // namespace
}  // namespace quillmarsh::alignment
