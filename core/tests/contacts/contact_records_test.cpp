// The contact records: written compactly in declaration order with absent
// optional fields as null, read back equal, and read in both forms with the
// record's own name in failures.

#include "core/contacts/contact_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// Record texts, written by hand or by the serializers, go through the readers, and the results are
// compared as whole records, as exact text or by a part of the error message. The builders below
// supply one complete controller, intent and pending record, and the tests bend these by editing
// text or parsed values. Text edits are used where the spelling itself matters, such as a number
// out of range or a repeated key. Objects and positional arrays are both tried, because the
// readers take either but treat omitted optional fields differently.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// The negative epoch shows that the record keeps a signed number and that neither writing nor
// reading limits its range. The scope has no contextId, so the written text must show it as null.
ControllerRecord controller() {
  return ControllerRecord{std::string(kControllerRecordContract),
                          kDigest,
                          "subject-1",
                          ContactScope{"public", "home", "lane-1", std::nullopt},
                          kDigest,
                          -3,
                          SecretString("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")};
}

// Leaves out currentSetDigest and the scope's contextId, both optional in object form, so each
// record that embeds this intent also covers absent fields inside nested objects.
std::string intent_text() {
  return R"({"contract":"c","intentId":"ksi_1","actorHubId":"hub","actorRegistrationRef":"reg",)"
         R"("requestedKeyRef":"pk","requestedKeyClass":"device_manager","operationKind":"contact_point_mutation",)"
         R"("audience":{"kind":"actor_hub","id":"hub"},)"
         R"("networkContext":{"chainNetworkId":"chain","runtimeFamilyId":"home","runtimeNetworkLaneId":"lane"},)"
         R"("payloadHash":{"algorithm":"sha256","value":"v"},"humanSummary":{"title":"t","effect":"e","risk":""},)"
         R"("requiresInteractiveApproval":true,"nonce":"n","createdAt":"2026-01-01T00:00:00Z",)"
         R"("expiresAt":"2026-01-01T00:05:00Z","actorAttestation":{"algorithm":"Ed25519","keyId":"k","signature":"s"},)"
         R"("contactPointMutation":{"operation":"enroll","principalId":"prn","subjectId":"subject-1",)"
         R"("scope":{"kind":"public","runtimeFamilyId":"home","runtimeNetworkLaneId":"lane-1"},)"
         R"("controllerPublicKey":"key","proposedSetDigest":"sha256:x","proposedRevision":2,)"
         R"("currentRevision":0,"platform":"linux","requestDigest":"sha256:z"}})";
}

// Ends without the closing brace so that a test can add its own tail, either just the brace or
// further members before it. The request holds arbitrary JSON with its members out of name order,
// as it has no fixed shape.
std::string pending_prefix() {
  return R"({"contract":"quillmarsh.desktop.contact-point-pending.v1","operationId":"op-1","accountDigest":"a",)"
         R"("principalDigest":"p","actorOrigin":"https://actor.example","appInstanceId":"inst-1",)"
         R"("request":{"b":1,"a":[true,null]},"intent":)" +
         intent_text() + R"(,"review":null,"reviewDigest":"d")";
}

TEST(ControllerRecordText, WritesDeclarationOrderAndReadsBackEqual) {
  const auto text = serialize_controller_record(controller());
  // The whole text is compared, which fixes the member order. Here contextId closes the scope,
  // whereas the scope written through a JSON value, as in the scope test below, has it first.
  EXPECT_EQ(text,
            R"({"contract":"quillmarsh.desktop.contact-controller.v1","principalDigest":")" + kDigest +
                R"(","subjectId":"subject-1","scope":{"kind":"public","runtimeFamilyId":"home",)"
                R"("runtimeNetworkLaneId":"lane-1","contextId":null},"anchorRef":")" +
                kDigest + R"(","authorityEpoch":-3,"seedBase64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  auto back = deserialize_controller_record(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, controller());
}

// The controller record as its credential-store entry holds it: the
// authority epoch's signed 64-bit bounds, a repeated key, the first missing
// field in declaration order, a scope that is null, and what may follow the
// object.
TEST(ControllerRecordText, ReadingEdges) {
  // The starting point for the rows; each changes one aspect of this text, so a refusal can be put
  // down to that change.
  const std::string written = serialize_controller_record(controller());
  // Replaces characters instead of setting a value, because forms such as 1.0, 1e3 or a number
  // beyond 64 bits must reach the reader exactly as spelled. If the serializer stopped writing the
  // epoch in this form, find would return npos and replace would throw instead of passing quietly.
  const auto with_epoch = [&](const std::string& epoch) {
    std::string text = written;
    const std::string at = R"("authorityEpoch":-3)";
    return text.replace(text.find(at), at.size(), R"("authorityEpoch":)" + epoch);
  };
  // Rewriting the parsed value also puts the remaining members in name order, so these rows show
  // in addition that the reader does not depend on the order of members.
  const auto without = [&](std::initializer_list<std::string_view> members) {
    auto value = *json::parse(written);
    for (auto member : members) value.as_object().erase(std::string(member));
    return json::write_compact(value);
  };
  // The text without its outer braces, so that a second subjectId can be appended as text;
  // assigning to a parsed object by key would replace the first one.
  const std::string inner = written.substr(1, written.size() - 2);
  // The error is only a part of the message to look for, which leaves the rest of the wording
  // free. For the number rows it is just the word "expected", common to several kinds of refusal.
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: read
    // Only the two bound rows set it. The row with trailing white space keeps the epoch of the
    // untouched record, and refused rows do not use it.
    std::int64_t epoch = -3;
  } rows[] = {
      {"the largest epoch", with_epoch("9223372036854775807"), "", INT64_MAX},
      {"the smallest epoch", with_epoch("-9223372036854775808"), "", INT64_MIN},
      {"an epoch one past the largest", with_epoch("9223372036854775808"), "expected"},
      {"an epoch one below the smallest", with_epoch("-9223372036854775809"), "expected"},
      {"an epoch with a fraction", with_epoch("1.0"), "expected"},
      {"an epoch with an exponent", with_epoch("1e3"), "expected"},
      {"an epoch written as text", with_epoch(R"("1")"), "expected"},
      {"subjectId twice with one value", "{" + inner + R"(,"subjectId":"subject-1"})", "duplicate field `subjectId`"},
      {"no seed", without({"seedBase64"}), "missing field `seedBase64`"},
      {"no contract and no seed", without({"contract", "seedBase64"}), "missing field `contract`"},
      {"a null scope",
       [&] {
         // A scope that is present but null is a type error and not a missing field. The lambda is
         // called on the spot because the row needs the finished text.
         auto value = *json::parse(written);
         value.as_object()["scope"] = json::Value();
         return json::write_compact(value);
       }(),
       "invalid type: null, expected struct ContactScope"},
      {"a line feed and spaces after it", written + "\n  ", ""},
      {"a character after it", written + "\nx", "trailing characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = deserialize_controller_record(row.text);
    // Rows that read must also keep the exact epoch: 9223372036854775807 comes back as INT64_MAX,
    // while one more is refused and does not wrap round to a negative number.
    if (row.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->authorityEpoch, row.epoch);
      // Checks a second field, so that a row which reads is known to have filled more than the
      // epoch.
      EXPECT_EQ(read->subjectId, "subject-1");
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message.find(row.error), std::string::npos) << read.error().message;
    }
  }
}

// An object may omit contextId, but an array may not: with three elements the reader cannot finish
// a struct of four, although the missing one is optional.
TEST(ContactScopeText, ReadingRules) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view message_part;
  };
  const Case cases[] = {
      {R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"})", true, ""},
      {R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","contextId":null})", true, ""},
      {R"(["context","f","l","c"])", true, ""},
      {R"(["public","f","l"])", false, "struct ContactScope with 4 elements"},
      {R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","note":1})", false, "unknown field `note`"},
      {R"({"kind":"public","kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"})", false,
       "duplicate field `kind`"},
      {R"({"kind":"public","runtimeFamilyId":"f"})", false, "missing field `runtimeNetworkLaneId`"},
      {R"("public")", false, "struct ContactScope"},
      {R"({"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"} x)", false, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = deserialize_contact_scope(c.text);
    EXPECT_EQ(read.has_value(), c.ok);
    if (!read) {
      // Rows that should read have an empty part, which is found in any message; if one of them
      // failed, the comparison of has_value above would report it.
      EXPECT_NE(read.error().message.find(c.message_part), std::string::npos) << read.error().message;
    }
  }
  // Writing the scope as a JSON value sorts the members by name and still includes the absent
  // contextId as null.
  EXPECT_EQ(json::write_compact(serialize_contact_scope({"public", "f", "l", std::nullopt})),
            R"({"contextId":null,"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"})");
}

TEST(ContactIntentBindingText, CurrentSetIsOptionalAndRevisionsAreIntegers) {
  // Stops right before the value of proposedRevision, so each case begins with that value. The
  // first one, for instance, continues with 2 and then currentRevision 1.
  const std::string head =
      R"({"operation":"enroll","principalId":"p","subjectId":"s",)"
      R"("scope":{"kind":"public","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"},)"
      R"("controllerPublicKey":"k","proposedSetDigest":"d","proposedRevision":)";
  struct Case {
    std::string text;
    bool ok;
    std::string_view message_part;
  };
  // The number -2 is read, so the reader checks the type and not the range, yet 2.0 is refused
  // despite its whole value. In the last row the array has ten elements and lacks only the final
  // requestDigest; the null in eighth place is the absent currentSetDigest.
  const Case cases[] = {
      {head + R"(2,"currentRevision":1,"platform":"linux","requestDigest":"r"})", true, ""},
      {head + R"(-2,"currentSetDigest":null,"currentRevision":1,"platform":"linux","requestDigest":"r"})", true, ""},
      {head + R"(2.0,"currentRevision":1,"platform":"linux","requestDigest":"r"})", false, "invalid type"},
      {head + R"("2","currentRevision":1,"platform":"linux","requestDigest":"r"})", false, "invalid type"},
      {head + R"(2,"platform":"linux","requestDigest":"r"})", false, "missing field `currentRevision`"},
      {head + R"(2,"currentRevision":1,"platform":"linux","requestDigest":"r","note":""})", false,
       "unknown field `note`"},
      {R"(["enroll","p","s",["public","f","l",null],"k","d",2,null,1,"linux"])", false,
       "struct ContactIntentBinding with 11 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = deserialize_contact_intent_binding(c.text);
    EXPECT_EQ(read.has_value(), c.ok);
    if (!read) {
      EXPECT_NE(read.error().message.find(c.message_part), std::string::npos) << read.error().message;
    }
  }
  // Takes the first case again, which never mentions currentSetDigest.
  auto read = deserialize_contact_intent_binding(cases[0].text);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->currentSetDigest);
  const auto written = serialize_contact_intent_binding(*read);
  // The absent digest is written as null between the two revisions, its place in the declaration,
  // so reading and writing back does not reproduce the shorter input.
  EXPECT_NE(written.find(R"("proposedRevision":2,"currentSetDigest":null,"currentRevision":1)"), std::string::npos)
      << written;
}

TEST(PendingMutationText, OptionalTailAndRoundTrip) {
  // The first tail leaves both trailing members out and the second spells them as null; the reader
  // must give the same empty fields for both.
  for (const std::string& tail : {std::string("}"), std::string(R"(,"result":null,"replacementController":null})")}) {
    SCOPED_TRACE(tail);
    auto read = deserialize_pending_mutation(pending_prefix() + tail);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->result);
    EXPECT_FALSE(read->replacementController);
    EXPECT_TRUE(read->review.is_null());
    const auto written = serialize_pending_mutation(*read);
    // Both members are written even when the input had neither. This is why the round trip below
    // compares records and not texts.
    EXPECT_TRUE(written.ends_with(R"("result":null,"replacementController":null})")) << written;
    auto again = deserialize_pending_mutation(written);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *read);
  }
  // Review is required although any value, null included, is taken for it.
  std::string without_review = pending_prefix();
  // The 14 characters are the comma, the quoted name, the colon and null (1 + 8 + 1 + 4). Taking
  // the comma along keeps the rest valid JSON, so the failure is about the field and not the
  // syntax. The closing quote in the pattern keeps it from matching reviewDigest.
  without_review.replace(without_review.find(R"(,"review":null)"), 14, "");
  auto missing = deserialize_pending_mutation(without_review + "}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `review`"), std::string::npos);
  // An intent without its binding fails the whole record.
  std::string no_binding = pending_prefix();
  // The 22 characters are the 20 letters of the name and its two quotes. Renaming the key leaves
  // the JSON well formed but takes away a required member of the nested intent and adds one it
  // does not know.
  no_binding.replace(no_binding.find(R"("contactPointMutation")"), 22, R"("contactPointMutationX")");
  EXPECT_FALSE(deserialize_pending_mutation(no_binding + "}"));
}

TEST(PreparedMutationText, ReadsBothFormsAndRefusesStrangers) {
  // Fills the fields in declaration order, the same order the positional form uses. The scope has
  // a contextId and the controller is present, so this round trip covers the optional fields that
  // other tests leave empty.
  PreparedMutation prepared{std::string(kPreparedMutationContract),
                            "op-1",
                            "a",
                            "p",
                            "https://actor.example",
                            "inst-1",
                            "rehome",
                            "subject-1",
                            ContactScope{"context", "home", "lane", "ctx"},
                            Value(Value::Object{{"x", Value(std::uint64_t{1})}}),
                            controller()};
  const auto text = serialize_prepared_mutation(prepared);
  auto back = deserialize_prepared_mutation(text);
  ASSERT_TRUE(back) << back.error().message;
  // Equality includes the nested replacement controller and the free-form request, so a field
  // dropped on either side would show here.
  EXPECT_EQ(*back, prepared);

  // The positional form may leave off the trailing controller only.
  auto positional = deserialize_prepared_mutation(
      R"(["c","op","a","p","o","i","enroll","s",["public","f","l",null],{"k":1}])");
  ASSERT_TRUE(positional) << positional.error().message;
  // Ten of the eleven elements were given; the missing last one is read as no controller.
  EXPECT_FALSE(positional->replacementController);
  // One element fewer than the form above, so the request itself is missing. The message still
  // counts all eleven fields, the optional one included.
  auto short_form = deserialize_prepared_mutation(R"(["c","op","a","p","o","i","enroll","s",["public","f","l",null]])");
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().message.find("struct PreparedMutation with 11 elements"), std::string::npos)
      << short_form.error().message;

  std::string with_status = text;
  // Position 1 is just behind the opening brace. The inserted member brings its own comma, so the
  // object stays valid JSON and the unknown name is the only thing wrong.
  with_status.insert(1, R"("status":"x",)");
  auto stranger = deserialize_prepared_mutation(with_status);
  ASSERT_FALSE(stranger);
  EXPECT_NE(stranger.error().message.find("unknown field `status`"), std::string::npos);
}

}  // namespace
}  // namespace quillmarsh::contacts
