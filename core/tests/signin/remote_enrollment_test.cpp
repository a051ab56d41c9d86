// Remote device enrollment as the desktop speaks it: the invitation link, the
// digest and display code it computes itself, the signed action bodies, the
// checks of each review and of the delivered result, and the bounded
// exchange over real HTTPS.

#include "core/signin/remote_enrollment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/test_pki.hpp"

namespace quillmarsh::signin {
namespace {

using services::CoreErrorKind;
using namespace std::chrono_literals;

// The fixed prefix is followed by 43 characters, the length of 32 bytes in unpadded base64url. The
// whole link is 31 + 47 = 78 characters long, which the cut-off case below relies on.
const std::string kInvitationId = "den_" + std::string(43, 'A');
const std::string kLink = "quillmarsh://device-enrollment/" + kInvitationId;
const std::string kRedirect = "http://localhost:49152/quillmarsh-userauth/callback";

// Each call opens a gateway with the same ids on one shared store. The test for another session
// therefore makes a store of its own.
gateway::GatewayClient enrollment_gateway() {
  static auto store = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  return *gateway::open_gateway_client(store, "com.tarnwick.desktop.quillmarsh", "inst-0001");
}

TEST(EnrollmentInvitationLink, OnlyTheExactFormIsAccepted) {
  auto parsed = parse_enrollment_invitation_link(kLink);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, kInvitationId);
  // 21 underscores and 22 hyphens make 43 again: the two signs that base64url has beside letters
  // and digits are accepted, while the plus, slash and equals sign of ordinary base64 are refused
  // below.
  EXPECT_TRUE(parse_enrollment_invitation_link("quillmarsh://device-enrollment/den_" + std::string(21, '_') +
                                               std::string(22, '-')));
  const std::string tail(43, 'A');
  // Several rows keep the length of 78, so length alone cannot catch them: the misspelt host is
  // one letter shorter and has an extra A at the end, and the leading space takes the place of the
  // first letter. The first two rows are one character too short and one too long.
  for (const std::string& link : {
           kLink.substr(0, 77),
           kLink + "A",
           "quillmarsh://device-enrollment/DEN_" + tail,
           "quillmarsh://device-enrollment/den_" + tail.substr(1) + "+",
           "quillmarsh://device-enrollment/den_" + tail.substr(1) + "/",
           "quillmarsh://device-enrollment/den_" + tail.substr(1) + "=",
           "quillmarsh://device-enrolment/den_" + tail + "A",
           " " + kLink.substr(1),
           std::string(),
       }) {
    auto refused = parse_enrollment_invitation_link(link);
    ASSERT_FALSE(refused) << link;
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::BrowserAuthorizationRejected);
  }
}

// Worked out by hand from the definitions.
TEST(EnrollmentDigests, MatchKnownValues) {
  // The other tests call these functions to build what they expect, so a changed format would pass
  // there unnoticed. The literals here hold it in place: 43 characters for the digest, three
  // groups of four capital hex digits for the display code, and a line break after each of the
  // four lines of the action text, the last one included.
  EXPECT_EQ(enrollment_request_digest("a=1&b=2"), "joW-WMHDcqwp_nv6gNjdy9BKQDLHtRwcAm1nxVsasj8");
  EXPECT_EQ(enrollment_display_code(kInvitationId, "joW-WMHDcqwp_nv6gNjdy9BKQDLHtRwcAm1nxVsasj8"), "FB7C-564B-7EB1");
  EXPECT_EQ(enrollment_action_text("propose", "den_x", "d"),
            "quillmarsh.userauth.device-enrollment.v1\npropose\nden_x\nd\n");
}

class RemoteEnrollment : public ::testing::Test {
 protected:
  // Builds the authorization request first and then binds it to the invitation, in the order the
  // desktop needs. The request draws new random values on each run, so a test may call this again
  // to get another digest and display code.
  void SetUp() override {
    auto request = build_desktop_authorization_request(gateway_, base_, kRedirect, "linux", "signer.tarnwick",
                                                       "device-01", {"home"}, clock_);
    ASSERT_TRUE(request) << request.error().sentence();
    auto pending = prepare_remote_enrollment(kLink, base_, std::move(*request), gateway_);
    ASSERT_TRUE(pending) << pending.error().sentence();
    held_ = std::move(*pending);
  }

  // Takes the query exactly as it stands in the URL, still percent-encoded. The digest covers that
  // text, so decoding it and writing it again could change the result.
  std::string query() const { return std::string(*Url::parse((*held_).request.authorizationUrl)->query()); }
  std::string digest() const { return enrollment_request_digest(query()); }

  // An answer that passes each check, worked out from the request now held, so it has to be made
  // again after a further SetUp. Tests change single fields of the copy they get.
  json::Value::Object review(std::chrono::seconds lifetime = 300s) const {
    return {{"contract", std::string(kDeviceEnrollmentContract)},
            {"invitationId", kInvitationId},
            {"state", "target_proposed"},
            {"requestDigest", digest()},
            {"displayCode", enrollment_display_code(kInvitationId, digest())},
            {"expiresAt", format_rfc3339_seconds(clock_.now() + lifetime)},
            {"targetProductId", "quillmarsh"},
            {"platform", "linux"},
            {"targetConfirmed", json::Value(false)}};
  }

  // Leaves out everything but the two fields that reading the code depends on.
  json::Value result(std::string callback) const {
    return json::Value(json::Value::Object{{"state", "delivered"}, {"callbackUri", std::move(callback)}});
  }

  gateway::GatewayClient gateway_ = enrollment_gateway();
  // Stands still until a test advances it, so lifetimes can be tested to the second. A request
  // made in SetUp expires at 10:05:00.
  ManualClock clock_{*parse_rfc3339("2026-05-01T10:00:00Z")};
  Url base_ = *Url::parse("https://auth.example/");
  // Empty until SetUp has run, because the pending enrollment can only be made from a finished
  // request.
  std::optional<PendingRemoteEnrollment> held_;
};

TEST_F(RemoteEnrollment, PreparationRefusesAnUnsafeBaseOrAnotherSession) {
  // A copy, so that each attempt below starts from the same request and the held one stays as it
  // was.
  const auto request = (*held_).request;
  // The first rows show that even a bare question mark counts as a query. The 8443 port and the
  // other host are sound addresses in themselves, but not the origin the request was made for.
  for (const char* base : {"https://auth.example/?", "https://auth.example/?a=1", "https://user@auth.example/",
                           "https://user:pw@auth.example/", "http://auth.example/", "https://auth.example/#f",
                           "https://auth.example:8443/", "https://other.example/"}) {
    auto refused = prepare_remote_enrollment(kLink, *Url::parse(base), request, gateway_);
    ASSERT_FALSE(refused) << base;
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::BrowserAuthorizationRejected);
  }
  // 443 is the default port of https, so writing it out names the same origin and is accepted.
  EXPECT_TRUE(prepare_remote_enrollment(kLink, *Url::parse("https://auth.example:443/"), request, gateway_));
  // The request carries the instance id and public key of the gateway that made it. Another store
  // and another id give a gateway that cannot stand in for it.
  auto other_store = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  auto other = *gateway::open_gateway_client(other_store, "com.tarnwick.desktop.quillmarsh", "inst-0002");
  EXPECT_FALSE(prepare_remote_enrollment(kLink, base_, request, other));
  // The link has lost its first letter; it is checked here too, and not left to the caller.
  EXPECT_FALSE(prepare_remote_enrollment(kLink.substr(1), base_, request, gateway_));
}

TEST_F(RemoteEnrollment, ActionBodiesAreSignedAndBoundToTheRequest) {
  auto body = build_enrollment_action_body((*held_), gateway_, "propose", clock_);
  ASSERT_TRUE(body) << body.error().sentence();
  auto parsed = *json::parse(*body);
  // Parsing the body and writing it again gives the same bytes, so it is already in compact form,
  // without spaces.
  EXPECT_EQ(json::write_compact(parsed), *body);
  EXPECT_EQ(parsed.as_object().size(), 4u);
  EXPECT_EQ(parsed.find("authorizationQuery")->as_string(), query());
  // The signed text is rebuilt here from the invitation and the digest and not taken from the
  // body, so a signature over anything else fails to verify.
  const auto text = enrollment_action_text("propose", kInvitationId, digest());
  // The signature travels as base64 of its DER form and is checked with the gateway's own public
  // key over the SHA-256 of the text.
  auto der = base64_decode(parsed.find("signature")->as_string());
  ASSERT_TRUE(der);
  auto key = crypto::parse_p256_public_key_text(gateway_.public_key_text());
  EXPECT_TRUE(key->verify_digest_der(crypto::sha256(text), *der));

  // Approving is not the desktop's part in the exchange, so it will not sign for it.
  EXPECT_FALSE(build_enrollment_action_body((*held_), gateway_, "approve", clock_));
  // No result before the confirmation; then it carries the verifier.
  EXPECT_FALSE(build_enrollment_action_body((*held_), gateway_, "result", clock_));
  (*held_).confirmed = true;
  // The flag was set by hand above; nothing else in the pending enrollment has changed, so the
  // confirmation alone opens the way to this action.
  auto result = build_enrollment_action_body((*held_), gateway_, "result", clock_);
  ASSERT_TRUE(result);
  // Whoever holds the verifier can complete the sign-in, which is why it stays out of the body
  // until the confirmation.
  EXPECT_EQ(json::parse(*result)->find("codeVerifier")->as_string(), (*held_).request.codeVerifier.view());
  // Nothing once the request has expired (five minutes after it was made).
  clock_.advance(300s);
  // The clock now stands exactly at 10:05:00, so the moment of expiry already counts as expired.
  EXPECT_FALSE(build_enrollment_action_body((*held_), gateway_, "propose", clock_));
}

TEST_F(RemoteEnrollment, ReviewsAreCheckedAgainstWhatTheDesktopComputed) {
  // The request is random and its display code hex: about one in 300 has no
  // letter, and the row that writes the code in lower case would then leave
  // it as it was. Such a request is made again.
  while (enrollment_display_code(kInvitationId, digest()).find_first_of("ABCDEF") == std::string::npos) SetUp();
  // The untouched answer has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(verify_enrollment_review((*held_), json::Value(review()), clock_));
  // The service's clock may run a little ahead: 360 seconds still pass although the request itself
  // lasts 300, and the first row below shows that 361 do not.
  EXPECT_TRUE(verify_enrollment_review((*held_), json::Value(review(360s)), clock_));
  // An unknown field does no harm, so the service can add to its answer. The fields named in the
  // rows below are refused for merely being there.
  auto extra = review();
  extra["note"] = "kept aside";
  EXPECT_TRUE(verify_enrollment_review((*held_), json::Value(extra), clock_));
  auto approved = review();
  approved["state"] = "approved";
  EXPECT_TRUE(verify_enrollment_review((*held_), json::Value(approved), clock_));

  // The function changes one thing in a good answer, so a row that is accepted points straight at
  // the missing check.
  struct Row {
    const char* name;
    std::function<void(json::Value::Object&)> spoil;
  };
  // An expiry equal to the present moment is already too late. A null access token or callback is
  // refused like a filled one, since a review is no place for either. The confirmation has to be a
  // real boolean, and the text "true" does not do.
  const std::vector<Row> rows = {
      {"lifetime 361 seconds", [&](auto& r) { r["expiresAt"] = format_rfc3339_seconds(clock_.now() + 361s); }},
      {"expired", [&](auto& r) { r["expiresAt"] = format_rfc3339_seconds(clock_.now()); }},
      {"expiry unreadable", [](auto& r) { r["expiresAt"] = "soon"; }},
      {"access token, even null", [](auto& r) { r["accessToken"] = json::Value(); }},
      {"callback, even null", [](auto& r) { r["callbackUri"] = json::Value(); }},
      {"delivered", [](auto& r) { r["state"] = "delivered"; }},
      {"state in capitals", [](auto& r) { r["state"] = "APPROVED"; }},
      {"display code in lower case",
       [&](auto& r) {
         std::string code = r["displayCode"].as_string();
         // The cast matters because tolower is undefined for negative values, which a plain char
         // can have.
         for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         r["displayCode"] = code;
       }},
      {"another digest", [](auto& r) { r["requestDigest"] = std::string(43, 'A'); }},
      {"another invitation", [](auto& r) { r["invitationId"] = "den_" + std::string(43, 'B'); }},
      {"another platform", [](auto& r) { r["platform"] = "windows"; }},
      {"another product", [](auto& r) { r["targetProductId"] = "chatterly"; }},
      {"another contract", [](auto& r) { r["contract"] = "quillmarsh.userauth.device-enrollment.v2"; }},
      {"no contract", [](auto& r) { r.erase("contract"); }},
      {"confirmation missing", [](auto& r) { r.erase("targetConfirmed"); }},
      {"confirmation as text", [](auto& r) { r["targetConfirmed"] = "true"; }},
  };
  for (const auto& row : rows) {
    // Made afresh for each row, so the damage of one does not carry over into the next.
    auto answer = review();
    row.spoil(answer);
    auto refused = verify_enrollment_review((*held_), json::Value(answer), clock_);
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::BrowserAuthorizationRejected) << row.name;
  }
}

TEST_F(RemoteEnrollment, TheCodeIsTakenOnlyFromTheDesktopsOwnRedirect) {
  const std::string state = (*held_).request.state;
  const std::string good = kRedirect + "?state=" + state + "&code=the-code";
  auto code = read_enrollment_result_code((*held_), result(good));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "the-code");
  // The order of the two parameters is free, and the value is decoded: c%2Bd is read as c+d.
  EXPECT_EQ(*read_enrollment_result_code((*held_), result(kRedirect + "?code=c%2Bd&state=" + state)), "c+d");

  for (const std::string& callback : {
           good + "&extra=1",
           kRedirect + "?state=" + state + "&code=a&code=b",
           good + "#fragment",
           "http://localhost:49153/quillmarsh-userauth/callback?state=" + state + "&code=c",
           "http://127.0.0.1:49152/quillmarsh-userauth/callback?state=" + state + "&code=c",
           kRedirect + "?state=other&code=c",
           kRedirect + "?state=" + state + "&state=" + state,
           kRedirect,
           std::string("not a url"),
       }) {
    EXPECT_FALSE(read_enrollment_result_code((*held_), result(callback))) << callback;
  }
  // A good callback does not help while the state is still approved, and a delivered state is no
  // use without a callback.
  EXPECT_FALSE(read_enrollment_result_code(
      (*held_), json::Value(json::Value::Object{{"state", "approved"}, {"callbackUri", good}})));
  EXPECT_FALSE(read_enrollment_result_code((*held_), json::Value(json::Value::Object{{"state", "delivered"}})));
}

// The exchange over real HTTPS: bounded answers, no redirects, and the
// transport's own failures told apart from the service's refusals.
class EnrollmentExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address of the local service is known only at run time, so the placeholder is replaced
    // here before anything is built on it.
    base_ = *Url::parse(service_.base_url() + "/");
    // The service's certificate is signed by the test authority. Without this anchor the TLS
    // handshake would fail, and each answer would look like a transport failure.
    http_.trust_anchors.push_back(test_support::TestPki::shared().ca.der());
    // No clock is passed, so the request is dated by the default one. The manual clock of the
    // other fixture would not do, since post() checks the expiry against the system clock.
    auto request = build_desktop_authorization_request(gateway_, base_, kRedirect, "linux", "signer.tarnwick",
                                                       "device-01", {"home"});
    ASSERT_TRUE(request);
    held_ = std::move(*prepare_remote_enrollment(kLink, base_, std::move(*request), gateway_));
  }

  // Sends the one action that needs no confirmation first, so the tests can repeat it with a
  // different scripted answer each time.
  Result<json::Value, services::CoreError> post() {
    return post_enrollment_action((*held_), gateway_, "propose", system_clock(), http_);
  }

  test_support::FakeHttpService service_{test_support::ServiceTls::CaSigned};
  gateway::GatewayClient gateway_ = enrollment_gateway();
  services::HttpClientSettings http_;
  // A Url needs some value from the start; this one is never contacted.
  Url base_ = *Url::parse("https://placeholder.invalid/");
  std::optional<PendingRemoteEnrollment> held_;
};

TEST_F(EnrollmentExchange, AnswersAreBoundedAndMustSucceed) {
  // A JSON text of exactly n bytes.
  const auto of_size = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  // Exactly at the limit, which is still accepted; one byte more is the first row of the refusals.
  service_.answer("POST", "/api/mobile/enrollment", test_support::ScriptedAnswer::json(200, of_size(16384)));
  auto read = post();
  ASSERT_TRUE(read) << read.error().sentence();
  EXPECT_EQ(read->as_string().size(), 16382u);

  struct Row {
    const char* name;
    test_support::ScriptedAnswer answer;
  };
  // A chunked answer does not announce its length, so the excess can be noticed only by counting
  // the bytes as they come in.
  auto chunked = test_support::ScriptedAnswer::json(200, of_size(16385));
  chunked.chunked = true;
  // The redirect is refused and not followed, since the signed body is meant for this service
  // alone. An error status is refused even though its body is sound JSON.
  const std::vector<Row> rows = {
      {"one byte over", test_support::ScriptedAnswer::json(200, of_size(16385))},
      {"over, unannounced", chunked},
      {"redirect", test_support::ScriptedAnswer::redirect(302, service_.url("/elsewhere"))},
      {"refusal", test_support::ScriptedAnswer::json(409, R"({"error":"conflict"})")},
      {"not JSON", test_support::ScriptedAnswer::json(200, "{")},
  };
  for (const auto& row : rows) {
    service_.answer("POST", "/api/mobile/enrollment", row.answer);
    auto refused = post();
    ASSERT_FALSE(refused) << row.name;
    // One sentence covers all five cases, so nothing the service wrote, such as "conflict",
    // reaches the person through it.
    EXPECT_EQ(refused.error().sentence(), "the desktop browser authorization was rejected or did not return safely")
        << row.name;
  }

  const auto requests = service_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/api/mobile/enrollment");
  EXPECT_EQ(requests.back().header("content-type"), std::optional<std::string>("application/json"));
  // The signature in the body is what vouches for the desktop; at this stage there is no token to
  // send.
  EXPECT_FALSE(requests.back().header("authorization"));
}

TEST_F(EnrollmentExchange, AnUnreachableServiceIsATransportFailure) {
  // Stopped after SetUp, so the request is complete and only the connection can fail.
  service_.stop();
  auto failed = post();
  ASSERT_FALSE(failed);
  // Another kind than the refusals above, so a caller can tell a service that said no from one
  // that could not be reached.
  EXPECT_EQ(failed.error().kind(), CoreErrorKind::ActorRequestFailed);
  // Only the beginning is compared, because the rest describes the particular network failure and
  // may differ between systems.
  EXPECT_TRUE(failed.error().sentence().starts_with("actor-hub request failed: ")) << failed.error().sentence();
}

}  // namespace
}  // namespace quillmarsh::signin
