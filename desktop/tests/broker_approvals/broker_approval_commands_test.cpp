// The broker approval commands through the program's command table: a
// device-native session activated as the ready host lists the requests the
// fake actor holds, rejects one, and accepts one by signing its intent with
// the protected host key, which the fake actor verifies before it consumes
// the intent and records the acceptance.

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/time/rfc3339.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/broker_approvals.hpp"
#include "core/keystead/home_operations.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/keystead/keystead_signer.hpp"
#include "core/signing/broker_request.hpp"
#include "core/signing/native_web_signin.hpp"
#include "base/json/writer.hpp"
#include "desktop/src/activation_states.hpp"
#include "core/session/installed_session.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/tests/keystead_host/host_commands_fixture.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/stand_ins/stand_in_web_signin.hpp"
#include "tests/support/tpm_keys.hpp"

namespace quillmarsh::desktop::testing {
namespace {

using json::Value;

// Runs the approval, Home operation and web sign-in commands by name against fake actor and
// authentication services, then checks the answer text, what reached those services and which
// local state is left. The fixtures build on each other: the ready host activates a session and
// keeps its key reference, the Home fixture adds activation states, and the web sign-in fixture
// adds request routes. A separate fixture covers sessions that are not the protected host's.
// Activation has to precede any request, because the signing intent names the activated key. Tests
// usually place a request, put its id in a state slot where the command reads one, run the
// command, and count consumed intents and posts.
class ReadyHostApprovals : public KeysteadHostCommands {
 protected:
  void SetUp() override {
    KeysteadHostCommands::SetUp();
    // A failed ASSERT in the base setup only returns from that function, so it has to be looked
    // for here before its members are used.
    if (HasFatalFailure()) return;
    // The session and the account list are in place before the activation command runs, since the
    // command works under them.
    store_session(linked_session("device_native"));
    accounts_ = {account("dacc_1", "A", true)};
    auto activated = run("activate_first_native_keystead_host");
    ASSERT_TRUE(activated.ok) << activated.text;
    auto key = open_session_host_key(*services_, linked_session("device_native"), false);
    ASSERT_TRUE(key) << key.error().message;
    // Derived from the public key of the opened host key, so the intents made below name the key
    // that the protected signer really holds.
    key_ref_ = keystead::desktop_key_ref(key->descriptor.publicKey);
  }

  // The defaults describe a request the protected signer accepts. Tests pass another kind or
  // family to bend one part and leave the rest valid. The actor issues the intent first and the
  // broker request then carries it, so the returned value has the intent id to compare with later.
  signing::BrokerRequest request(std::string id, std::string kind = "runtime_signin",
                                 std::string family = "chatterly") {
    signing::KeysteadSigningIntent asked{};
    asked.requestedKeyRef = key_ref_;
    asked.requestedKeyClass = "device_manager";
    asked.operationKind = std::move(kind);
    asked.networkContext = {"chain-testnet", std::move(family), "lane-1"};
    asked.payloadHash = {"sha256", std::string(64, '2')};
    asked.humanSummary = {"Sign in to Chatterly", "Chatterly asks to sign in", "medium"};
    asked.requiresInteractiveApproval = true;
    asked.nonce = "nonce-runtime-0001";
    return actor_.add_broker_request(std::move(id), actor_.issue_intent(asked));
  }

  // Passes both words on unchecked, so the refusal of a malformed id or decision is the command's
  // own.
  CommandAnswer decide(const std::string& id, const std::string& decision) {
    return run("decide_approval", Value::Object{{"requestId", id}, {"decision", decision}});
  }

  // Set once by SetUp. Intents ask for this key, and the consumed record must name it again.
  std::string key_ref_;
};

TEST_F(ReadyHostApprovals, ListsRejectsAndAcceptsWithTheProtectedKey) {
  // With nothing held the answer is an empty list, not null as for the single-request commands
  // further down.
  EXPECT_EQ(run("pending_approvals").text, "[]");
  const auto first = request("brq-first");
  const auto second = request("brq-second");
  // Begins with the quote that closes the intent id, so each id can be joined in front of it. The
  // title and risk come from the first and third parts of the human summary; its second part is
  // not shown, and the effect line has wording of its own.
  const std::string view_tail =
      R"(","appName":"Chatterly","title":"Sign in to Chatterly","effect":"Allow the verified Chatterly app to use this Keystead.","risk":"medium","state":"pending"})";
  EXPECT_EQ(run("pending_approvals").text, R"([{"requestId":"brq-first","intentId":")" + first.intentId + view_tail +
                                               R"(,{"requestId":"brq-second","intentId":")" + second.intentId +
                                               view_tail + "]");

  // Nothing is posted for a decision word other than the two.
  for (const std::string word : {"Accepted", "reject", ""}) {
    EXPECT_EQ(decide("brq-first", word).text, keystead::kDecisionInvalid) << word;
  }
  // The slash makes the id malformed, and it is refused although the decision word is a good one.
  EXPECT_EQ(decide("brq/first", "rejected").text, keystead::kBrokerRequestIdInvalid);
  EXPECT_TRUE(actor_.broker_decisions().empty());

  // The second request is rejected while the first still waits, so the later check of the
  // decisions' order shows the order of deciding and not the order of listing.
  auto rejected = decide("brq-second", "rejected");
  ASSERT_TRUE(rejected.ok) << rejected.text;
  EXPECT_EQ(rejected.text, "null");

  // Compared as a difference, so whatever the activation in SetUp left in the actor's record does
  // not count.
  const std::size_t consumed_before = actor_.consumed().size();
  auto accepted = decide("brq-first", "accepted");
  ASSERT_TRUE(accepted.ok) << accepted.text;
  EXPECT_EQ(accepted.text, "null");
  // The accepting road takes the native operation lock and must give it back, or the next native
  // operation would be refused as already running.
  EXPECT_FALSE(lock_.is_held());
  const auto consumed = actor_.consumed();
  // Exactly one more intent was used: a retry that signed twice would show here.
  ASSERT_EQ(consumed.size(), consumed_before + 1);
  EXPECT_EQ(consumed.back().intentId, first.intentId);
  EXPECT_EQ(consumed.back().keyRef, key_ref_);
  const auto decisions = actor_.broker_decisions();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].first, "brq-second");
  EXPECT_EQ(decisions[1].first, "brq-first");
  // Whatever the list still holds, neither decided request may appear as pending.
  EXPECT_EQ(run("pending_approvals").text.find("\"state\":\"pending\""), std::string::npos);
}

// The person cancels the operating system's presence prompt: the protected
// signature is not made and nothing reaches the actor service.
TEST_F(ReadyHostApprovals, ACancelledPresencePromptSignsNothing) {
  const std::size_t consumed_before = actor_.consumed().size();
  request("brq-cancelled");
  // Makes the key helper's presence prompt answer as if the person had cancelled it.
  keystead::testdata::HelperFixture::presence("cancel");
  const auto answer = decide("brq-cancelled", "accepted");
  // Set back straight after the command, ahead of the checks, so that later steps meet an
  // approving prompt again.
  keystead::testdata::HelperFixture::presence("approve");
  EXPECT_EQ(answer.text, "Protected signing was cancelled, locked, or expired.");
  EXPECT_EQ(actor_.consumed().size(), consumed_before);
  // No decision is recorded either: the acceptance is only posted after a signature was made and
  // used.
  EXPECT_TRUE(actor_.broker_decisions().empty());
  EXPECT_FALSE(lock_.is_held());
}

TEST_F(ReadyHostApprovals, RefusesWhatTheProtectedSignerMayNotSign) {
  const std::size_t consumed_before = actor_.consumed().size();
  // Each of these two differs from an acceptable request in one part, the first in its operation
  // kind and the second in its network family. Either alone is enough for a mismatch.
  request("brq-web", "web_signin");
  request("brq-other", "runtime_signin", "other-app");
  EXPECT_EQ(decide("brq-web", "accepted").text, keystead::kProtectedIntentMismatch);
  EXPECT_EQ(decide("brq-other", "accepted").text, keystead::kProtectedIntentMismatch);

  // The host view must name the request chosen.
  request("brq-chosen");
  // The fake now answers for brq-chosen with a view that names brq-web. Even a rejection, which
  // needs no signature, is refused then, so a decision cannot land on a request other than the one
  // chosen.
  actor_.host_view_request_id = "brq-web";
  EXPECT_EQ(decide("brq-chosen", "rejected").text, keystead::kHostHeldTheRequestAs);
  actor_.host_view_request_id.reset();

  // One native operation at a time.
  {
    // Held only inside this block. The lock is free again at the closing brace, which the
    // acceptance at the end of the test needs.
    auto hold = lock_.try_take();
    ASSERT_TRUE(hold);
    EXPECT_EQ(decide("brq-chosen", "accepted").text, "A native account operation is already running.");
  }
  // Checked after all the refusals above, so none of them used an intent or recorded a decision,
  // and brq-chosen is still open for the last step.
  EXPECT_EQ(actor_.consumed().size(), consumed_before);
  EXPECT_TRUE(actor_.broker_decisions().empty());

  // After the actor used the signature, a failing acceptance says so.
  actor_.decision_failures = 1;
  // The signature is made and consumed first and only then does posting the decision fail. The
  // answer therefore may not read like a plain failure: the intent is spent, as the count of one
  // more shows.
  const auto answer = decide("brq-chosen", "accepted");
  EXPECT_TRUE(answer.text.starts_with(keystead::kDoneRemotelyNotFinished)) << answer.text;
  EXPECT_EQ(actor_.consumed().size(), consumed_before + 1);
}

// The Home operation commands with the program's activation states.
class HomeOperationCommands : public ReadyHostApprovals {
 protected:
  // Looks the command up in the program's own table and runs its body with this fixture's states
  // in the environment. Failures come back as text with ok false. The name has been moved into the
  // invocation, so the lookup has to read it from there.
  CommandAnswer run_with_states(std::string command) {
    CommandEnvironment environment{&states_, nullptr, nullptr, services_};
    Invocation invocation{std::move(command), json::Value(json::Value::Object{}), "main", nullptr};
    const auto* entry = command_table().find(invocation.command);
    if (entry == nullptr) return {false, "Command not found"};
    CommandCall call(invocation, environment);
    auto result = entry->body(call);
    if (!result) return {false, result.error().message};
    return {true, result->text};
  }

  // The first star opens the result of locking and the second reaches the slot behind the guard.
  // The guard lasts for this statement only, so a command run next can take the lock. Passing
  // nullopt empties the slot.
  void pend(std::optional<std::string> id) { **states_.broker_activation.lock() = std::move(id); }

  // A record in the form the actor hands out for a claim. The required capability is derived from
  // the operation, so the two agree whichever operation a test picks.
  signing::HomeNativeKeysteadRequest home(std::string id, signing::HomeNativeKeysteadOperation operation) {
    signing::HomeNativeKeysteadRequest r;
    r.contract = std::string(signing::kBrokerRequestContract);
    r.requestId = std::move(id);
    r.actorRegistrationId = kIdentity.actorRegistrationId;
    r.callerAppInstanceId = "home_runtime_0001";
    r.verifiedApplicationIdentity = {"web_runtime", "home-runtime-1", "actor_verified_runtime_session"};
    r.intentId = "home_intent_0001";
    r.intentHash = std::string(64, 'c');
    r.requiredHostCapability = std::string(signing::required_host_capability(operation));
    r.requestedKeyClass = "device_manager";
    r.operationKind = operation;
    r.callbackMode = "app_link_hint";
    r.state = "pending";
    // One reading serves both times, so the record lives for exactly 200 seconds.
    const UtcTime now = system_clock().now();
    r.createdAt = at(now, std::chrono::seconds(0));
    r.expiresAt = at(now, std::chrono::seconds(200));
    r.homeRuntimeContext = {"home-runtime-1", "home", "lane-1", "https://home.example", ""};
    return r;
  }

  // Kept for the whole test, so a claim made by one command is still there for the next one.
  ActivationStates states_;
};

TEST_F(HomeOperationCommands, ClaimOpensThePageOnceAndCompletionClearsBothStates) {
  const std::string first = "request_home_0000000000000000000001";
  const std::string second = "request_home_0000000000000000000002";
  actor_.add_home_request(home(first, signing::HomeNativeKeysteadOperation::home_account_review));
  actor_.add_home_request(home(second, signing::HomeNativeKeysteadOperation::home_restore_management));

  // With an empty slot a claim is an ordinary null answer, since a refresh may ask at any time,
  // while a completion without a claim is an error. Neither contacts the actor.
  EXPECT_EQ(run_with_states("claim_home_native_operation_activation").text, "null");
  EXPECT_EQ(run_with_states("complete_home_native_operation_activation").text,
            "No Home native operation has been opened");
  EXPECT_TRUE(actor_.home_posts().empty());

  pend(first);
  // The destination follows from the operation: an account review opens Apps, and restore
  // management further down opens Recovery.
  const std::string view = R"({"operation":"home_account_review","destination":"Apps"})";
  EXPECT_EQ(run_with_states("claim_home_native_operation_activation").text, view);
  EXPECT_EQ(run_with_states("claim_home_native_operation_activation").text, view);
  EXPECT_EQ(actor_.home_posts().size(), 1u) << "the second claim is answered from the claimed state";

  // Another pending request while one is claimed.
  pend(second);
  EXPECT_EQ(run_with_states("claim_home_native_operation_activation").text,
            "Another Home native operation is already claimed");
  // Completing the claimed one clears it and leaves the other pending.
  auto completed = run_with_states("complete_home_native_operation_activation");
  ASSERT_TRUE(completed.ok) << completed.text;
  EXPECT_EQ(completed.text, R"({"operation":"home_account_review","state":"consumed"})");
  // Completion empties the pending slot only if it still names the completed request. Here it
  // holds the second id, which must survive to be claimed next.
  EXPECT_EQ(**states_.broker_activation.lock(), second);
  EXPECT_FALSE(**states_.home_native_operation.lock());

  EXPECT_EQ(run_with_states("claim_home_native_operation_activation").text,
            R"({"operation":"home_restore_management","destination":"Recovery"})");
  ASSERT_TRUE(run_with_states("complete_home_native_operation_activation").ok);
  // This time the pending id and the claimed one are the same, so completing clears both.
  EXPECT_FALSE(**states_.broker_activation.lock());
  EXPECT_FALSE(**states_.home_native_operation.lock());

  // A completion the actor does not confirm keeps both states.
  pend(first);
  ASSERT_TRUE(run_with_states("claim_home_native_operation_activation").ok);
  // Contract, request id and operation all match; only the state says "pending" where a finished
  // completion says "consumed". That one word is enough to refuse the answer.
  actor_.home_completion_answer = json::Value(Value::Object{{"contract", "quillmarsh.keystead.home-native-completion.v1"},
                                                           {"requestId", first},
                                                           {"operation", "home_account_review"},
                                                           {"state", "pending"},
                                                           {"consumedAt", "2026-03-01T10:02:00Z"}});
  EXPECT_EQ(run_with_states("complete_home_native_operation_activation").text,
            "activation must contain one opaque broker request id and no other data");
  // Both states stay, so the completion can be tried again.
  EXPECT_EQ(**states_.broker_activation.lock(), first);
  EXPECT_TRUE(**states_.home_native_operation.lock());
}

// A local failure after the actor recorded the completion does not read as
// if nothing happened.
TEST_F(HomeOperationCommands, AFailureAfterTheActorRecordedTheCompletionSaysSo) {
  const std::string id = "request_home_0000000000000000000021";
  actor_.add_home_request(home(id, signing::HomeNativeKeysteadOperation::home_account_review));
  pend(id);
  ASSERT_TRUE(run_with_states("claim_home_native_operation_activation").ok);
  // The pending activation state breaks while the completion is under way.
  try {
    // The guard needs a name so that it lives until the throw. Unwinding then releases it in the
    // middle of an exception, and that marks the state as poisoned for everyone who locks it
    // later.
    auto held = states_.broker_activation.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(states_.broker_activation.is_poisoned());
  // The actor accepts the completion first, and the command fails afterwards at the broken local
  // state. The answer has to start by saying that the remote part is done.
  const auto answer = run_with_states("complete_home_native_operation_activation");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with(keystead::kCompletedRemotelyNotFinished)) << answer.text;
  // Longer than the fixed opening, so the local cause is told as well.
  EXPECT_GT(answer.text.size(), keystead::kCompletedRemotelyNotFinished.size());
}

// A link whose request the actor settles as no Home operation leaves the
// pending slot with a sentence, so the next claim (the next refresh) goes
// on; one the same claim may still take stays pending.
TEST_F(HomeOperationCommands, ALinkThatOpensNoHomePageIsSetAsideAndOnlyThen) {
  // Signing requests installed apps made, named by links: one with an id
  // outside the Home request form (never sent to the actor), one the actor
  // holds no Home operation under. Each stays listed for approval.
  for (const std::string signing : {"brq-signing-link", "request_signing_00000000000000000001"}) {
    // The same id is held as a signing request and named by the link, so setting the link aside
    // can be told apart from dropping the request.
    request(signing);
    pend(signing);
    EXPECT_EQ(run_with_states("claim_home_native_operation_activation").text, keystead::kLinkOpensNoHomeOperation)
        << signing;
    EXPECT_FALSE(**states_.broker_activation.lock()) << signing;
    // The second claim finds an empty slot. If the link had stayed, every refresh would repeat the
    // same sentence and block later links.
    EXPECT_EQ(run_with_states("claim_home_native_operation_activation").text, "null") << signing;
    EXPECT_NE(run("pending_approvals").text.find(R"("requestId":")" + signing + "\""), std::string::npos) << signing;
  }
  EXPECT_EQ(actor_.home_posts().size(), 1u) << "only the id of the Home request form reached the actor";

  const std::string id = "request_home_0000000000000000000009";
  // Starts from a valid record and overwrites four members in its JSON form. Working on the JSON
  // allows a kind such as "runtime_signin", which the typed operation does not offer.
  auto record = [&](std::string kind, std::string state, std::chrono::seconds created, std::chrono::seconds expires) {
    auto value = json::to_value(signing::kHomeNativeKeysteadRequest,
                                home(id, signing::HomeNativeKeysteadOperation::home_key_management));
    auto& object = value.as_object();
    object["operationKind"] = std::move(kind);
    object["state"] = std::move(state);
    object["createdAt"] = in(created);
    object["expiresAt"] = in(expires);
    return test_support::ScriptedAnswer::json(200, json::write_compact(value));
  };
  using std::chrono::seconds;
  // The link is dropped when the actor's answer settles it: not held, another kind of request, or
  // spent. It stays when a later try may succeed or the answer cannot be relied on. The times show
  // the difference: a record from -300 to -60 seconds spans 240 seconds and ended a minute ago, so
  // it is spent, while one from -300 to 300 spans 600 seconds and is refused as malformed.
  const struct {
    const char* what;
    test_support::ScriptedAnswer answer;
    std::string said;  // the sentence, or how it starts
    // Whether the pending slot must be empty after the claim; otherwise it must still hold the
    // same id.
    bool set_aside;
  } cases[] = {
      {"refused as not held", test_support::ScriptedAnswer::json(409, R"({"error":"not a home operation"})"),
       std::string(keystead::kLinkOpensNoHomeOperation), true},
      {"answered with a signing request", record("runtime_signin", "pending", seconds(0), seconds(200)),
       std::string(keystead::kLinkOpensNoHomeOperation), true},
      {"expired", record("home_key_management", "pending", seconds(-300), seconds(-60)),
       std::string(keystead::kHomeOperationSpent), true},
      {"already consumed", record("home_key_management", "consumed", seconds(0), seconds(200)),
       std::string(keystead::kHomeOperationSpent), true},
      {"busy", test_support::ScriptedAnswer::json(503, R"({"error":"later"})"), "actor-hub rejected the request (503",
       false},
      {"session refused", test_support::ScriptedAnswer::json(401, R"({"error":"who"})"),
       "actor-hub rejected the request (401", false},
      {"expired and malformed", record("home_key_management", "pending", seconds(-300), seconds(300)),
       "activation must contain one opaque broker request id", false},
      {"unreadable", test_support::ScriptedAnswer::json(200, R"({"requestId":"x"})"),
       "actor-hub returned an invalid public contract", false},
  };
  for (const auto& c : cases) {
    // The scripted answer takes the place of the fake's own lookup, so the id needs no stored
    // request behind it.
    actor_.home_claim_answer = c.answer;
    pend(id);
    const auto answer = run_with_states("claim_home_native_operation_activation");
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_TRUE(answer.text.starts_with(c.said)) << c.what << ": " << answer.text;
    EXPECT_EQ(**states_.broker_activation.lock(), c.set_aside ? std::nullopt : std::optional<std::string>(id))
        << c.what;
    // No failed claim may leave a claimed operation behind, or a later claim would be told that
    // another one is already claimed.
    EXPECT_FALSE(**states_.home_native_operation.lock()) << c.what;
  }

  // A newer link that replaced the pending one while the claim was at the
  // actor is not the one set aside.
  actor_.home_claim_answer.reset();
  pend("request_signing_00000000000000000001");
  actor_.home_claim_answer = test_support::ScriptedAnswer::json(404, R"({"error":"no such home request"})");
  // Runs while the claim is at the actor and puts a newer id into the slot. It takes the slot's
  // lock itself, so the command cannot be holding that lock while it waits for the answer.
  actor_.on_home_claim = [this] { pend(std::string("request_home_0000000000000000000010")); };
  EXPECT_EQ(run_with_states("claim_home_native_operation_activation").text, keystead::kLinkOpensNoHomeOperation);
  // The sentence was about the old link, yet the slot keeps the new one: before emptying it, the
  // command compares the id with the one it claimed.
  EXPECT_EQ(**states_.broker_activation.lock(), "request_home_0000000000000000000010");

  // Its page opened, a completion the actor refuses for the request itself
  // sets the claimed operation aside; one refused for load keeps it for the
  // next refresh.
  actor_.on_home_claim = nullptr;
  // Without a scripted answer the fake goes back to answering from the requests added to it, which
  // the next claim needs.
  actor_.home_claim_answer.reset();
  const std::string opened = "request_home_0000000000000000000011";
  actor_.add_home_request(home(opened, signing::HomeNativeKeysteadOperation::home_key_management));
  pend(opened);
  ASSERT_TRUE(run_with_states("claim_home_native_operation_activation").ok);
  // A 503 says nothing about the request itself, so both states must survive it.
  actor_.home_completion_reply = test_support::ScriptedAnswer::json(503, R"({"error":"later"})");
  EXPECT_TRUE(run_with_states("complete_home_native_operation_activation")
                  .text.starts_with("actor-hub rejected the request (503"));
  EXPECT_EQ(**states_.broker_activation.lock(), opened);
  EXPECT_TRUE(**states_.home_native_operation.lock());
  // A 409 is about this request and will not change on a retry. Both states are cleared, and the
  // following claim finds nothing instead of failing at each refresh.
  actor_.home_completion_reply = test_support::ScriptedAnswer::json(409, R"({"error":"already consumed"})");
  EXPECT_EQ(run_with_states("complete_home_native_operation_activation").text, keystead::kHomeCompletionSetAside);
  EXPECT_FALSE(**states_.broker_activation.lock());
  EXPECT_FALSE(**states_.home_native_operation.lock());
  EXPECT_EQ(run_with_states("claim_home_native_operation_activation").text, "null");
}

// Native web sign-in with the authentication service's request routes.
class WebSigninCommands : public HomeOperationCommands {
 protected:
  // Shared by the route's path, the parked slot and the command arguments, which all have to agree
  // for a request to be served.
  static constexpr std::string_view kRequestId = "nws_0123456789abcdefghijklmnop";

  void SetUp() override {
    HomeOperationCommands::SetUp();
    if (HasFatalFailure()) return;
    envelope_state_ = "pending";
    const std::string path = "/api/auth/keystead/native/requests/" + std::string(kRequestId);
    // All three routes are on one path and differ only in method: GET reads the request, DELETE
    // cancels it and POST delivers the approval. They read the fixture's fields when called, so a
    // test can change an answer without registering a route again.
    auto& http = userauth_.http();
    http.handle("GET", path, [this](const test_support::ReceivedRequest& request) {
      // Each handler holds this for its whole run, so two requests cannot mix their writes to the
      // recorded fields.
      std::lock_guard hold(userauth_lock_);
      // Cleared first, so the list describes the latest read only and a header from an earlier one
      // cannot satisfy a check.
      read_headers_.clear();
      for (const auto& [name, value] : request.headers) read_headers_.push_back(name);
      if (envelope_status_ != 200) return test_support::ScriptedAnswer::json(envelope_status_, R"({"error":"gone"})");
      return test_support::ScriptedAnswer::json(200, json::write_compact(envelope()));
    });
    http.handle("DELETE", path, [this](const test_support::ReceivedRequest&) {
      std::lock_guard hold(userauth_lock_);
      // The state is put in as it stands, which lets a test send back a word that is almost right.
      return test_support::ScriptedAnswer::json(
          200, R"({"contract":"quillmarsh.userauth.native-web-signin-cancellation.v1","requestId":")" +
                   std::string(kRequestId) + R"(","state":")" + cancellation_state_ + "\"}");
    });
    http.handle("POST", path, [this](const test_support::ReceivedRequest& request) {
      std::lock_guard hold(userauth_lock_);
      approvals_posted_.push_back(request.body);
      posted_headers_.clear();
      for (const auto& [name, value] : request.headers) posted_headers_.push_back(name);
      // The additional member "extra" is sent on purpose with each result: the approval must still
      // succeed, and the member must not show up in the command's answer.
      return test_support::ScriptedAnswer::json(
          200, R"({"contract":"quillmarsh.userauth.native-web-signin-approval-result.v1","requestId":")" +
                   std::string(kRequestId) + R"(","state":"approved","extra":1})");
    });
    // Set before any request can arrive, and kept as text because the command must show exactly
    // the same string.
    expires_at_ = in(std::chrono::seconds(200));
  }

  json::Value envelope() const {
    return test_support::native_web_signin_envelope(
        test_support::native_web_signin_request(std::string(kRequestId), kRealm, "42891307", expires_at_),
        envelope_state_);
  }

  // Takes the same road as run_with_states but with arguments, which the approving and rejecting
  // commands need to name their request.
  CommandAnswer call(std::string command, Value::Object arguments = {}) {
    CommandEnvironment environment{&states_, nullptr, nullptr, services_};
    Invocation invocation{std::move(command), json::Value(std::move(arguments)), "main", nullptr};
    const auto* entry = command_table().find(invocation.command);
    if (entry == nullptr) return {false, "Command not found"};
    CommandCall command_call(invocation, environment);
    auto result = entry->body(command_call);
    if (!result) return {false, result.error().message};
    return {true, result->text};
  }

  void park(std::optional<std::string> id) { **states_.native_web_signin.lock() = std::move(id); }
  // Returns a copy of the slot, so nothing stays locked once the value is in the test's hands.
  std::optional<std::string> parked() { return **states_.native_web_signin.lock(); }

  std::mutex userauth_lock_;
  std::string envelope_state_;
  // Anything other than 200 makes the read answer with an error body in place of the envelope.
  int envelope_status_ = 200;
  std::string cancellation_state_ = "cancelled";
  std::string expires_at_;
  // Whole request bodies in order of arrival, so an empty list proves that no approval was sent.
  std::vector<std::string> approvals_posted_;
  std::vector<std::string> read_headers_;  // of the last read, by name
  std::vector<std::string> posted_headers_;  // of the last approval posted, by name
};

TEST_F(WebSigninCommands, ShowsAndApprovesTheParkedRequestWithTheProtectedKey) {
  const Value::Object args{{"requestId", std::string(kRequestId)}};
  EXPECT_EQ(call("pending_native_web_signin").text, "null");
  // With nothing parked the argument alone is not enough: an id must match the parked one before
  // the authentication service is asked anything, as the count of zero requests confirms.
  EXPECT_EQ(call("approve_native_web_signin", args).text,
            "Native web sign-in approval does not match the pending request.");
  EXPECT_EQ(call("reject_native_web_signin", args).text,
            "Native web sign-in rejection does not match the pending request.");
  EXPECT_EQ(userauth_.http().request_count("/api/auth/keystead/native/requests/" + std::string(kRequestId)), 0u);

  park(std::string(kRequestId));
  // Of the whole envelope only these four values are shown, among them the code and the origin the
  // person is to compare.
  EXPECT_EQ(call("pending_native_web_signin").text,
            R"({"requestId":")" + std::string(kRequestId) +
                R"(","targetOrigin":"https://forum.example.org","displayCode":"42891307","expiresAt":")" + expires_at_ +
                R"("})");
  // The installation's own client reads with the bearer token and accept
  // only: no identity or routing header goes with it.
  for (const auto& name : read_headers_) {
    EXPECT_FALSE(name.starts_with("x-quillmarsh-")) << name;
  }
  EXPECT_NE(std::find(read_headers_.begin(), read_headers_.end(), "authorization"), read_headers_.end());
  EXPECT_NE(std::find(read_headers_.begin(), read_headers_.end(), "accept"), read_headers_.end());

  // An approval the actor signed for another principal is refused and the
  // request stays parked.
  const std::size_t consumed_before = actor_.consumed().size();
  // Alters the approval that the actor returns, so the local check of the answer is what fails,
  // after the signature was already used.
  actor_.spoil_web_signin_approval = [](Value::Object& approval) { approval["principalId"] = "prn_other"; };
  // The actor service consumed the intent before its approval was checked:
  // the sentence says so.
  EXPECT_EQ(call("approve_native_web_signin", args).text,
            keystead::done_remotely_not_finished(keystead::DoneRemotely::signature_used,
                                                 "actor-hub signing intent is invalid, expired, or mismatched"));
  // Still parked, which is what makes the second try below possible.
  EXPECT_EQ(parked(), std::string(kRequestId));
  EXPECT_TRUE(approvals_posted_.empty());

  actor_.spoil_web_signin_approval = nullptr;
  auto approved = call("approve_native_web_signin", args);
  ASSERT_TRUE(approved.ok) << approved.text;
  EXPECT_EQ(approved.text, R"({"requestId":")" + std::string(kRequestId) + R"(","state":"approved"})");
  EXPECT_FALSE(parked());
  EXPECT_FALSE(lock_.is_held());
  // Two intents were used, one by the refused try and one by the successful one: each approval
  // asks for a new signature.
  EXPECT_EQ(actor_.consumed().size(), consumed_before + 2);
  // Only the successful try posted anything, so the spoiled approval never left this computer.
  ASSERT_EQ(approvals_posted_.size(), 1u);
  auto posted = json::parse(approvals_posted_[0]);
  ASSERT_TRUE(posted && posted->is_object());
  const Value* approval = posted->find("webSigninApproval");
  ASSERT_NE(approval, nullptr);
  // The body is a single member holding the approval, and the approval is passed on without a
  // signature member.
  EXPECT_EQ(approval->find("signature"), nullptr);
  EXPECT_EQ(approval->find("requestId")->as_string(), kRequestId);
  EXPECT_EQ(posted->as_object().size(), 1u);
  // The approval's read of the envelope and its final post both went
  // through the installation's own client: the bearer token, no identity
  // or routing header.
  for (const auto* headers : {&read_headers_, &posted_headers_}) {
    for (const auto& name : *headers) EXPECT_FALSE(name.starts_with("x-quillmarsh-")) << name;
    EXPECT_NE(std::find(headers->begin(), headers->end(), "authorization"), headers->end());
  }
}

TEST_F(WebSigninCommands, ACancelledPresencePromptSignsNothing) {
  const Value::Object args{{"requestId", std::string(kRequestId)}};
  park(std::string(kRequestId));
  // The envelope may be read before the prompt, so what must stay unchanged is the number of used
  // intents and of posted approvals.
  const std::size_t consumed_before = actor_.consumed().size();
  keystead::testdata::HelperFixture::presence("cancel");
  const auto answer = call("approve_native_web_signin", args);
  keystead::testdata::HelperFixture::presence("approve");
  EXPECT_EQ(answer.text, "Protected web sign-in was cancelled, locked, or expired.");
  // A cancelled prompt is no rejection: the request stays parked and can be approved later.
  EXPECT_EQ(parked(), std::string(kRequestId));
  EXPECT_EQ(actor_.consumed().size(), consumed_before);
  EXPECT_TRUE(approvals_posted_.empty());
}

TEST_F(WebSigninCommands, SettledUnavailableAndCancelledRequests) {
  const Value::Object args{{"requestId", std::string(kRequestId)}};
  park(std::string(kRequestId));
  envelope_status_ = 404;
  EXPECT_EQ(call("pending_native_web_signin").text, "Native web sign-in request is unavailable or expired.");
  envelope_status_ = 200;
  // A request that was cancelled elsewhere is not shown. Like the 404 above, it leaves the slot
  // alone, because the showing command does not settle anything for these answers.
  envelope_state_ = "cancelled";
  EXPECT_EQ(call("pending_native_web_signin").text, "Native web sign-in presentation is invalid.");
  EXPECT_EQ(parked(), std::string(kRequestId));

  // Already approved elsewhere: nothing is sent and the slot is settled.
  envelope_state_ = "approved";
  EXPECT_EQ(call("approve_native_web_signin", args).text,
            R"({"requestId":")" + std::string(kRequestId) + R"(","state":"approved"})");
  EXPECT_FALSE(parked());
  EXPECT_TRUE(approvals_posted_.empty());

  envelope_state_ = "pending";
  // The approval just settled emptied the slot, so the id has to be parked again before rejecting
  // it.
  park(std::string(kRequestId));
  // One letter short of "cancelled". The state must match exactly, and until it does the request
  // is not taken as cancelled and stays parked.
  cancellation_state_ = "cancelle";
  EXPECT_EQ(call("reject_native_web_signin", args).text, "Userauth did not cancel the exact native web sign-in request.");
  EXPECT_EQ(parked(), std::string(kRequestId));
  cancellation_state_ = "cancelled";
  EXPECT_EQ(call("reject_native_web_signin", args).text,
            R"({"requestId":")" + std::string(kRequestId) + R"(","state":"cancelled"})");
  EXPECT_FALSE(parked());

  // Another native operation holds the lock: refused at once, slot kept.
  park(std::string(kRequestId));
  // Held to the end of the test, so the approval finds the lock taken and is refused instead of
  // waiting for it.
  auto hold = lock_.try_take();
  ASSERT_TRUE(hold);
  EXPECT_EQ(call("approve_native_web_signin", args).text, "A native account operation is already running.");
  EXPECT_EQ(parked(), std::string(kRequestId));
}

// The approval commands under sessions that are not the protected host's.
// A session linked through the browser is no Keystead host: it may neither
// list nor decide, and nothing reaches the actor service. A session aligned
// through another host decides with this computer's TPM-kept Keystead
// signer, which the fake actor verifies before it consumes the intent.
class SessionApprovals : public KeysteadHostCommands {
 protected:
  // Stores no session, unlike the ready host's setup: which kind of session is linked is what the
  // tests here vary.
  void SetUp() override {
    KeysteadHostCommands::SetUp();
    if (HasFatalFailure()) return;
    keys_ = quillmarsh::testing::start_tpm_keys(dir_.path() / "signer");
    ASSERT_NE(keys_, nullptr) << "swtpm did not start";
    storage_ = keys_->storage;
    // The callback owns a share of the key storage. It opens the key under the same name as the
    // tests do, so both get the same key.
    services_->keystead_signer_key = [storage = storage_]() {
      return keystead::ensure_keystead_signer_key(*storage, "keystead-signer-test");
    };
    accounts_ = {account("dacc_1", "A", true)};
  }

  // The key reference is an argument because there is no activated host key here, and one test
  // needs an intent for a key this computer does not hold.
  signing::BrokerRequest request(std::string id, std::string key_ref) {
    signing::KeysteadSigningIntent asked{};
    asked.requestedKeyRef = std::move(key_ref);
    asked.requestedKeyClass = "device_manager";
    asked.operationKind = "runtime_signin";
    asked.networkContext = {"chain-testnet", "chatterly", "lane-1"};
    asked.payloadHash = {"sha256", std::string(64, '3')};
    asked.humanSummary = {"Sign in to Chatterly", "Chatterly asks to sign in", "medium"};
    asked.requiresInteractiveApproval = true;
    asked.nonce = "nonce-runtime-0002";
    return actor_.add_broker_request(std::move(id), actor_.issue_intent(asked));
  }

  CommandAnswer decide(const std::string& id, const std::string& decision) {
    return run("decide_approval", Value::Object{{"requestId", id}, {"decision", decision}});
  }

  std::unique_ptr<quillmarsh::testing::TpmKeys> keys_;
  // Shared with the callback in the services, so a test can fetch the signer key that the command
  // will use.
  std::shared_ptr<platform::KeyStorage> storage_;
};

TEST_F(SessionApprovals, ABrowserLinkedSessionNeitherListsNorDecides) {
  store_session(linked_session("desktop_browser_authorization"));
  auto key = keystead::ensure_keystead_signer_key(*storage_, "keystead-signer-test");
  ASSERT_TRUE(key);
  // The request names a key that exists and could sign it, so the refusal is owed to the kind of
  // session alone.
  request("brq-browser", key->keyRef);
  const std::string refused = "Keystead host approval is required before enabling custody.";
  EXPECT_EQ(run("pending_approvals").text, refused);
  for (const std::string decision : {"accepted", "rejected"}) {
    auto answer = decide("brq-browser", decision);
    EXPECT_FALSE(answer.ok) << decision;
    EXPECT_EQ(answer.text, refused) << decision;
  }
  EXPECT_TRUE(actor_.broker_decisions().empty());
  EXPECT_TRUE(actor_.consumed().empty());
  EXPECT_FALSE(lock_.is_held());
  // The list was never asked for, so the session is judged before the actor service is contacted.
  // Rejecting is refused just like accepting, though it needs no signature.
  EXPECT_EQ(actor_.requests_to("GET", "/actor/desktop/keystead/broker-requests"), 0u);
}

TEST_F(SessionApprovals, AnAlignedSessionDecidesWithTheKeysteadSigner) {
  auto aligned = linked_session("keystead_alignment_bootstrap");
  // The session's assurance class is set as well as the way it was linked; together they describe
  // a session aligned through another host.
  aligned.assuranceClass = "keystead_aligned";
  store_session(aligned);
  auto key = keystead::ensure_keystead_signer_key(*storage_, "keystead-signer-test");
  ASSERT_TRUE(key);
  const auto first = request("brq-first", key->keyRef);
  request("brq-second", key->keyRef);
  // An intent for another key is never signed with this one.
  const auto foreign = request("brq-foreign", "pk_desktop_" + std::string(24, '0'));

  const auto listed = run("pending_approvals");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_NE(listed.text.find(R"("requestId":"brq-first")"), std::string::npos) << listed.text;

  auto rejected = decide("brq-second", "rejected");
  ASSERT_TRUE(rejected.ok) << rejected.text;
  auto mismatched = decide("brq-foreign", "accepted");
  EXPECT_FALSE(mismatched.ok);
  // Neither the rejection nor the mismatched acceptance used an intent: rejecting needs no
  // signature, and an intent for another key is turned down before signing.
  EXPECT_TRUE(actor_.consumed().empty());

  auto accepted = decide("brq-first", "accepted");
  ASSERT_TRUE(accepted.ok) << accepted.text;
  EXPECT_EQ(accepted.text, "null");
  // The signer-key road neither takes nor needs the native operation lock.
  EXPECT_FALSE(lock_.is_held());
  const auto consumed = actor_.consumed();
  // An exact count works here because no host was activated in this fixture, so nothing was
  // consumed earlier.
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0].intentId, first.intentId);
  EXPECT_EQ(consumed[0].keyRef, key->keyRef);
  EXPECT_EQ(consumed[0].publicKey, key->publicKey);
  const auto decisions = actor_.broker_decisions();
  // Two decisions for three requests: the one for the other key left no trace at the actor.
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].first, "brq-second");
  // Index 1 is brq-second, the second request added. A rejection carries the intent id and the
  // state and no reference to a signed result.
  EXPECT_EQ(json::write_compact(decisions[0].second),
            R"({"intentId":")" + actor_.broker_requests()[1].intentId + R"(","state":"rejected"})");
  EXPECT_EQ(decisions[1].first, "brq-first");
  // An acceptance also names the signed result, whose reference is a fixed prefix followed by the
  // intent id, which ties the decision to the signature just consumed.
  EXPECT_EQ(json::write_compact(decisions[1].second), R"({"intentId":")" + first.intentId +
                                                       R"(","signedResultRef":"actor:keystead-signing-result:)" +
                                                       first.intentId + R"(","state":"accepted"})");
  // The two intents have different ids, so the comparison with the consumed one above really tells
  // them apart.
  EXPECT_NE(foreign.intentId, first.intentId);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
