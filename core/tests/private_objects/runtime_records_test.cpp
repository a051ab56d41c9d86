// Reading the actor service's runtime private-object recipient and subjects.

#include "core/private_objects/runtime_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/record_check_documents.hpp"

namespace quillmarsh::private_objects {
namespace {

using test_docs::parse;
using test_docs::with;
using test_docs::without;

// Feeds hand-built JSON to the readers of the recipient and subjects answers and compares the
// resulting fields or the exact error text. The builders return a sound document as a new value on
// every call, and with() and without() derive the broken ones from it, so a refusal can be traced
// to the change that was made. No state is shared between the tests.
json::Value recipient() {
  return parse(R"({"recipientRef":"rcp-1","subjectId":"sub-1","runtimeFamilyId":"family-1",
      "runtimeNetworkLaneId":"lane-1","algorithm":"x25519-hkdf-sha256-aes256gcm","publicKeySpki":"MCowBQYDK2VuAyEA"})");
}

// Takes any JSON value as the key, so a null or an array can be put where the object belongs.
json::Value recipient_response(json::Value key = recipient()) {
  json::Value::Object o;
  o.emplace("recipientKey", std::move(key));
  return json::Value(std::move(o));
}

// The subjects are given as JSON text that replaces the empty array. The same holds for the other
// uses of with(): a string value needs its own quotes, as in R"("ok")", while 25519 without them
// is a number.
json::Value subjects_response(std::string_view subjects = R"([{"subjectKind":"person","subjectId":"sub-1"},
      {"subjectKind":"device","subjectId":"sub-2"}])") {
  return with(parse(R"({"contract":"quillmarsh.runtime-private-object-subjects.v1","principalId":"prn-1",
      "runtimeFamilyId":"family-1","runtimeNetworkLaneId":"lane-1","subjects":[]})"),
              "subjects", subjects);
}

// Listed in the order the array form uses for its elements, since the message for an unknown field
// names the fields in that order.
const std::string kRecipientKeys =
    "`recipientRef`, `subjectId`, `runtimeFamilyId`, `runtimeNetworkLaneId`, `algorithm`, `publicKeySpki`";

TEST(RuntimePrivateObjectRecords, ReadsTheAnswers) {
  auto r = read_runtime_private_object_recipient_response_from_json_value(recipient_response());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->recipientKey.recipientRef, "rcp-1");
  EXPECT_EQ(r->recipientKey.publicKeySpki, "MCowBQYDK2VuAyEA");

  auto s = read_runtime_private_object_subjects_response_from_json_value(subjects_response());
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->subjects.size(), 2u);
  // Checking the second element shows that the list keeps its order and that the entries are not
  // mixed up.
  EXPECT_EQ(s->subjects[1].subjectKind, "device");
  EXPECT_EQ(s->subjects[1].subjectId, "sub-2");

  // No subjects is a valid answer, not an error.
  auto empty = read_runtime_private_object_subjects_response_from_json_value(subjects_response("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->subjects.empty());
}

TEST(RuntimePrivateObjectRecords, ArrayFormReadsLikeTheObject) {
  // The array has no names, so position alone decides which field gets a value. All six are
  // strings, and two swapped fields would still read without error; the comparison with the object
  // form is what catches that.
  auto from_array = read_runtime_private_object_recipient_from_json_value(
      parse(R"(["rcp-1","sub-1","family-1","lane-1","x25519-hkdf-sha256-aes256gcm","MCowBQYDK2VuAyEA"])"));
  auto from_object = read_runtime_private_object_recipient_from_json_value(recipient());
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message;
  ASSERT_TRUE(from_object.has_value());
  EXPECT_EQ(*from_array, *from_object);

  auto subject = read_runtime_private_object_subject_from_json_value(parse(R"(["person","sub-1"])"));
  ASSERT_TRUE(subject.has_value());
  EXPECT_EQ(subject->subjectId, "sub-1");
}

TEST(RuntimePrivateObjectRecords, RefusedDocumentsWithTheirMessages) {
  struct Case {
    const char* what;
    json::Value doc;
    std::string message;
    bool subjects;  // read as the subjects answer, else as the recipient answer
  };
  // The wording depends on the failure. An unknown field is answered with the known ones: one name
  // alone, two joined by "or", more after "one of". A wrong type names the kind found, with its
  // value for a number, string or boolean but not for null or a map. An array of the wrong length
  // gives both the length found and the length expected.
  const std::vector<Case> cases = {
      {"recipient key without publicKeySpki", recipient_response(without(recipient(), "publicKeySpki")),
       "missing field `publicKeySpki`", false},
      {"recipient key with an extra key", recipient_response(with(recipient(), "keyId", R"("k")")),
       "unknown field `keyId`, expected one of " + kRecipientKeys, false},
      {"recipient key as an array of five",
       recipient_response(parse(R"(["rcp-1","sub-1","family-1","lane-1","alg"])")),
       "invalid length 5, expected struct RuntimePrivateObjectRecipient with 6 elements", false},
      {"recipient key as null", recipient_response(json::Value()),
       "invalid type: null, expected struct RuntimePrivateObjectRecipient", false},
      {"algorithm as a number", recipient_response(with(recipient(), "algorithm", "25519")),
       "invalid type: integer `25519`, expected a string", false},
      {"answer without recipientKey", parse("{}"), "missing field `recipientKey`", false},
      {"answer with another key", with(recipient_response(), "status", R"("ok")"),
       "unknown field `status`, expected `recipientKey`", false},
      {"a subject with an extra key",
       subjects_response(R"([{"subjectKind":"person","subjectId":"sub-1","label":"me"}])"),
       "unknown field `label`, expected `subjectKind` or `subjectId`", true},
      {"a subject without its id", subjects_response(R"([{"subjectKind":"person"}])"),
       "missing field `subjectId`", true},
      {"subjects as an object", subjects_response("{}"), "invalid type: map, expected a sequence", true},
      {"a subject as a string", subjects_response(R"(["sub-1"])"),
       "invalid type: string \"sub-1\", expected struct RuntimePrivateObjectSubject", true},
      {"contract missing", without(subjects_response(), "contract"), "missing field `contract`", true},
      {"principalId as a boolean", with(subjects_response(), "principalId", "false"),
       "invalid type: boolean `false`, expected a string", true},
      {"unknown key in the subjects answer", with(subjects_response(), "cursor", "null"),
       "unknown field `cursor`, expected one of `contract`, `principalId`, `runtimeFamilyId`, "
       "`runtimeNetworkLaneId`, `subjects`",
       true},
  };
  for (const auto& c : cases) {
    // Declared outside the branches because the two readers return different types; just the
    // message is common to both.
    std::string got_message;
    if (c.subjects) {
      auto got = read_runtime_private_object_subjects_response_from_json_value(c.doc);
      // Fatal, because error() may not be asked of a successful result. It ends the whole test, so
      // later cases do not run after a document is wrongly accepted.
      ASSERT_FALSE(got.has_value()) << c.what;
      got_message = got.error().message;
    } else {
      auto got = read_runtime_private_object_recipient_response_from_json_value(c.doc);
      ASSERT_FALSE(got.has_value()) << c.what;
      got_message = got.error().message;
    }
    EXPECT_EQ(got_message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace quillmarsh::private_objects
