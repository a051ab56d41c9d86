// Reading a retained contact operation's signing intent and signing result
// back from text: every key known, none twice, none null, defaults only for
// the three trailing state texts and the chain network.

#include "core/keystead/contact_signing_records.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "tests/support/signing_intent_members.hpp"

namespace quillmarsh::keystead {
namespace {

using json::Value;

// Builds complete JSON records member by member, spoils one thing at a time and checks whether the
// reader takes the result. Contact intents are tried both as objects and as arrays, and so are the
// shorter signing results. This helper gives the contact mutation that completes an intent, and
// the other helpers turn the members into text and read it back. Most tests start from a record
// that is accepted, so a refusal can be put down to the one change.
Value binding() {
  return Value(Value::Object{{"operation", "enroll"},
                             {"principalId", "prn_alice"},
                             {"subjectId", "subject-1"},
                             {"scope", Value(Value::Object{{"kind", "public"},
                                                           {"runtimeFamilyId", "home"},
                                                           {"runtimeNetworkLaneId", "lane-1"}})},
                             {"controllerPublicKey", "key"},
                             {"proposedSetDigest", "sha256:x"},
                             {"proposedRevision", std::uint64_t{2}},
                             {"currentSetDigest", "sha256:y"},
                             {"currentRevision", std::uint64_t{1}},
                             {"platform", "linux"},
                             {"requestDigest", "sha256:z"}});
}

// Adds the contact mutation and the three trailing state texts to the shared members. The array
// test looks up all twenty names in this map, so none may be missing.
Value::Object intent_members() {
  Value::Object members = testing::signing_intent_members("contact_point_mutation", "");
  members.emplace("contactPointMutation", binding());
  members.emplace("state", "pending");
  members.emplace("consumedAt", "");
  members.emplace("cancelledAt", "");
  return members;
}

// The deserializer stops after one value, so the call to end() is what refuses text that follows
// it.
json::Read<ContactSigningIntent> read_intent(std::string_view text) {
  json::TextReader reader(text);
  auto intent = deserialize_contact_signing_intent(reader);
  if (intent) {
    if (auto end = reader.end(); !end) return std::unexpected(end.error());
  }
  return intent;
}

std::string text_of(Value::Object members) { return json::write_compact(Value(std::move(members))); }

TEST(ContactSigningIntentReading, ObjectFormRulesAndDefaults) {
  auto full = read_intent(text_of(intent_members()));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->state, "pending");

  auto members = intent_members();
  members.erase("state");
  members.erase("consumedAt");
  members.erase("cancelledAt");
  auto defaulted = read_intent(text_of(members));
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->state, "");
  // Only the state is put back, as empty text, and the result still equals the defaulted one.
  // After reading, an empty text and a missing key cannot be told apart.
  members["state"] = "";
  EXPECT_EQ(*read_intent(text_of(members)), *defaulted);

  auto network = intent_members();
  // Of the three network texts only the chain may be missing; a case further down leaves out the
  // runtime family and is refused.
  network["networkContext"] = Value(Value::Object{{"runtimeFamilyId", "home"}, {"runtimeNetworkLaneId", "lane"}});
  auto without_chain = read_intent(text_of(network));
  ASSERT_TRUE(without_chain);
  EXPECT_EQ(without_chain->networkContext.chainNetworkId, "");

  // Starts from fresh members each time and returns true when reading fails, so changes never add
  // up.
  const auto refused = [](auto change) {
    auto m = intent_members();
    change(m);
    return !read_intent(text_of(std::move(m)));
  };
  // The state may be absent but not null: the default stands in for a missing key only.
  EXPECT_TRUE(refused([](Value::Object& m) { m["state"] = Value(); }));
  EXPECT_TRUE(refused([](Value::Object& m) { m["extra"] = "x"; }));
  // Names are matched with their letter case, so "Nonce" beside the real "nonce" is an unknown
  // key.
  EXPECT_TRUE(refused([](Value::Object& m) { m["Nonce"] = Value(m["nonce"]); }));
  // Unknown keys are refused inside nested records too, not just at the top level.
  EXPECT_TRUE(refused([](Value::Object& m) {
    m["humanSummary"] = Value(Value::Object{{"title", "t"}, {"effect", "e"}, {"risk", ""}, {"more", ""}});
  }));
  // A flag must be a JSON boolean; neither the text "true" nor the number 1 is converted.
  EXPECT_TRUE(refused([](Value::Object& m) { m["requiresInteractiveApproval"] = "true"; }));
  EXPECT_TRUE(refused([](Value::Object& m) { m["requiresInteractiveApproval"] = std::uint64_t{1}; }));
  EXPECT_TRUE(refused([](Value::Object& m) {
    m["networkContext"] = Value(Value::Object{{"chainNetworkId", "c"}, {"runtimeNetworkLaneId", "lane"}});
  }));
  for (const auto* key : {"audience", "networkContext", "payloadHash", "humanSummary", "actorAttestation",
                          "contactPointMutation"}) {
    // None of the nested records has a default, so null fails, and so does a text in place of the
    // record.
    EXPECT_TRUE(refused([&](Value::Object& m) { m[key] = Value(); })) << key;
    EXPECT_TRUE(refused([&](Value::Object& m) { m[key] = "text"; })) << key;
  }
  // A key twice, even with the same value.
  auto text = text_of(intent_members());
  // The duplicate goes into the finished text, right after the opening brace, because the member
  // map cannot hold one key twice.
  text.insert(1, R"("nonce":"n",)");
  EXPECT_FALSE(read_intent(text));
}

// The nested records are named as the contact intent names them.
TEST(ContactSigningIntentReading, NestedRecordsAreNamedAsThisIntentNamesThem) {
  // The message for a wrong type includes the record's name, so renaming one of these records
  // changes what the caller sees.
  const struct {
    const char* key;
    const char* record;
  } rows[] = {
      {"audience", "struct IntentAudience"},       {"networkContext", "struct IntentNetwork"},
      {"payloadHash", "struct IntentHash"},        {"humanSummary", "struct IntentSummary"},
      {"actorAttestation", "struct IntentAttestation"},
  };
  for (const auto& row : rows) {
    auto m = intent_members();
    m[row.key] = "text";
    auto read = read_intent(text_of(std::move(m)));
    ASSERT_FALSE(read) << row.key;
    EXPECT_EQ(read.error().message, std::string("invalid type: string \"text\", expected ") + row.record) << row.key;
  }
}

TEST(ContactSigningIntentReading, ArrayForm) {
  // In array form the position alone tells what a value is, so this order is part of the format.
  const char* order[] = {"contract",     "intentId",       "actorHubId",   "actorRegistrationRef",
                         "requestedKeyRef", "requestedKeyClass", "operationKind", "audience",
                         "networkContext", "payloadHash",  "humanSummary", "requiresInteractiveApproval",
                         "nonce",        "createdAt",      "expiresAt",    "actorAttestation",
                         "contactPointMutation", "state",  "consumedAt",   "cancelledAt"};
  auto members = intent_members();
  // A nested record may be an array as well, here with its two values in order.
  members["audience"] = Value(Value::Array{Value("actor_hub"), Value("hub")});
  // Takes the first count members and fills up with extra texts beyond twenty, so 21 gives a full
  // intent plus one value too many.
  const auto array_of = [&](std::size_t count) {
    Value::Array values;
    for (std::size_t i = 0; i < count && i < 20; ++i) values.push_back(members.at(order[i]));
    while (values.size() < count) values.emplace_back("extra");
    return json::write_compact(Value(std::move(values)));
  };
  // Seventeen values end with the contact mutation and leave the three state texts to their
  // defaults. Sixteen would lack the mutation itself, which has none.
  for (std::size_t count : {17u, 18u, 19u, 20u}) EXPECT_TRUE(read_intent(array_of(count))) << count;
  for (std::size_t count : {16u, 21u}) EXPECT_FALSE(read_intent(array_of(count))) << count;
  // The outer array has the right length again, so the third audience value is what causes the
  // refusal.
  members["audience"] = Value(Value::Array{Value("actor_hub"), Value("hub"), Value("more")});
  EXPECT_FALSE(read_intent(array_of(20)));
}

TEST(ContactSigningResultReading, SevenTexts) {
  const Value::Object members{{"contract", "c"},   {"outcome", "approved"}, {"intentId", "ksi_1"}, {"intentHash", ""},
                              {"keyRef", "pk"},    {"publicKey", "p"},      {"signature", "s"}};
  const auto read = [](const std::string& text) {
    json::TextReader reader(text);
    return deserialize_contact_signing_result(reader);
  };
  EXPECT_TRUE(read(text_of(members)));
  // Each of the seven texts is required: it is removed once, then replaced by a number, a boolean,
  // null and an object in turn. Empty text is fine, as the intent hash shows.
  for (const auto& [key, value] : members) {
    auto missing = members;
    missing.erase(key);
    EXPECT_FALSE(read(text_of(missing))) << key;
    for (const Value& wrong : {Value(std::uint64_t{1}), Value(true), Value(), Value(Value::Object{})}) {
      auto typed = members;
      typed[key] = wrong;
      EXPECT_FALSE(read(text_of(typed))) << key;
    }
  }
  auto extra = members;
  // The result sent to the actor has a decision time, but this record does not know the key and
  // refuses it.
  extra["decidedAt"] = "2026-01-01T00:00:00Z";
  EXPECT_FALSE(read(text_of(extra)));
  // The same seven values are accepted by position; one fewer or one more is refused, as there are
  // no defaults here.
  EXPECT_TRUE(read(R"(["c","approved","ksi_1","","pk","p","s"])"));
  EXPECT_FALSE(read(R"(["c","approved","ksi_1","","pk","p"])"));
  EXPECT_FALSE(read(R"(["c","approved","ksi_1","","pk","p","s","x"])"));
  // All seven members are present, so the repeated contract key alone makes this fail, even with
  // equal values.
  EXPECT_FALSE(read(R"({"contract":"c","contract":"c","outcome":"approved","intentId":"i","intentHash":"",)"
                    R"("keyRef":"pk","publicKey":"p","signature":"s"})"));
}

}  // namespace
}  // namespace quillmarsh::keystead
