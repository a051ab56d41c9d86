// The contact-point command through the program's command table, as the
// ready protected host: a device-native session of the fake actor service,
// the test P-256 helper as the host key, and the actor's contact-point
// routes that verify every proof, binding and signature. Changes go
// through prepare, approval with the typed phrase, apply, retry and cancel.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_lifecycle.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/contacts/retained_operations.hpp"
#include "core/custody/stored_credentials.hpp"
#include "desktop/src/contact_points/contact_point_request.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/tests/keystead_host/host_commands_fixture.hpp"
#include "tests/support/fake_contact_points.hpp"

namespace quillmarsh::desktop::testing {
namespace {

using json::Value;

// The requests and the direct looks into the credential store both start from this value. Tests
// that compute a controller's account name read it through contacts::kContactScope, so a second,
// differing scope there would look for an entry the command never used.
const Value kScope(Value::Object{{"kind", "relationship"},
                                 {"runtimeFamilyId", "chatterly"},
                                 {"runtimeNetworkLaneId", "prod"},
                                 {"contextId", "ctx-1"}});

// Points differ in id, origin and proof key.
Value point(const std::string& id) {
  // The key depends on nothing but the id's last character: "p1" ends in '1' (49), 49 % 12 is 1,
  // which picks 'I'; "p2" picks 'M' and "p3" picks 'Q'. Ids ending in different digits get
  // different keys, but "p1" and "pa" share one, since 97 % 12 is 1 too. The id must not be empty.
  // The twelve letters are those whose two lowest base64 bits are zero, which the last letter
  // before a single '=' needs for a canonical encoding of 32 bytes.
  const char last = "EIMQUYcgkosw"[id.back() % 12];
  return Value(Value::Object{{"pointId", id},
                             {"actorRef", "actor-" + id},
                             {"baseUrl", "https://" + id + ".contact.example"},
                             {"publicKey", std::string(42, 'A') + last + "="}});
}

// Requests go through the named command with run(), so a test covers argument reading, account
// checks, contact work and the written answer together. The tests then compare three views of one
// change: the answer's text, the counters of the fake service in contacts_, and what is stored
// under owner(). A change normally runs from prepare() through reviewed() to apply(), and the
// review's id and digest are what tie the steps together.
class ContactPointCommands : public ReadyHostCommands {
 protected:
  // A fatal assertion in the base SetUp leaves that function alone, so the check is needed to stop
  // here as well. The fake service is then pointed at the fixture's clock, which it holds by
  // address; the clock has to outlive contacts_.
  void SetUp() override {
    ReadyHostCommands::SetUp();
    if (HasFatalFailure()) return;
    contacts_.clock = &clock_;
  }

  // The account id is what the page believes is selected, and it travels beside the request, not
  // inside it. A test that passes another id must also change accounts_ if it wants to get past
  // the comparison with the selected account.
  CommandAnswer contact(Value request, std::string account = "dacc_1") {
    return run("native_public_contact_points",
               Value::Object{{"request", std::move(request)}, {"expectedDeviceAccountId", std::move(account)}});
  }

  // The expiry is worked out at the call: 2,592,000 seconds are thirty days, and taking off 3,600
  // leaves 2,588,400, an hour short of that. The `points` vector becomes a JSON array in the order
  // given.
  static Value prepare(std::string action, std::vector<Value> points, std::string subject = "subject-1") {
    return Value(Value::Object{{"action", std::move(action)},
                               {"subjectId", std::move(subject)},
                               {"scope", kScope},
                               {"points", Value(Value::Array(points.begin(), points.end()))},
                               {"expiresAt", std::int64_t(system_clock().now().unix_seconds() + 2'592'000 - 3600)}});
  }
  // Serves both retry and cancel. The id may come from a review or, when no intent was issued,
  // from the pending entry of the list.
  static Value by_id(std::string action, std::string id) {
    return Value(Value::Object{{"action", std::move(action)}, {"operationId", std::move(id)}});
  }
  // The id and digest are copied out of the review, so a test can alter a copy of the review to
  // send a mismatch. Both members must be present as strings, because the lookups are dereferenced
  // unchecked; pass what reviewed() returned.
  static Value apply(const Value& review, std::string phrase) {
    return Value(Value::Object{{"action", "apply"},
                               {"operationId", review.find("operationId")->as_string()},
                               {"displayedReviewDigest", review.find("reviewDigest")->as_string()},
                               {"confirmation", std::move(phrase)}});
  }

  // A refusal is a plain sentence, not JSON, and comes back as a null value without failing the
  // test. Check `ok` before dereferencing a member of the result.
  static Value parsed(const CommandAnswer& answer) {
    auto value = json::parse(answer.text);
    return value ? *value : Value();
  }
  // Refusals, answers that are no object and states that are no string all give "", so a
  // comparison fails with a readable message instead of following a null pointer. The parsed value
  // stays in a local because `state` points into it.
  static std::string state_of(const CommandAnswer& answer) {
    const Value value = parsed(answer);
    const Value* state = value.is_object() ? value.find("state") : nullptr;
    return state != nullptr && state->is_string() ? state->as_string().str() : "";
  }

  // Prepares one change and answers its review.
  Value reviewed(Value request) {
    // These checks are EXPECT because a fatal assertion cannot be used in a function that returns
    // a value. A failure is recorded, but the caller goes on with whatever was parsed.
    auto answer = contact(std::move(request));
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(state_of(answer), "review") << answer.text;
    // Written in the review's own key order, `state` first.
    std::size_t at = 0;
    // Each search starts where the previous key was found, so a key written too early is missed
    // and reported. On a miss `at` stays put; moving it to npos would make the remaining keys fail
    // as well and hide which one was out of place.
    for (const char* key : {"{\"state\":", ",\"operationId\":", ",\"reviewDigest\":", ",\"review\":",
                            ",\"intentExpiresAt\":", ",\"approvalAvailable\":", ",\"approvalBlocker\":"}) {
      const auto found = answer.text.find(key, at);
      EXPECT_NE(found, std::string::npos) << key << " in " << answer.text;
      if (found != std::string::npos) at = found;
    }
    return parsed(answer);
  }

  // Gives a test a live contact set for subject-1 with the single point p1, with nothing left
  // pending. Its checks do not stop the caller on failure.
  Value enroll() {
    const Value review = reviewed(prepare("prepare_enroll", {point("p1")}));
    auto applied = contact(apply(review, "APPROVE PUBLIC CONTACT POINT CHANGE"));
    EXPECT_TRUE(applied.ok) << applied.text;
    EXPECT_EQ(state_of(applied), "applied");
    return review;
  }

  // Must name the same owner the command stores under: the principal, the actor's origin without
  // any path, and the instance. With a wrong owner the checks that nothing is pending would pass
  // without proving anything; the discarded-receipt test also finds a record through it, which
  // shows that the parts match.
  contacts::ContactOwner owner() const {
    return contacts::ContactOwner{store_, kIdentity.principalId,
                                  Url::parse(actor_.base_url())->origin().ascii_serialization(), std::string(kInstance)};
  }

  // Built from the inherited actor_, which as a base member exists before this one and is
  // destroyed after it.
  test_support::FakeContactPoints contacts_{actor_, kIdentity};
};

// Carries one subject from enrollment at revision 1 through an advance to revision 2 and on to
// revocation. The order matters, since a retained change blocks the next preparation until it is
// applied or cancelled.
TEST_F(ContactPointCommands, EnrollAdvanceAndRevokeThroughEveryStage) {
  auto empty = contact(Value(Value::Object{{"action", "list"}}));
  ASSERT_TRUE(empty.ok) << empty.text;
  // Each answer names its kind first and then its keys in their order.
  EXPECT_EQ(empty.text, R"({"state":"records","items":[],"pending":null})");

  const Value review = reviewed(prepare("prepare_enroll", {point("p1")}));
  EXPECT_EQ(review.find("approvalAvailable")->as_bool(), true);
  EXPECT_TRUE(review.find("approvalBlocker")->is_null());
  EXPECT_EQ(review.find("review")->find("operation")->as_string(), "enroll");
  const std::string operation_id = review.find("operationId")->as_string();

  // The list shows the retained change; a second preparation waits for it.
  const auto listed_answer = contact(Value(Value::Object{{"action", "list"}}));
  const Value listed = parsed(listed_answer);
  ASSERT_TRUE(listed.is_object() && listed.find("pending")->is_object()) << json::write_compact(listed);
  EXPECT_EQ(listed_answer.text.find(R"({"state":"records","items":[],"pending":{"operationId":")"), 0u)
      << listed_answer.text;
  EXPECT_NE(listed_answer.text.find(R"(","operation":"enroll","intentExpiresAt":")"), std::string::npos)
      << listed_answer.text;
  EXPECT_EQ(listed.find("pending")->find("operationId")->as_string(), operation_id);
  EXPECT_EQ(listed.find("pending")->find("operation")->as_string(), "enroll");
  // The second preparation names another subject and another point and is still refused, so the
  // wait is not per subject.
  EXPECT_EQ(contact(prepare("prepare_enroll", {point("p2")}, "subject-2")).text,
            "Finish, retry, or cancel the retained contact-point operation first.");

  // Nothing is signed without the exact review and phrase.
  EXPECT_EQ(contact(apply(review, "approve public contact point change")).text,
            "The exact high-risk confirmation is required.");
  // The change is made on a copy, as the untouched review is applied below. The replacement digest
  // keeps the usual form, a prefix and 64 hex digits, so it is the mismatch that is refused and
  // not the shape.
  Value moved = review;
  moved.as_object()["reviewDigest"] = "sha256:" + std::string(64, '0');
  EXPECT_EQ(contact(apply(moved, "APPROVE PUBLIC CONTACT POINT CHANGE")).text,
            "The displayed review changed. No approval was submitted.");
  EXPECT_EQ(contacts_.consumed(), 0);

  // The same review still applies after the two refusals above, which shows that a wrong phrase or
  // digest does not use up the operation.
  auto applied = contact(apply(review, "APPROVE PUBLIC CONTACT POINT CHANGE"));
  ASSERT_TRUE(applied.ok) << applied.text;
  // The receipt is copied out within this statement. parsed() returns a temporary, so a pointer
  // kept from find() would dangle on the next line.
  const Value receipt = *parsed(applied).find("receipt");
  EXPECT_EQ(receipt.find("operation")->as_string(), "enroll");
  EXPECT_EQ(receipt.find("resultingRevision")->as_unsigned(), 1u);
  EXPECT_EQ(contacts_.consumed(), 1);
  EXPECT_EQ(contacts_.applied(), 1);
  // A lock left held here would have the next command refused as a second running operation.
  EXPECT_FALSE(lock_.is_held());

  ASSERT_EQ(contacts_.records().size(), 1u);
  // value() unwraps the load's outcome; what is tested is the optional inside it, empty when no
  // change is retained.
  EXPECT_FALSE(contacts::load_pending_contact_mutation(owner()).value());

  // The controller held here signed the live set, so its key may be shared.
  auto material = contact(Value(Value::Object{{"action", "verification_material"}, {"subjectId", "subject-1"}, {"scope", kScope}}));
  ASSERT_TRUE(material.ok) << material.text;
  EXPECT_EQ(state_of(material), "verification");
  // 44 characters is the length of 32 bytes in padded base64, the same form point() builds as 42 +
  // 1 + 1.
  EXPECT_EQ(parsed(material).find("controllerPublicKey")->as_string().size(), 44u);

  const Value advance = reviewed(prepare("prepare_advance", {point("p1"), point("p2")}));
  auto advanced = contact(apply(advance, "APPROVE PUBLIC CONTACT POINT CHANGE"));
  ASSERT_TRUE(advanced.ok) << advanced.text;
  EXPECT_EQ(parsed(advanced).find("receipt")->find("resultingRevision")->as_unsigned(), 2u);

  // Built by hand because prepare() would add points and an expiry, which this request goes
  // without. Revoking also has its own confirmation phrase, while enroll and advance share one.
  const Value revoke = reviewed(Value(Value::Object{{"action", "prepare_revoke"}, {"subjectId", "subject-1"}, {"scope", kScope}}));
  auto revoked = contact(apply(revoke, "PERMANENTLY REVOKE PUBLIC CONTACT POINTS"));
  ASSERT_TRUE(revoked.ok) << revoked.text;
  EXPECT_TRUE(parsed(revoked).find("receipt")->find("disabled")->as_bool());
  // Three applied changes are the enroll, the advance and the revoke. The wrong phrase, the wrong
  // digest and the blocked preparation left no trace among the service's refusals.
  EXPECT_EQ(contacts_.applied(), 3);
  EXPECT_TRUE(contacts_.refusals().empty());
}

TEST_F(ContactPointCommands, AFailedApplyKeepsTheApprovalForItsExactRetry) {
  const Value review = reviewed(prepare("prepare_enroll", {point("p1")}));
  const std::string id = review.find("operationId")->as_string();
  // Retry resubmits a stored approval, and before apply there is none. The refusal leaves the
  // reviewed change as it was, so the apply below can still use it.
  EXPECT_EQ(contact(by_id("retry", id)).text, "This operation has no approved result to retry.");

  // Makes one apply fail after the approval was consumed: the consumed count reaches 1 although
  // nothing is applied. That is the state in which a retry is needed.
  contacts_.apply_failures = 1;
  EXPECT_EQ(contact(apply(review, "APPROVE PUBLIC CONTACT POINT CHANGE")).text,
            "Actor rejected the contact request (apply_unavailable).");
  EXPECT_EQ(contacts_.consumed(), 1);
  // The approved result stays: the list still shows it, cancel refuses it.
  EXPECT_EQ(parsed(contact(Value(Value::Object{{"action", "list"}}))).find("pending")->find("operationId")->as_string(),
            id);
  EXPECT_EQ(contact(by_id("cancel", id)).text, "An approved result cannot be cancelled; retry its exact submission.");

  // The retry submits the same result; the consume is refused this time
  // (already consumed) and the apply goes ahead.
  auto retried = contact(by_id("retry", id));
  ASSERT_TRUE(retried.ok) << retried.text;
  EXPECT_EQ(state_of(retried), "applied");
  // The failed attempt counted nothing, so one here means the change took effect once over both
  // submissions.
  EXPECT_EQ(contacts_.applied(), 1);
  EXPECT_EQ(actor_.consumed().size(), 0u) << "the generic consume route was never used";
  EXPECT_TRUE(parsed(contact(Value(Value::Object{{"action", "list"}}))).find("pending")->is_null());
}

TEST_F(ContactPointCommands, ACancelledChangeIsGone) {
  const Value review = reviewed(prepare("prepare_enroll", {point("p1")}));
  // Cancelling works here because no approval has been given; the failed-apply test shows the
  // refusal once there is one.
  auto cancelled = contact(by_id("cancel", review.find("operationId")->as_string()));
  ASSERT_TRUE(cancelled.ok) << cancelled.text;
  EXPECT_EQ(cancelled.text,
            R"({"state":"cancelled","operationId":")" + review.find("operationId")->as_string() + R"("})");
  EXPECT_FALSE(contacts::load_pending_contact_mutation(owner()).value());
  EXPECT_EQ(contacts_.consumed(), 0);
}

TEST_F(ContactPointCommands, AFailedIntentRequestKeepsThePreparationForARetry) {
  contacts_.issue_failures = 1;
  EXPECT_EQ(contact(prepare("prepare_enroll", {point("p1")})).text,
            "Actor rejected the contact request (intent_service_unavailable).");
  const Value listed = parsed(contact(Value(Value::Object{{"action", "list"}})));
  const Value* pending = listed.find("pending");
  ASSERT_TRUE(pending->is_object()) << json::write_compact(listed);
  const std::string prepared_id = pending->find("operationId")->as_string();
  // The "cprep_" prefix takes 6 characters and leaves 32 for the rest of the id. This id stands
  // for a preparation without an issued intent, which is why the expiry below holds words instead
  // of a time.
  EXPECT_EQ(prepared_id.size(), 38u);
  EXPECT_TRUE(prepared_id.starts_with("cprep_"));
  EXPECT_EQ(pending->find("intentExpiresAt")->as_string(), "awaiting Actor review");

  // Another selected account may not retry it.
  accounts_ = {account("dacc_1", "A", false), account("dacc_2", "B", true)};
  // The selection and the id sent with the request both say dacc_2, so the check for a changed
  // selection is satisfied and it is the retained preparation's own account that refuses.
  EXPECT_EQ(contact(by_id("retry", prepared_id), "dacc_2").text,
            "Retained contact preparation belongs to another selected account.");
  accounts_ = {account("dacc_1", "A", true)};
  auto retried = contact(by_id("retry", prepared_id));
  ASSERT_TRUE(retried.ok) << retried.text;
  EXPECT_EQ(state_of(retried), "review");
  // A successful retry replaces the preparation's id. Apply and cancel must use the id from this
  // review, not the one listed before.
  EXPECT_NE(parsed(retried).find("operationId")->as_string(), prepared_id);
}

TEST_F(ContactPointCommands, RefusalsBeforeAnyContactWork) {
  struct Case {
    const char* name;
    std::string account;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"empty account id", "", "A bounded contact identifier is required."},
      {"account id with a space", "dacc 1", "A bounded contact identifier is required."},
      {"account id too long", std::string(257, 'a'), "A bounded contact identifier is required."},
      {"another account on the page", "dacc_2", "The selected Device Account changed. Refresh before pairing."},
  };
  // These run while the installed binding is still intact, so each refusal comes from the account
  // id alone. "dacc_2" is well formed and fails on the comparison with the selected account
  // instead.
  for (const auto& c : cases) {
    EXPECT_EQ(contact(Value(Value::Object{{"action", "list"}}), c.account).text, c.sentence) << c.name;
  }
  // The installed authority selection moved: refused before any contact request.
  installed_.binding.actor.realmId = "realm-other";
  EXPECT_EQ(contact(Value(Value::Object{{"action", "list"}})).text,
            "Replica discovery requires the exact installed authority selection.");
  // Both counts cover the four account cases as well as the moved realm, so none of the five
  // reached the contact routes.
  EXPECT_EQ(actor_.http().request_count("/actor/desktop/keystead/contact-points"), 0u);
  EXPECT_EQ(contacts_.issued(), 0);
}

// In the array form the first element is the action and is left out of the reported length: "read"
// with a subject, a scope, "x" and "y" has five elements and reports 4. The nested scope array has
// no action, so its three elements report 3.
TEST_F(ContactPointCommands, ArgumentsAreReadBeforeAnything) {
  struct Case {
    Value request;
    std::string message;
  };
  const std::string prefix = "invalid args `request` for command `native_public_contact_points`: ";
  const std::vector<Case> cases = {
      {Value("list"), "invalid type: string \"list\", expected internally tagged enum ContactPointRequest"},
      {Value(Value::Object{}), "missing field `action`"},
      {Value(Value::Array{}), "missing field `action`"},
      {Value(Value::Object{{"action", 3}}), "invalid type: integer `3`, expected variant identifier"},
      {Value(Value::Object{{"action", "List"}}),
       "unknown variant `List`, expected one of `list`, `read`, `verification_material`, `prepare_enroll`, "
       "`prepare_advance`, `prepare_rehome`, `prepare_revoke`, `apply`, `retry`, `cancel`"},
      {Value(Value::Object{{"action", "list"}, {"x", 1}}), "unknown field `x`, there are no fields"},
      {Value(Value::Object{{"action", "retry"}}), "missing field `operationId`"},
      {Value(Value::Array{"list", 1}), "invalid length 1, expected 0 elements in sequence"},
      // The array form names the variant it fell short of, and counts what
      // is left over against the variant's fields.
      {Value(Value::Array{"cancel"}),
       "invalid length 0, expected struct variant ContactPointRequest::Cancel with 1 element"},
      {Value(Value::Array{"prepare_enroll", "subject-1"}),
       "invalid length 1, expected struct variant ContactPointRequest::PrepareEnroll with 4 elements"},
      {Value(Value::Array{"retry", "op-1", "op-2"}), "invalid length 2, expected 1 element in sequence"},
      {Value(Value::Array{"read", "subject-1", Value::Array{"public", "family", "lane", Value()}, "x", "y"}),
       "invalid length 4, expected 2 elements in sequence"},
      {Value(Value::Array{"read", "subject-1", Value::Array{"public", "family", "lane"}}),
       "invalid length 3, expected struct ContactScope with 4 elements"},
      {Value(Value::Array{"read", "subject-1", Value::Array{"public", "family", "lane", Value(), "x"}}),
       "invalid length 5, expected 4 elements in sequence"},
      {Value(Value::Object{{"action", "read"}, {"scope", "public"}, {"subjectId", "s"}}),
       "invalid type: string \"public\", expected struct ContactScope"},
      // The tag comes first; then an unknown key before a missing one.
      {Value(Value::Object{{"subjectId", "s"}}), "missing field `action`"},
      {Value(Value::Object{{"action", "read"}, {"zzz", 1}}), "unknown field `zzz`, expected `subjectId` or `scope`"},
      {Value(Value::Object{{"action", "apply"}, {"a", 1}}),
       "unknown field `a`, expected one of `operationId`, `displayedReviewDigest`, `confirmation`"},
      {Value(Value::Object{{"action", "prepare_enroll"}}), "missing field `subjectId`"},
      {Value(Value::Object{{"action", "retry"}, {"operationId", Value()}}),
       "invalid type: null, expected a string"},
  };
  // Taken after setup, which may have recorded operations of its own; comparing with zero would
  // tie the test to what the fixture does.
  const std::size_t asked_before = operations_.size();
  for (const auto& c : cases) {
    EXPECT_EQ(contact(c.request).text, prefix + c.message) << json::write_compact(c.request);
  }
  EXPECT_EQ(run("native_public_contact_points", Value::Object{{"expectedDeviceAccountId", "dacc_1"}}).text,
            prefix + "command native_public_contact_points missing required key request");
  // The array form names its fields by position.
  auto read = read_contact_point_request(Value(Value::Array{"retry", "op-1"}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->action, "retry");
  EXPECT_EQ(read->operationId, "op-1");
  EXPECT_EQ(lock_.is_held(), false);
  EXPECT_EQ(operations_.size(), asked_before) << "no service was asked";
}

TEST_F(ContactPointCommands, ASecondOperationIsRefusedAtOnce) {
  // The hold stays in a local so that the lock is still taken while the command runs. The command
  // answers with a refusal and does not wait for it.
  auto hold = lock_.try_take();
  ASSERT_TRUE(hold);
  EXPECT_EQ(contact(Value(Value::Object{{"action", "list"}})).text, "A native account operation is already running.");
}

TEST_F(ContactPointCommands, AnUnreadableControllerStopsTheEnrollment) {
  // An entry is there but cannot be read: it is kept, not replaced.
  const std::string account = contacts::contact_controller_account(
      kIdentity.principalId, "subject-1", *json::read_value(contacts::kContactScope, kScope));
  const std::string garbage = "not a controller";
  // The entry is written under the account name derived from the same principal, subject and scope
  // as the preparation below. Under another name the enrollment would not meet it.
  ASSERT_TRUE(custody::write_stored_credential(
      store_, contacts::kContactApplicationId, account,
      SecretBytes{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size())}));
  EXPECT_EQ(contact(prepare("prepare_enroll", {point("p1")})).text, "Protected contact controller is invalid.");
  // No intent was requested and, as the next check shows, no preparation was stored, so the
  // refusal leaves nothing behind that would block later changes.
  EXPECT_EQ(contacts_.issued(), 0);
  EXPECT_FALSE(contacts::load_prepared_contact_mutation(owner()).value());
  auto kept = custody::read_stored_credential(store_, contacts::kContactApplicationId, account);
  ASSERT_TRUE(kept.found());
}

// An Actor answer that carries a secret-bearing field is refused whole, with
// its fixed sentence and nothing of what it held.
TEST_F(ContactPointCommands, AnAnswerCarryingSecretMaterialIsRefused) {
  // The answer has status 200 and an items list, so neither its status nor a missing list explains
  // the refusal. The secret sits one level down, inside another member, so looking at the
  // top-level names for it would not be enough.
  actor_.http().handle("POST", std::string(contacts::kContactPointsPath), [](const test_support::ReceivedRequest&) {
    return test_support::ScriptedAnswer::json(200, R"({"items":[],"recoveryKeys":{"privateKey":"k-123"}})");
  });
  const auto answer = contact(Value(Value::Object{{"action", "list"}}));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "The Actor contact response contains forbidden material.");
}

TEST_F(ContactPointCommands, ServiceWordsNeverReachThePerson) {
  // Free text takes the place of the short code the service normally gives. Such a code is shown
  // in the parentheses, as in the failed-intent test; this text is replaced there by a fixed one.
  contacts_.refusal_text = "Internal failure: database at 10.0.0.3 is down";
  contacts_.issue_failures = 1;
  EXPECT_EQ(contact(prepare("prepare_enroll", {point("p1")})).text,
            "Actor rejected the contact request (contact_request_rejected).");
}

// The actor service applied the change but its receipt does not check: the
// approval stays, and since the change can never be submitted again it may
// be discarded so that it blocks nothing.
TEST_F(ContactPointCommands, AnAppliedChangeWhoseReceiptFailsCanBeDiscarded) {
  const Value review = reviewed(prepare("prepare_enroll", {point("p1")}));
  contacts_.spoil_receipt = true;
  EXPECT_EQ(contact(apply(review, "APPROVE PUBLIC CONTACT POINT CHANGE")).text,
            "Actor returned an invalid immutable receipt.");
  auto pending = contacts::load_pending_contact_mutation(owner());
  // The first test is for a load that worked, the second for a record being there. Both must hold
  // before the record is dereferenced below.
  ASSERT_TRUE(pending && *pending);
  EXPECT_TRUE((*pending)->result.has_value());
  EXPECT_EQ(contacts_.applied(), 1);
  // The stored approval alone does not decide whether cancel is allowed: after a failed apply the
  // service has not made the change and cancel is refused, while here it has.
  auto discarded = contact(by_id("cancel", review.find("operationId")->as_string()));
  ASSERT_TRUE(discarded.ok) << discarded.text;
  EXPECT_FALSE(contacts::load_pending_contact_mutation(owner()).value());
}

// The host's signing check knows no rehome operation, so a rehome can be
// prepared and reviewed but never approved; the old controller stays.
TEST_F(ContactPointCommands, ARehomeIsReviewedButNotSigned) {
  enroll();
  const auto scope = *json::read_value(contacts::kContactScope, kScope);
  const auto before = contacts::load_contact_controller(store_, kIdentity.principalId, "subject-1", scope);
  // Stops the test if the controller cannot be loaded, since the value is dereferenced for the
  // comparison after the refused apply.
  ASSERT_TRUE(before) << before.error().message;
  const Value review = reviewed(prepare("prepare_rehome", {point("p3")}));
  EXPECT_EQ(review.find("review")->find("operation")->as_string(), "rehome");
  // The page is told the approval cannot happen here, and why.
  EXPECT_EQ(review.find("approvalAvailable")->as_bool(), false);
  EXPECT_EQ(review.find("approvalBlocker")->as_string(), "typed_contact_intent_signer_unavailable");
  // The phrase is the right one for a rehome, so the refusal comes from the approval step and not
  // from the confirmation check. No approval is stored, which is why the cancel below succeeds.
  EXPECT_EQ(contact(apply(review, "REHOME PUBLIC CONTACT POINT CONTROLLER")).text,
            "Protected contact approval was cancelled, locked, or expired.");
  EXPECT_EQ(contacts::load_contact_controller(store_, kIdentity.principalId, "subject-1", scope).value(), *before);
  auto cancelled = contact(by_id("cancel", review.find("operationId")->as_string()));
  EXPECT_TRUE(cancelled.ok) << cancelled.text;
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
