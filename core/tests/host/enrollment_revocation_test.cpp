// Device-account enrollment revocation against a fake actor service that
// requires the request-bound gateway proof header, with the proof obtained
// from a fake authentication service that verifies the bearer token and the
// app instance's DER signature over the request's description.

#include "core/host/enrollment_revocation.hpp"

#include <gtest/gtest.h>

#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/tests/host/host_test_data.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/host_presence_fakes.hpp"

namespace quillmarsh::host {
namespace {

using json::Value;
using services::CoreErrorKind;
using test_support::ScriptedAnswer;
using namespace testdata;

const std::string kToken = "tok_" + std::string(40, 'k');
// 5 characters and 64 hex digits, 69 in all, well inside the 128 characters that an id may have.
const std::string kEnrollment = "denr_" + std::string(32, '0') + std::string(32, 'f');
// Must equal the proof that the fake authentication service issues. If the two differ, the actor
// handler below answers 401 to every revocation.
const std::string kProof = base64url_encode(std::string_view(R"({"a":[true],"kind":"fake","z":1})"));

// The id goes into the path as it stands, without escaping, so it must contain nothing that has a
// meaning in a URL.
std::string revoke_path(std::string_view id) {
  return "/actor/desktop/device-account/enrollments/" + std::string(id) + "/revoke";
}

// Joins two fake services through one client. A revocation first gets a proof from userauth_, then
// carries it to actor_, and each fake keeps its own list of requests, so a test can tell how far a
// call came.
class EnrollmentRevocation : public ::testing::Test {
 protected:
  void SetUp() override {
    userauth_.accept_session(kInstance, kToken, std::nullopt);
    auto key = crypto::P256PrivateKey::generate();
    // The initialisers run in the order written, so the public key text is read from the key
    // before the last one moves it away. Putting gateway_key first would leave the text to be made
    // from a moved-from key.
    auto session = std::make_shared<gateway::UserauthGatewaySession>(gateway::UserauthGatewaySession{
        .userauth_base_url = *Url::parse(userauth_.base_url() + "/"),
        .application_id = kDesktopApp,
        .app_instance_id = kInstance,
        .access_token = SecretString(kToken),
        .app_instance_public_key = crypto::p256_public_key_text(key.public_key()),
        .principal_id = "prn_alice",
        .actor_registration_id = "reg_0001",
        .platform = "windows",
        .signer_identity = "CN=Quillmarsh Test",
        .authority_pin = std::nullopt,
        .routing_attestation = std::nullopt,
        .gateway_key = std::move(key),
    });
    // The provider shares ownership of the session and the client shares ownership of the
    // provider, so both outlive this method.
    client_ = std::make_unique<services::ActorClient>(services::new_actor_client(
        *Url::parse(actor_.base_url() + "/"), identity(),
        std::make_shared<gateway::UserauthGatewayProofProvider>(std::move(session))));
    // A default good answer; tests that need another one call answer_with again for the same path.
    answer_with(ScriptedAnswer::json(200, answer_text("delivered")));
  }

  // The answer carries revokedAt next to the two members that the tests read. Extra members at
  // this level are accepted, whereas an extra member inside the receipt is refused, as
  // AnswerRefusals shows.
  static std::string answer_text(std::string_view disposition) {
    return json::write_compact(Value(Value::Object{{"lifecycleReceipt", test_support::lifecycle_receipt_value(kEnrollment)},
                                                   {"userauthRevocationDisposition", std::string(disposition)},
                                                   {"revokedAt", "2026-03-01T10:00:00Z"}}));
  }

  // The actor service answers only a request that carries the proof the
  // authentication service issued, with no body.
  void answer_with(ScriptedAnswer answer) {
    // The answer is captured by value because the handler runs after this method has returned.
    // Only the path of kEnrollment is served.
    actor_.handle("POST", revoke_path(kEnrollment), [answer](const test_support::ReceivedRequest& r) {
      // A body or even a content-type header is enough for the 401, so a client that sent an empty
      // JSON object instead of no body would fail here.
      if (r.header("x-quillmarsh-userauth-keystead-proof") != kProof || !r.body.empty() || r.header("content-type")) {
        return ScriptedAnswer::json(401, R"({"error":"gateway proof required"})");
      }
      return answer;
    });
  }

  Result<DeviceAccountEnrollmentRevocation, services::CoreError> revoke(std::string_view id = kEnrollment) {
    return revoke_device_account_enrollment(*client_, id);
  }

  test_support::FakeUserauth userauth_;
  test_support::FakeHttpService actor_;
  std::unique_ptr<services::ActorClient> client_;
};

TEST_F(EnrollmentRevocation, GivesTheReceiptAndTheDisposition) {
  for (const std::string disposition : {"delivered", "durably_queued"}) {
    answer_with(ScriptedAnswer::json(200, answer_text(disposition)));
    auto revoked = revoke();
    ASSERT_TRUE(revoked) << revoked.error().sentence();
    EXPECT_EQ(revoked->userauthRevocationDisposition, disposition);
    // Writes the parsed receipt back to JSON and compares it with the value that was sent, which
    // covers all its fields at once.
    EXPECT_EQ(json::to_value(account_service::kActorLifecycleReceipt, revoked->lifecycleReceipt),
              test_support::lifecycle_receipt_value(kEnrollment));
  }
  // The proof covered exactly this request: POST, the path, an empty body.
  const auto checks = userauth_.gateway_proof_checks();
  // Two revocations make two checks: a proof is requested for each call and not kept for the next
  // one.
  ASSERT_EQ(checks.size(), 2U);
  EXPECT_TRUE(checks[0].bearer_ok && checks[0].signature_ok);
  // The text is cut where the nonce begins, as that part is new in each call. What remains is four
  // lines: contract, method, path and body digest.
  EXPECT_EQ(checks[0].signed_text.substr(0, checks[0].signed_text.find(checks[0].nonce)),
            "quillmarsh.keystead-gateway-request.v1\nPOST\n" + revoke_path(kEnrollment) +
                "\nsha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
}

TEST_F(EnrollmentRevocation, TheReceiptMayComeInItsArrayForm) {
  // The array form has no names, so a value is known by its position alone. The ten must stand in
  // the order in which the receipt's fields are declared; the names in the list below serve the
  // reader and are not sent.
  Value::Array ten;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"contract", "quillmarsh.actor.lifecycle-receipt.v1"}, {"receiptId", "alr_0001"},
           {"operation", "revoke_device_account_enrollment"}, {"deviceAccountId", "dacct_0001"},
           {"enrollmentId", kEnrollment}, {"actorRuntimeId", "actor-runtime-1"},
           {"actorTrustKeyId", "actor-trust-key-1"}, {"issuedAt", "2026-03-01T10:00:00Z"},
           {"expiresAt", "2026-03-01T10:05:00Z"}, {"actorSignature", "c2lnbmF0dXJl"}}) {
    ten.push_back(Value(value));
  }
  answer_with(ScriptedAnswer::json(
      200, json::write_compact(Value(Value::Object{{"lifecycleReceipt", Value(ten)},
                                                   {"userauthRevocationDisposition", "delivered"}}))));
  auto revoked = revoke();
  ASSERT_TRUE(revoked) << revoked.error().sentence();
  EXPECT_EQ(revoked->lifecycleReceipt.enrollmentId, kEnrollment);
}

TEST_F(EnrollmentRevocation, EnrollmentIdsAreCheckedBeforeAnything) {
  // The slash and the question mark would change the request path or start a query, 129 characters
  // is one too many, and "ab" is too short.
  for (const std::string& id : {std::string("denr_/..") + std::string(10, 'a'), std::string(129, 'a'), std::string("ab"),
                               std::string("denr_a?b=c")}) {
    auto revoked = revoke(id);
    ASSERT_FALSE(revoked) << id;
    EXPECT_EQ(revoked.error().sentence(), "activation must contain one opaque broker request id and no other data");
  }
  // Both lists are empty, so the id is checked even before a proof is requested.
  EXPECT_TRUE(userauth_.http().requests().empty());
  EXPECT_TRUE(actor_.requests().empty());
  EXPECT_EQ(kEnrollment.size(), 69U);
  // 128 characters is the longest id allowed. The call still fails, because the actor has no
  // handler for that path, so the test asks only that the failure is not the one for a malformed
  // id.
  EXPECT_TRUE(revoke(std::string(128, 'a')).error().kind() != CoreErrorKind::BrokerActivationMalformed);
}

TEST_F(EnrollmentRevocation, AnswerRefusals) {
  const std::string unexpected_response = "desktop account service returned an unexpected response";
  const auto receipt = test_support::lifecycle_receipt_value(kEnrollment);
  // Works on a copy, so the untouched receipt can still be used in the other rows.
  auto with_extra = receipt;
  with_extra.as_object().emplace("extra", Value("x"));
  const auto body = [](Value::Object o) { return json::write_compact(Value(std::move(o))); };
  // Faults in the outer answer share one general sentence, while faults inside the receipt, or
  // text that is not JSON, name the detail after "invalid public contract". The last row also
  // lacks the receipt and the disposition, yet gives the secret-bearing sentence, so that scan
  // comes before the shape is checked. It looks into nested objects and matches "Private-Key"
  // despite its capitals and hyphen.
  const struct {
    const char* name;
    std::string answer;
    std::string sentence;
  } rows[] = {
      {"disposition queued", answer_text("queued"), unexpected_response},
      {"disposition with a capital", answer_text("Delivered"), unexpected_response},
      {"disposition missing", body({{"lifecycleReceipt", receipt}}), unexpected_response},
      {"disposition a number", body({{"lifecycleReceipt", receipt}, {"userauthRevocationDisposition", Value(1)}}),
       unexpected_response},
      {"receipt missing", body({{"userauthRevocationDisposition", "delivered"}}), unexpected_response},
      {"answer an array", "[]", unexpected_response},
      {"receipt with an extra member",
       body({{"lifecycleReceipt", with_extra}, {"userauthRevocationDisposition", "delivered"}}),
       "actor-hub returned an invalid public contract: unknown field `extra`, expected one of `contract`, "
       "`receiptId`, `operation`, `deviceAccountId`, `enrollmentId`, `actorRuntimeId`, `actorTrustKeyId`, "
       "`issuedAt`, `expiresAt`, `actorSignature`"},
      {"receipt of another kind", body({{"lifecycleReceipt", Value("r")}, {"userauthRevocationDisposition", "delivered"}}),
       "actor-hub returned an invalid public contract: invalid type: string \"r\", expected struct ActorLifecycleReceipt"},
      {"not JSON", "revoked", "actor-hub returned an invalid public contract: expected value at line 1 column 1"},
      {"a secret-bearing key", body({{"nested", Value(Value::Object{{"Private-Key", "x"}})}}),
       "secret-bearing data is forbidden at the desktop broker boundary"},
  };
  for (const auto& row : rows) {
    answer_with(ScriptedAnswer::json(200, row.answer));
    auto revoked = revoke();
    ASSERT_FALSE(revoked) << row.name;
    EXPECT_EQ(revoked.error().sentence(), row.sentence) << row.name;
  }
}

TEST_F(EnrollmentRevocation, StatusesBoundsAndTimeOuts) {
  // Plain text in an error answer is quoted in the sentence with the whitespace around it removed.
  answer_with(ScriptedAnswer::json(500, "  revocation store unavailable \n"));
  EXPECT_EQ(revoke().error().sentence(),
            "actor-hub rejected the request (500 Internal Server Error): revocation store unavailable");
  // The target is on the same fake service, yet the client reports the 302 itself and does not
  // follow it.
  answer_with(ScriptedAnswer::redirect(302, actor_.url("/elsewhere")));
  EXPECT_EQ(revoke().error().status(), 302);
  // 204 is a success status, so the call gets as far as parsing, where the empty body is not a
  // valid contract.
  answer_with(ScriptedAnswer::json(204, ""));
  EXPECT_EQ(revoke().error().kind(), CoreErrorKind::ActorHubInvalidContract);

  // The answer is read up to the actor client's bound of 65,536 bytes.
  const std::string good = answer_text("delivered");
  // Spaces after the JSON text do not change its meaning, so only the length decides: 65,536 bytes
  // pass here and one more fails below.
  answer_with(ScriptedAnswer::json(200, good + std::string(65'536 - good.size(), ' ')));
  EXPECT_TRUE(revoke());
  answer_with(ScriptedAnswer::json(200, good + std::string(65'537 - good.size(), ' ')));
  EXPECT_EQ(revoke().error().sentence(), "runtime returned an invalid or mismatched public contract");
  // Without an announced length the limit has to be noticed while reading, with the same kind of
  // error as for a body of known length.
  auto chunked = ScriptedAnswer::json(200, good + std::string(200'000, ' '));
  chunked.chunked = true;
  answer_with(chunked);
  EXPECT_EQ(revoke().error().kind(), CoreErrorKind::RuntimeInvalidContract);

  auto slow = ScriptedAnswer::json(200, good);
  slow.delay_before_head = std::chrono::milliseconds(1500);
  answer_with(slow);
  // Replaces the HTTP client used for the actor request, so the 300 ms limit runs out long before
  // the head arrives at 1,500 ms. The short limit then stays on client_, which is why this case
  // comes last.
  client_->http = services::HttpClient(services::default_http_client_settings(std::chrono::milliseconds(300)));
  auto timed_out = revoke();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), CoreErrorKind::ActorHubRequestFailed);
  // The request failure keeps its HTTP cause, so a caller can tell a time-out from other failures
  // of the same kind.
  EXPECT_TRUE(timed_out.error().http_failure() && timed_out.error().http_failure()->is_timeout());
}

TEST_F(EnrollmentRevocation, WithoutAProofNothingReachesTheActor) {
  // The refusal of the proof becomes the result of the revocation, and the request to the actor is
  // not made.
  userauth_.script_gateway_proof(ScriptedAnswer::json(403, R"({"error":"denied"})"));
  auto revoked = revoke();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind(), CoreErrorKind::ActorHubRejected);
  EXPECT_TRUE(actor_.requests().empty());

  // A revision of 0 is not valid in the client's identity. It gives a kind of its own, so it is
  // not mistaken for a rejection by a service.
  client_->identity.accountSpaceRevision = 0;
  EXPECT_EQ(revoke().error().kind(), CoreErrorKind::StoredSessionInvalid);
}

}  // namespace
}  // namespace quillmarsh::host
