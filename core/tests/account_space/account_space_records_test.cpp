// Reading the account-space unlink and partition records, from a parsed
// answer and from carrier text.

#include "core/account_space/account_space_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "tests/support/record_check_documents.hpp"

namespace quillmarsh::account_space {
namespace {

using test_docs::parse;
using test_docs::with;
using test_docs::without;

// Reads account-space records from JSON by two routes, an already parsed value and raw text, and
// compares the fields or the error message with what is expected. Helpers build well-formed
// documents, and cases alter a key or swap in another shape. The readers settle types, keys and
// array lengths; ranges and text forms are left to the check functions, so a revision of 0 is
// expected to read. Errors from a parsed value carry no position, while those from text name a
// line and column.
const std::string kDigest = "sha256:" + std::string(64, '1');

json::Value unlink_review_json() {
  // The raw string is split so that sixty-four ones can be joined in before parsing, which makes
  // the digest equal to kDigest above.
  return parse(R"({"contractFamily":"actor-account-space-unlink-review","contractVersion":"1",
      "accountSpaceId":"as_family","revision":3,"membershipDigest":"sha256:)" + std::string(64, '1') +
               R"(","membershipCount":4,"reviewToken":"review-0001"})");
}

json::Value receipt_scope() {
  return parse(R"({"accountSpaceId":"as_family","revision":3,"membershipDigest":"d","membershipCount":4})");
}

// Takes the scope as a ready value so that cases can pass something other than an object, such as
// a string or an array, and see what the receipt reader reports.
json::Value unlink_receipt(json::Value scope = receipt_scope()) {
  json::Value r = parse(R"({"contractFamily":"actor-account-space-unlink-receipt","contractVersion":"1",
      "operationId":"op-1","detachedPrincipalId":"prn-bob","formerAccountSpaceId":"as_family",
      "formerAccountSpaceRevision":4,"newAccountSpaceId":"as_bob","newAccountSpaceRevision":1,
      "ownershipMigrated":false,"authorityInherited":false,"completedAt":"2026-03-01T10:00:00Z",
      "reviewedScope":null})");
  r.as_object()["reviewedScope"] = std::move(scope);
  return r;
}

json::Value unlink_status_json() {
  return parse(R"({"contractFamily":"actor-account-space-unlink-operation-status","contractVersion":"1",
      "operationId":"op-1","status":"completed","ownershipMigrated":false,"authorityInherited":false,
      "completedAt":"2026-03-01T10:00:00Z"})");
}

// The digest is just d and reads all the same: the reader asks for a string there and does not
// look at its form.
json::Value consent_json() {
  return parse(R"({"issuerPrincipalId":"prn-carol","consentId":"aspartitionconsent_0001",
      "consentDigest":"d","expiresAt":"2026-03-01T10:00:00Z"})");
}

// with takes the new value as JSON text, so the flag is passed as the bare word true or false and
// becomes a boolean. With quotes inside the text it would become a string, which the reader
// refuses.
json::Value receipt_group(bool retained = true) {
  return with(parse(R"({"accountSpaceId":"as_family","revision":5,"primaryPrincipalId":"prn-alice",
      "membershipDigest":"d","memberCount":2,"retainedSourceSpace":true})"),
              "retainedSourceSpace", retained ? "true" : "false");
}

// By default the first group keeps the source space and the second does not. An empty list gives a
// receipt without groups, and an element may be something other than a group, as the null in one
// refused case.
json::Value partition_receipt(std::vector<json::Value> groups = {receipt_group(true), receipt_group(false)}) {
  json::Value r = parse(R"({"contractFamily":"actor-account-space-partition-receipt","contractVersion":"1",
      "operationId":"op-2","sourceAccountSpaceId":"as_family","sourceRevision":4,"partitionDigest":"d",
      "groups":[],"ownershipMigrated":false,"authorityInherited":false,"completedAt":"2026-03-01T10:00:00Z"})");
  r.as_object()["groups"] = json::Value(json::Value::Array(std::move(groups)));
  return r;
}

json::Value partition_status_json() {
  return parse(R"({"contractFamily":"actor-account-space-partition-operation-status","contractVersion":"1",
      "operationId":"op-2","status":"completed","resultGroupCount":2,"ownershipMigrated":false,
      "authorityInherited":false,"completedAt":"2026-03-01T10:00:00Z"})");
}

// Every reader, under one signature, for tables that span the records.
using Reader = std::function<json::Read<bool>(json::Value)>;
// Turns a reader of some record type into one that only tells whether it succeeded. The record is
// dropped, but an error passes through unchanged, so the tables can still compare its message.
template <class F>
Reader reader(F f) {
  // f is captured by copy, because the parameter is gone by the time the returned function runs.
  return [f](json::Value v) -> json::Read<bool> {
    auto r = f(std::move(v));
    if (!r) return std::unexpected(r.error());
    return true;
  };
}

// F is deduced from the function's name, so each name passed in these lines must stand for a
// single function; an overloaded name could not be deduced.
const Reader kUnlinkReview = reader(read_account_space_unlink_review_from_json_value);
const Reader kReceiptScope = reader(read_account_space_unlink_receipt_scope_from_json_value);
const Reader kUnlinkReceipt = reader(read_account_space_unlink_receipt_from_json_value);
const Reader kUnlinkStatus = reader(read_account_space_unlink_operation_status_from_json_value);
const Reader kConsent = reader(read_account_space_partition_consent_from_json_value);
const Reader kReceiptGroup = reader(read_account_space_partition_receipt_group_from_json_value);
const Reader kPartitionReceipt = reader(read_account_space_partition_receipt_from_json_value);
const Reader kPartitionStatus = reader(read_account_space_partition_operation_status_from_json_value);

// Runs a well-formed document through all eight readers wrapped above. Four results are looked at
// field by field, the other four, in the table at the end, only for success.
TEST(AccountSpaceRecordReading, ReadsEveryRecord) {
  auto review = read_account_space_unlink_review_from_json_value(unlink_review_json());
  ASSERT_TRUE(review.has_value()) << review.error().message;
  EXPECT_EQ(review->accountSpaceId, "as_family");
  EXPECT_EQ(review->revision, 3u);
  EXPECT_EQ(review->membershipDigest, kDigest);
  EXPECT_EQ(review->membershipCount, 4u);

  auto receipt = read_account_space_unlink_receipt_from_json_value(unlink_receipt());
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message;
  EXPECT_EQ(receipt->newAccountSpaceId, "as_bob");
  EXPECT_EQ(receipt->reviewedScope.membershipCount, 4u);

  auto partition = read_account_space_partition_receipt_from_json_value(partition_receipt());
  ASSERT_TRUE(partition.has_value()) << partition.error().message;
  // An assertion that stops the test is needed here, because the next two lines index the groups.
  ASSERT_EQ(partition->groups.size(), 2u);
  EXPECT_TRUE(partition->groups[0].retainedSourceSpace);
  EXPECT_FALSE(partition->groups[1].retainedSourceSpace);

  auto status = read_account_space_partition_operation_status_from_json_value(partition_status_json());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->resultGroupCount, 2u);

  for (const auto& [name, read, doc] : std::vector<std::tuple<const char*, Reader, json::Value>>{
           {"unlink status", kUnlinkStatus, unlink_status_json()},
           {"consent", kConsent, consent_json()},
           {"receipt group", kReceiptGroup, receipt_group()},
           {"receipt scope", kReceiptScope, receipt_scope()},
       }) {
    auto got = read(doc);
    // The streamed text, with its call of error(), is evaluated only when the expectation fails,
    // so a successful read is not asked for an error.
    EXPECT_TRUE(got.has_value()) << name << ": " << got.error().message;
  }
}

// Whether a value makes sense is not the reader's concern: counts of 0, an empty completedAt and
// any status wording all read. A record may also come as an array matched by position, so in the
// four-element scope the 3 is the revision and the last 4 the membershipCount. The largest
// revision, 18446744073709551615, still fits the unsigned 64-bit field.
TEST(AccountSpaceRecordReading, AcceptedShapes) {
  struct Case {
    const char* what;
    Reader read;
    json::Value doc;
  };
  // The last argument of with is JSON text: 0 becomes a number, while a raw string with quotes
  // inside becomes a JSON string, in one case the empty one.
  const std::vector<Case> cases = {
      {"revision 0 (the check refuses it)", kUnlinkReview, with(unlink_review_json(), "revision", "0")},
      {"membershipCount 0", kUnlinkReview, with(unlink_review_json(), "membershipCount", "0")},
      {"memberCount 0", kReceiptGroup, with(receipt_group(), "memberCount", "0")},
      {"resultGroupCount 0", kPartitionStatus, with(partition_status_json(), "resultGroupCount", "0")},
      {"revision 2^64-1", kUnlinkReview, with(unlink_review_json(), "revision", "18446744073709551615")},
      {"completedAt empty", kUnlinkStatus, with(unlink_status_json(), "completedAt", R"("")")},
      {"any status text", kUnlinkStatus, with(unlink_status_json(), "status", R"("whatever it is")")},
      {"reviewedScope as an array of four", kUnlinkReceipt,
       unlink_receipt(parse(R"(["as_family",3,"d",4])"))},
      {"partition receipt without groups", kPartitionReceipt, partition_receipt({})},
      {"review as an array of seven", kUnlinkReview,
       parse(R"(["actor-account-space-unlink-review","1","as_x",1,"d",2,"t"])")},
      {"consent as an array of four", kConsent, parse(R"(["p","c","d","e"])")},
  };
  for (const auto& c : cases) {
    auto got = c.read(c.doc);
    EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
  }
}

// Messages are compared whole, so wording, quoting and the order of the listed keys are all fixed
// here. A negative number is an invalid value, but a number with a fraction or exponent is an
// invalid type even when it is whole: 3e0 is shown as 3.0 and refused.
TEST(AccountSpaceRecordReading, RefusedDocumentsWithTheirMessages) {
  struct Case {
    const char* what;
    Reader read;
    json::Value doc;
    // For a nested failure this is the inner reader's message: an extra key in reviewedScope lists
    // the scope's keys and says nothing of the receipt around it.
    std::string message;
  };
  // One past the unsigned 64-bit limit, 18446744073709551616 counts as a floating-point number and
  // is refused for its type. With two keys missing, operationId is named and completedAt is not,
  // as it comes earlier in the field order. Arrays that are too short are told the number of
  // elements needed, while the one that is too long is only told to have fewer.
  const std::vector<Case> cases = {
      // Integer fields.
      {"revision 3.0", kUnlinkReview, with(unlink_review_json(), "revision", "3.0"),
       "invalid type: floating point `3.0`, expected u64"},
      {"revision 3e0", kUnlinkReview, with(unlink_review_json(), "revision", "3e0"),
       "invalid type: floating point `3.0`, expected u64"},
      {"revision -3", kUnlinkReview, with(unlink_review_json(), "revision", "-3"),
       "invalid value: integer `-3`, expected u64"},
      {"revision \"3\"", kUnlinkReview, with(unlink_review_json(), "revision", R"("3")"),
       "invalid type: string \"3\", expected u64"},
      {"membershipCount -1", kUnlinkReview, with(unlink_review_json(), "membershipCount", "-1"),
       "invalid value: integer `-1`, expected usize"},
      {"membershipCount 2.0", kUnlinkReview, with(unlink_review_json(), "membershipCount", "2.0"),
       "invalid type: floating point `2.0`, expected usize"},
      {"revision 2^64", kUnlinkReview, with(unlink_review_json(), "revision", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"memberCount true", kReceiptGroup, with(receipt_group(), "memberCount", "true"),
       "invalid type: boolean `true`, expected usize"},
      {"resultGroupCount -2", kPartitionStatus, with(partition_status_json(), "resultGroupCount", "-2"),
       "invalid value: integer `-2`, expected usize"},
      // Texts and booleans.
      {"completedAt null", kUnlinkStatus, with(unlink_status_json(), "completedAt", "null"),
       "invalid type: null, expected a string"},
      {"ownershipMigrated 1", kPartitionStatus, with(partition_status_json(), "ownershipMigrated", "1"),
       "invalid type: integer `1`, expected a boolean"},
      {"retainedSourceSpace as a string", kReceiptGroup, with(receipt_group(), "retainedSourceSpace", R"("yes")"),
       "invalid type: string \"yes\", expected a boolean"},
      // Unknown and missing keys.
      {"consent with memberConsents", kConsent, with(consent_json(), "memberConsents", "[]"),
       "unknown field `memberConsents`, expected one of `issuerPrincipalId`, `consentId`, `consentDigest`, "
       "`expiresAt`"},
      {"scope with an extra key names the scope's keys", kUnlinkReceipt,
       unlink_receipt(with(receipt_scope(), "extra", "1")),
       "unknown field `extra`, expected one of `accountSpaceId`, `revision`, `membershipDigest`, "
       "`membershipCount`"},
      {"scope as a string", kUnlinkReceipt, unlink_receipt(parse(R"("scope")")),
       "invalid type: string \"scope\", expected struct AccountSpaceUnlinkReceiptScope"},
      {"scope array of three", kUnlinkReceipt, unlink_receipt(parse(R"(["as_x",1,"d"])")),
       "invalid length 3, expected struct AccountSpaceUnlinkReceiptScope with 4 elements"},
      {"receipt without operationId and completedAt", kUnlinkReceipt,
       without(without(unlink_receipt(), "operationId"), "completedAt"), "missing field `operationId`"},
      {"second receipt group without retainedSourceSpace", kPartitionReceipt,
       partition_receipt({receipt_group(true), without(receipt_group(false), "retainedSourceSpace")}),
       "missing field `retainedSourceSpace`"},
      {"groups as an object", kPartitionReceipt, with(partition_receipt(), "groups", "{}"),
       "invalid type: map, expected a sequence"},
      {"a receipt group as null", kPartitionReceipt, partition_receipt({receipt_group(), json::Value()}),
       "invalid type: null, expected struct AccountSpacePartitionReceiptGroup"},
      {"unknown key in the unlink review", kUnlinkReview, with(unlink_review_json(), "accountSpace", R"("as_x")"),
       "unknown field `accountSpace`, expected one of `contractFamily`, `contractVersion`, `accountSpaceId`, "
       "`revision`, `membershipDigest`, `membershipCount`, `reviewToken`"},
      {"unknown key in the partition status", kPartitionStatus, with(partition_status_json(), "groups", "[]"),
       "unknown field `groups`, expected one of `contractFamily`, `contractVersion`, `operationId`, `status`, "
       "`resultGroupCount`, `ownershipMigrated`, `authorityInherited`, `completedAt`"},
      {"unknown key in the unlink status", kUnlinkStatus, with(unlink_status_json(), "resultGroupCount", "2"),
       "unknown field `resultGroupCount`, expected one of `contractFamily`, `contractVersion`, `operationId`, "
       "`status`, `ownershipMigrated`, `authorityInherited`, `completedAt`"},
      {"unknown key in the unlink receipt", kUnlinkReceipt, with(unlink_receipt(), "zzz", "1"),
       "unknown field `zzz`, expected one of `contractFamily`, `contractVersion`, `operationId`, "
       "`detachedPrincipalId`, `formerAccountSpaceId`, `formerAccountSpaceRevision`, `newAccountSpaceId`, "
       "`newAccountSpaceRevision`, `ownershipMigrated`, `authorityInherited`, `completedAt`, `reviewedScope`"},
      {"unknown key in the partition receipt", kPartitionReceipt, with(partition_receipt(), "zzz", "1"),
       "unknown field `zzz`, expected one of `contractFamily`, `contractVersion`, `operationId`, "
       "`sourceAccountSpaceId`, `sourceRevision`, `partitionDigest`, `groups`, `ownershipMigrated`, "
       "`authorityInherited`, `completedAt`"},
      {"unknown key in a receipt group", kReceiptGroup, with(receipt_group(), "zzz", "1"),
       "unknown field `zzz`, expected one of `accountSpaceId`, `revision`, `primaryPrincipalId`, "
       "`membershipDigest`, `memberCount`, `retainedSourceSpace`"},
      {"consent without issuer", kConsent, without(consent_json(), "issuerPrincipalId"),
       "missing field `issuerPrincipalId`"},
      // Whole answers of the wrong kind and array lengths.
      {"unlink status as a number", kUnlinkStatus, parse("7"),
       "invalid type: integer `7`, expected struct AccountSpaceUnlinkOperationStatus"},
      {"partition status as a map-less string", kPartitionStatus, parse(R"("done")"),
       "invalid type: string \"done\", expected struct AccountSpacePartitionOperationStatus"},
      {"unlink review array of six", kUnlinkReview, parse(R"(["a","1","as_x",1,"d",2])"),
       "invalid length 6, expected struct AccountSpaceUnlinkReview with 7 elements"},
      {"unlink receipt array of two", kUnlinkReceipt, parse(R"(["a","1"])"),
       "invalid length 2, expected struct AccountSpaceUnlinkReceipt with 12 elements"},
      {"partition receipt array of one", kPartitionReceipt, parse(R"(["a"])"),
       "invalid length 1, expected struct AccountSpacePartitionReceipt with 10 elements"},
      {"receipt group array of seven", kReceiptGroup, parse(R"(["as_x",1,"p","d",2,true,1])"),
       "invalid length 7, expected fewer elements in array"},
      {"consent array of three", kConsent, parse(R"(["p","c","d"])"),
       "invalid length 3, expected struct AccountSpacePartitionConsent with 4 elements"},
      {"unlink status array of none", kUnlinkStatus, parse("[]"),
       "invalid length 0, expected struct AccountSpaceUnlinkOperationStatus with 7 elements"},
      {"partition status array of none", kPartitionStatus, parse("[]"),
       "invalid length 0, expected struct AccountSpacePartitionOperationStatus with 8 elements"},
  };
  for (const auto& c : cases) {
    auto got = c.read(c.doc);
    // Ends the whole test at the first document that reads, since error() must not be called on a
    // result that holds a value and the next lines call it.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
    // Holds for errors from a parsed value; the text readers below are expected to give a place
    // with theirs.
    EXPECT_FALSE(got.error().has_position()) << c.what;
  }
}

// One bad element refuses the whole list: two good groups come before the third, whose revision is
// a string, and the error is that element's own message without its index. An empty list reads as
// an empty vector.
TEST(AccountSpaceRecordReading, ReceiptGroupListReader) {
  json::Value::Array list{receipt_group(), receipt_group(false), with(receipt_group(), "revision", "\"5\"")};
  auto got = read_account_space_partition_receipt_groups_from_json_value(json::Value(std::move(list)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "invalid type: string \"5\", expected u64");
  auto empty = read_account_space_partition_receipt_groups_from_json_value(parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// --- The partition review from carrier text ---

constexpr std::string_view kReviewText = R"({
  "contract": "actor.account-space-partition-scope.v1",
  "source": {"accountSpaceId": "as_family", "revision": 4, "membershipDigest": "sha256:11"},
  "membershipCount": 4,
  "groups": [
    {"memberPrincipalIds": ["prn-alice", "prn-bob"], "primaryPrincipalId": "prn-alice",
     "membershipDigest": "sha256:22", "retainsSourceSpace": true},
    {"memberPrincipalIds": ["prn-carol", "prn-dave"], "primaryPrincipalId": "prn-carol",
     "membershipDigest": "sha256:33", "retainsSourceSpace": false}
  ],
  "partitionDigest": "sha256:44",
  "reviewToken": "review-0001"
})";

// Digests such as sha256:22 are too short for the review check, yet they read, because the form of
// a text is not tested at this stage.
TEST(AccountSpacePartitionReviewReading, ReadsTheCarrierText) {
  auto review = read_account_space_partition_review_from_json_text(kReviewText);
  ASSERT_TRUE(review.has_value()) << review.error().sentence();
  EXPECT_EQ(review->source.accountSpaceId, "as_family");
  EXPECT_EQ(review->source.revision, 4u);
  EXPECT_EQ(review->membershipCount, 4u);
  ASSERT_EQ(review->groups.size(), 2u);
  // The extra parentheses keep the comma between the two ids from splitting the macro's arguments.
  EXPECT_EQ(review->groups[1].memberPrincipalIds, (std::vector<std::string>{"prn-carol", "prn-dave"}));
  EXPECT_TRUE(review->groups[0].retainsSourceSpace);
  EXPECT_EQ(review->reviewToken, "review-0001");

  // One group reads; bounds belong to the check.
  auto one_group = read_account_space_partition_review_from_json_text(
      R"({"contract":"c","source":{"accountSpaceId":"as_x","revision":1,"membershipDigest":"d"},
          "membershipCount":2,"groups":[{"memberPrincipalIds":["a"],"primaryPrincipalId":"a",
          "membershipDigest":"d","retainsSourceSpace":true}],"partitionDigest":"d","reviewToken":"t"})");
  // Reads although membershipCount says 2 and only one member is listed: the count is not compared
  // with the groups while reading.
  ASSERT_TRUE(one_group.has_value()) << one_group.error().sentence();
  EXPECT_EQ(one_group->groups.size(), 1u);
}

// The place is where the fault becomes known. For a bad key that is its closing quote: "rev"
// covers columns 51 to 55 of its line, and the error says 55. For a missing field it is the
// record's closing brace, column 54 of the second line, since only there is the absence certain.
TEST(AccountSpacePartitionReviewReading, RefusedTextsWithTheirPlaces) {
  struct Case {
    const char* what;
    std::string text;
    // Holds message and place together. The type expected for membershipCount is u64 here, while
    // the parsed unlink review reports usize for its field of the same name.
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"reviewToken twice",
       R"({"contract":"c","reviewToken":"a",
"reviewToken":"b"})",
       "duplicate field `reviewToken` at line 2 column 13"},
      {"unknown key in the source", R"({"contract":"c","source":{"accountSpaceId":"as_x","rev":1}})",
       "unknown field `rev`, expected one of `accountSpaceId`, `revision`, `membershipDigest` at line 1 "
       "column 55"},
      {"unknown key in a group", R"({"groups":[{"members":[]}]})",
       "unknown field `members`, expected one of `memberPrincipalIds`, `primaryPrincipalId`, "
       "`membershipDigest`, `retainsSourceSpace` at line 1 column 21"},
      {"a member id that is a number", R"({"groups":[{"memberPrincipalIds":[1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 35"},
      {"membershipCount negative", R"({"membershipCount":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"missing reviewToken",
       R"({"contract":"c","source":{"accountSpaceId":"as_x","revision":1,"membershipDigest":"d"},
"membershipCount":2,"groups":[],"partitionDigest":"d"})",
       "missing field `reviewToken` at line 2 column 54"},
      {"text after the review", std::string(kReviewText) + " {}", "trailing characters at line 13 column 3"},
  };
  for (const auto& c : cases) {
    auto got = read_account_space_partition_review_from_json_text(c.text);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().sentence(), c.sentence) << c.what;
    EXPECT_TRUE(got.error().has_position()) << c.what;
  }
}

// Group lists and consents can also be read as texts of their own, outside a review. A lone group
// that does not keep the space reads, since that rule belongs to the review check.
TEST(AccountSpacePartitionReviewReading, GroupListAndConsentFromText) {
  auto groups = read_account_space_partition_groups_from_json_text(
      R"([{"memberPrincipalIds":["a"],"primaryPrincipalId":"a","membershipDigest":"d","retainsSourceSpace":false}])");
  ASSERT_TRUE(groups.has_value()) << groups.error().sentence();
  EXPECT_EQ(groups->size(), 1u);
  // The group before the comma has all its keys, so the comma is what is wrong with this text:
  // JSON allows none before a closing bracket.
  auto trailing_comma = read_account_space_partition_groups_from_json_text(
      R"([{"memberPrincipalIds":[],"primaryPrincipalId":"a","membershipDigest":"d","retainsSourceSpace":false},])");
  ASSERT_FALSE(trailing_comma.has_value());
  // message leaves the place out, so this expectation holds wherever in the text the error lies.
  EXPECT_EQ(trailing_comma.error().message, "trailing comma");

  auto consent_text = read_account_space_partition_consent_from_json_text(
      R"({"issuerPrincipalId":"p","consentId":"c","consentDigest":"d","expiresAt":"e"})");
  ASSERT_TRUE(consent_text.has_value());
  // The other three keys are missing too, but the repeated key is met first. The read fails
  // instead of letting q replace p.
  auto twice = read_account_space_partition_consent_from_json_text(
      R"({"issuerPrincipalId":"p","issuerPrincipalId":"q"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `issuerPrincipalId`");
}

}  // namespace
}  // namespace quillmarsh::account_space
