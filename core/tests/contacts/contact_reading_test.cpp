// The reading contact-point actions against a loopback actor service: the
// list with the retained change of the selected account, one record, and the
// verification material of a live set signed by the controller held here.

#include "core/contacts/contact_reading.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "core/contacts/contact_point_set.hpp"
#include "core/contacts/contact_preparation.hpp"
#include "core/contacts/contact_input_rules.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;
using test_support::FakeHttpService;
using test_support::ScriptedAnswer;

// A scripted HTTP service answers the list and read calls, and a test scripts an answer before the
// call that is to receive it. Records in those answers come from a real enrolment into the same
// in-memory store that the owner uses, so their signatures belong to a controller found there.
// Retained changes are written to that store as well, which lets the list combine what the service
// sends with what is kept locally. The clock stands still at the time below.
constexpr std::int64_t kReadNow = 1'800'000'000;
const ContactScope kReadScope{"public", "home", "lane-1", std::nullopt};

class ContactReading : public ::testing::Test {
 protected:
  // Both callbacks succeed unconditionally, so the refusals tested here come from the arguments or
  // the scripted answer and not from a missing proof or host registration.
  ContactReading() {
    lifecycle_.proof = [](std::string_view, std::string_view, std::string_view) -> Outcome<std::string> {
      return std::string("proof");
    };
    lifecycle_.recheck_host_registration = []() -> Outcome<void> { return {}; };
  }

  // A record signed by a controller this installation holds.
  Value held_record(bool disabled = false) {
    // Only the signed set is taken from the enrolment request; the disabled flag is put beside it,
    // outside the signature, so either state can be made from an equally valid set. The expiry
    // lies 3600 seconds after the fixed clock, which keeps the set live.
    ContactPreparationEnvironment environment;
    environment.clock = &clock_;
    const std::vector<ContactPointInput> points{
        {"p1", "actor-1", "https://one.example", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
    auto request =
        prepare_contact_enroll(store_, "prn_1", "subject-1", kReadScope, points, kReadNow + 3600, environment);
    EXPECT_TRUE(request);
    return Value(Value::Object{{"disabled", disabled}, {"set", *request->find("set")}});
  }
  // A null cursor means there is no further page; passing any other value imitates a service that
  // has more to send.
  void answer_list(Value::Array items, Value next = Value()) {
    actor_.answer("POST", std::string(kContactPointsPath),
                  ScriptedAnswer::json(200, json::write_compact(Value(Value::Object{
                                                {"contract", std::string(kListContract)},
                                                {"items", Value(std::move(items))},
                                                {"nextCursor", std::move(next)}}))));
  }
  void answer_read(const Value& item) {
    // Same method and path as the list answer, so scripting a read takes the place of a list
    // scripted earlier and the contract in the body tells the two apart.
    actor_.answer("POST", std::string(kContactPointsPath),
                  ScriptedAnswer::json(200, json::write_compact(Value(
                                                Value::Object{{"contract", std::string(kReadContract)}, {"item", item}}))));
  }
  // Only the account varies. Principal, origin and app instance are copied from owner_, because a
  // retained change that differs in principal or origin is refused as foreign before its account
  // matters.
  PendingMutation pending_of(std::string account) const {
    PendingMutation p;
    p.contract = std::string(kPendingMutationContract);
    p.operationId = "op-pending";
    p.accountDigest = contact_account_digest(account);
    p.principalDigest = contact_principal_digest("prn_1");
    p.actorOrigin = owner_.actorOrigin;
    p.appInstanceId = owner_.appInstanceId;
    // Four minutes after kReadNow, which is 08:00:00 on that day, so the intent is still live.
    p.intent.expiresAt = "2027-01-15T08:04:00Z";
    p.intent.contactPointMutation.operation = "advance";
    p.reviewDigest = "sha256:" + std::string(64, 'r');
    return p;
  }
  // A prepared change has no intent and no review digest yet, so the list has to show it without
  // them.
  PreparedMutation prepared_of(std::string account) const {
    PreparedMutation p;
    p.contract = std::string(kPreparedMutationContract);
    p.operationId = "op-prepared";
    p.accountDigest = contact_account_digest(account);
    p.principalDigest = contact_principal_digest("prn_1");
    p.actorOrigin = owner_.actorOrigin;
    p.appInstanceId = owner_.appInstanceId;
    p.operation = "revoke";
    return p;
  }

  // Declared before lifecycle_, whose URL is built from the address this service listens on.
  FakeHttpService actor_;
  ContactLifecycleContext lifecycle_{*Url::parse(actor_.base_url() + "/"), {}, {},
                                     services::default_http_client_settings(std::chrono::milliseconds(20000))};
  // The map, the store over it, the owner and the context each need the one before, so their order
  // here matters.
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(map_);
  // The origin differs from the loopback URL on purpose of the data: it is matched against
  // retained changes, while requests go to the URL in lifecycle_.
  ContactOwner owner_{store_, "prn_1", "https://actor.example", "inst-1"};
  ContactReadContext context_{lifecycle_, owner_};
  ManualClock clock_{UtcTime::from_unix_seconds(kReadNow)};
};

TEST_F(ContactReading, ListSendsOnePageAndShowsTheSelectedAccountsChange) {
  answer_list({});
  auto empty = list_contact_points(context_, "acct-1");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->pending);
  auto sent = json::parse(actor_.requests().back().body);
  ASSERT_TRUE(sent);
  // Parsing and rewriting puts the members in name order, so the comparison does not depend on the
  // order in which they were sent. One page of 64 is asked for, from the start.
  EXPECT_EQ(json::write_compact(*sent),
            R"({"contract":"quillmarsh.actor.contact-point-management.v1","cursor":null,"limit":64,)"
            R"("operation":"list","principalId":"prn_1"})");

  // A pending change of another account is skipped; the prepared one of
  // this account shows, still awaiting its review.
  ASSERT_TRUE(store_pending_contact_mutation(owner_, pending_of("acct-2")));
  ASSERT_TRUE(store_prepared_contact_mutation(owner_, prepared_of("acct-1")));
  auto listed = list_contact_points(context_, "acct-1");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->pending);
  // No review exists at this stage, so the digest shown is the prefix with 64 zeros and the state
  // says that the review is awaited.
  EXPECT_EQ(*listed->pending, (PendingContactOperation{"op-prepared", "sha256:" + std::string(64, '0'), "revoke",
                                                       std::string(kAwaitingReview)}));
  // Overwrites the change of acct-2, since an app instance has one pending slot. Both stages now
  // belong to acct-1, and the pending one is shown in preference to the prepared one.
  ASSERT_TRUE(store_pending_contact_mutation(owner_, pending_of("acct-1")));
  listed = list_contact_points(context_, "acct-1");
  ASSERT_TRUE(listed && listed->pending);
  EXPECT_EQ(listed->pending->operationId, "op-pending");
  EXPECT_EQ(listed->pending->intentExpiresAt, "2027-01-15T08:04:00Z");
}

TEST_F(ContactReading, ListAnswersThatAreRefused) {
  const Value record = held_record();
  // Exactly the page limit is accepted, even though it is the same record 64 times; the first case
  // below goes one over.
  answer_list(Value::Array(64, record));
  EXPECT_TRUE(list_contact_points(context_, "acct-1"));
  // The answer is a function so that it is scripted just before its own list call; scripting them
  // all up front would leave only the last in force.
  struct Case {
    const char* name;
    std::function<void()> answer;
    std::string_view error;
  };
  const Case cases[] = {
      {"65 items", [&] { answer_list(Value::Array(65, record)); }, kInvalidContactList},
      {"a further page", [&] { answer_list({}, Value("next")); }, kInvalidContactList},
      {"fourth member",
       [&] {
         // An unexpected member is reported against the response as a whole, not against the list,
         // although the items are an empty array.
         actor_.answer("POST", std::string(kContactPointsPath),
                       ScriptedAnswer::json(200, R"({"contract":"x","items":[],"nextCursor":null,"more":1})"));
       },
       kInvalidContactResponse},
      {"a bad record",
       [&] {
         // Works on a copy, as the other cases share the record. The enrolled set has revision 1,
         // and writing 2 afterwards leaves its digest and signature as they were.
         Value bad = record;
         bad.as_object()["set"].as_object()["revision"] = 2;
         answer_list({bad});
       },
       kInvalidPublicContactRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    auto listed = list_contact_points(context_, "acct-1");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, c.error);
  }
}

TEST_F(ContactReading, ReadAndVerificationMaterial) {
  const Value record = held_record();
  // One scripted answer serves both the plain read and the verification call that follows.
  answer_read(record);
  auto read = read_contact_point(context_, "subject-1", kReadScope);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, record);
  auto material = contact_point_verification_material(context_, "subject-1", kReadScope, clock_);
  ASSERT_TRUE(material) << material.error().message;
  EXPECT_EQ(material->item, record);

  // The record is well signed but disabled, so it could be read; only sharing its verification
  // material is refused.
  answer_read(held_record(true));
  EXPECT_EQ(contact_point_verification_material(context_, "subject-1", kReadScope, clock_).error().message,
            kOnlyCurrentPointsShared);
  // The space makes the id invalid. The disabled record is still scripted, yet the id error is the
  // one returned, so the id is checked ahead of the record's state.
  EXPECT_EQ(contact_point_verification_material(context_, "subject 1", kReadScope, clock_).error().message,
            kBoundedIdRequired);
  // The item is the valid record from the start of the test, so the wrong contract is the only
  // reason for the refusal.
  actor_.answer("POST", std::string(kContactPointsPath),
                ScriptedAnswer::json(200, json::write_compact(Value(Value::Object{{"contract", "x"}, {"item", record}}))));
  EXPECT_EQ(read_contact_point(context_, "subject-1", kReadScope).error().message, kInvalidContactRecord);
}

}  // namespace
}  // namespace quillmarsh::contacts
