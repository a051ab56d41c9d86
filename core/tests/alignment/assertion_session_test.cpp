// The linked session built from a session answer and the actor assertion it
// was obtained for.

#include "core/alignment/assertion_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/tests/alignment/alignment_fixtures.hpp"

namespace quillmarsh::alignment {
namespace {

using namespace testing;
using services::CoreErrorKind;

// Passes a well-formed session answer and actor assertion to build_linked_session_from_assertion,
// then copies with a single change, and checks the session or the error that comes back. The
// answer comes from session_answer() and the assertion from the shared fixtures; with and without
// derive the changed copies. Account data in the result follows the answer, the actor address
// follows the assertion's actorRef, and the link time follows the manual clock. The accessToken is
// in the answer only to show that it has no place in the built session.
json::Value session_answer() {
  return parse(R"({"accessToken":"not-read-here","principalId":"prn_0002","accountSpaceId":"as_space1",
    "accountSpaceRevision":7,"actorRegistrationId":"reg-0002","deviceId":"dev-0001",
    "runtimeFamilies":["home","work"],"expiresAt":"2026-03-02T12:00:00Z"})");
}

// GoogleTest builds a new fixture for each test, so moving the clock in one test does not reach
// the others.
class AssertionSessionTest : public ::testing::Test {
 protected:
  gateway::GatewayClient gateway = make_gateway();
  ManualClock clock{at("2026-03-01T12:00:00Z")};
};

TEST_F(AssertionSessionTest, BuildsTheLinkedSessionForTheAlignmentProvider) {
  auto built = build_linked_session_from_assertion(gateway, session_answer(), alignment_assertion(gateway),
                                                   "keystead_alignment_bootstrap", clock);
  ASSERT_TRUE(built) << built.error().sentence();
  // The principal, space, revision, families and expiry repeat the answer. The base URL is the
  // assertion's actorRef without its actor: prefix. linkedAt is formatted from the clock and ends
  // in +00:00, while expiresAt keeps the answer's own spelling with Z, so the two must not be
  // compared as text.
  const session::DesktopLinkedSession expected{
      .contract = "quillmarsh.desktop.linked-actor-session.v2",
      .principalId = "prn_0002",
      .accountSpaceId = "as_space1",
      .accountSpaceRevision = 7,
      .actorRegistrationId = "reg-0002",
      .actorBaseUrl = "https://actor.example",
      .deviceId = "dev-0001",
      .appInstanceId = "inst-0001",
      .applicationId = "com.tarnwick.desktop.quillmarsh",
      .platform = "windows",
      .signerIdentity = "CN=Tarnwick",
      .runtimeFamilies = {"home", "work"},
      .authProvider = "keystead_alignment_bootstrap",
      .assuranceClass = "keystead_aligned",
      .linkedAt = "2026-03-01T12:00:00+00:00",
      .expiresAt = "2026-03-02T12:00:00Z",
  };
  EXPECT_EQ(*built, expected);

  // Half a second makes the fraction visible: a whole second is written as 12:00:00+00:00, this
  // one as 12:00:00.500+00:00.
  clock.advance(std::chrono::milliseconds(500));
  auto device = build_linked_session_from_assertion(gateway, session_answer(), device_account_assertion(gateway),
                                                    "device_account_bootstrap", clock);
  ASSERT_TRUE(device);
  // The assurance class follows the provider name passed in: device_account_bootstrap gives
  // device_account_linked, where the alignment provider gave keystead_aligned.
  EXPECT_EQ(device->assuranceClass, "device_account_linked");
  EXPECT_EQ(device->linkedAt, "2026-03-01T12:00:00.500+00:00");
  EXPECT_EQ(device->actorBaseUrl, "");
}

TEST_F(AssertionSessionTest, ActorBaseUrlAndDeviceId) {
  struct Case {
    std::string name;
    std::function<json::Value(json::Value)> assertion;
    std::function<json::Value(json::Value)> answer;
    std::string actor_base_url;
    std::string device_id;
  };
  auto same = [](json::Value v) { return v; };
  // A missing deviceId falls back to the app instance id inst-0001, but an empty one is kept as it
  // is. A missing actorRef, or one that is only the prefix, gives an empty base URL rather than an
  // error.
  const std::vector<Case> cases = {
      {"prefixed reference", same, same, "https://actor.example", "dev-0001"},
      {"reference without prefix", [](json::Value a) { return with(a, "actorRef", json::Value("https://b.example")); },
       same, "https://b.example", "dev-0001"},
      {"prefix alone", [](json::Value a) { return with(a, "actorRef", json::Value("actor:")); }, same, "", "dev-0001"},
      {"no reference", [](json::Value a) { return without(a, "actorRef"); }, same, "", "dev-0001"},
      {"no device id", same, [](json::Value a) { return without(a, "deviceId"); }, "https://actor.example",
       "inst-0001"},
      {"empty device id", same, [](json::Value a) { return with(a, "deviceId", json::Value("")); },
       "https://actor.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_linked_session_from_assertion(gateway, c.answer(session_answer()),
                                                     c.assertion(alignment_assertion(gateway)),
                                                     "keystead_alignment_bootstrap", clock);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->actorBaseUrl, c.actor_base_url);
    EXPECT_EQ(built->deviceId, c.device_id);
  }
}

TEST_F(AssertionSessionTest, Refusals) {
  struct Case {
    std::string name;
    json::Value answer;
    json::Value assertion;
    // The default lets a row name a provider only when the provider is what it tests.
    std::string provider = "keystead_alignment_bootstrap";
  };
  const auto answer = session_answer();
  const auto assertion = alignment_assertion(gateway);
  // The signer and application id sit inside targetApplicationIdentity, so they are changed
  // through as_object() on a copy, leaving the shared assertion well formed for the other rows.
  auto no_signer = assertion;
  no_signer.as_object()["targetApplicationIdentity"].as_object().erase("signerIdentity");
  auto other_app = assertion;
  other_app.as_object()["targetApplicationIdentity"].as_object()["applicationId"] = json::Value("com.other");
  // One bad family refuses the whole answer: home beside the number 3 is not reduced to home.
  // Revision 0 is refused although it is a number.
  const std::vector<Case> cases = {
      {"no families", with(answer, "runtimeFamilies", json::Value(json::Value::Array{})), assertion},
      {"a number among families",
       with(answer, "runtimeFamilies", json::Value(json::Value::Array{json::Value("home"), json::Value(3)})),
       assertion},
      {"revision 0", with(answer, "accountSpaceRevision", json::Value(0)), assertion},
      {"principal no identifier", with(answer, "principalId", json::Value("p")), assertion},
      {"principal missing", without(answer, "principalId"), assertion},
      {"account space without prefix", with(answer, "accountSpaceId", json::Value("space")), assertion},
      {"expiry with a line feed", with(answer, "expiresAt", json::Value("a\nb")), assertion},
      {"other provider", answer, assertion, "device_native"},
      {"signer missing", answer, no_signer},
      {"other application", answer, other_app},
      {"identity not an object", answer, with(assertion, "targetApplicationIdentity", json::Value(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whichever input is at fault, the caller sees the same StoredSessionInvalid kind.
    auto built = build_linked_session_from_assertion(gateway, c.answer, c.assertion, c.provider, clock);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), CoreErrorKind::StoredSessionInvalid);
  }
}

}  // namespace
}  // namespace quillmarsh::alignment
