// Executing a retained authority transition against the loopback
// authentication service, with each step failing in turn, and what stays
// retained after each failure.

#include "core/recovery/authority_transition_exchange.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/session/installed_session.hpp"
#include "core/tests/recovery/recovery_test_support.hpp"
#include "tests/support/fake_transition_userauth.hpp"

namespace quillmarsh::recovery {
namespace {

using namespace testing;
using json::Value;

// Runs a retained transition against a fake authentication service and then inspects four things
// in the credential store: the installed session, the pending entry, the route and the completion
// evidence. TransitionScene holds the store, clock and service, and its SetUp has to run before
// anything else. On success the installed credential moves to the new session, the evidence is
// kept and the pending entry is removed. The failure tests pin how far that sequence got, and the
// later ones run a second transition on the result of the first or start from state that does not
// fit.
const std::string kOldToken = "tok_" + std::string(40, 'o');
const std::string kNewToken = "tok_" + std::string(40, 'r');
// Shared by several causes in these tests, among them an oversized answer, a receipt with another
// digest, a session that does not match and a base URL with a path. The text alone therefore does
// not tell them apart.
const std::string kInvalidContract = "runtime returned an invalid or mismatched public contract";
const std::string kNotLinked = "this desktop application must be linked to a Quillmarsh actor account";

// The name depends on the app instance alone and not on the transition, so a second transition
// uses the same entry once the first has left it free.
std::string pending_account() { return "authority-transition-pending-v1:" + std::string(kInstance); }

// Takes its ids and digest from the same expectation() that is stored beside it in the retained
// entry, so request and expectation agree.
Value approved_request() {
  const auto e = expectation();
  return Value(Value::Object{
      {"contract", "quillmarsh.userauth.authority-transition-admission.v1"},
      {"transition", Value(Value::Object{{"transitionId", e.transitionId},
                                         {"newActorOrigin", e.newActorBaseUrl},
                                         {"newActorRuntimeId", e.newActorRuntimeId},
                                         {"newActorRegistrationId", e.newActorRegistrationId},
                                         {"configurationJson", "{}"}})},
      {"nativeApproval", Value(Value::Object{{"requestDigest", e.requestDigest},
                                             {"proof", Value(Value::Object{{"algorithm", "ES256"},
                                                                           {"signature", "c2ln"}})}})},
  });
}

// One installation in the middle of a transition: the moved session's
// credential, its retained transition and route, and the service ready.
struct TransitionScene {
  // An ordinary method and not a test hook, so that table rows can build scenes of their own and
  // call it by hand.
  void SetUp() {
    const auto old = old_session();
    auto credential = session::build_installed_session_credential(kOldToken, std::nullopt, old, clock_);
    ASSERT_TRUE(credential) << credential.error().sentence();
    put(std::string(kApp), session::installed_session_entry_name(kInstance),
        json::write_text(session::kDesktopInstalledSessionCredential, *credential));
    // The request and expectation describe where the transition goes, while the fields copied from
    // old record which session it belongs to.
    keystead::RetainedAuthorityTransition retained{
        .contract = std::string(keystead::kRetainedAuthorityTransitionContract),
        .request = approved_request(),
        .expectation = expectation(),
        .principalId = old.principalId,
        .accountSpaceId = old.accountSpaceId,
        .accountSpaceRevision = old.accountSpaceRevision,
        .actorRegistrationId = old.actorRegistrationId,
        .actorBaseUrl = old.actorBaseUrl,
        .applicationId = old.applicationId,
        .appInstanceId = old.appInstanceId,
    };
    put(std::string(kApp), pending_account(), json::write_text(keystead::kRetainedAuthorityTransition, retained));
    // Without this route the exchange still moves the installed credential but then ends in
    // kCompletedRouteUnavailable, as the "route never retained" row shows.
    ASSERT_TRUE(retain_authority_transition_route(store_, expectation(), old));
    // The service is told to expect the old token and to answer with the new session and new
    // token. A request with a different token is answered with 401, which the "another token
    // installed" row relies on.
    userauth_.accept(kOldToken, expectation(), new_session(), kNewToken, full_attestation(kNewToken));
  }

  // Stores the bytes of the text without a terminator, because the span length comes from the
  // view's size.
  void put(const std::string& service, const std::string& account, std::string_view text) {
    ASSERT_TRUE(custody::write_stored_credential(
        store_, service, account,
        SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  }
  bool present(const std::string& service, const std::string& account) {
    return custody::read_stored_credential(store_, service, account).found();
  }
  // Parses what is in the store and not what run() returned, so the tests see the persisted state.
  // It needs an entry that is present and readable; the test that deletes the credential does not
  // call it.
  session::DesktopLinkedSession installed_session() {
    auto read = custody::read_stored_credential(store_, kApp, session::installed_session_entry_name(kInstance));
    // The view points into read's buffer, so read has to stay alive until parsing is done.
    auto credential = session::parse_installed_session_credential(
        std::string_view(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size()));
    return credential->session;
  }

  // Gives an empty string on success and the error sentence otherwise, so comparing with "" prints
  // the reason when it fails. completed_ is set on success alone and should be read after an empty
  // result. The caller is always old_session(), which is why tests with another session call the
  // exchange directly.
  std::string run() {
    auto done = execute_authority_transition(store_, *Url::parse(userauth_.base_url()), old_session(),
                                             services::default_http_client_settings(), clock_);
    if (done) {
      completed_ = std::move(*done);
      return "";
    }
    return done.error().sentence();
  }

  // A hand-driven clock, so the outcome does not depend on the day the test runs.
  ManualClock clock_{*parse_rfc3339("2029-06-01T00:00:10Z")};
  custody::CredentialStore store_ = memory_store();
  test_support::FakeTransitionUserauth userauth_;
  std::optional<keystead::CompletedAuthorityTransition> completed_;
};

class TransitionExecution : public ::testing::Test, public TransitionScene {
 protected:
  // The call is qualified because a plain SetUp() would name this override and recurse.
  void SetUp() override { TransitionScene::SetUp(); }
};

TEST_F(TransitionExecution, CompletesAndKeepsTheEvidenceBeforeTheRetainedEntryGoes) {
  ASSERT_EQ(run(), "");
  EXPECT_EQ(completed_->session, new_session());
  // The returned session and the stored one are checked separately, since either could be right
  // while the other is not.
  EXPECT_EQ(installed_session(), new_session());
  EXPECT_FALSE(present(std::string(kApp), pending_account()));
  auto evidence = read_completion_evidence(store_, new_session());
  // Two layers: the read itself may fail, or it may succeed and find no evidence. Both are ruled
  // out before the double dereference.
  ASSERT_TRUE(evidence && evidence->has_value());
  EXPECT_EQ(**evidence, completed_->evidence);
  EXPECT_EQ((*evidence)->evidenceDigest, "sha256:" + std::string(64, 'e'));
  // The request went out as retained, with the moved session's token.
  const auto requests = userauth_.http().requests();
  // Exactly one request also means that the exchange did not send the approval twice.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, json::write_compact(approved_request()));
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kOldToken);
}

TEST_F(TransitionExecution, EachFailureKeepsTheRetainedTransition) {
  // Each arrange function runs after SetUp and breaks one thing in a scene that would otherwise
  // complete. It takes the scene as a parameter because the rows do not use the fixture's own.
  const struct {
    const char* what;
    std::function<void(TransitionScene&)> arrange;
    std::string sentence;
    bool applied;  // the installed credential already moved
  } rows[] = {
      {"service refuses", [](TransitionScene& t) { t.userauth_.script(test_support::ScriptedAnswer::json(409, "{}")); },
       "runtime rejected the request (409 Conflict): authority transition rejected", false},
      {"answer over its bound",
       [](TransitionScene& t) {
         // 65,537 bytes is 64 KiB plus one. The status is 200, so the refusal comes from the body
         // and not from the status.
         t.userauth_.script(test_support::ScriptedAnswer::json(200, std::string(65'537, ' ')));
       },
       kInvalidContract, false},
      {"a secret-bearing member",
       [](TransitionScene& t) {
         // Starts from the receipt the service would have sent and adds one member, so that member
         // is the cause of the refusal. The next row changes the digest in the same way.
         auto receipt = t.userauth_.receipt();
         receipt.as_object()["privateKey"] = "k";
         t.userauth_.set_receipt(receipt);
       },
       "secret-bearing data is forbidden at the desktop broker boundary", false},
      {"a receipt for another request",
       [](TransitionScene& t) {
         auto receipt = t.userauth_.receipt();
         receipt.as_object()["requestDigest"] = "sha256:" + std::string(64, 'f');
         t.userauth_.set_receipt(receipt);
       },
       kInvalidContract, false},
      {"service unreachable", [](TransitionScene& t) { t.userauth_.http().stop(); }, "actor-hub request failed: ",
       false},
      {"another token installed",
       [](TransitionScene& t) { t.userauth_.accept("tok_" + std::string(40, 'x'), expectation(), new_session(),
                                                       kNewToken, full_attestation(kNewToken)); },
       "runtime rejected the request (401 Unauthorized): authority transition rejected", false},
      {"route never retained",
       [](TransitionScene& t) {
         // The one row with applied set to true. The service has already accepted and the
         // installed credential has moved when the missing route is noticed, so the session is the
         // new one while the pending entry stays.
         ASSERT_TRUE(custody::delete_stored_credential(t.store_, kRouteServiceName,
                                                       "authority-transition-route-v1:" + std::string(kInstance)));
       },
       std::string(kCompletedRouteUnavailable), true},
  };
  for (const auto& row : rows) {
    // A new scene for each row, because a stopped service, a changed receipt or a moved credential
    // would otherwise carry over into the next one.
    TransitionScene t;
    t.SetUp();
    row.arrange(t);
    const std::string sentence = t.run();
    // Matches the start of the sentence, because the unreachable row gives its text just up to the
    // colon and the detail after it can vary.
    EXPECT_TRUE(sentence.starts_with(row.sentence)) << row.what << ": " << sentence;
    EXPECT_FALSE(sentence.empty()) << row.what;
    EXPECT_TRUE(t.present(std::string(kApp), pending_account())) << row.what;
    EXPECT_EQ(t.installed_session(), row.applied ? new_session() : old_session()) << row.what;
    auto evidence = read_completion_evidence(t.store_, new_session());
    // The read must succeed and find nothing. This holds for the row where the credential moved
    // too, so a moved session does not by itself mean that evidence was kept.
    EXPECT_TRUE(evidence && !evidence->has_value()) << row.what;
  }
}

// A second transition made by the replacement session of a completed one:
// once applied it takes the earlier route over, so the newest session is
// routed from the installed Actor, and its own evidence is kept.
TEST_F(TransitionExecution, ASecondTransitionAfterACompletedOneTakesItsRouteOver) {
  const std::string third_token = "tok_" + std::string(40, 't');
  const struct {
    const char* what;
    std::string actor;
    std::string registration;
    bool routed;  // a route still bridges from the installed Actor
  } rows[] = {
      {"on to a third Actor", "https://actor-three.example", "reg-0003", true},
      {"back to the installed Actor", std::string(kOldActor), "reg-0001", false},
  };
  for (const auto& row : rows) {
    TransitionScene t;
    t.SetUp();
    // The first transition has to complete for real: it installs new_session() with kNewToken,
    // frees the pending entry and leaves the completed route that the second one takes over.
    ASSERT_EQ(t.run(), "") << row.what;
    const auto moved = new_session();
    session::TransitionExpectation later{"tr-2", "sha256:" + std::string(64, '2'), "sha256:" + std::string(64, 'c'),
                                         "runtime-3", row.registration, row.actor};
    // Copied from the moved session so that principal, account space and app instance stay the
    // same. Actor, registration and expiry are what the second transition changes.
    auto newest = moved;
    newest.actorBaseUrl = row.actor;
    newest.actorRegistrationId = row.registration;
    newest.expiresAt = "2029-06-07T00:00:00Z";
    // The owner fields come from moved and not from old_session(), because moved is the installed
    // session by now.
    keystead::RetainedAuthorityTransition retained{
        std::string(keystead::kRetainedAuthorityTransitionContract), approved_request(), later, moved.principalId,
        moved.accountSpaceId, moved.accountSpaceRevision, moved.actorRegistrationId, moved.actorBaseUrl,
        moved.applicationId, moved.appInstanceId};
    t.put(std::string(kApp), pending_account(), json::write_text(keystead::kRetainedAuthorityTransition, retained));
    // The second request authenticates with the token that the first transition installed, and the
    // service hands out a third.
    t.userauth_.accept(kNewToken, later, newest, third_token, full_attestation(third_token));

    // Called directly because run() would pass old_session(), which is no longer the installed
    // one.
    auto done = execute_authority_transition(t.store_, *Url::parse(t.userauth_.base_url()), moved,
                                             services::default_http_client_settings(), t.clock_);
    ASSERT_TRUE(done) << row.what << ": " << done.error().sentence();
    EXPECT_EQ(done->session, newest) << row.what;
    EXPECT_EQ(t.installed_session(), newest) << row.what;
    EXPECT_FALSE(t.present(std::string(kApp), pending_account())) << row.what;
    auto route = load_authority_transition_route(t.store_, kInstance);
    ASSERT_TRUE(route) << row.what;
    // Going back to the installed Actor leaves nothing to bridge, so the route is expected to be
    // gone and not to point at itself.
    EXPECT_EQ(route->has_value(), row.routed) << row.what;
    auto resolved = resolve_session_actor_authority(t.store_, *Url::parse(std::string(kOldActor)), newest);
    ASSERT_TRUE(resolved) << row.what << ": " << resolved.error().message;
    EXPECT_EQ(resolved->href(), row.actor + "/") << row.what;
    // The session the first transition made is no longer routed.
    EXPECT_FALSE(resolve_session_actor_authority(t.store_, *Url::parse(std::string(kOldActor)), moved)) << row.what;
    if (row.routed) {
      // The old end of the route is still the first Actor with reg-0001, not the Actor in between.
      // Two moves thus collapse into one route from first to third, under the digest of the second
      // request.
      EXPECT_EQ((*route)->oldActorOrigin, kOldActor);
      EXPECT_EQ((*route)->oldActorRegistrationId, "reg-0001");
      EXPECT_EQ((*route)->requestDigest, later.requestDigest);
      auto evidence = read_completion_evidence(t.store_, newest);
      ASSERT_TRUE(evidence && evidence->has_value()) << row.what;
      EXPECT_EQ((*evidence)->transitionId, "tr-2");
    }
  }
}

// A route that is neither this transition's nor the completed one this
// session came from is never taken over: the evidence cannot be kept and
// the retained entry stays.
TEST_F(TransitionExecution, AnUnrelatedRouteIsNeverTakenOver) {
  auto other = expectation();
  other.requestDigest = "sha256:" + std::string(64, '9');
  other.newActorBaseUrl = "https://actor-nine.example";
  // Removes the route that SetUp retained, so that the unrelated one is what the exchange finds
  // under this instance.
  ASSERT_TRUE(custody::delete_stored_credential(store_, kRouteServiceName,
                                                "authority-transition-route-v1:" + std::string(kInstance)));
  auto elsewhere = old_session();
  // The old end is changed as well as the new one, so neither end of this route fits the
  // transition being run.
  elsewhere.actorBaseUrl = "https://actor-zero.example";
  ASSERT_TRUE(retain_authority_transition_route(store_, other, elsewhere));
  EXPECT_EQ(run(), kEvidenceInvalid);
  EXPECT_TRUE(present(std::string(kApp), pending_account()));
  auto route = load_authority_transition_route(store_, kInstance);
  ASSERT_TRUE(route && route->has_value());
  // The digest made of nines is still there, which shows that the failed attempt did not rewrite
  // the route.
  EXPECT_EQ((*route)->requestDigest, other.requestDigest);
}

TEST_F(TransitionExecution, NothingSentWithoutTheSessionsOwnRetainedTransition) {
  ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, pending_account()));
  EXPECT_EQ(run(), kNotLinked);

  // Runs on the same store to bring back the pending entry deleted above. The service object is
  // not replaced, so its request count carries on through the whole test.
  SetUp();
  auto other = old_session();
  // One differing field is enough: the session names the same account space and instance but
  // another revision, and it is refused.
  other.accountSpaceRevision = 3;
  auto done = execute_authority_transition(store_, *Url::parse(userauth_.base_url()), other,
                                           services::default_http_client_settings(), clock_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().sentence(), kInvalidContract);

  // The session is right this time, but the service address has a path after its origin, and that
  // is refused too.
  auto path = execute_authority_transition(store_, *Url::parse(userauth_.base_url() + "/base/"), old_session(),
                                           services::default_http_client_settings(), clock_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().sentence(), kInvalidContract);
  // Still zero after three refusals, so each of them was decided before anything went over the
  // wire.
  EXPECT_EQ(userauth_.execute_count(), 0u);

  // The reverse of the first case: the pending entry exists but the installed credential is gone.
  // The sentence is the same, and the pending entry is left in place.
  ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, session::installed_session_entry_name(kInstance)));
  EXPECT_EQ(run(), kNotLinked);
  EXPECT_EQ(userauth_.execute_count(), 0u);
  EXPECT_TRUE(present(std::string(kApp), pending_account()));
}

}  // namespace
}  // namespace quillmarsh::recovery
