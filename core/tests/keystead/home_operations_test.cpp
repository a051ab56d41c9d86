// Home native operations against the fake actor service: the claim must
// answer for the pending request with a valid Home request, and the
// completion must confirm exactly the claimed operation as consumed.

#include "core/keystead/home_operations.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/signing/broker_request.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/test_actor_identity.hpp"

namespace quillmarsh::keystead {
namespace {

using signing::HomeNativeKeysteadOperation;

// The fake actor and the requests built below share this identity, so a refusal in these tests
// never comes from a registration id that differs.
const services::ActorRequestIdentity& kHomeIdentity = test_support::kTestActorIdentity;
// Several different causes end in this one sentence, so the text alone does not say which check
// refused. The cases below therefore change one thing at a time.
constexpr std::string_view kMalformed = "activation must contain one opaque broker request id and no other data";
const std::string kRequestId = "request_home_0000000000000000000001";

// Builds a request that can be claimed as it stands; a test then spoils single fields. The
// required host capability is derived from the operation, so the two agree whichever operation is
// passed.
signing::HomeNativeKeysteadRequest home_request(std::string id, HomeNativeKeysteadOperation operation) {
  signing::HomeNativeKeysteadRequest r;
  r.contract = std::string(signing::kBrokerRequestContract);
  r.requestId = std::move(id);
  r.actorRegistrationId = kHomeIdentity.actorRegistrationId;
  r.callerAppInstanceId = "home_runtime_0001";
  r.verifiedApplicationIdentity = {"web_runtime", "home-runtime-1", "actor_verified_runtime_session"};
  r.intentId = "home_intent_0001";
  r.intentHash = std::string(64, 'c');
  r.requiredHostCapability = std::string(signing::required_host_capability(operation));
  r.requestedKeyClass = "device_manager";
  r.operationKind = operation;
  r.callbackMode = "app_link_hint";
  r.state = "pending";
  // The request lives for three minutes. The fixture's clock at 10:01 falls inside that window,
  // and the 10:04 used for the expired case is one minute past its end.
  r.createdAt = "2026-03-01T10:00:00Z";
  r.expiresAt = "2026-03-01T10:03:00Z";
  r.homeRuntimeContext = {"home-runtime-1", "home", "lane-1", "https://home.example", ""};
  return r;
}

class HomeOperations : public ::testing::Test {
 protected:
  // Must stay declared before the client: members are initialised in declaration order, and the
  // client is obtained from this object.
  test_support::FakeKeysteadActor actor_{kHomeIdentity};
  services::ActorClient client_ = actor_.client();
  UtcTime now_ = *parse_rfc3339("2026-03-01T10:01:00Z");
};

TEST(HomeOperationPages, EachOperationOpensItsPage) {
  // Covers the same eight operations that the unknown variant sentence at the end of this file
  // lists. Several operations share a page, so a page name does not identify its operation.
  const struct {
    HomeNativeKeysteadOperation operation;
    std::string_view page;
  } table[] = {
      {HomeNativeKeysteadOperation::home_keystead_overview, "Keystead"},
      {HomeNativeKeysteadOperation::home_account_review, "Apps"},
      {HomeNativeKeysteadOperation::home_alignment_review, "Keystead"},
      {HomeNativeKeysteadOperation::home_unlink_review, "Settings"},
      {HomeNativeKeysteadOperation::home_session_revoke_review, "Settings"},
      {HomeNativeKeysteadOperation::home_key_management, "Keystead"},
      {HomeNativeKeysteadOperation::home_backup_management, "Recovery"},
      {HomeNativeKeysteadOperation::home_restore_management, "Recovery"},
  };
  for (const auto& row : table) EXPECT_EQ(home_operation_destination(row.operation), row.page);
}

TEST_F(HomeOperations, ClaimsAndCompletesTheExactOperation) {
  actor_.add_home_request(home_request(kRequestId, HomeNativeKeysteadOperation::home_backup_management));
  auto claimed = claim_home_native_operation(client_, kRequestId, now_);
  ASSERT_TRUE(claimed) << claimed.error().sentence();
  EXPECT_EQ(claimed->operationKind, HomeNativeKeysteadOperation::home_backup_management);
  // Passes on the operation the claim returned, as a caller would, so the completion depends on
  // what was claimed.
  ASSERT_TRUE(complete_home_native_operation(client_, kRequestId, claimed->operationKind));
  const auto posts = actor_.home_posts();
  ASSERT_EQ(posts.size(), 2u);
  // Compares the whole written body, so an added, missing or renamed member fails the test.
  EXPECT_EQ(json::write_compact(posts[0].second), R"({"contract":"quillmarsh.keystead.home-native-claim.v1"})");
  EXPECT_EQ(json::write_compact(posts[1].second),
            R"({"contract":"quillmarsh.keystead.home-native-completion.v1","operation":"home_backup_management","outcome":"opened"})");
}

TEST_F(HomeOperations, RefusesAnswersForAnythingElse) {
  // A Home request from an origin that is not safe, an id that is no
  // request id, and a request that expired.
  const std::string other = "request_home_0000000000000000000002";
  auto answered = home_request(other, HomeNativeKeysteadOperation::home_keystead_overview);
  actor_.add_home_request(answered);
  // The same request under a second id, now with an http origin. The unspoiled one stays under the
  // other id for the expiry case.
  answered.requestId = kRequestId;
  answered.homeRuntimeContext.runtimeOrigin = "http://home.example";  // not a safe origin
  actor_.add_home_request(answered);
  EXPECT_EQ(claim_home_native_operation(client_, kRequestId, now_).error().sentence(), kMalformed);
  EXPECT_EQ(claim_home_native_operation(client_, "brq-short", now_).error().sentence(), kMalformed);
  // This request is valid apart from the clock passed in, so only its expiry can cause the
  // refusal.
  EXPECT_EQ(claim_home_native_operation(client_, other, *parse_rfc3339("2026-03-01T10:04:00Z")).error().sentence(),
            kMalformed)
      << "expired";
  // The two posts belong to the unsafe origin and the expired request, which are refused only
  // after the actor has answered.
  EXPECT_EQ(actor_.home_posts().size(), 2u) << "an id that is no request id is never sent";

  // Sets the actor's next completion answer, then always completes the overview operation. The
  // contract and request id stay right, so each call below tests only its three arguments.
  const auto completion = [&](std::string operation, std::string state, std::string consumed_at) {
    actor_.home_completion_answer = json::Value(json::Value::Object{
        {"contract", "quillmarsh.keystead.home-native-completion.v1"},
        {"requestId", other},
        {"operation", std::move(operation)},
        {"state", std::move(state)},
        {"consumedAt", std::move(consumed_at)},
    });
    auto done = complete_home_native_operation(client_, other, HomeNativeKeysteadOperation::home_keystead_overview);
    return done ? std::string("ok") : done.error().sentence();
  };
  // The accepted baseline: each later call differs from it in one argument.
  EXPECT_EQ(completion("home_keystead_overview", "consumed", "2026-03-01T10:02:00Z"), "ok");
  // A real operation, but not the one being completed.
  EXPECT_EQ(completion("home_key_management", "consumed", "2026-03-01T10:02:00Z"), kMalformed);
  EXPECT_EQ(completion("home_keystead_overview", "pending", "2026-03-01T10:02:00Z"), kMalformed);
  EXPECT_EQ(completion("home_keystead_overview", "consumed", "2026-03-01T10:02:00.5Z"), kMalformed);
  // The same instant as the baseline, so it is the spelling of the offset that is refused, not the
  // time.
  EXPECT_EQ(completion("home_keystead_overview", "consumed", "2026-03-01T10:02:00+00:00"), kMalformed);
  // An unknown name already fails while the answer is read, before it can be compared with the
  // claimed operation, hence the different sentence.
  EXPECT_EQ(completion("home_everything", "consumed", "2026-03-01T10:02:00Z"),
            "actor-hub returned an invalid public contract: unknown variant `home_everything`, expected one of "
            "`home_keystead_overview`, `home_account_review`, `home_alignment_review`, `home_unlink_review`, "
            "`home_session_revoke_review`, `home_key_management`, `home_backup_management`, "
            "`home_restore_management`");
}

}  // namespace
}  // namespace quillmarsh::keystead
