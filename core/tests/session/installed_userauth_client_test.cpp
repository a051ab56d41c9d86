// The installed authentication-service client against a scripted service:
// what it sends (the bearer token and accept, nothing else of the session),
// the answers it hands back unjudged, and each of its refusals.

#include "core/session/installed_userauth_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/session/session_test_support.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::session {
namespace {

using services::HttpMethod;
using test_support::ScriptedAnswer;

// Sends requests to a scripted local HTTP service and looks at both ends: the request as the
// service recorded it and the outcome the caller gets. Each call builds a new session for the
// service's address, so a test can vary the token or the request id without touching shared state.
// Answers are scripted by method and path, which means they must be set before the call. Refusals
// are compared by their full sentence, so the wording is part of what is fixed here.
constexpr std::string_view kRequestId = "nws_0123456789abcdefghijklmnop";
const std::string kPath = "/api/auth/keystead/native/requests/" + std::string(kRequestId);
const std::string kUserauthToken = "tok_" + std::string(40, 'k');

class InstalledUserauthClient : public ::testing::Test {
 protected:
  // The attestation is made from the same token as the credential, so the two agree for whatever
  // token a test passes in.
  InstalledUserauthSession session(std::string token = kUserauthToken) const {
    return InstalledUserauthSession{*Url::parse(service_.base_url() + "/"), testing::good_session(),
                                    SecretString(token), testing::attestation_for(token),
                                    new_session_http_client()};
  }
  // The defaults make a request that is accepted, so each test names only the part it changes.
  Outcome<InstalledUserauthResponse> call(HttpMethod method = HttpMethod::Get, std::string_view id = kRequestId,
                                          std::string token = kUserauthToken) {
    return send_installed_userauth_request(session(std::move(token)), "realm-1", method, id, std::nullopt);
  }

  test_support::FakeHttpService service_;
};

// A JSON text of exactly `size` bytes: an object with one string member.
std::string json_of_size(std::size_t size) {
  // The frame is 10 bytes long, so a size of 65,536 gives 65,526 filler bytes. The size must be at
  // least 10, because the subtraction is unsigned.
  const std::string frame = R"({"pad":""})";
  return R"({"pad":")" + std::string(size - frame.size(), 'x') + R"("})";
}

TEST_F(InstalledUserauthClient, SendsTheBearerAndAcceptOnlyAndHandsBackAnyStatus) {
  service_.answer("GET", kPath, ScriptedAnswer::json(404, R"({"error":"gone"})"));
  auto answered = call();
  ASSERT_TRUE(answered) << answered.error().message;
  // A 404 with a JSON body is a successful outcome; judging the status is left to the caller.
  EXPECT_EQ(answered->status, 404);
  EXPECT_EQ(*answered->body.find("error"), json::Value("gone"));
  EXPECT_EQ(answered->actorRealmId, "realm-1");

  const auto requests = service_.requests();
  // An ASSERT, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kUserauthToken);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  for (const char* absent : {"x-quillmarsh-device-id", "x-quillmarsh-principal-id",
                             "x-quillmarsh-actor-registration-id", "x-quillmarsh-native-authority-routing",
                             "cache-control", "content-type"}) {
    EXPECT_FALSE(requests[0].header(absent)) << absent;
  }

  // The line feed after the JSON value is accepted, while the table below shows that other text
  // after it is refused.
  service_.answer("DELETE", kPath, ScriptedAnswer::json(200, R"({"state":"cancelled"})" "\n"));
  answered = call(HttpMethod::Delete);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->status, 200);
}

TEST_F(InstalledUserauthClient, AnswersItRefuses) {
  struct Row {
    const char* name;
    ScriptedAnswer answer;
    std::string sentence;  // empty: accepted
  };
  auto announced = ScriptedAnswer::json(200, "{}");
  // The body is two bytes, so the refusal must come from the announced length and not from
  // counting what arrives.
  announced.announced_length = 65'537;
  auto cut_short = ScriptedAnswer::json(200, R"({"state":"pending"})");
  // The body has 19 bytes, so the connection ends long before the announced 400. What did arrive
  // is valid JSON and must still not be accepted.
  cut_short.announced_length = 400;
  auto chunked_over = ScriptedAnswer::json(200, json_of_size(65'537));
  // Chunked answers announce no length, so the bound has to be applied to the bytes as they are
  // read.
  chunked_over.chunked = true;
  // A status that stands for no content is no exception: an empty body is not JSON and is refused.
  auto empty = ScriptedAnswer::json(204, "");
  // The bound is 65,536 bytes inclusive, so the first two rows differ by one byte and lie on
  // either side of it. The redirect is judged by its own body, which is not JSON. The last row is
  // valid JSON, but a secret-bearing name is refused even inside a nested object.
  const std::vector<Row> rows = {
      {"exactly at the bound", ScriptedAnswer::json(200, json_of_size(65'536)), ""},
      {"one byte over the bound", ScriptedAnswer::json(200, json_of_size(65'537)),
       "Installed Userauth response exceeds its bounded contract."},
      {"over the bound without a length", chunked_over, "Installed Userauth response exceeds its bounded contract."},
      {"a length announced over the bound", announced, "Installed Userauth response exceeds its bounded contract."},
      {"a body cut short", cut_short, "Installed Userauth response is incomplete."},
      {"an empty body", empty, "Installed Userauth response is invalid."},
      {"a value and more", ScriptedAnswer::json(200, R"({"state":"pending"}x)"),
       "Installed Userauth response is invalid."},
      {"a redirect without JSON", ScriptedAnswer::redirect(302, "https://elsewhere.example/"),
       "Installed Userauth response is invalid."},
      {"a secret-bearing field", ScriptedAnswer::json(200, R"({"session":{"access_token":"t"}})"),
       "secret-bearing data is forbidden at the desktop broker boundary"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service_.answer("GET", kPath, row.answer);
    auto answered = call();
    if (row.sentence.empty()) {
      EXPECT_TRUE(answered) << answered.error().message;
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().message, row.sentence);
    }
  }
}

TEST_F(InstalledUserauthClient, RefusalsBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    std::string id;
    std::string token;
    std::string sentence;
  };
  // The part after "nws_" must have at least 24 characters, and 125 are too many. A token goes
  // into a header line, where a line feed would end the line, so control bytes are refused up
  // front.
  const std::vector<Row> rows = {
      {"an id one short", "nws_" + std::string(23, 'a'), kUserauthToken, "Native web sign-in request is invalid."},
      {"an id one too long", "nws_" + std::string(125, 'a'), kUserauthToken, "Native web sign-in request is invalid."},
      {"a token with a line feed", std::string(kRequestId), "tok_\n" + std::string(40, 'k'),
       "Installed Userauth credential is invalid."},
      {"a token with a delete byte", std::string(kRequestId), "tok_\x7f" + std::string(40, 'k'),
       "Installed Userauth credential is invalid."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answered = call(HttpMethod::Get, row.id, row.token);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message, row.sentence);
  }
  // Checked once after all rows: the service recorded nothing, so each refusal was made before a
  // request went out.
  EXPECT_TRUE(service_.requests().empty());

  // The shortest id the rule takes is sent.
  const std::string shortest = "nws_" + std::string(24, 'a');
  // 24 characters after the prefix, one more than the short row above, which fixes the lower bound
  // from both sides.
  service_.answer("GET", "/api/auth/keystead/native/requests/" + shortest, ScriptedAnswer::json(200, "{}"));
  EXPECT_TRUE(call(HttpMethod::Get, shortest));
}

TEST_F(InstalledUserauthClient, AnUnansweredRequestIsTheAuthoritysFailure) {
  // The address stays well formed but nobody answers there, so the failure comes from the
  // transport and is turned into one fixed sentence.
  service_.stop();
  auto answered = call();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, "Installed Userauth authority is unavailable.");
}

}  // namespace
}  // namespace quillmarsh::session
