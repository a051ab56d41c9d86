// Reading the protected-profile enrollment records in both forms: every key
// known and required, other keys refused with the record's names, and nested
// records read by their own rules whatever form their container has.

#include "core/protected_profile/enrollment_records.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "tests/support/signing_intent_members.hpp"

namespace quillmarsh::protected_profile {
namespace {

using json::Value;

// Builds one record in object form and in array form, reads both through the same descriptor and
// compares the results, then feeds in malformed values and compares the exact error text. The
// small builders supply well-formed pieces that the tests nest in containers of either form. Array
// forms carry no keys, so the position of an element alone decides which field it lands in.
// error_of turns a refused read into its message, which lets the refusal table hold plain strings.
Value summary() {
  return Value(Value::Object{{"enrollmentId", "enr-1"},
                             {"memberId", "member-2"},
                             {"proposalDigest", "sha256:" + std::string(64, 'a')},
                             {"receivedAt", std::uint64_t{100}},
                             {"expiresAt", std::uint64_t{200}}});
}

// The positions stand for enrollmentId, memberId, memberRole, effect, expiresAt and
// enrollmentExpiresAt. The two times differ so that a swap would show: the first test expects
// enrollmentExpiresAt to be 400, the sixth element.
Value review_array() {
  return Value(Value::Array{Value("enr-1"), Value("member-2"), Value("voter"), Value("Adds a voter."),
                            Value(std::uint64_t{300}), Value(std::uint64_t{400})});
}

// Puts the enrollment member on top of the shared signing intent members. consentJson is itself
// text, a string holding the two characters {}, and is not a nested object.
Value intent() {
  Value::Object members = testing::signing_intent_members("protected_profile_enrollment", "high");
  members.emplace("protectedProfileEnrollment",
                  Value(Value::Object{{"enrollmentId", "enr-1"},
                                      {"localApprovingPrincipalId", "prn_alice"},
                                      {"memberId", "member-2"},
                                      {"proposalDigest", "sha256:" + std::string(64, 'a')},
                                      {"initialClosureDigest", "sha256:" + std::string(64, 'b')},
                                      {"controllerPublicKey", "p256:x963:key"},
                                      {"consentJson", "{}"}}));
  return Value(std::move(members));
}

// Gives the word "read" for an accepted value, so a row whose refusal stops working fails with a
// readable mismatch and error() is not called on a successful result.
template <class T>
std::string error_of(const json::RecordDesc<T>& desc, const Value& value) {
  auto read = json::read_value(desc, value);
  return read ? std::string("read") : read.error().message;
}

TEST(ProtectedEnrollmentRecordForms, ObjectAndArrayFormsReadTheSameRecord) {
  // The object form of the list, holding one summary that is also an object. It is the reference
  // that the array form is compared with.
  auto list = json::read_value(kProtectedProfileEnrollmentProposalList,
                               Value(Value::Object{{"contract", std::string(kProposalListContract)},
                                                   {"proposals", Value(Value::Array{summary()})}}));
  ASSERT_TRUE(list) << list.error().message;
  // Asserted and not just expected, because the next line indexes the first element.
  ASSERT_EQ(list->proposals.size(), 1u);
  // receivedAt is 100 and expiresAt is 200 in the summary, so this also shows that the two times
  // were not exchanged.
  EXPECT_EQ(list->proposals[0].receivedAt, 100);
  // The same list as arrays all the way down.
  auto as_arrays = json::read_value(
      kProtectedProfileEnrollmentProposalList,
      Value(Value::Array{Value(std::string(kProposalListContract)),
                         Value(Value::Array{Value(Value::Array{Value("enr-1"), Value("member-2"),
                                                               Value("sha256:" + std::string(64, 'a')),
                                                               Value(std::uint64_t{100}), Value(std::uint64_t{200})})})}));
  ASSERT_TRUE(as_arrays) << as_arrays.error().message;
  // Compares the whole record, so a value placed in the wrong field by position shows up here.
  // With the last two elements exchanged, receivedAt would be 200 against 100.
  EXPECT_EQ(*as_arrays, *list);

  // An object container with an array review, and an array container with
  // an object intent.
  auto prepared = json::read_value(
      kProtectedProfileEnrollmentPreparation,
      Value(Value::Object{{"contract", "c"}, {"intent", intent()}, {"review", review_array()}}));
  ASSERT_TRUE(prepared) << prepared.error().message;
  // "voter" is the third element of the review array, and 400 below is the sixth. Together they
  // pin the array order inside a container that was read by key.
  EXPECT_EQ(prepared->review.memberRole, "voter");
  EXPECT_EQ(prepared->review.enrollmentExpiresAt, 400);
  // The enrollment is an optional member of the intent, so its presence is asserted before the
  // next line looks inside it.
  ASSERT_TRUE(prepared->intent.protectedProfileEnrollment);
  EXPECT_EQ(prepared->intent.protectedProfileEnrollment->consentJson, "{}");
  // The elements follow the order contract, intent, review. The intent stays an object here while
  // its container is an array, the reverse of the mix above.
  auto prepared_array = json::read_value(kProtectedProfileEnrollmentPreparation,
                                         Value(Value::Array{Value("c"), intent(), review_array()}));
  ASSERT_TRUE(prepared_array) << prepared_array.error().message;
  EXPECT_EQ(*prepared_array, *prepared);

  // Five positional values, of which the fifth lands in consentDigest. "sha256:d" is far shorter
  // than a real SHA-256 digest and still reads, so this layer takes the field as text and does not
  // check the shape of a digest.
  auto approval = json::read_value(kProtectedProfileEnrollmentApproval,
                                   Value(Value::Array{Value("c"), Value("approved"), Value("enr-1"),
                                                      Value("member-2"), Value("sha256:d")}));
  ASSERT_TRUE(approval) << approval.error().message;
  EXPECT_EQ(approval->consentDigest, "sha256:d");
  auto status = json::read_value(kProtectedProfileEnrollmentWorkflowStatus,
                                 Value(Value::Object{{"contract", "c"},
                                                     {"enrollmentId", "enr-1"},
                                                     {"localMemberId", "member-1"},
                                                     {"state", "pending"},
                                                     {"expiresAt", std::uint64_t{9}}}));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->expiresAt, 9);
}

TEST(ProtectedEnrollmentRecordForms, RefusalsNameTheRecordAndItsFields) {
  // error owns its text because error_of returns a temporary string, which a plain pointer would
  // outlive. what and expected can be pointers because they refer to literals.
  struct Case {
    const char* what;
    std::string error;
    const char* expected;
  };
  // Copies the members out of the temporary that summary() returns, so the extra key can be added
  // to an otherwise valid summary.
  Value::Object with_extra = summary().as_object();
  with_extra["note"] = "x";
  // Five of the six review members, with effect left out and the others of the right type, so the
  // absent member is what the error has to report.
  Value::Object review_without_effect{{"enrollmentId", "e"}, {"memberId", "m"}, {"memberRole", "voter"},
                                      {"expiresAt", std::uint64_t{1}}, {"enrollmentExpiresAt", std::uint64_t{2}}};
  // The reads run while this table is being initialised, before the first comparison. Two kinds of
  // wrong length have different messages: an array that is too short names the struct and the
  // number of elements it needs, while one that is too long says just that fewer were expected.
  const Case cases[] = {
      {"proposals as an object",
       error_of(kProtectedProfileEnrollmentProposalList,
                Value(Value::Object{{"contract", "c"}, {"proposals", Value(Value::Object{})}})),
       "invalid type: map, expected a sequence"},
      {"a key outside the summary's names", error_of(kProtectedProfileEnrollmentProposalSummary, Value(with_extra)),
       "unknown field `note`, expected one of `enrollmentId`, `memberId`, `proposalDigest`, `receivedAt`, "
       "`expiresAt`"},
      {"a time written as text",
       error_of(kProtectedProfileEnrollmentWorkflowStatus,
                Value(Value::Array{Value("c"), Value("e"), Value("m"), Value("pending"), Value("9")})),
       "invalid type: string \"9\", expected i64"},
      {"a missing review field", error_of(kProtectedProfileEnrollmentReview, Value(review_without_effect)),
       "missing field `effect`"},
      {"a short approval array",
       error_of(kProtectedProfileEnrollmentApproval, Value(Value::Array{Value("c"), Value("approved")})),
       "invalid length 2, expected struct ProtectedProfileEnrollmentApproval with 5 elements"},
      {"a long review array",
       error_of(kProtectedProfileEnrollmentReview,
                [] {
                  // Copies the six valid elements and appends a seventh. The message reports the
                  // full length, 7, and not the position of the surplus element.
                  auto a = review_array().as_array();
                  a.emplace_back("more");
                  return Value(a);
                }()),
       "invalid length 7, expected fewer elements in array"},
      {"a preparation that is neither object nor array",
       error_of(kProtectedProfileEnrollmentPreparation, Value("text")),
       "invalid type: string \"text\", expected struct ProtectedProfileEnrollmentPreparation"},
      {"a nested review with a key of its own",
       error_of(kProtectedProfileEnrollmentPreparation,
                Value(Value::Object{{"contract", "c"},
                                    {"intent", intent()},
                                    {"review", [] {
                                       // Reads the array form and writes it back as an object,
                                       // which gives the six proper keys with valid values. The
                                       // added "state" is then the one key that can be refused,
                                       // and the message lists the review's names and not the
                                       // container's contract, intent and review.
                                       auto r = json::read_value(kProtectedProfileEnrollmentReview, review_array());
                                       auto o = json::to_value(kProtectedProfileEnrollmentReview, *r).as_object();
                                       o["state"] = "x";
                                       return Value(o);
                                     }()}})),
       "unknown field `state`, expected one of `enrollmentId`, `memberId`, `memberRole`, `effect`, `expiresAt`, "
       "`enrollmentExpiresAt`"},
  };
  // Uses EXPECT so that one wrong message does not hide the rows after it. The std::string on the
  // left makes this a comparison of text and not of pointers.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
}

}  // namespace
}  // namespace quillmarsh::protected_profile
