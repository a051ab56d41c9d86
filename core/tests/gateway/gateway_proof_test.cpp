// Request-bound gateway proofs against a fake authentication service that
// checks the bearer token, the routing header and the DER signature over the
// signed description, as the real one does.

#include "core/gateway/gateway_proof.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "core/gateway/gateway_key.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/test_pki.hpp"

namespace quillmarsh::gateway {
namespace {

using services::CoreErrorKind;
using services::HttpMethod;
using test_support::FakeUserauth;
using test_support::ScriptedAnswer;
using test_support::ServiceTls;

const std::string kToken = "tok_" + std::string(40, 'k');
constexpr std::string_view kProofInstance = "inst-0001";
constexpr std::string_view kEmptySha256 = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Ties the attestation to one bearer token through the hex SHA-256 of that token. A session that
// pairs it with a different token is refused, as RefusalsBeforeAnyTraffic shows.
std::string attestation_for(std::string_view token) {
  return R"({"claims":{"bearerSha256":")" + crypto::to_hex(crypto::sha256(token)) +
         R"(","exp":1},"version":"quillmarsh-native-session-route-v1"})";
}

// Builds a session with a new key on each call. Two inputs are deliberately untidy: the base URL
// has a path, which must not show up in the proof endpoint, and the token has whitespace around
// it, which must be gone before it is sent, since the fake service is told to accept the bare
// kToken.
UserauthGatewaySession session_for(const std::string& base_url, std::optional<std::string> attestation) {
  auto key = crypto::P256PrivateKey::generate();
  // The public key text has to be taken here, because the key is moved into the session below.
  auto public_text = crypto::p256_public_key_text(key.public_key());
  return UserauthGatewaySession{
      .userauth_base_url = *Url::parse(base_url + "/some/base/"),
      .application_id = "com.tarnwick.desktop.quillmarsh",
      .app_instance_id = std::string(kProofInstance),
      .access_token = SecretString(" " + kToken + "\n"),
      .app_instance_public_key = std::move(public_text),
      .principal_id = "prn_1",
      .actor_registration_id = "reg_1",
      .platform = "windows",
      .signer_identity = "CN=S",
      .authority_pin = std::nullopt,
      .routing_attestation = std::move(attestation),
      .gateway_key = std::move(key),
  };
}

class GatewayProofTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so the fake service already exists and its session is
  // registered before the test body makes a call.
  void SetUp() override { userauth.accept_session(std::string(kProofInstance), kToken, attestation_for(kToken)); }
  FakeUserauth userauth;
  // Built from the address of userauth, so it must stay declared after it; members are initialised
  // in declaration order.
  UserauthGatewaySession session = session_for(userauth.base_url(), attestation_for(kToken));
};

// Each of the seven fields ends in a line feed, the last one included. Dropping that final line
// feed changes the signed bytes, and the service could no longer verify the signature.
TEST(GatewayRequestSignedText, HasEightLinesEndingInALineFeed) {
  // Written out by hand from the line order: contract, method, path, body
  // digest, nonce, app instance, key text, then the empty last line.
  EXPECT_EQ(gateway_request_signed_text("POST", "/actor/x", kEmptySha256, "keystead-desktop-NONCE", "inst-1",
                                        "p256:x963:KEY"),
            "quillmarsh.keystead-gateway-request.v1\n"
            "POST\n"
            "/actor/x\n"
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "keystead-desktop-NONCE\n"
            "inst-1\n"
            "p256:x963:KEY\n");
  EXPECT_EQ(request_body_digest_text(""), kEmptySha256);
  // A body with content shows that the digest is taken over the body's bytes and written as
  // lower-case hex after the "sha256:" prefix.
  EXPECT_EQ(request_body_digest_text("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(GatewayProofTest, TheServiceVerifiesTheSignedRequest) {
  auto proof = request_gateway_proof(session, HttpMethod::Post, "/actor/items", "", std::nullopt);
  ASSERT_TRUE(proof) << proof.error().sentence();
  // The proof object, compact with its keys ascending, in URL-safe base64.
  EXPECT_EQ(*proof, base64url_encode(std::string_view(R"({"a":[true],"kind":"fake","z":1})")));

  // The fake service records what it checked for each request. Looking at the flags one by one
  // tells which part of a request was wrong, which the proof result alone would not.
  const auto checks = userauth.gateway_proof_checks();
  ASSERT_EQ(checks.size(), 1U);
  EXPECT_TRUE(checks[0].bearer_ok);
  EXPECT_TRUE(checks[0].routing_ok);
  EXPECT_TRUE(checks[0].signature_ok);
  EXPECT_TRUE(checks[0].body_shape_ok);
  // Seven line feeds match the seven fields of the signed text, so no field brought a line break
  // of its own.
  EXPECT_EQ(std::count(checks[0].signed_text.begin(), checks[0].signed_text.end(), '\n'), 7);

  const auto requests = userauth.http().requests();
  ASSERT_EQ(requests.size(), 1U);
  // The session's base URL ends in /some/base/, yet the request goes to this path directly under
  // the origin.
  EXPECT_EQ(requests[0].path, "/api/keystead/desktop-proof");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body->as_object()) keys.push_back(key);
  // Pins the exact set of members. The order is by byte value, where capitals come before small
  // letters, so requestPath stands ahead of requestingRuntimeId.
  EXPECT_EQ(keys, (std::vector<std::string>{"appInstanceProofSignature", "appInstancePublicKey", "audienceRuntimeId",
                                            "nonce", "requestBodySha256", "requestMethod", "requestPath",
                                            "requestingRuntimeId"}));
  EXPECT_EQ(body->find("requestBodySha256")->as_string(), kEmptySha256);
  EXPECT_EQ(body->find("requestMethod")->as_string(), "POST");
  // The requesting runtime is the session's application id, not its app instance id.
  EXPECT_EQ(body->find("requestingRuntimeId")->as_string(), "com.tarnwick.desktop.quillmarsh");
  // Members go out in ascending key order.
  EXPECT_TRUE(requests[0].body.starts_with(R"({"appInstanceProofSignature":)"));
}

// Method, path and body are the same in both calls, so the nonce is the one part of the signed
// text that can change. Different signatures that both verify show that the fresh nonce is really
// covered by the signature.
TEST_F(GatewayProofTest, EveryCallHasAFreshNonceAndSignature) {
  ASSERT_TRUE(request_gateway_proof(session, HttpMethod::Put, "/actor/a", R"({"x":1})", std::nullopt));
  ASSERT_TRUE(request_gateway_proof(session, HttpMethod::Put, "/actor/a", R"({"x":1})", std::nullopt));
  const auto checks = userauth.gateway_proof_checks();
  ASSERT_EQ(checks.size(), 2U);
  EXPECT_NE(checks[0].nonce, checks[1].nonce);
  EXPECT_NE(checks[0].signature, checks[1].signature);
  EXPECT_TRUE(checks[0].signature_ok && checks[1].signature_ok);
}

TEST_F(GatewayProofTest, WithoutAnAttestationNoRoutingHeaderIsSent) {
  // Registers the same instance and token again, this time without an attestation, so that the
  // service accepts a request that has no routing header.
  userauth.accept_session(std::string(kProofInstance), kToken, std::nullopt);
  auto plain = session_for(userauth.base_url(), std::nullopt);
  ASSERT_TRUE(request_gateway_proof(plain, HttpMethod::Get, "/actor/", "", std::nullopt));
  EXPECT_FALSE(userauth.http().requests()[0].header("x-quillmarsh-native-authority-routing"));
}

TEST_F(GatewayProofTest, RefusalsBeforeAnyTraffic) {
  // The digest matches the empty body that the loop sends. The row that uses this assertion on an
  // ordinary path is therefore refused for the path and not for the digest.
  const json::Value assertion = *json::parse(R"({"requestBodySha256":")" + std::string(kEmptySha256) + "\"}");
  // The assertion and the challenges path belong together: either one without the other makes the
  // proof unavailable. When both are there but the assertion names the digest of another body, the
  // kind changes to an invalid activation.
  const struct {
    const char* what;
    std::string path;
    std::optional<json::Value> assertion;
    CoreErrorKind kind;
  } cases[] = {
      {"dot-dot segment", "/actor/a/../b", std::nullopt, CoreErrorKind::GatewayProofUnavailable},
      {"outside /actor/", "/api/x", std::nullopt, CoreErrorKind::GatewayProofUnavailable},
      {"a '#'", "/actor/a#b", std::nullopt, CoreErrorKind::GatewayProofUnavailable},
      {"challenges without assertion", std::string(kFirstNativeHostChallengesPath), std::nullopt,
       CoreErrorKind::GatewayProofUnavailable},
      {"assertion elsewhere", "/actor/x", assertion, CoreErrorKind::GatewayProofUnavailable},
      {"assertion for another body", std::string(kFirstNativeHostChallengesPath),
       *json::parse(R"({"requestBodySha256":"sha256:00"})"), CoreErrorKind::FirstNativeHostActivationInvalid},
  };
  for (const auto& c : cases) {
    auto result = request_gateway_proof(session, HttpMethod::Post, c.path, "", c.assertion);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what;
  }
  auto blank = session_for(userauth.base_url(), std::nullopt);
  // Nothing is left of this token once whitespace is trimmed, which counts as having no proof. A
  // token that has content but the wrong form, as in the next case, counts as an invalid stored
  // session instead.
  blank.access_token = SecretString(" \t\n");
  EXPECT_EQ(request_gateway_proof(blank, HttpMethod::Post, "/actor/x", "", std::nullopt).error().kind(),
            CoreErrorKind::GatewayProofUnavailable);
  auto malformed = session_for(userauth.base_url(), std::nullopt);
  malformed.access_token = SecretString("short");
  EXPECT_EQ(request_gateway_proof(malformed, HttpMethod::Post, "/actor/x", "", std::nullopt).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
  // The attestation carries the hash of another token while the session holds kToken, so the
  // mismatch is found locally.
  auto mismatched = session_for(userauth.base_url(), attestation_for("another-token-00000000000000000000"));
  EXPECT_EQ(request_gateway_proof(mismatched, HttpMethod::Post, "/actor/x", "", std::nullopt).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
  // Each session in this test points at the same fake service, so one empty request list covers
  // all the refusals above.
  EXPECT_TRUE(userauth.http().requests().empty());
}

TEST_F(GatewayProofTest, TheChallengesPathCarriesTheAssertion) {
  const std::string body = R"({"c":1})";
  json::Value::Object members;
  // The digest must be that of the body passed below; another value would end in
  // FirstNativeHostActivationInvalid before anything is sent.
  members.emplace("requestBodySha256", json::Value(request_body_digest_text(body)));
  // The inner members are given as z, then a, so the check below can tell whether nested objects
  // are sorted too.
  members.emplace("b", json::Value(json::Value::Object{{"z", json::Value(1)}, {"a", json::Value(2)}}));
  auto proof = request_gateway_proof(session, HttpMethod::Post, kFirstNativeHostChallengesPath, body,
                                     json::Value(members));
  ASSERT_TRUE(proof) << proof.error().sentence();
  const auto sent = userauth.http().requests()[0].body;
  // Expects ascending keys at both levels: "b" before "requestBodySha256", and "a" before "z"
  // inside it. The search stops short of the digest value, which the call has already compared
  // with the body.
  EXPECT_NE(sent.find(R"("firstNativeKeysteadHostUserPresenceAssertion":{"b":{"a":2,"z":1},"requestBodySha256":)"),
            std::string::npos)
      << sent;
}

TEST_F(GatewayProofTest, AnswersThatAreNotAProof) {
  // The long proof is 32,761 characters plus the 8 of {"a":""}, 32,769 bytes in all, one above
  // 32,768. The whole answer stays well under 65,536 bytes, so it is the proof's own limit that
  // refuses it. The 65,537 spaces give a different kind from the text that is not JSON, so the
  // size is judged before parsing. The redirect is reported as a rejection and not followed.
  const struct {
    const char* what;
    ScriptedAnswer answer;
    CoreErrorKind kind;
  } cases[] = {
      {"empty proof", ScriptedAnswer::json(200, R"({"proof":{},"success":true})"),
       CoreErrorKind::GatewayProofUnavailable},
      {"success as text", ScriptedAnswer::json(200, R"({"proof":{"a":1},"success":"true"})"),
       CoreErrorKind::GatewayProofUnavailable},
      {"success false", ScriptedAnswer::json(200, R"({"proof":{"a":1},"success":false})"),
       CoreErrorKind::GatewayProofUnavailable},
      {"no proof", ScriptedAnswer::json(200, R"({"success":true})"), CoreErrorKind::GatewayProofUnavailable},
      {"proof too long",
       ScriptedAnswer::json(200, R"({"proof":{"a":")" + std::string(32'761, 'x') + R"("},"success":true})"),
       CoreErrorKind::GatewayProofUnavailable},
      {"not JSON", ScriptedAnswer::json(200, "{nope"), CoreErrorKind::ActorHubInvalidContract},
      {"oversize at 200", ScriptedAnswer::json(200, std::string(65'537, ' ')), CoreErrorKind::RuntimeInvalidContract},
      {"redirect", ScriptedAnswer::redirect(302, "https://elsewhere.example/"), CoreErrorKind::ActorHubRejected},
  };
  for (const auto& c : cases) {
    // The answer has to be scripted before the call that is to receive it.
    userauth.script_gateway_proof(c.answer);
    auto result = request_gateway_proof(session, HttpMethod::Post, "/actor/x", "", std::nullopt);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what << ": " << result.error().sentence();
  }

  // A chunked answer does not announce its length at the start, so the bound has to hold while the
  // body is being read, not just against a length header.
  ScriptedAnswer chunked = ScriptedAnswer::json(200, std::string(70'000, ' '));
  chunked.chunked = true;
  userauth.script_gateway_proof(chunked);
  EXPECT_EQ(request_gateway_proof(session, HttpMethod::Post, "/actor/x", "", std::nullopt).error().kind(),
            CoreErrorKind::RuntimeInvalidContract);

  // The service's own error text, which includes a control character, must not reach the sentence.
  // The fixed wording expected below stands in its place.
  ScriptedAnswer rejected = ScriptedAnswer::json(401, R"({"error":"token\u0007 expired"})");
  userauth.script_gateway_proof(rejected);
  auto refused = request_gateway_proof(session, HttpMethod::Post, "/actor/x", "", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(),
            "actor-hub rejected the request (401 Unauthorized): "
            "Userauth rejected the request-bound desktop application proof");

  // The body is 32 bytes of valid JSON with a usable proof, but 500 bytes are announced. The
  // missing rest makes it a failed request; the part that arrived must not be taken as an answer.
  ScriptedAnswer truncated = ScriptedAnswer::json(200, R"({"proof":{"a":1},"success":true})");
  truncated.announced_length = 500;
  userauth.script_gateway_proof(truncated);
  auto cut = request_gateway_proof(session, HttpMethod::Post, "/actor/x", "", std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), CoreErrorKind::ActorHubRequestFailed);
  EXPECT_TRUE(cut.error().sentence().starts_with("actor-hub request failed: ")) << cut.error().sentence();
}

TEST(GatewayProofEndpoint, StaysAtTheSessionsOriginAndPin) {
  FakeUserauth userauth(ServiceTls::Pinned);
  userauth.accept_session(std::string(kProofInstance), kToken, std::nullopt);
  auto session = session_for(userauth.base_url(), std::nullopt);
  services::HttpClientSettings settings = services::default_http_client_settings(std::chrono::seconds(5));
  // The pin joins an origin with the DER bytes of the certificate expected there, so it holds for
  // that origin alone.
  settings.pin = services::AuthorityPin{userauth.base_url(), test_support::TestPki::shared().pinned.der()};
  session.http = services::HttpClient(settings);
  // The pin is now held twice, in the HTTP client's settings and in the session. The second half
  // of the test changes the session's copy only.
  session.authority_pin = settings.pin;
  auto proof = request_gateway_proof(session, HttpMethod::Post, "/actor/x", "", std::nullopt);
  ASSERT_TRUE(proof) << proof.error().sentence();

  // A pin for another origin refuses the endpoint before anything is sent.
  session.authority_pin->origin = "https://127.0.0.1:1";
  auto refused = request_gateway_proof(session, HttpMethod::Post, "/actor/x", "", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::BrokerActivationMalformed);
  // The one request is the successful one from the first half, so the refused call sent nothing.
  EXPECT_EQ(userauth.http().requests().size(), 1U);
}

TEST(GatewayProofEndpoint, AnUnreachableServiceIsARequestFailure) {
  // Takes a loopback port that nothing listens on, so the connection itself fails and there is no
  // HTTP status to report.
  auto session = session_for("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()), std::nullopt);
  auto result = request_gateway_proof(session, HttpMethod::Post, "/actor/x", "", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreErrorKind::ActorHubRequestFailed);
  // Only the beginning is compared, because the port is chosen at run time and the cause that
  // follows depends on the system.
  EXPECT_TRUE(result.error().sentence().starts_with("actor-hub request failed: error sending request for url (http://127.0.0.1:"))
      << result.error().sentence();
}

}  // namespace
}  // namespace quillmarsh::gateway
