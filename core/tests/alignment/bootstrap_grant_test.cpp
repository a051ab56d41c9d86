// Device-account bootstrap grants: the grant check against the delivery, the
// grant proof text, the assertion check, the exchange text and the approved
// bootstrap record.

#include "core/alignment/bootstrap_grant.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/tests/alignment/alignment_fixtures.hpp"

namespace quillmarsh::alignment {
namespace {

using namespace testing;
using services::CoreErrorKind;

// Puts the device-account bootstrap through its checks and texts: the grant in a delivery, the
// proof text made from that grant, the assertion, and the exchange text made from the assertion.
// The tests start from a well-formed fixture and change it, with or without for top-level members
// and retarget for the nested application identity. The two text tests compare whole strings, so
// the order of lines and their line ends are part of what they hold fixed. The reader of the
// approved record needs no gateway and is tested apart from the fixture.
class BootstrapGrantTest : public ::testing::Test {
 protected:
  gateway::GatewayClient gateway = make_gateway();
  // Must stay below gateway, because members are initialized in declaration order and this one
  // reads the key from it.
  std::string pk = gateway.public_key_text();
};

// Works on its own copy, so the caller's value changes only if the result is assigned back. The
// identity must already be an object in the value passed in; the member named by key is added or
// replaced.
json::Value retarget(json::Value a, std::string_view key, json::Value value) {
  a.as_object()["targetApplicationIdentity"].as_object().insert_or_assign(std::string(key), std::move(value));
  return a;
}

TEST_F(BootstrapGrantTest, GrantCheck) {
  struct Case {
    std::string name;
    // Edits the whole delivery in place, so a row can break either the grant or the delivery's
    // fields beside it.
    std::function<void(account_service::desktop::AccountBootstrapDelivery&)> change;
    bool accepted;
  };
  // The grant has to agree with both the delivery around it and the gateway's own app, instance
  // and key. The grantId and audienceSignerIdentity rows leave the grant alone and change the
  // delivery, which shows that the two are compared. Ids are compared exactly: GRANT-0001 does not
  // match grant-0001.
  const std::vector<Case> cases = {
      {"well formed", [](auto&) {}, true},
      {"consumed", [](auto& d) { d.actorGrant = with(d.actorGrant, "state", json::Value("consumed")); }, false},
      {"other scope", [](auto& d) { d.actorGrant = with(d.actorGrant, "scope", json::Value("full")); }, false},
      {"grant id differing in case", [](auto& d) { d.grantId = "GRANT-0001"; }, false},
      {"other contract",
       [](auto& d) { d.actorGrant = with(d.actorGrant, "contract", json::Value("quillmarsh.other.v1")); }, false},
      {"other audience", [](auto& d) { d.actorGrant = with(d.actorGrant, "audience", json::Value("x-aud")); }, false},
      {"other app instance",
       [](auto& d) { d.actorGrant = with(d.actorGrant, "targetAppInstanceId", json::Value("inst-2")); }, false},
      {"other key", [](auto& d) { d.actorGrant = with(d.actorGrant, "targetPublicKey", json::Value("p256:x")); },
       false},
      {"signer other than the delivery's", [](auto& d) { d.audienceSignerIdentity = "CN=Else"; }, false},
      {"other application",
       [](auto& d) { d.actorGrant = retarget(d.actorGrant, "applicationId", json::Value("com.other")); }, false},
      {"identity missing", [](auto& d) { d.actorGrant = without(d.actorGrant, "targetApplicationIdentity"); }, false},
      {"grant not an object", [](auto& d) { d.actorGrant = json::Value("grant"); }, false},
      {"other platform and expiry are not checked",
       [](auto& d) {
         // Both members are changed at once and the grant still passes, so success here says
         // nothing about the platform or the expiry.
         d.actorGrant = with(retarget(d.actorGrant, "platform", json::Value("amiga")), "expiresAt",
                             json::Value("long ago"));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, since the change of the round before was made in place.
    auto d = delivery(gateway);
    c.change(d);
    auto result = verify_app_bootstrap_grant(gateway, d);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
    }
  }
}

TEST_F(BootstrapGrantTest, GrantProofTextForOneFamilyHasTenLines) {
  auto text = bootstrap_grant_challenge_text(gateway, grant_record(gateway));
  ASSERT_TRUE(text);
  // Nine fixed lines and one for each runtime family, so one family gives 9 + 1 = 10. The last
  // line ends with a line feed too.
  EXPECT_EQ(*text, "quillmarsh.device-account.app-bootstrap-proof.v1\n"
                   "grant-0001\n"
                   "request_0001\n"
                   "reg-0002\n"
                   "inst-0001\n"
                   "quillmarsh-rt-userauth\n"
                   "challenge-text\n"
                   "sha256:" + std::string(64, 'c') + "\n" +
                   "2026-03-01T12:10:00Z\n"
                   "home\n");
  auto empty_hash = bootstrap_grant_challenge_text(gateway, with(grant_record(gateway), "challengeHash", json::Value("")));
  ASSERT_TRUE(empty_hash);
  // An empty hash keeps its own empty line, so the expiry stays on the ninth line and the count
  // stays at ten.
  EXPECT_NE(empty_hash->find("challenge-text\n\n2026"), std::string::npos);
  EXPECT_EQ(std::count(empty_hash->begin(), empty_hash->end(), '\n'), 10);

  // Line ends are the only separators in this text, so a carriage return inside a value is refused
  // rather than written. An empty family list and a missing member are refused too, unlike the
  // empty hash above.
  for (const auto& refused : {with(grant_record(gateway), "challenge", json::Value("a\rb")),
                              with(grant_record(gateway), "runtimeFamilies", json::Value(json::Value::Array{})),
                              without(grant_record(gateway), "requestId")}) {
    EXPECT_EQ(bootstrap_grant_challenge_text(gateway, refused).error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  }
}

TEST_F(BootstrapGrantTest, AssertionCheck) {
  struct Case {
    std::string name;
    std::function<json::Value(json::Value)> change;
    bool accepted;
  };
  // linux and macos both pass on the same gateway, so the platform is checked as a known name and
  // not against one expected platform. The names are matched in lower case only. The revision must
  // be a positive number, so the text 7 fails, and an account space id needs more than its as_
  // prefix.
  const std::vector<Case> cases = {
      {"well formed", [](json::Value a) { return a; }, true},
      {"linux", [](json::Value a) { return retarget(a, "platform", json::Value("linux")); }, true},
      {"macos", [](json::Value a) { return retarget(a, "platform", json::Value("macos")); }, true},
      {"Windows with a capital", [](json::Value a) { return retarget(a, "platform", json::Value("Windows")); },
       false},
      {"no platform", [](json::Value a) {
         // without removes only top-level members, so the nested platform is erased directly.
         a.as_object()["targetApplicationIdentity"].as_object().erase("platform");
         return a;
       }, false},
      {"revision 0", [](json::Value a) { return with(a, "accountSpaceRevision", json::Value(0)); }, false},
      {"revision as text", [](json::Value a) { return with(a, "accountSpaceRevision", json::Value("7")); }, false},
      {"other family", [](json::Value a) { return with(a, "contractFamily", json::Value("x")); }, false},
      {"other audience", [](json::Value a) { return with(a, "audience", json::Value("x")); }, false},
      {"other app instance", [](json::Value a) { return with(a, "targetAppInstanceId", json::Value("inst-9")); },
       false},
      {"other application", [](json::Value a) { return retarget(a, "applicationId", json::Value("com.x")); },
       false},
      {"bad account space", [](json::Value a) { return with(a, "accountSpaceId", json::Value("as_")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_device_account_bootstrap_assertion(gateway, c.change(device_account_assertion(gateway)));
    EXPECT_EQ(result.has_value(), c.accepted);
  }
}

TEST_F(BootstrapGrantTest, ExchangeTextForTwoFamiliesHasFourteenLines) {
  auto text = bootstrap_grant_assertion_text(gateway, device_account_assertion(gateway));
  ASSERT_TRUE(text);
  // Twelve fixed lines and one for each family, so home and work give 12 + 2 = 14. The revision is
  // written in decimal, and the key line is the gateway's own public key text, taken from the
  // fixture instead of being spelled out.
  EXPECT_EQ(*text, "quillmarsh.userauth.device-account-exchange.v1\n"
                   "grant-0001\n"
                   "as_space1\n"
                   "7\n"
                   "reg-0002\n"
                   "dev-0001\n"
                   "inst-0001\n" +
                       pk + "\n" +
                       "quillmarsh-rt-userauth\n"
                       "actor-rt-1\n"
                       "YWN0b3Itc2ln\n"
                       "2026-03-01T12:10:00Z\n"
                       "home\n"
                       "work\n");
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 14);
  auto a = device_account_assertion(gateway);
  // A wrong type is not converted: a numeric deviceId or family gives an error and no text.
  for (const auto& refused : {with(a, "deviceId", json::Value(3)), with(a, "accountSpaceRevision", json::Value(0)),
                              with(a, "runtimeFamilies", json::Value(json::Value::Array{json::Value(1)}))}) {
    EXPECT_EQ(bootstrap_grant_assertion_text(gateway, refused).error().kind(),
              CoreErrorKind::AlignmentBootstrapInvalid);
  }
}

TEST(ApprovedDeviceAccountBootstrapTest, ReadsObjectAndArrayForms) {
  // The unknown member extra is skipped, and the grant may be any JSON value, here an array; the
  // reader looks at the outer shape only.
  auto read = json::read_text(kApprovedDeviceAccountBootstrap, R"({"request":{"a":1},"grant":[2],"extra":true})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->request, parse(R"({"a":1})"));
  EXPECT_EQ(read->grant, parse("[2]"));
  // In the array form position decides: request first, grant second. The null request counts as
  // present.
  auto pair = json::read_text(kApprovedDeviceAccountBootstrap, R"([null,"g"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->grant, json::Value("g"));

  auto missing = json::read_text(kApprovedDeviceAccountBootstrap, R"({"request":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `grant`");
  // A repeated member is an error by itself, so neither the first nor the last grant wins.
  auto twice = json::read_text(kApprovedDeviceAccountBootstrap, R"({"grant":1,"request":{},"grant":2})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `grant`");
  auto neither = json::read_text(kApprovedDeviceAccountBootstrap, R"("text")");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message, "invalid type: string \"text\", expected struct ApprovedDeviceAccountBootstrap");
}

}  // namespace
}  // namespace quillmarsh::alignment
