// A contact-point change through its stages against a loopback actor
// service that issues signed intents, consumes them and applies changes:
// prepare, approve with the typed phrase, apply, retry after a failed apply,
// cancel, and the rehome whose controller takes over only once the actor
// service's head is the new set.

#include "core/contacts/contact_mutations.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_point_set.hpp"
#include "core/contacts/contact_reading.hpp"
#include "core/services/list_projections.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;
using test_support::FakeHttpService;
using test_support::ScriptedAnswer;

// Drives one contact-point change at a time from prepare to apply, with FakeContactActor answering
// over loopback HTTP and the ContactMutations fixture holding the store, clock and signer.
// Preparing a change asks the fake for a signed intent, and applying it calls the signer and posts
// the result, after which the fake moves its head and returns a receipt. The tests steer the fake
// through refuse_apply and spoil_receipt, then compare the head's effects with what the store
// retained. Clock and intents share this fixed time, so an intent's 120 second life never runs out
// during a test.
const UtcTime kMutationNow = UtcTime::from_unix_seconds(1'800'000'000);
const ContactScope kMutationScope{"public", "home", "lane-1", std::nullopt};

// The actor service's side: intents signed with its key over their
// canonical text, consumption, and the current head of one subject.
class FakeContactActor {
 public:
  // The key comes from a fixed seed, so the attestation key is the same in every test. Intent and
  // contact-point posts have their own handlers; the general one serves consumption and answers
  // 404 to other paths.
  FakeContactActor() {
    key_ = std::make_unique<crypto::Ed25519PrivateKey>(*crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 3)));
    http.handle("POST", std::string(kContactIntentPath), [this](const auto& r) { return issue(r); });
    http.handle("POST", std::string(kContactPointsPath), [this](const auto& r) { return points(r); });
    http.answer_all([this](const test_support::ReceivedRequest& r) {
      std::lock_guard lock(mutex_);
      if (r.path.ends_with("/consume")) {
        ++consumed;
        // Cuts the intent id out of the path: it must start at offset 40, and the last 8
        // characters are "/consume". With "ksi_1" the path is 53 characters long and the cut takes
        // 53 - 40 - 8 = 5 of them.
        const std::string id = r.path.substr(40, r.path.size() - 40 - 8);
        return ScriptedAnswer::json(200, json::write_compact(Value(Value::Object{{"intentId", id}})));
      }
      return ScriptedAnswer::json(404, "{}");
    });
  }

  std::vector<std::uint8_t> public_key() const {
    auto b = key_->public_key().bytes();
    return {b.begin(), b.end()};
  }

  // Builds the intent from the posted request and the current head, signs it, and wraps it with
  // the request and a readable review. Nothing about the head changes here; that waits for an
  // apply in points().
  ScriptedAnswer issue(const test_support::ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    auto body = json::parse(r.body);
    const Value request = *body->find("request");
    const std::string operation = request.find("operation")->as_string();
    keystead::ContactSigningIntent i;
    i.contract = std::string(kSigningIntentContract);
    i.intentId = "ksi_" + std::to_string(++issued);
    i.actorHubId = "hub-1";
    i.actorRegistrationRef = "reg-ref";
    i.requestedKeyRef = "host-key";
    i.requestedKeyClass = "device_manager";
    i.operationKind = "contact_point_mutation";
    i.audience = {"actor_hub", "hub-1"};
    i.networkContext = {"", "home", "lane-1"};
    // Hashing the canonical bytes makes the hash independent of the key order in which the request
    // arrived. The same value with a "sha256:" prefix becomes the request digest below.
    i.payloadHash = {"sha256", crypto::to_hex(crypto::sha256(*canonical_contact_bytes(request)))};
    i.humanSummary = {"Change contact points", "Changes contact points", "high"};
    i.requiresInteractiveApproval = true;
    i.nonce = "nonce-1";
    i.createdAt = format_rfc3339_seconds(kMutationNow);
    i.expiresAt = format_rfc3339_seconds(kMutationNow + std::chrono::seconds(120));
    const Value* set = request.find("set");
    // An enroll names its controller key inside controllerBinding, while the other operations
    // carry it at the top level of the request.
    const std::string controller = operation == "enroll"
                                       ? request.find("controllerBinding")->find("controllerPublicKey")->as_string()
                                       : request.find("controllerPublicKey")->as_string();
    // Before the first apply there is no head, so the intent states no current digest and revision
    // 0.
    std::optional<std::string> current_digest;
    std::int64_t current_revision = 0;
    if (head) {
      current_digest = head->find("set")->find("digest")->as_string();
      current_revision = static_cast<std::int64_t>(head->find("set")->find("revision")->as_unsigned());
    }
    // A request without a set yields an empty set digest and revision 0 rather than a lookup
    // through a null pointer.
    i.contactPointMutation = {operation,
                              "prn_1",
                              "subject-1",
                              kMutationScope,
                              controller,
                              set ? set->find("digest")->as_string().str() : "",
                              set ? static_cast<std::int64_t>(set->find("revision")->as_unsigned()) : 0,
                              current_digest,
                              current_revision,
                              "linux",
                              "sha256:" + i.payloadHash.value};
    // The text is taken once all the other fields are filled in, because a later change to a
    // signed field would no longer match the attestation. The key id has to be the one the fixture
    // lists with public_key().
    auto text = contact_intent_canonical_text(i);
    i.actorAttestation = {"Ed25519", "actor-key-1",
                          base64_encode(std::span<const std::uint8_t>(key_->sign(crypto::as_bytes(*text))))};
    Value::Object review{{"operation", operation},         {"risk", "high"},
                         {"principalId", "prn_1"},         {"subjectId", "subject-1"},
                         {"scope", serialize_contact_scope(kMutationScope)}, {"effect", "Changes contact points"}};
    // An enroll review leaves both current fields out altogether, as there is no earlier set to
    // show.
    if (operation != "enroll") {
      review["currentRevision"] = Value(static_cast<std::uint64_t>(current_revision));
      review["currentSetDigest"] = current_digest.value_or("");
    }
    if (set != nullptr) {
      review["revision"] = *set->find("revision");
      review["setDigest"] = *set->find("digest");
      review["expiresAt"] = *set->find("expiresAt");
      // The readable review shows the points without their proof keys.
      review["points"] = Value(services::project_contact_point_entries(set->find("points")->as_array()).value());
    }
    Value issuance(Value::Object{{"contract", std::string(kIssuanceContract)},
                                 {"request", request},
                                 {"intent", json::to_value(keystead::kContactSigningIntent, i)},
                                 {"review", Value(std::move(review))}});
    // Kept by id so that points() can find the intent again when its result is applied, including
    // on a retry.
    intents[i.intentId] = i;
    return ScriptedAnswer::json(200, json::write_compact(issuance));
  }

  // Serves "read" with the head, or 404 while there is none, and "apply" by replacing the head and
  // answering with a receipt. Other operations get 400.
  ScriptedAnswer points(const test_support::ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    auto body = json::parse(r.body);
    const std::string operation = body->find("operation")->as_string();
    if (operation == "read") {
      if (!head) return ScriptedAnswer::json(404, R"({"error":"not_found"})");
      return ScriptedAnswer::json(200, json::write_compact(Value(Value::Object{
                                           {"contract", std::string(kReadContract)}, {"item", *head}})));
    }
    if (operation != "apply") return ScriptedAnswer::json(400, "{}");
    ++applies;
    // Refuses after counting the attempt but before touching the head, so a refused apply leaves
    // the previous set current.
    if (refuse_apply) return ScriptedAnswer::json(503, R"({"error":"unavailable"})");
    const Value& request = *body->find("request");
    const Value& result = *body->find("result");
    const auto& intent = intents.at(result.find("intentId")->as_string());
    const Value* set = request.find("set");
    // A revoke marks the record disabled. When the request brings no set, the current one is
    // carried over, which requires a head from an earlier apply.
    head = Value(Value::Object{{"disabled", request.find("operation")->as_string() == "revoke"},
                               {"set", set != nullptr ? *set : *head->find("set")}});
    Value receipt(Value::Object{{"contract", std::string(kReceiptContract)},
                                {"intentId", intent.intentId},
                                {"intentHash", result.find("intentHash")->as_string()},
                                {"requestDigest", intent.contactPointMutation.requestDigest},
                                {"operation", intent.contactPointMutation.operation},
                                {"principalId", "prn_1"},
                                {"subjectId", "subject-1"},
                                {"resultingRevision", *head->find("set")->find("revision")},
                                {"resultingSetDigest", *head->find("set")->find("digest")},
                                {"disabled", head->find("disabled")->as_bool()},
                                {"appliedAt", std::uint64_t{1'800'000'001}}});
    // Runs after the head has moved: the change is in force, yet the receipt names another
    // principal and must fail the caller's check.
    if (spoil_receipt) receipt.as_object()["principalId"] = "prn_other";
    return ScriptedAnswer::json(200, json::write_compact(receipt));
  }

  FakeHttpService http;
  std::optional<Value> head;
  std::map<std::string, keystead::ContactSigningIntent> intents;
  // Numbers the intent ids, so the first one issued in a test is "ksi_1".
  int issued = 0;
  int consumed = 0;
  int applies = 0;
  bool refuse_apply = false;
  bool spoil_receipt = false;

 private:
  std::unique_ptr<crypto::Ed25519PrivateKey> key_;
  // Held by every request handler while it reads or changes the head, the intents and the
  // counters.
  std::mutex mutex_;
};

class ContactMutations : public ::testing::Test {
 protected:
  // Points the context at the loopback service and registers the fake's public key under
  // "actor-key-1", the id issue() signs with. A different id or key here would leave the
  // attestation without its matching key.
  ContactMutations()
      : context_{ContactLifecycleContext{*Url::parse(actor_.http.base_url() + "/"), {}, {},
                                         services::default_http_client_settings(std::chrono::milliseconds(20000))},
                 ContactOwner{store_, "prn_1", "https://actor.example", "inst-1"},
                 ContactIntentContext{"prn_1", "linux", "reg-ref", "host-key", {{"actor-key-1", actor_.public_key()}}},
                 {},
                 &clock_,
                 crypto::system_random} {
    context_.lifecycle.proof = [](std::string_view, std::string_view, std::string_view) -> Outcome<std::string> {
      return std::string("proof");
    };
    context_.lifecycle.recheck_host_registration = []() -> Outcome<void> { return {}; };
    // Approves whatever it is given and counts the call, which lets tests prove when no signature
    // was made. The hash covers the same canonical text the actor attested, and the fake copies it
    // into the receipt.
    context_.sign_intent = [this](const keystead::ContactSigningIntent& intent)
        -> Outcome<keystead::ContactSigningResult> {
      ++signatures_;
      auto text = contact_intent_canonical_text(intent);
      return keystead::ContactSigningResult{std::string(kSigningResultContract), "approved", intent.intentId,
                                            crypto::to_hex(crypto::sha256(*text)), intent.requestedKeyRef, "pk",
                                            "sig"};
    };
  }

  // The expiry is one hour after the fixed clock, well inside the thirty days a set may live. A
  // different point id gives the new set different contents.
  ContactChangeRequest change(std::string operation, std::string point = "p1") const {
    return ContactChangeRequest{std::move(operation), "subject-1", kMutationScope,
                                {{std::move(point), "actor-1", "https://" + std::string("one.example"),
                                  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
                                kMutationNow.unix_seconds() + 3600};
  }

  // Prepares and applies one change; the receipt.
  Outcome<Value> run_change(const std::string& operation, std::string point = "p1") {
    // Hands the review digest straight back and picks the phrase for the operation, so neither
    // confirmation check can be what fails. An error from preparing is returned before anything is
    // applied.
    auto review = prepare_contact_mutation(context_, "acct-1", change(operation, std::move(point)));
    if (!review) return unexpected(review.error());
    return apply_contact_mutation(context_, "acct-1", review->operationId, review->reviewDigest,
                                  contact_confirmation_phrase(operation));
  }

  // Members are built in declaration order. The context is initialised from the actor's address,
  // the store and the clock, so those have to stay above it.
  FakeContactActor actor_;
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(map_);
  ManualClock clock_{kMutationNow};
  ContactMutationContext context_;
  int signatures_ = 0;
};

TEST_F(ContactMutations, EnrollThenAdvanceThroughEveryStage) {
  auto review = prepare_contact_mutation(context_, "acct-1", change("enroll"));
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ(review->operationId, "ksi_1");
  // Once preparing has succeeded, no record is left at the prepared stage; the change now waits as
  // a pending one.
  EXPECT_FALSE(load_prepared_contact_mutation(context_.owner).value());
  // A second change waits for this one.
  EXPECT_EQ(prepare_contact_mutation(context_, "acct-2", change("enroll")).error().message, kRetainedFirst);

  // The typed phrase and the displayed review must be exact.
  EXPECT_EQ(apply_contact_mutation(context_, "acct-1", "ksi_1", review->reviewDigest, "approve public contact point change")
                .error()
                .message,
            kConfirmationRequired);
  // This digest has the right shape but is not the one shown in the review, so the correct phrase
  // alone is not enough.
  EXPECT_EQ(apply_contact_mutation(context_, "acct-1", "ksi_1", "sha256:" + std::string(64, '0'),
                                   std::string(kChangePhrase))
                .error()
                .message,
            kReviewChanged);
  // Both refusals came before the signer was called.
  EXPECT_EQ(signatures_, 0);
  auto receipt = apply_contact_mutation(context_, "acct-1", "ksi_1", review->reviewDigest, std::string(kChangePhrase));
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(actor_.consumed, 1);
  // A completed change clears its pending record, which is what lets the advance below be
  // prepared.
  EXPECT_FALSE(load_pending_contact_mutation(context_.owner).value());

  auto advanced = run_change("advance", "p2");
  ASSERT_TRUE(advanced) << advanced.error().message;
  EXPECT_EQ(advanced->find("resultingRevision")->as_unsigned(), 2u);
}

TEST_F(ContactMutations, AFailedApplyKeepsTheApprovalForAnExactRetry) {
  ASSERT_TRUE(run_change("enroll"));
  // Set after the enroll, which needs a successful apply to give the advance a head to build on.
  actor_.refuse_apply = true;
  auto review = prepare_contact_mutation(context_, "acct-1", change("advance", "p2"));
  ASSERT_TRUE(review);
  auto failed = apply_contact_mutation(context_, "acct-1", review->operationId, review->reviewDigest,
                                       std::string(kChangePhrase));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Actor rejected the contact request (unavailable).");
  auto kept = load_pending_contact_mutation(context_.owner).value();
  // The signed result must survive the failure: it is what the retry sends, and its presence is
  // why cancelling is refused.
  ASSERT_TRUE(kept && kept->result);
  EXPECT_EQ(cancel_retained_contact_operation(context_.owner, "acct-1", review->operationId, clock_).error().message,
            kApprovedNotCancellable);

  actor_.refuse_apply = false;
  auto retried = retry_contact_mutation(context_, "acct-1", review->operationId);
  ASSERT_TRUE(retried) << retried.error().message;
  ASSERT_TRUE(retried->receipt);
  EXPECT_EQ(signatures_, 2);  // the retry submitted the stored result, no new signature
  EXPECT_FALSE(load_pending_contact_mutation(context_.owner).value());
}

TEST_F(ContactMutations, RetryAndCancelOfStagesNotApproved) {
  ASSERT_TRUE(run_change("enroll"));
  auto review = prepare_contact_mutation(context_, "acct-1", change("advance", "p2"));
  ASSERT_TRUE(review);
  // The change is pending but has no signed result yet, so there is nothing to send again. For the
  // same reason the cancel that follows succeeds and removes the record.
  EXPECT_EQ(retry_contact_mutation(context_, "acct-1", review->operationId).error().message, kNothingToRetry);
  EXPECT_EQ(cancel_retained_contact_operation(context_.owner, "acct-1", review->operationId, clock_).value(),
            review->operationId);
  EXPECT_FALSE(load_pending_contact_mutation(context_.owner).value());
}

TEST_F(ContactMutations, ARehomeInstallsTheNewControllerOnlyWhenItIsTheHead) {
  ASSERT_TRUE(run_change("enroll"));
  // Copied before the rehome, since the store's record for this scope is about to be replaced.
  const auto old_controller = *load_contact_controller(store_, "prn_1", "subject-1", kMutationScope);

  // The actor service applies the rehome but its receipt does not check:
  // its head is the new set, so the new controller takes over anyway.
  actor_.spoil_receipt = true;
  auto failed = run_change("rehome", "p2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kInvalidReceipt);
  auto now_held = load_contact_controller(store_, "prn_1", "subject-1", kMutationScope);
  ASSERT_TRUE(now_held);
  // The epoch goes from 1 to 2 while the anchor stays, so the new controller continues the same
  // line of authority.
  EXPECT_EQ(now_held->authorityEpoch, old_controller.authorityEpoch + 1);
  EXPECT_EQ(now_held->anchorRef, old_controller.anchorRef);
}

TEST_F(ContactMutations, ARehomeThatWasNotAppliedKeepsTheOldController) {
  ASSERT_TRUE(run_change("enroll"));
  const auto old_controller = *load_contact_controller(store_, "prn_1", "subject-1", kMutationScope);
  actor_.refuse_apply = true;
  ASSERT_FALSE(run_change("rehome", "p2"));
  // The fake's head is still the enrolled set, so the whole controller record must be unchanged,
  // not just its epoch.
  EXPECT_EQ(load_contact_controller(store_, "prn_1", "subject-1", kMutationScope).value(), old_controller);

  actor_.refuse_apply = false;
  // The failed run returned just an error, so the operation id for the retry is read from the
  // pending record.
  auto pending = load_pending_contact_mutation(context_.owner).value();
  ASSERT_TRUE(pending);
  auto retried = retry_contact_mutation(context_, "acct-1", pending->operationId);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(load_contact_controller(store_, "prn_1", "subject-1", kMutationScope)->authorityEpoch, 2);
}

}  // namespace
}  // namespace quillmarsh::contacts
