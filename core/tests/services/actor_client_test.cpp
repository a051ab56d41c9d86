// The checks every actor request passes before it is sent, and the
// application identity record.

#include "core/services/actor_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::services {
namespace {

// An identity that passes every check. The tests take a new copy and spoil one field at a time, so
// a field that stops being valid here would hide what the cases are meant to show.
ActorRequestIdentity good_identity() {
  return {.principalId = "prn_0001",
          .accountSpaceId = "as_0001",
          .actorRegistrationId = "reg-0001",
          .appInstanceId = "inst-0001",
          .platform = "windows",
          .applicationId = "com.tarnwick.desktop.quillmarsh",
          .signerIdentity = "CN=Tarnwick",
          .accountSpaceRevision = 3};
}

// The base address is a fixed, well-formed one, so the parse result is dereferenced directly. The
// null last argument is what the first test sees as an absent credential store.
ActorClient client_with(ActorRequestIdentity identity) {
  auto base = Url::parse("https://actor.example/");
  return new_actor_client(*base, std::move(identity), nullptr);
}

// The pin is looked for in two places, on the client and in the settings of its HTTP part; a new
// client must have neither.
TEST(ActorClient, IsBuiltUnpinnedWithTheActorTimeout) {
  const auto client = client_with(good_identity());
  EXPECT_FALSE(client.authority_pin);
  EXPECT_FALSE(client.credential_store);
  EXPECT_EQ(client.http.settings().total_timeout, kActorClientTimeout);
  EXPECT_FALSE(client.http.settings().pin);
}

// The body "{" would on its own be refused as ActorHubInvalidContract. Getting
// StoredSessionInvalid instead shows that the identity is judged before the body is parsed.
TEST(ActorRequestInputs, IdentityIsCheckedFirst) {
  const struct {
    const char* what;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*spoil)(ActorRequestIdentity&);
  } cases[] = {
      {"principal of 129 bytes", [](ActorRequestIdentity& id) { id.principalId = std::string(129, 'p'); }},
      {"account space id", [](ActorRequestIdentity& id) { id.accountSpaceId = "-x"; }},
      {"revision 0", [](ActorRequestIdentity& id) { id.accountSpaceRevision = 0; }},
      {"registration id", [](ActorRequestIdentity& id) { id.actorRegistrationId = "r"; }},
      {"app instance id", [](ActorRequestIdentity& id) { id.appInstanceId = "bad id"; }},
  };
  for (const auto& c : cases) {
    auto identity = good_identity();
    c.spoil(identity);
    // The body is bad too: the identity's failure comes first.
    const auto result = check_actor_request_inputs(client_with(identity), true, "{");
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), CoreErrorKind::StoredSessionInvalid) << c.what;
  }
}

// The limit counts the bytes of the body as sent and is inclusive: 65,534 letters and two quotes
// make 65,536. Any JSON value will do, not just an object, and the `_within` form takes its own
// limit, so "[1]" passes at 3 and fails at 2.
TEST(ActorRequestInputs, BodiesAreBoundedJsonWithoutSecrets) {
  const auto client = client_with(good_identity());
  const std::string at_limit = "\"" + std::string(65'534, 'a') + "\"";
  ASSERT_EQ(at_limit.size(), 65'536U);
  EXPECT_TRUE(check_actor_request_inputs(client, true, at_limit));
  EXPECT_TRUE(check_actor_request_inputs(client, true, "5"));
  EXPECT_TRUE(check_actor_request_inputs(client, false, ""));
  EXPECT_TRUE(check_actor_request_inputs_within(client, true, "[1]", 3));

  // The kind tells which step refused. Size, or a presence flag that disagrees with the text,
  // gives BrokerActivationMalformed; text that does not parse gives ActorHubInvalidContract; a
  // secret-bearing key, even nested, gives SecretBearingData. The extra blank in the first case is
  // still valid JSON, so only the size can refuse it.
  const struct {
    const char* what;
    bool has_body;
    std::string body;
    CoreErrorKind kind;
  } refused[] = {
      {"one byte over", true, at_limit + " ", CoreErrorKind::BrokerActivationMalformed},
      {"empty but present", true, "", CoreErrorKind::BrokerActivationMalformed},
      {"absent but not empty", false, "{}", CoreErrorKind::BrokerActivationMalformed},
      {"syntax error", true, "{\"a\":}", CoreErrorKind::ActorHubInvalidContract},
      {"trailing text", true, "{} x", CoreErrorKind::ActorHubInvalidContract},
      {"nested password", true, R"({"outer":{"password":"x"}})", CoreErrorKind::SecretBearingData},
  };
  for (const auto& c : refused) {
    const auto result = check_actor_request_inputs(client, c.has_body, c.body);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what;
  }
  // Column 6 is the closing brace, where a value should stand: the brace, three characters of key
  // and the colon take columns 1 to 5.
  const auto syntax = check_actor_request_inputs(client, true, "{\"a\":}");
  EXPECT_TRUE(syntax.error().sentence().ends_with(" at line 1 column 6")) << syntax.error().sentence();
  EXPECT_EQ(check_actor_request_inputs_within(client, true, "[1]", 2).error().kind(),
            CoreErrorKind::BrokerActivationMalformed);
}

// Dot segments are refused plain, percent-encoded in either case, or mixed, since URL parsing
// would resolve them and the request could leave /actor/. An ordinary escape such as %20 stays as
// written and passes. The prefix needs its closing slash, which rules out both /actor and
// /actors/x.
TEST(ActorPath, OnlyPathsTheParserKeepsAsWritten) {
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"/actor/", true},
      {"/actor/desktop/keystead/first-native-host/challenges", true},
      {"/actor/items?x=1&y=2", true},
      {"/actor/a%20b", true},
      {"/actor", false},
      {"/actors/x", false},
      {"/other/actor/", false},
      {"/actor/../x", false},
      {"/actor/./x", false},
      {"/actor/%2e%2e/x", false},
      {"/actor/.%2E/x", false},
      {"/actor/a b", false},
      {"/actor/a#b", false},
      {"/actor/a\\b", false},
      {"/actor/\xc3\xa9", false},
      {"/actor/a\x7f", false},
      {"/actor/a\tb", false},
      {"/actor/a\"b", false},
      {"/actor/a<b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_actor_path(c.path), c.ok) << c.path;
}

// Keys may come in any order and unknown ones are skipped, but writing uses the order platform,
// applicationId, signerIdentity and drops the extras, so a round trip need not give back the same
// text.
TEST(VerifiedApplicationIdentity, ReadsThreeTextsAndIgnoresOthers) {
  auto read = json::read_text(kVerifiedApplicationIdentity,
                              R"({"signerIdentity":"CN=S","extra":1,"applicationId":"com.x","platform":"windows"})");
  ASSERT_TRUE(read) << read.error().sentence();
  EXPECT_EQ(*read, (VerifiedApplicationIdentity{"windows", "com.x", "CN=S"}));
  EXPECT_EQ(json::write_text(kVerifiedApplicationIdentity, *read),
            R"({"platform":"windows","applicationId":"com.x","signerIdentity":"CN=S"})");

  auto missing = json::read_text(kVerifiedApplicationIdentity, R"({"platform":"w","applicationId":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("signerIdentity"), std::string::npos);
  EXPECT_FALSE(json::read_text(kVerifiedApplicationIdentity,
                               R"({"platform":1,"applicationId":"a","signerIdentity":"s"})"));
  // Both `platform` entries hold the same value, so it is the repetition itself that is refused.
  EXPECT_FALSE(json::read_text(kVerifiedApplicationIdentity,
                               R"({"platform":"w","platform":"w","applicationId":"a","signerIdentity":"s"})"));
  auto from_value = json::parse(R"({"platform":"w","applicationId":"a","signerIdentity":"s","x":null})");
  ASSERT_TRUE(from_value);
  EXPECT_TRUE(json::read_value(kVerifiedApplicationIdentity, *from_value));
}

}  // namespace
}  // namespace quillmarsh::services
