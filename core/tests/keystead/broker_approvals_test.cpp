// Broker request approvals against the fake actor service, which accepts a
// consumed result only when its signature verifies over the intent's
// canonical text, and an acceptance only for an intent consumed that way.

#include "core/keystead/broker_approvals.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_actor_identity.hpp"
#include "tests/support/tpm_keys.hpp"

namespace quillmarsh::keystead {
namespace {

// Takes broker requests from listing to decision, with real signatures made by keys in a software
// TPM or by the protected host key. The fake issues an intent, a request is added for it, and an
// approval then signs the intent, has the actor consume the result and posts the acceptance, in
// that order. The tests count consumed results and posted decisions separately, because a failure
// can fall between those two steps. A rejection takes neither a signature nor a consumption.
const services::ActorRequestIdentity& kBrokerIdentity = test_support::kTestActorIdentity;
const std::string kBrokerRealm = "realm-main";
// One sentence covers several causes; below, both an altered hash and an altered operation kind
// lead to it.
constexpr std::string_view kBrokerIntentInvalid = "actor-hub signing intent is invalid, expired, or mismatched";

// Members are destroyed in reverse order, so the signer goes before the TPM keys it was made from,
// and those go before their directory.
class BrokerApprovals : public ::testing::Test {
 protected:
  void SetUp() override {
    // The intent is valid from 10:00 to 10:05 and clock_ stands at 10:01, so it is current
    // whatever the real time is.
    actor_.created_at = "2026-03-01T10:00:00Z";
    actor_.expires_at = "2026-03-01T10:05:00Z";
    keys_ = quillmarsh::testing::start_tpm_keys(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // signer_.
    ASSERT_NE(keys_, nullptr) << "swtpm did not start";
    auto key = ensure_keystead_signer_key(*keys_->storage, "keystead-signer-test");
    ASSERT_TRUE(key) << key.error().message;
    signer_.emplace(std::move(*key));
  }

  // The defaults describe a sign-in that the signer accepts. Each parameter exists so that a
  // refusal case can change just that one property.
  signing::KeysteadSigningIntent runtime_intent(std::string key_ref, std::string kind = "runtime_signin",
                                                std::string family = "chatterly") {
    signing::KeysteadSigningIntent intent{};
    intent.requestedKeyRef = std::move(key_ref);
    intent.requestedKeyClass = "device_manager";
    intent.operationKind = std::move(kind);
    intent.networkContext = {"chain-testnet", std::move(family), "lane-1"};
    intent.payloadHash = {"sha256", std::string(64, 'b')};
    intent.humanSummary = {"Sign in to Chatterly", "Chatterly asks to sign in", "medium"};
    intent.requiresInteractiveApproval = true;
    intent.nonce = "nonce-0123456789";
    return actor_.issue_intent(std::move(intent));
  }

  // The fake derives the request from the intent, so the two agree unless a test alters its copy.
  signing::BrokerRequest pending(std::string id, signing::KeysteadSigningIntent intent) {
    return actor_.add_broker_request(std::move(id), intent);
  }

  // The outcome's sentence, or "ok".
  std::string approve(const signing::BrokerRequest& request) {
    auto done = approve_with_keystead_signer(client_, request, *signer_, trusted_, clock_);
    return done ? "ok" : done.error().message;
  }

  quillmarsh::testing::TempDir dir_;
  std::unique_ptr<quillmarsh::testing::TpmKeys> keys_;
  std::optional<KeysteadSignerKey> signer_;
  test_support::FakeKeysteadActor actor_{kBrokerIdentity, kBrokerRealm};
  services::ActorClient client_ = actor_.client();
  signing::TrustedAttestationKeys trusted_ = actor_.trusted_keys();
  ManualClock clock_{*parse_rfc3339("2026-03-01T10:01:00Z")};
};

TEST_F(BrokerApprovals, ListsEveryRequestAsTheSiblingsSignIn) {
  auto empty = list_broker_requests(client_);
  ASSERT_TRUE(empty) << empty.error().sentence();
  EXPECT_TRUE(empty->empty());

  pending("brq-one", runtime_intent(signer_->keyRef));
  auto decided = pending("brq-two", runtime_intent(signer_->keyRef));
  // A decided request does not leave the list; it is still the second entry and now carries its
  // new state.
  ASSERT_TRUE(reject_broker_request(client_, decided));
  auto listed = list_broker_requests(client_);
  ASSERT_TRUE(listed) << listed.error().sentence();
  ASSERT_EQ(listed->size(), 2u);
  // The title and the risk come from the intent's summary, but the effect shown is a different
  // sentence from the one the intent carries.
  const auto view = build_pending_approval_view((*listed)[1]);
  EXPECT_EQ(json::write_text(pending_approval_view_desc(), view),
            R"({"requestId":"brq-two","intentId":")" + decided.intentId +
                R"(","appName":"Chatterly","title":"Sign in to Chatterly","effect":"Allow the verified Chatterly app to use this Keystead.","risk":"medium","state":"rejected"})");
}

// The last row also lacks the members of a request, yet it is reported as secret-bearing, so that
// check comes before the record is read.
TEST_F(BrokerApprovals, RefusesListsThatAreNotListsOfRequests) {
  const struct {
    std::string answer;
    std::string sentence;
  } cases[] = {
      {R"({"requests":[]})",
       "actor-hub returned an invalid public contract: invalid type: map, expected a sequence"},
      {R"([{"requestId":"brq-one"}])", "actor-hub returned an invalid public contract: missing field `actorRegistrationId`"},
      {R"([{"nested":{"access_token":"x"}}])", "secret-bearing data is forbidden at the desktop broker boundary"},
  };
  for (const auto& c : cases) {
    actor_.broker_list_answer = *json::parse(c.answer);
    auto listed = list_broker_requests(client_);
    ASSERT_FALSE(listed) << c.answer;
    EXPECT_EQ(listed.error().sentence(), c.sentence);
  }
}

TEST_F(BrokerApprovals, TheChosenRequestMustBeTheOneTheHostViewNames) {
  pending("brq-one", runtime_intent(signer_->keyRef));
  pending("brq-two", runtime_intent(signer_->keyRef));
  // These ids hold a path or query character, or are too short or empty. The request count of zero
  // below shows that none reached the service.
  for (const std::string bad : {"brq/one", "brq?one", "ab", ""}) {
    auto read = read_chosen_broker_request(client_, bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, kBrokerRequestIdInvalid);
  }
  EXPECT_EQ(actor_.http().requests().size(), 0u);
  EXPECT_EQ(read_chosen_broker_request(client_, "brq-none").error().message,
            R"(actor-hub rejected the request (404 Not Found): {"error":"no such broker request"})");
  // The host view now names another request than the one chosen, and the read must fail rather
  // than return either of them.
  actor_.host_view_request_id = "brq-two";
  EXPECT_EQ(read_chosen_broker_request(client_, "brq-one").error().message, kHostHeldTheRequestAs);
  // With the override gone the same id succeeds, so the mismatch was the only cause of the
  // refusal.
  actor_.host_view_request_id.reset();
  auto chosen = read_chosen_broker_request(client_, "brq-one");
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->requestId, "brq-one");
}

TEST_F(BrokerApprovals, RejectionPostsOnlyTheIntentAndTheState) {
  auto request = pending("brq-one", runtime_intent(signer_->keyRef));
  auto result = reject_broker_request(client_, request);
  ASSERT_TRUE(result) << result.error().sentence();
  EXPECT_EQ(result->state, "rejected");
  const auto decisions = actor_.broker_decisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].first, "brq-one");
  // The exact body shows that a rejection carries no signed result ref, and the empty consumed
  // list shows that the intent was not used.
  EXPECT_EQ(json::write_compact(decisions[0].second), R"({"intentId":")" + request.intentId + R"(","state":"rejected"})");
  EXPECT_TRUE(actor_.consumed().empty());
}

TEST_F(BrokerApprovals, SignerRoadSignsConsumesAndAcceptsOnlyItsOwnRuntimeSignIn) {
  auto request = pending("brq-one", runtime_intent(signer_->keyRef));
  ASSERT_EQ(approve(request), "ok");
  const auto consumed = actor_.consumed();
  ASSERT_EQ(consumed.size(), 1u);
  // The consumed result must name the signer's own key and the intent of this very request.
  EXPECT_EQ(consumed[0].keyRef, signer_->keyRef);
  EXPECT_EQ(consumed[0].intentId, request.intentId);
  const auto decisions = actor_.broker_decisions();
  ASSERT_EQ(decisions.size(), 1u);
  // The signed result ref is not taken from an answer: it is a fixed prefix followed by the intent
  // id.
  EXPECT_EQ(json::write_compact(decisions[0].second),
            R"({"intentId":")" + request.intentId + R"(","signedResultRef":"actor:keystead-signing-result:)" +
                request.intentId + R"(","state":"accepted"})");

  // Refused before anything is signed: another kind, another runtime,
  // another key, or a request that does not match its intent.
  auto tampered = pending("brq-tampered", runtime_intent(signer_->keyRef));
  // Only the local copy changes. The intent held by the fake keeps its real hash, so comparing the
  // two exposes the difference.
  tampered.intentHash = std::string(64, '0');
  // Each of the first three rows departs from the accepted intent in one property: kind, family or
  // key.
  const struct {
    signing::BrokerRequest request;
    std::string_view sentence;
  } refused[] = {
      {pending("brq-web", runtime_intent(signer_->keyRef, "web_signin")), kSignerIntentMismatch},
      {pending("brq-family", runtime_intent(signer_->keyRef, "runtime_signin", "other-app")), kSignerIntentMismatch},
      {pending("brq-key", runtime_intent("pk_desktop_000000000000000000000000")), kSignerIntentMismatch},
      {tampered, kBrokerIntentInvalid},
  };
  for (const auto& r : refused) EXPECT_EQ(approve(r.request), r.sentence) << r.request.requestId;
  // Both counts still stand at one, from the first approval, so the four refusals neither consumed
  // an intent nor posted a decision.
  EXPECT_EQ(actor_.consumed().size(), 1u);
  EXPECT_EQ(actor_.broker_decisions().size(), 1u);

  // An intent the actor already used cannot be consumed twice.
  EXPECT_EQ(approve(request), R"(actor-hub rejected the request (409 Conflict): {"error":"intent is not pending"})");
}

TEST_F(BrokerApprovals, AFailureAfterTheActorUsedTheSignatureSaysSo) {
  auto request = pending("brq-one", runtime_intent(signer_->keyRef));
  // One failure is enough: the consumption goes through and the decision posted after it gets the
  // 503.
  actor_.decision_failures = 1;
  // The prefix tells the user that the signature has already been used, so the approval must be
  // finished and not signed again.
  EXPECT_EQ(approve(request), std::string(kDoneRemotelyNotFinished) +
                                  R"(actor-hub rejected the request (503 Service Unavailable): {"error":"try again later"})");
  EXPECT_EQ(actor_.consumed().size(), 1u);
  EXPECT_TRUE(actor_.broker_decisions().empty());
  // Finishing it posts the acceptance the actor is still waiting for.
  EXPECT_TRUE(finish_accepted_broker_request(client_, request));
  EXPECT_EQ(actor_.broker_decisions().size(), 1u);
}

TEST_F(BrokerApprovals, ProtectedHostSignsOnlyAVerifiedBrokerIntent) {
  testdata::HelperFixture fixture;
  // The protected key belongs to one realm, principal and app instance, here the same ones the
  // fake actor was given.
  auto scope = keystead_host_key_scope(kBrokerRealm, kBrokerIdentity.principalId, kBrokerIdentity.appInstanceId);
  ASSERT_TRUE(scope);
  auto helper = fixture.context(*scope);
  auto descriptor = initialize_protected_p256_key(helper);
  ASSERT_TRUE(descriptor) << descriptor.error().message;
  const ProtectedHostKey host{helper, *descriptor};
  // The intent must ask for the protected key, not the TPM signer's, so its ref is derived from
  // the new descriptor.
  const auto key_ref = desktop_key_ref(descriptor->publicKey);

  auto request = pending("brq-host", runtime_intent(key_ref));
  // The intent is fetched from the service by id, so verification compares the request with what
  // the actor really holds.
  auto intent = fetch_keystead_signing_intent(client_, request.intentId);
  ASSERT_TRUE(intent);
  auto other = request;
  // The intent is genuine and current; only the request's kind disagrees with it, and that is
  // enough to refuse.
  other.operationKind = "web_signin";
  EXPECT_EQ(verify_broker_intent(*intent, other, kBrokerIdentity, trusted_, clock_.now()).error().sentence(),
            kBrokerIntentInvalid);

  auto verified = verify_broker_intent(*intent, request, kBrokerIdentity, trusted_, clock_.now());
  ASSERT_TRUE(verified) << verified.error().sentence();
  const HostSigningInputs inputs{kBrokerIdentity, trusted_, clock_};
  // Signing takes the outcome of verification, so the verify step has to come first.
  auto result = host_sign_broker_intent(host, *verified, inputs);
  ASSERT_TRUE(result) << result.error().sentence();
  auto consumed = submit_keystead_signing_result(client_, *result);
  ASSERT_TRUE(consumed) << consumed.error().sentence();
  // A consumption confirms only the intent it names; the same answer does not serve for another
  // id.
  EXPECT_TRUE(confirms_exact_consumption(*consumed, request.intentId));
  EXPECT_FALSE(confirms_exact_consumption(*consumed, "ksi-other-intent"));
  EXPECT_TRUE(finish_accepted_broker_request(client_, request));
}

}  // namespace
}  // namespace quillmarsh::keystead
