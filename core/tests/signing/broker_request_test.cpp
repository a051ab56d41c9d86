// The home native request check and broker request links.

#include "core/signing/broker_request.hpp"

#include <gtest/gtest.h>

#include "base/time/rfc3339.hpp"

namespace quillmarsh::signing {
namespace {

using services::CoreErrorKind;

// Exercises three things about a broker request: the check of its fields against a clock, the
// reading of its JSON record, and the parsing of the link that carries its id. The check tests
// start from good_request() and the fixed kNow, and the refusal table spoils a fresh copy per row,
// so the helper must keep passing or the refusals prove nothing. The reading and link tests need
// neither. Some helper values depend on each other: applicationId equals runtimeId, and the two
// times lie 240 seconds apart, the longest span that passes.
HomeNativeKeysteadRequest good_request() {
  return HomeNativeKeysteadRequest{
      .contract = "quillmarsh.keystead.broker-request.v1",
      .requestId = "request_" + std::string(24, 'a'),
      .actorRegistrationId = "reg-0001",
      .callerAppInstanceId = "home_runtime_1",
      .verifiedApplicationIdentity = {"web_runtime", "runtime-1", "actor_verified_runtime_session"},
      .intentId = "home_intent_1",
      .intentHash = std::string(64, 'a'),
      .requiredHostCapability = "key_inventory",
      .requestedKeyClass = "device_manager",
      .operationKind = HomeNativeKeysteadOperation::home_key_management,
      .callbackMode = "app_link_hint",
      .state = "pending",
      .createdAt = "2026-01-01T00:00:00Z",
      .expiresAt = "2026-01-01T00:04:00Z",
      .homeRuntimeContext = {"runtime-1", "home", "lane-1", "https://home.example", ""},
  };
}

// One minute into the four-minute window, away from both time edges. The parse result is
// dereferenced unchecked, so the literal must be a readable time.
const UtcTime kNow = *parse_rfc3339("2026-01-01T00:01:00Z");

TEST(BrokerRequestCheck, AGoodRequestPasses) {
  EXPECT_TRUE(verify_broker_request(good_request(), kNow));
  auto local = good_request();
  // Plain http passes for localhost, port included; the refusal table tries the same scheme with
  // another host.
  local.homeRuntimeContext.runtimeOrigin = "http://localhost:8080";
  EXPECT_TRUE(verify_broker_request(local, kNow));
  auto persona = good_request();
  // The persona may be empty, as in good_request(), or a value like this one; a bare "x" is
  // refused below.
  persona.homeRuntimeContext.runtimePersonaId = "persona-1";
  EXPECT_TRUE(verify_broker_request(persona, kNow));
  auto longest = good_request();
  // 8 prefix bytes and 96 more make 104, which still passes. good_request() sits at the lower edge
  // with 8 + 24 = 32, since 31 is refused below.
  longest.requestId = "request_" + std::string(96, 'b');
  EXPECT_TRUE(verify_broker_request(longest, kNow));
  // The clock stands 30 seconds before createdAt, the largest lead that passes; at 31 seconds the
  // next test expects a refusal.
  EXPECT_TRUE(verify_broker_request(good_request(), *parse_rfc3339("2025-12-31T23:59:30Z")));
}

TEST(BrokerRequestCheck, EveryConditionRefuses) {
  const struct {
    const char* what;
    void (*spoil)(HomeNativeKeysteadRequest&);
  } cases[] = {
      {"241 seconds", [](HomeNativeKeysteadRequest& r) { r.expiresAt = "2026-01-01T00:04:01Z"; }},
      {"fractional time", [](HomeNativeKeysteadRequest& r) { r.createdAt = "2026-01-01T00:00:00.5Z"; }},
      {"http elsewhere", [](HomeNativeKeysteadRequest& r) { r.homeRuntimeContext.runtimeOrigin = "http://home.example"; }},
      {"trailing slash", [](HomeNativeKeysteadRequest& r) { r.homeRuntimeContext.runtimeOrigin = "https://home.example/"; }},
      {"upper-case host", [](HomeNativeKeysteadRequest& r) { r.homeRuntimeContext.runtimeOrigin = "https://Home.example"; }},
      {"capability", [](HomeNativeKeysteadRequest& r) { r.requiredHostCapability = "keystead_broker"; }},
      {"upper-case hash", [](HomeNativeKeysteadRequest& r) { r.intentHash = std::string(64, 'A'); }},
      {"31-byte request id", [](HomeNativeKeysteadRequest& r) { r.requestId = "request_" + std::string(23, 'a'); }},
      {"caller prefix", [](HomeNativeKeysteadRequest& r) { r.callerAppInstanceId = "runtime_1"; }},
      {"bare caller prefix", [](HomeNativeKeysteadRequest& r) { r.callerAppInstanceId = "home_runtime_"; }},
      {"intent prefix", [](HomeNativeKeysteadRequest& r) { r.intentId = "intent_1"; }},
      {"state", [](HomeNativeKeysteadRequest& r) { r.state = "approved"; }},
      {"platform", [](HomeNativeKeysteadRequest& r) { r.verifiedApplicationIdentity.platform = "windows"; }},
      {"runtime id", [](HomeNativeKeysteadRequest& r) { r.verifiedApplicationIdentity.applicationId = "runtime-2"; }},
      {"family", [](HomeNativeKeysteadRequest& r) { r.homeRuntimeContext.runtimeFamilyId = "chat"; }},
      {"persona", [](HomeNativeKeysteadRequest& r) { r.homeRuntimeContext.runtimePersonaId = "x"; }},
      {"contract", [](HomeNativeKeysteadRequest& r) { r.contract = "v2"; }},
  };
  for (const auto& c : cases) {
    // A new request for each row keeps one row's fault from reaching the next.
    auto request = good_request();
    c.spoil(request);
    const auto result = verify_broker_request(request, kNow);
    // Stops on an unexpected pass, because the next line reads the error, which a passing result
    // does not have.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), CoreErrorKind::BrokerActivationMalformed) << c.what;
  }
  EXPECT_FALSE(verify_broker_request(good_request(), *parse_rfc3339("2025-12-31T23:59:29Z")));
  // Expiry is exclusive: at 00:04:00 itself the request is already refused.
  EXPECT_FALSE(verify_broker_request(good_request(), *parse_rfc3339("2026-01-01T00:04:00Z")));
}

TEST(BrokerRequestRecord, RefusesUnknownKeysAndReadsTheOperation) {
  // One-letter values are enough because reading looks at keys and types, not at the contract or
  // the form of the hash. operationKind carries a real name, since it is read into an enum.
  const std::string text =
      R"({"contract":"c","requestId":"r","actorRegistrationId":"a","callerAppInstanceId":"c",)"
      R"("verifiedApplicationIdentity":{"platform":"p","applicationId":"a","signerIdentity":"s"},)"
      R"("intentId":"i","intentHash":"h","requiredHostCapability":"k","requestedKeyClass":"d",)"
      R"("operationKind":"home_backup_management","callbackMode":"m","state":"s","createdAt":"c","expiresAt":"e",)"
      R"("homeRuntimeContext":{"runtimeId":"r","runtimeFamilyId":"f","runtimeNetworkLaneId":"l",)"
      R"("runtimeOrigin":"o","runtimePersonaId":""}})";
  auto read = json::read_text(kHomeNativeKeysteadRequest, text);
  ASSERT_TRUE(read) << read.error().sentence();
  EXPECT_EQ(read->operationKind, HomeNativeKeysteadOperation::home_backup_management);
  // Cuts the closing brace and puts it back after the extra member, so the text stays valid JSON
  // and the unknown key is the only reason to refuse it.
  EXPECT_FALSE(json::read_text(kHomeNativeKeysteadRequest, text.substr(0, text.size() - 1) + R"(,"x":1})"));
}

TEST(BrokerRequestLink, OneOpaqueIdAndNothingElse) {
  EXPECT_EQ(parse_broker_request_link("quillmarsh://keystead/requests/abc"), "abc");
  // Each link departs from the accepted one in one way, such as a query, a further path segment or
  // another host. "ab" is refused where "abc" passes, so two characters are too few.
  for (const char* link : {"quillmarsh://keystead/requests/abc?x=1", "quillmarsh://keystead/requests/abc#f",
                           "quillmarsh://keystead/requests/abc/def", "quillmarsh://keystead/requests/abc/",
                           "quillmarsh://web-signin/requests/abc", "quillmarsh://keystead/request/abc",
                           "quillmarsh://keystead/requests/ab", "https://keystead/requests/abc", "not a link"}) {
    const auto result = parse_broker_request_link(link);
    ASSERT_FALSE(result) << link;
    EXPECT_EQ(result.error().sentence(), "activation must contain one opaque broker request id and no other data");
  }
}

}  // namespace
}  // namespace quillmarsh::signing
