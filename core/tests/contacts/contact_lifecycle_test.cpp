// The contact-point exchange with the actor service through the real HTTP
// layer against a loopback service: the path rule, the bounds both ways,
// the screen, the proof over exactly the bytes sent, the three host
// rechecks, and the refusal sentence that carries only a short code.

#include "core/contacts/contact_lifecycle.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;
using test_support::FakeHttpService;
using test_support::ScriptedAnswer;

// Runs the real exchange against a loopback service, with callbacks in place of the host's proof
// and registration recheck. The callbacks count their calls, keep what was proved and fail on
// demand, so a test can tell how far a request got before it stopped.
class ContactLifecycle : public ::testing::Test {
 protected:
  ContactLifecycle() {
    context_.proof = [this](std::string_view method, std::string_view path,
                            std::string_view body) -> Outcome<std::string> {
      ++proofs_;
      // Keeps method, path and body in one string, to be compared with what the service received.
      proved_ = std::string(method) + " " + std::string(path) + " " + std::string(body);
      if (!proof_ok_) return fail("no key");
      // The number comes from the call count, so the header value shows which proof was sent.
      return std::string("proof-") + std::to_string(proofs_);
    };
    context_.recheck_host_registration = [this]() -> Outcome<void> {
      ++rechecks_;
      // The count is at least 1 here, so the default of 0 for fail_recheck_at_ means that no
      // recheck fails.
      if (rechecks_ == fail_recheck_at_) return fail("The Keystead host registration could not be rechecked.");
      return {};
    };
  }

  Outcome<Value> send(std::string_view path = kContactPointsPath,
                      const Value& body = Value(Value::Object{{"action", "list"}})) {
    return send_contact_lifecycle_request(context_, path, body);
  }

  // Must stay above context_: members are initialised in the order of their declaration, and
  // context_ reads this service's base URL.
  FakeHttpService actor_;
  ContactLifecycleContext context_{*Url::parse(actor_.base_url() + "/"), {}, {}, services::default_http_client_settings(std::chrono::milliseconds(20000))};
  int proofs_ = 0;
  int rechecks_ = 0;
  int fail_recheck_at_ = 0;
  bool proof_ok_ = true;
  std::string proved_;
};

TEST_F(ContactLifecycle, SendsTheProvedBytesOnTheActorOrigin) {
  actor_.answer("POST", std::string(kContactPointsPath), ScriptedAnswer::json(200, R"({"items":[]})"));
  // The keys are given as b, a but go out as a, b. The proof must be made over that written form,
  // since the service sees only those bytes.
  auto answer = send(kContactPointsPath, Value(Value::Object{{"b", 1}, {"a", "x"}}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->find("items")->is_array());
  const auto requests = actor_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"a":"x","b":1})");
  EXPECT_EQ(proved_, std::string("POST ") + std::string(kContactPointsPath) + R"( {"a":"x","b":1})");
  EXPECT_EQ(requests[0].header(std::string(kContactProofHeader)), "proof-1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Three rechecks for one successful exchange. The failure test below relies on the second one
  // falling after the proof.
  EXPECT_EQ(rechecks_, 3);
}

TEST_F(ContactLifecycle, RefusedBeforeAnyNetworkCall) {
  struct Case {
    const char* name;
    std::string path;
    Value body;
    std::string_view error;
  };
  // The 8 is the size of the JSON around the text: two braces, the quoted one-letter key, the
  // colon and two quotes.
  const std::string big(65'536 - 8 + 1, 'x');  // {"a":"…"} of 65,537 bytes
  // The long path has 24 bytes of prefix and 489 more, 513 in all. The password sits one object
  // down, so the screen has to look into nested values. The text row ends in the first byte of a
  // two-byte sequence with the second missing, and 0xFF occurs nowhere in UTF-8.
  const Case cases[] = {
      {"other prefix", "/actor/desktop/other/x", Value(Value::Object{}), kLifecycleEndpointInvalid},
      {"query", "/actor/desktop/keystead/x?y", Value(Value::Object{}), kLifecycleEndpointInvalid},
      {"fragment", "/actor/desktop/keystead/x#y", Value(Value::Object{}), kLifecycleEndpointInvalid},
      {"too long", "/actor/desktop/keystead/" + std::string(489, 'p'), Value(Value::Object{}),
       kLifecycleEndpointInvalid},
      {"secret-bearing", std::string(kContactPointsPath),
       Value(Value::Object{{"inner", Value(Value::Object{{"password", "x"}})}}), kLifecycleForbiddenMaterial},
      {"body over bound", std::string(kContactPointsPath), Value(Value::Object{{"a", big}}),
       kLifecycleRequestTooLarge},
      {"text that is not UTF-8", std::string(kContactPointsPath), Value(Value::Object{{"label", "caf\xc3"}}),
       kLifecycleRequestInvalid},
      {"key that is not UTF-8", std::string(kContactPointsPath), Value(Value::Object{{"\xff", "x"}}),
       kLifecycleRequestInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.path, c.body);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.error);
  }
  // Each row was refused before the proof was asked for, so no proof was made for a body that
  // couldn't be sent.
  EXPECT_EQ(proofs_, 0);
  EXPECT_TRUE(actor_.requests().empty());

  // A body of exactly the bound goes out.
  actor_.answer("POST", std::string(kContactPointsPath), ScriptedAnswer::json(200, "null"));
  const Value exact(Value::Object{{"a", std::string(65'536 - 8, 'x')}});
  // Guards the arithmetic: if the writer's output had another length, the send below would no
  // longer test the exact bound.
  ASSERT_EQ(json::write_compact(exact).size(), 65'536u);
  auto answer = send(kContactPointsPath, exact);
  ASSERT_TRUE(answer) << answer.error().message;
  // A JSON null is a valid answer and comes back as a null value, not as a failure.
  EXPECT_TRUE(answer->is_null());
}

// The path rule at its bounds: the bare 24-byte prefix and a path of 512
// bytes are sent; the prefix without its last '/', a longer word in its
// place and a path of 513 bytes are refused before anything is asked.
TEST_F(ContactLifecycle, ThePathRuleAtItsBounds) {
  const std::string prefix = "/actor/desktop/keystead/";
  ASSERT_EQ(prefix.size(), 24u);
  const std::string longest = prefix + std::string(512 - 24, 'p');
  const struct {
    const char* name;
    std::string path;
    bool sent;
  } rows[] = {
      {"the bare prefix", prefix, true},
      {"512 bytes", longest, true},
      {"the prefix without its last '/'", prefix.substr(0, 23), false},
      {"another word in its place", "/actor/desktop/keysteady/x", false},
      {"513 bytes", longest + "p", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The refused paths get an answer too, so their refusal can't come from a service that has
    // nothing to say.
    actor_.answer("POST", row.path, ScriptedAnswer::json(200, "null"));
    // The count runs on over the rows, so each row compares with its own starting value.
    const int proofs_before = proofs_;
    auto answer = send(row.path, Value(Value::Object{}));
    if (row.sent) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(proofs_, proofs_before + 1);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, kLifecycleEndpointInvalid);
      EXPECT_EQ(proofs_, proofs_before);
    }
  }
}

TEST_F(ContactLifecycle, ProofAndRecheckFailuresStopBeforeSending) {
  proof_ok_ = false;
  EXPECT_EQ(send().error().message, kGatewayProofUnavailable);
  proof_ok_ = true;
  // Starts the count again, because the first send may already have used rechecks and the failure
  // is to hit the second one of the next send.
  rechecks_ = 0;
  fail_recheck_at_ = 2;  // the host changed between the proof and the send
  EXPECT_EQ(send().error().message, "The Keystead host registration could not be rechecked.");
  EXPECT_TRUE(actor_.requests().empty());
}

// A client whose trust cannot be set up sends nothing and says so, after
// the proof was made for the bytes it would have sent.
TEST_F(ContactLifecycle, AClientThatCannotBeSetUpSendsNothing) {
  // The service would answer with success, so a failure below can only come from setting up the
  // client.
  actor_.answer("POST", std::string(kContactPointsPath), ScriptedAnswer::json(200, "null"));
  struct Case {
    const char* name;
    services::HttpClientSettings settings;
  };
  auto unreadable_anchor = services::default_http_client_settings(std::chrono::milliseconds(20000));
  unreadable_anchor.trust_anchors = {{0x30, 0x03, 0x02, 0x01}};
  auto other_pin = services::default_http_client_settings(std::chrono::milliseconds(20000));
  // The pin names an origin other than the loopback service that the context points at.
  other_pin.pin = services::AuthorityPin{"https://actor.example.invalid", {0x30, 0x00}};
  const Case cases[] = {{"unreadable trust anchor", unreadable_anchor}, {"pinned to another origin", other_pin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.http = c.settings;
    auto answer = send();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, kNativeActorClientUnavailable);
  }
  EXPECT_TRUE(actor_.requests().empty());
}

TEST_F(ContactLifecycle, AnswersAreBoundedScreenedAndRefusalsCarryOnlyACode) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string_view error;
  };
  // 65,535 letters and two quotes make 65,537 bytes, one over the bound. A chunked answer doesn't
  // state its length, so the bound has to be kept while the body is read.
  ScriptedAnswer streamed = ScriptedAnswer::json(200, "\"" + std::string(65'535, 'x') + "\"");
  streamed.chunked = true;
  ScriptedAnswer announced = ScriptedAnswer::json(200, "{}");
  ScriptedAnswer redirect = ScriptedAnswer::redirect(302, "https://elsewhere.example/");
  // With this body the redirect is readable JSON without an error code and gets the general
  // refusal. The redirect row without a body has nothing to parse and ends as an invalid response.
  redirect.body = "{}";
  // The body has only two bytes; the announced length alone, one over the bound, is enough for the
  // refusal.
  announced.announced_length = 65'537;
  // An error text reaches the sentence only if it looks like a code, as revision_conflict does.
  // Free wording, a number or an array is replaced by contact_request_rejected, so the service
  // can't put its own words before the user. The private key sits inside "set", so answers too are
  // screened below the top level.
  const Case cases[] = {
      {"refusal with a code", ScriptedAnswer::json(409, R"({"error":"revision_conflict"})"),
       "Actor rejected the contact request (revision_conflict)."},
      {"refusal with words", ScriptedAnswer::json(409, R"({"error":"Call 555-0100 to unlock your account"})"),
       "Actor rejected the contact request (contact_request_rejected)."},
      {"refusal with a number", ScriptedAnswer::json(409, R"({"error":7})"),
       "Actor rejected the contact request (contact_request_rejected)."},
      {"refusal as array", ScriptedAnswer::json(409, R"(["x"])"),
       "Actor rejected the contact request (contact_request_rejected)."},
      {"refusal not JSON", ScriptedAnswer::json(500, "oops"), kResponseInvalid},
      {"redirect not followed", redirect, "Actor rejected the contact request (contact_request_rejected)."},
      {"redirect without a body", ScriptedAnswer::redirect(302, "https://elsewhere.example/"), kResponseInvalid},
      {"streamed over bound", streamed, kResponseTooLarge},
      {"announced over bound", announced, kResponseTooLarge},
      {"secret in answer", ScriptedAnswer::json(200, R"({"set":{"privateKey":"x"}})"), kResponseForbiddenMaterial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actor_.answer("POST", std::string(kContactPointsPath), c.answer);
    auto answer = send();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.error);
  }
}

}  // namespace
}  // namespace quillmarsh::contacts
