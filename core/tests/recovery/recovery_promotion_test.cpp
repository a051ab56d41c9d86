// Recovery promotion's core: the canonical text and labeled digest, the
// checks of the Actor's preparation and takeover answers member by member,
// the approvals signed by the test protected helper and retained once, the
// checks of the Actor's results and promotion evidence, and which retained
// preparations can be proven useless.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/recovery/recovery_promotion.hpp"
#include "core/recovery/recovery_promotion_preparation.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "core/tests/recovery/recovery_test_support.hpp"
#include "tests/support/fake_recovery_actor.hpp"

namespace quillmarsh::recovery::testing {
namespace {

using services::CoreErrorKind;

// Fixed time for the checks that take the time as an argument, so limits can be tested to the
// second. The signing tests further down use the system clock instead.
const UtcTime kNow = UtcTime::from_unix_seconds(1'900'000'000);  // 2030-03-17
// Ten seconds before kNow: issued in the past, and recent enough that a life of sixty seconds
// still has fifty to run. Move it together with kNow.
constexpr std::int64_t kIssued = 1'900'000'000 - 10;

// Everything but the key reference is fixed. The retention tests put in the reference of a key
// they really hold, while kScope serves the tests that sign nothing.
RecoveryPromotionExpectation scope_with_key(std::string key_ref) {
  return {"realm-main", "prn_0001", "reg-0001", "device_0001", std::move(key_ref)};
}
const RecoveryPromotionExpectation kScope = scope_with_key("pk_desktop_000000000000000000000001");

std::string text(const json::Value& value) { return json::write_compact(value); }

// Members are sorted at every level and arrays keep their order, so two equal values give one
// text. A number must be an integer that fits in 64 signed bits; others are refused, however
// deeply nested.
TEST(RecoveryCanonicalText, SortsMembersAndRefusesNumbersOutsideSignedIntegers) {
  auto value = json::parse(R"({"b":1,"a":[2,{"d":null,"c":"x"}]})");
  EXPECT_EQ(*canonical_json_text(*value), R"({"a":[2,{"c":"x","d":null}],"b":1})");
  // 18446744073709551615 is 2^64 - 1, too large for a signed integer. 1e3 is a whole number but
  // not written as an integer, and it is refused inside a nested object too.
  for (const char* bad : {R"({"a":1.5})", R"([18446744073709551615])", R"({"a":{"b":[1e3]}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(canonical_json_text(*json::parse(bad)).error().kind(), CoreErrorKind::RuntimeInvalidContract);
  }
  // Both ends of the signed 64-bit range are still accepted and written back digit for digit.
  EXPECT_EQ(*canonical_json_text(*json::parse("[-9223372036854775808,9223372036854775807]")),
            "[-9223372036854775808,9223372036854775807]");
  // The escaped letter comes out as its two UTF-8 bytes C3 A9, the control character stays an
  // escape, and the slash is not escaped.
  EXPECT_EQ(*canonical_json_text(*json::parse(R"(["/\u00e9\u0001"])")), "[\"/\xC3\xA9\\u0001\"]");
}

TEST(RecoveryCanonicalText, LabeledDigestIsTheDigestOfLabelLineFeedMessage) {
  // With the label abc and an empty message, the hashed text is the four bytes "abc" and a line
  // feed. The line feed is there even when nothing follows it.
  EXPECT_EQ(labeled_sha256_digest("abc", ""), "sha256:" + lower_hex_encode(crypto::sha256(std::string("abc\n"))));
}

// Two forms are told apart: a P-256 signature in DER, whose length varies, and a plain signature
// of exactly 64 bytes. Both have to be in padded base64.
TEST(RecoveryCanonicalText, SignatureForms) {
  crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  const auto der = key.sign_der(crypto::as_bytes(std::string_view("message")));
  const auto good = base64_encode(der);
  EXPECT_TRUE(is_canonical_signature_text(good));
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // A DER signature whose length divides by 3, such as 72 bytes, has no padding. Nothing was
  // removed then, and there is nothing to refuse.
  if (unpadded != good) {
    EXPECT_FALSE(is_canonical_signature_text(unpadded));
  }
  // 64 bytes of value 1 are no DER structure, so this check refuses what the 64-byte check accepts
  // on the next line.
  EXPECT_FALSE(is_canonical_signature_text(base64_encode(std::vector<std::uint8_t>(64, 1))));
  EXPECT_TRUE(is_canonical_64_byte_signature_text(base64_encode(std::vector<std::uint8_t>(64, 1))));
  // 63 bytes give 84 characters with no padding at all, so the refusal here is about the length.
  EXPECT_FALSE(is_canonical_64_byte_signature_text(base64_encode(std::vector<std::uint8_t>(63, 1))));
  auto no_padding = base64_encode(std::vector<std::uint8_t>(64, 1));
  // 64 bytes end in two fill signs; erasing from the first one removes both.
  no_padding.erase(no_padding.find('='));
  EXPECT_FALSE(is_canonical_64_byte_signature_text(no_padding));
}

TEST(RecoveryReviewViews, ApprovalValueAndResultReader) {
  RecoveryPromotionApproval approval{"c", "i", "d", "s"};
  // The approval is declared with its contract first, but as a JSON value it is written with
  // sorted keys, so authorizationDigest leads.
  EXPECT_TRUE(text(write_approval_value(approval)).starts_with(R"({"authorizationDigest":)"));
  const std::string good =
      R"({"contract":"c","intentId":"i","state":"completed","authorizationId":"a","failedWriterMemberId":"f","writerMemberId":"w","term":3,"evidenceDigest":"e","consumedAt":"t"})";
  EXPECT_TRUE(read_recovery_promotion_result_value(*json::parse(good)));
  // Drops the closing brace, adds a tenth member and closes the object again. The nine members of
  // the good text are the full set.
  const std::string tenth = good.substr(0, good.size() - 1) + R"(,"extra":1})";
  const std::string term_text = R"({"contract":"c","intentId":"i","state":"completed","authorizationId":"a","failedWriterMemberId":"f","writerMemberId":"w","term":"3","evidenceDigest":"e","consumedAt":"t"})";
  for (const auto& bad : {tenth, term_text}) {
    // A result that cannot be read is reported as the actor hub's invalid contract, a different
    // kind from the runtime's own used for the reviews below.
    EXPECT_EQ(read_recovery_promotion_result_value(*json::parse(bad)).error().kind(),
              CoreErrorKind::ActorHubInvalidContract);
  }
}

// The actor's answer to the takeover authorization, read in both forms and
// accepted only when it echoes the authorized takeover exactly.
TEST(RecoveryPromotionResultCheck, ReadInBothFormsAndAcceptedOnlyAsAnEcho) {
  // Filled by position: the approval, then the authorization id, the failed writer, the new writer
  // and the term. The result has to repeat these, together with the approval's intent id.
  const AuthorizedTakeover authorized{{"c", "ksi-takeover-1", "d", "s"}, "auth-1", "writer-a", "writer-b", 7};
  const std::string digest = "sha256:" + std::string(64, '6');
  // Gives the valid result with one member changed. An empty key changes nothing, a known key is
  // replaced and an unknown one becomes a tenth member.
  const auto object = [&](std::string_view key, std::string_view raw) {
    json::Value::Object members{{"contract", json::Value(kTakeoverResultContract)},
                                {"intentId", json::Value("ksi-takeover-1")},
                                {"state", json::Value("completed")},
                                {"authorizationId", json::Value("auth-1")},
                                {"failedWriterMemberId", json::Value("writer-a")},
                                {"writerMemberId", json::Value("writer-b")},
                                {"term", json::Value(std::int64_t{7})},
                                {"evidenceDigest", json::Value(digest)},
                                {"consumedAt", json::Value("2030-01-01T00:00:00Z")}};
    // The value is parsed from raw text so that a row can pass 7.0, which is not the same JSON
    // number as 7.
    if (!key.empty()) members[std::string(key)] = *json::parse(raw);
    return json::Value(std::move(members));
  };
  // Runs both stages, reading the value and then comparing it with the authorized takeover, and
  // folds them into one string that is empty on acceptance.
  const auto checked = [&](const json::Value& value) -> std::string {
    auto result = read_recovery_promotion_result_value(value);
    if (!result) return result.error().sentence();
    auto accepted = check_failover_takeover_result(*result, authorized);
    return accepted ? "" : accepted.error().sentence();
  };
  // The two sentences tell which stage refused: this one starts the reader's errors, the next one
  // is the answer of the comparison.
  const std::string invalid = "actor-hub returned an invalid public contract: ";
  const std::string mismatched = "runtime returned an invalid or mismatched public contract";
  // A time with a blank, a fraction and an offset passes: 01:00:00.5+01:00 is half a second past
  // midnight in UTC. A date alone or a time without a zone does not. The state is compared
  // exactly, so neither "complete" nor "COMPLETED" passes, and term 8 is refused because 7 was
  // authorized.
  const struct {
    const char* what;
    json::Value value;
    std::string sentence;  // empty: accepted; otherwise its start
  } rows[] = {
      {"the echo", object("", ""), ""},
      {"a space, a fraction and an offset", object("consumedAt", R"("2030-01-01 01:00:00.5+01:00")"), ""},
      {"the nine values as an array",
       *json::parse(R"(["quillmarsh.keystead.protected-failover-takeover-result.v1","ksi-takeover-1","completed",)"
                    R"("auth-1","writer-a","writer-b",7,")" + digest + R"(","2030-01-01T00:00:00Z"])"),
       ""},
      {"eight values as an array",
       *json::parse(R"(["quillmarsh.keystead.protected-failover-takeover-result.v1","ksi-takeover-1","completed",)"
                    R"("auth-1","writer-a","writer-b",7,")" + digest + R"("])"),
       invalid},
      {"a tenth key", object("extra", "1"), invalid + "unknown field `extra`"},
      {"a term of 7.0", object("term", "7.0"), invalid + "invalid type"},
      {"a text", *json::parse(R"("completed")"), invalid + "invalid type"},
      {"state complete", object("state", R"("complete")"), mismatched},
      {"state in upper case", object("state", R"("COMPLETED")"), mismatched},
      {"the next term", object("term", "8"), mismatched},
      {"another intent by case", object("intentId", R"("KSI-takeover-1")"), mismatched},
      {"another writer", object("writerMemberId", R"("writer-c")"), mismatched},
      {"upper-case digest", object("evidenceDigest", "\"sha256:" + std::string(64, 'A') + "\""), mismatched},
      {"63 digits", object("evidenceDigest", "\"sha256:" + std::string(63, '6') + "\""), mismatched},
      {"65 digits", object("evidenceDigest", "\"sha256:" + std::string(65, '6') + "\""), mismatched},
      {"upper-case prefix", object("evidenceDigest", "\"SHA256:" + std::string(64, '6') + "\""), mismatched},
      {"a date alone", object("consumedAt", R"("2030-01-01")"), mismatched},
      {"a time without zone", object("consumedAt", R"("2030-01-01T00:00:00")"), mismatched},
  };
  for (const auto& row : rows) {
    const std::string sentence = checked(row.value);
    if (row.sentence.empty()) {
      EXPECT_EQ(sentence, "") << row.what;
    } else {
      // The reader adds details after its fixed start, so the beginning is compared and the whole
      // sentence goes into the failure text.
      EXPECT_TRUE(sentence.starts_with(row.sentence)) << row.what << ": " << sentence;
    }
  }
}

// ---- the takeover answer ----------------------------------------------------------

PromotionEvidence evidence_record() {
  // The evidence belongs to a preparation for the same scope, issued at the same second as the
  // takeover that will rest on it.
  return test_support::recovery_promotion_evidence(
      test_support::recovery_preparation_authorization(kScope, kIssued), kIssued);
}

// Builds the evidence twice, once for its digest and once for the authorization. The two have to
// come out equal, or the digest would describe other evidence.
RecoveryPromotionAuthorization takeover_authorization() {
  const auto evidence = json::to_value(kPromotionEvidence, evidence_record());
  return test_support::recovery_takeover_authorization(kScope, evidence_record(),
                                                       test_support::recovery_evidence_digest(evidence), kIssued);
}

json::Value takeover_answer(const RecoveryPromotionAuthorization& a) {
  return test_support::recovery_takeover_answer(a, "ksi-takeover-1", kScope);
}

// Returns a reference into the answer, so an edit changes the answer in place while its digest and
// signing message stay as they were.
json::Value& authorization_of(json::Value& answer) {
  return answer.as_object()["intent"].as_object()["protectedFailoverTakeover"].as_object()["authorization"];
}

// Follows a matching answer from its text to the view shown for approval; the tests after it start
// from the same answer and break it.
TEST(RecoveryTakeoverReview, AConsistentAnswerGivesTheReview) {
  auto review = build_failover_takeover_review(text(takeover_answer(takeover_authorization())), kScope, kNow);
  ASSERT_TRUE(review) << review.error().sentence();
  EXPECT_EQ(review->intentId, "ksi-takeover-1");
  // The phrase to be typed ends with the id of the candidate member, so it differs from one
  // takeover to the next.
  EXPECT_EQ(review->view.confirmation, "TAKE OVER AS member-candidate");
  EXPECT_EQ(review->view.failedWriter, "member-lost");
  EXPECT_EQ(review->view.currentTerm, 3);
  EXPECT_EQ(review->view.proposedTerm, 4);
  // The handle is the labeled digest of the intent id, a line feed and the signing message. It
  // therefore changes with anything that would be signed.
  EXPECT_EQ(review->view.handle,
            labeled_sha256_digest(kTakeoverReviewHandleLabel, "ksi-takeover-1\n" + review->signingMessage));
  // The signing message is the authorization contract, a line feed and the JSON text of the
  // authorization.
  EXPECT_TRUE(review->signingMessage.starts_with("quillmarsh.protected-recovery-promotion-authorization.v1\n{"));
  EXPECT_EQ(json::write_text(kRecoveryPromotionReviewView, review->view).substr(0, 10), R"({"handle":)");
}

// The change is made before the answer is built around the authorization, so the rest of the
// answer is made from the changed one. The accepted rows mark the last value inside a limit.
TEST(RecoveryTakeoverReview, EveryAuthorizationRuleRefuses) {
  struct Case {
    const char* name;
    std::function<void(RecoveryPromotionAuthorization&)> change;
    bool accepted;
  };
  // From an issue at kNow - 10, sixty seconds of life end at kNow + 50 and pass; sixty-one are
  // refused although not yet over. An issue five seconds ahead passes, six do not, and an expiry
  // equal to now counts as expired. The proposed term must be the next one: 3 to 5 is refused, and
  // so is 0 to 1, because the current term may not be zero.
  const std::vector<Case> cases = {
      {"sixty seconds of life", [](auto& a) { a.expiresAt = a.issuedAt + 60; }, true},
      {"sixty-one seconds of life", [](auto& a) { a.expiresAt = a.issuedAt + 61; }, false},
      {"issued five seconds ahead", [](auto& a) { a.issuedAt = kNow.unix_seconds() + 5; a.expiresAt = a.issuedAt + 30; }, true},
      {"issued six seconds ahead", [](auto& a) { a.issuedAt = kNow.unix_seconds() + 6; a.expiresAt = a.issuedAt + 30; }, false},
      {"expired now", [](auto& a) { a.issuedAt = kNow.unix_seconds() - 30; a.expiresAt = kNow.unix_seconds(); }, false},
      {"term skips one", [](auto& a) { a.proposedTerm = a.currentTerm + 2; }, false},
      {"term zero", [](auto& a) { a.currentTerm = 0; a.proposedTerm = 1; }, false},
      {"upper-case digest", [](auto& a) { a.configurationDigest = "sha256:" + std::string(64, 'A'); }, false},
      {"closure digest upper-case", [](auto& a) { a.committedClosure.digest = "sha256:" + std::string(64, 'F'); }, false},
      {"identifier with a slash", [](auto& a) { a.nonce = "nonce/1"; }, false},
      {"negative log position", [](auto& a) { a.committedLogPosition = -1; }, false},
      {"too many objects", [](auto& a) { a.committedClosure.objectCount = 1'000'000'001; }, false},
      {"another purpose", [](auto& a) { a.purpose = "manual_actor_takeover_preparation"; }, false},
      {"another realm", [](auto& a) { a.authorityRealmId = "realm-other"; }, false},
      {"another recovery key", [](auto& a) { a.recoveryKeyRef = "pk_desktop_other"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = takeover_authorization();
    c.change(a);
    auto review = build_failover_takeover_review(text(takeover_answer(a)), kScope, kNow);
    // Compared with the row's flag, so a valid limit that gets refused fails the test just as an
    // accepted violation does.
    EXPECT_EQ(review.has_value(), c.accepted);
    if (!c.accepted && !review) {
      EXPECT_EQ(review.error().kind(), CoreErrorKind::RuntimeInvalidContract);
    }
  }
}

// Here the finished answer is edited, unlike above, so its parts stop agreeing with one another or
// with the expected form.
TEST(RecoveryTakeoverReview, EveryAnswerRuleRefuses) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
  };
  // The signature member has to be present but may not carry a signature: leaving it out and
  // filling it in are both refused. A review term of 3.0 equals 3 in value and fails for its form.
  // One blank behind the signing message is enough, as the text has to match exactly.
  const std::vector<Case> cases = {
      {"extra authorization member", [](auto& v) { authorization_of(v).as_object()["extra"] = json::Value(1); }},
      {"no signature member", [](auto& v) { authorization_of(v).as_object().erase("signature"); }},
      {"a signature", [](auto& v) { authorization_of(v).as_object()["signature"] = json::Value("c2ln"); }},
      {"eighth review member", [](auto& v) { v.as_object()["review"].as_object()["effect"] = json::Value("x"); }},
      {"review term as 7.0",
       [](auto& v) { v.as_object()["review"].as_object()["currentTerm"] = json::Value(3.0); }},
      {"another contract", [](auto& v) { v.as_object()["contract"] = json::Value("quillmarsh.other.v1"); }},
      {"another operation",
       [](auto& v) { v.as_object()["intent"].as_object()["operationKind"] = json::Value("protected_failover"); }},
      {"another registration",
       [](auto& v) { v.as_object()["intent"].as_object()["actorRegistrationRef"] = json::Value("reg-0002"); }},
      {"intent id with a blank", [](auto& v) { v.as_object()["intent"].as_object()["intentId"] = json::Value("a b"); }},
      {"another digest",
       [](auto& v) { v.as_object()["authorizationDigest"] = json::Value("sha256:" + std::string(64, '0')); }},
      {"signing message with a trailing blank",
       [](auto& v) { v.as_object()["signingMessage"].as_string() += " "; }},
      {"sixth top-level member", [](auto& v) { v.as_object()["extra"] = json::Value(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a new valid answer, so its edit is the sole difference.
    auto answer = takeover_answer(takeover_authorization());
    c.change(answer);
    auto review = build_failover_takeover_review(text(answer), kScope, kNow);
    ASSERT_FALSE(review);
    EXPECT_EQ(review.error().kind(), CoreErrorKind::RuntimeInvalidContract);
  }
}

// An empty answer is refused as well. The upper limit counts the whole text, padding included, and
// is checked to the byte.
TEST(RecoveryTakeoverReview, AnswerBounds) {
  EXPECT_FALSE(build_failover_takeover_review("", kScope, kNow));
  // Padded with blanks after the object: 65536 bytes parse, 65537 do not get parsed.
  std::string answer = text(takeover_answer(takeover_authorization()));
  // The subtraction is unsigned, so the answer itself must be shorter than
  // kRecoveryAnswerMaxBytes, or the padding length would wrap to a huge number.
  std::string at_limit = answer + std::string(kRecoveryAnswerMaxBytes - answer.size(), ' ');
  EXPECT_TRUE(build_failover_takeover_review(at_limit, kScope, kNow));
  EXPECT_FALSE(build_failover_takeover_review(at_limit + " ", kScope, kNow));
}

// ---- the preparation answer --------------------------------------------------------

json::Value preparation_answer(const PreparationAuthorization& a) {
  // The realm is given as a literal and has to equal the realm in kScope, otherwise the valid
  // answer is refused.
  return test_support::recovery_preparation_answer(a, "ksi-prep-1", "realm-main", kScope.actorRegistrationId);
}

// The preparation has a confirmation phrase of its own, so the phrase of a takeover cannot approve
// a preparation or the other way round.
TEST(RecoveryPreparationReview, AConsistentAnswerGivesTheReview) {
  auto pending = build_recovery_preparation_review(
      text(preparation_answer(test_support::recovery_preparation_authorization(kScope, kIssued))), kScope, kNow);
  ASSERT_TRUE(pending) << pending.error().sentence();
  EXPECT_EQ(pending->view.confirmation, "PREPARE TAKEOVER AS member-candidate");
  // Pins the length of the warning shown to the user, so a change of its wording is noticed here.
  EXPECT_EQ(pending->view.warning.size(), 102u);
  // A preparation does not carry out the takeover; that needs an approval of its own, and the view
  // has to say so in its written form too.
  EXPECT_TRUE(pending->view.secondApprovalRequired);
  EXPECT_EQ(json::write_text(kRecoveryPreparationReviewView, pending->view).find(R"("secondApprovalRequired":true)") !=
                std::string::npos,
            true);
}

// A row can change the authorization before the answer is built, the finished answer, or neither.
// A null function means no change on that side.
TEST(RecoveryPreparationReview, EveryRuleRefuses) {
  struct Case {
    const char* name;
    std::function<void(PreparationAuthorization&)> authorization;
    std::function<void(json::Value&)> answer;
    bool accepted;
  };
  // Shortens the path to the intent. It returns a reference, so the rows edit the answer itself.
  auto intent = [](json::Value& v) -> json::Value::Object& { return v.as_object()["intent"].as_object(); };
  // A preparation may propose a term three ahead, where a takeover may propose just the next. The
  // term 9007199254740992 is 2^53 and one too many. Texts such as the effect and the risk are
  // compared exactly, so a blank or a capital is enough to refuse them.
  const std::vector<Case> cases = {
      {"term three ahead", [](auto& a) { a.proposedTerm = a.currentTerm + 3; }, nullptr, true},
      {"candidate is the current writer", [](auto& a) { a.candidateMemberId = a.currentWriterMemberId; }, nullptr, false},
      {"term beyond 2^53 - 1", [](auto& a) { a.proposedTerm = 9'007'199'254'740'992; }, nullptr, false},
      {"effect with one more blank", nullptr,
       [&](auto& v) { intent(v)["humanSummary"].as_object()["effect"].as_string() += " "; }, false},
      {"risk capitalised", nullptr, [&](auto& v) { intent(v)["humanSummary"].as_object()["risk"] = json::Value("High"); },
       false},
      {"payload hash with its prefix", nullptr,
       [&](auto& v) {
         // The payload hash holds bare lower-case digits, with the algorithm named in a member
         // beside it. The same digest with the prefix in front is refused.
         auto& value = intent(v)["payloadHash"].as_object()["value"];
         value = json::Value("sha256:" + value.as_string());
       },
       false},
      {"payload hash upper-case", nullptr,
       [&](auto& v) {
         auto& value = intent(v)["payloadHash"].as_object()["value"].as_string();
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         for (auto& ch : value) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       false},
      {"created with a fraction of a second", nullptr,
       [&](auto& v) {
         auto& created = intent(v)["createdAt"].as_string();
         // Inserts the fraction in front of the final Z: a time ending in 00Z then ends in
         // 00.750Z. It stays readable and is accepted.
         created.insert(created.size() - 1, ".750");
       },
       true},
      {"created with an offset", nullptr,
       [&](auto& v) {
         // Writes the same instant with an offset. Its acceptance shows that the creation time is
         // not held to one spelling.
         auto t = parse_rfc3339(intent(v)["createdAt"].as_string());
         intent(v)["createdAt"] = json::Value(format_rfc3339_utc_offset(*t));
       },
       true},
      {"review effect without its full stop", nullptr,
       [](auto& v) {
         auto& effect = v.as_object()["review"].as_object()["effect"].as_string();
         // Removes the last character alone, the full stop, which is enough for the review's
         // effect to differ from the expected text.
         effect.pop_back();
       },
       false},
      {"attestation of 63 bytes", nullptr,
       [&](auto& v) {
         // The bytes are valid base64 and one short of 64, so the length is what refuses the
         // attestation.
         intent(v)["actorAttestation"].as_object()["signature"] =
             json::Value(base64_encode(std::vector<std::uint8_t>(63, 7)));
       },
       false},
      {"another key class", nullptr, [&](auto& v) { intent(v)["requestedKeyClass"] = json::Value("device_user"); },
       false},
      {"audience of another hub", nullptr,
       [&](auto& v) { intent(v)["audience"].as_object()["id"] = json::Value("realm-other"); }, false},
      {"a different nonce", nullptr, [&](auto& v) { intent(v)["nonce"] = json::Value("nonce-other"); }, false},
      {"an unknown member", nullptr, [&](auto& v) { intent(v)["extra"] = json::Value(1); }, false},
      // The network context carries nothing for this intent: {} or [] only.
      {"network context as an empty array", nullptr,
       [&](auto& v) { intent(v)["networkContext"] = json::Value(json::Value::Array{}); }, true},
      {"network context naming a lane", nullptr,
       [&](auto& v) { intent(v)["networkContext"] = json::Value(json::Value::Object{{"lane", "prod"}}); }, false},
      {"network context null", nullptr, [&](auto& v) { intent(v)["networkContext"] = json::Value(); }, false},
      {"no network context", nullptr, [&](auto& v) { intent(v).erase("networkContext"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = test_support::recovery_preparation_authorization(kScope, kIssued);
    // The authorization has to be changed before preparation_answer uses it, and the answer after
    // that. In the other order the second step would overwrite or miss the edit.
    if (c.authorization) c.authorization(a);
    auto answer = preparation_answer(a);
    if (c.answer) c.answer(answer);
    auto pending = build_recovery_preparation_review(text(answer), kScope, kNow);
    EXPECT_EQ(pending.has_value(), c.accepted);
  }
}

// The intent's own records, named as the takeover-preparation intent names
// them in its reading messages.
TEST(RecoveryPreparationIntent, NestedRecordsAreReadUnderTheirOwnNames) {
  // The records have different types, so each row wraps its read in a function that gives back
  // just the message, and one table can hold them all.
  struct Row {
    const char* name;
    std::function<std::optional<std::string>()> read;  // the message, none when read
    std::optional<std::string> message;
  };
  // No value means that the text was read. That keeps a success apart from a failure with an empty
  // message.
  const auto message_of = [](const auto& read) -> std::optional<std::string> {
    if (read) return std::nullopt;
    return read.error().message;
  };
  // The empty record reads from {} and from []. Null is a wrong type, an element in the array
  // counts as trailing characters, and a key is unknown with no fields to list. The other records
  // list their keys, or name their type and its number of elements, so a renamed type or member
  // shows here.
  const std::vector<Row> rows = {
      {"empty object", [&] { return message_of(json::read_text(kEmptyNetworkContext, "{ }")); }, std::nullopt},
      {"empty array", [&] { return message_of(json::read_text(kEmptyNetworkContext, "[ ]")); }, std::nullopt},
      {"null network context", [&] { return message_of(json::read_text(kEmptyNetworkContext, "null")); },
       "invalid type: null, expected struct EmptyNetworkContext"},
      {"a value in an array network context", [&] { return message_of(json::read_text(kEmptyNetworkContext, "[1]")); },
       "trailing characters"},
      {"a lane in the network context", [&] { return message_of(json::read_text(kEmptyNetworkContext, R"({"lane":1})")); },
       "unknown field `lane`, there are no fields"},
      {"audience with an extra key",
       [&] { return message_of(json::read_text(kAudience, R"({"kind":"actor_hub","id":"h","extra":1})")); },
       "unknown field `extra`, expected `kind` or `id`"},
      {"summary of two elements", [&] { return message_of(json::read_text(kHumanSummary, R"(["t","e"])")); },
       "invalid length 2, expected struct HumanSummary with 3 elements"},
      {"payload hash as text", [&] { return message_of(json::read_text(kPayloadHash, R"("sha256")")); },
       "invalid type: string \"sha256\", expected struct PayloadHash"},
      {"attestation without its key id",
       [&] { return message_of(json::read_text(kActorAttestation, R"({"algorithm":"Ed25519","signature":"s"})")); },
       "missing field `keyId`"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.read(), row.message) << row.name;
  }
}

// The Actor's answers and the two approvals, each in its declared order and
// under its own name: the array form places the fields, the unknown-key
// failure lists them, and the name text is the record's own.
TEST(RecoveryAnswerRecords, DeclaredOrderAndNameOfEachRecord) {
  // Gives the reader's message on failure and a one-line summary of the record on success, so both
  // outcomes can be compared as text.
  const auto message_or = [](const auto& read, auto&& summary) -> std::string {
    if (!read) return read.error().message;
    return summary(*read);
  };
  // Parses first and reads the record from the value, where the other rows read it straight from
  // text. EXPECT_TRUE is used because an ASSERT cannot stand in a lambda that returns a value.
  const auto from_value = [](const auto& record, std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return json::read_value(record, *value);
  };
  // Joins the fields in declared order with bars between them, so two swapped fields would change
  // the text.
  const auto response = [](const RecoveryPromotionPreparationResponse& r) {
    return r.contract + "|" + r.intent.contract + "|" + r.authorizationDigest + "|" + r.signingMessage + "|" +
           r.review.effect;
  };
  // This response keeps its intent and review as plain JSON values, so they are written back as
  // text and not taken apart.
  const auto value_response = [](const PreparationResponse& r) {
    return r.contract + "|" + json::write_compact(r.intent) + "|" + r.authorizationDigest + "|" + r.signingMessage +
           "|" + json::write_compact(r.review);
  };
  const auto result = [](const PreparationResultWire& r) {
    return r.contract + "|" + r.intentId + "|" + r.state + "|" + r.authorizationId + "|" + r.promotionEvidenceDigest +
           "|" + json::write_compact(r.takeoverRequest) + "|" + r.consumedAt;
  };
  // Takes both approval types, since they have the same four members under the same names.
  const auto approval = [](const auto& a) {
    return a.contract + "|" + a.intentId + "|" + a.authorizationDigest + "|" + a.signature;
  };
  // The key lists follow the declared order, the same order in which the array forms place the
  // fields.
  const std::string five_keys =
      "expected one of `contract`, `intent`, `authorizationDigest`, `signingMessage`, `review`";
  const std::string approval_keys = "expected one of `contract`, `intentId`, `authorizationDigest`, `signature`";
  // The intent and review of the preparation answer, as array forms.
  const std::string intent =
      R"(["quillmarsh.keystead.signing-intent.v1","i","h","r","k","c","o",["a","b"],[],["sha256","v"],)"
      R"(["t","e","high"],true,"n","c1","e1",["Ed25519","k","s"],)"
      R"(["a","r","m",["cp","d",1,2],3,"od","cd","ct",4,"f","w",5,6,"n","o",7,"p","ra","rk","sg"]])";
  // Nine values by position. The last is the review's effect, and the summary picks it out as fx.
  const std::string review = R"(["w","m",1,2,3,"od",["cp","d",1,2],5,"fx"])";
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  // An array that is too short names the record and its length: four elements where five are
  // wanted. One that is too long, read from a value, asks for fewer elements. Keys are compared
  // with their case, so Contract is unknown. The number 5 in second place of the retained record
  // stands where its approval belongs, so the message names PreparationApproval.
  const std::vector<Row> rows = {
      {"preparation answer, array form",
       message_or(json::read_text(kRecoveryPromotionPreparationResponse,
                                  R"(["c",)" + intent + R"(,"a","m",)" + review + "]"),
                  response),
       "c|quillmarsh.keystead.signing-intent.v1|a|m|fx"},
      {"preparation answer, four elements",
       message_or(json::read_text(kRecoveryPromotionPreparationResponse, R"(["c",)" + intent + R"(,"a","m"])"),
                  response),
       "invalid length 4, expected struct PreparationResponse with 5 elements"},
      {"preparation answer, unknown key",
       message_or(json::read_text(kRecoveryPromotionPreparationResponse, R"({"Contract":"c"})"), response),
       "unknown field `Contract`, " + five_keys},
      {"preparation answer, a string",
       message_or(json::read_text(kRecoveryPromotionPreparationResponse, R"("c")"), response),
       "invalid type: string \"c\", expected struct PreparationResponse"},
      {"takeover answer, array form",
       message_or(from_value(kPreparationResponse, R"(["c",1,"a","m",[true]])"), value_response),
       "c|1|a|m|[true]"},
      {"takeover answer, four elements",
       message_or(from_value(kPreparationResponse, R"(["c",1,"a","m"])"), value_response),
       "invalid length 4, expected struct PreparationResponse with 5 elements"},
      {"takeover answer, six elements",
       message_or(from_value(kPreparationResponse, R"(["c",1,"a","m",2,3])"), value_response),
       "invalid length 6, expected fewer elements in array"},
      {"takeover answer, unknown key",
       message_or(from_value(kPreparationResponse, R"({"Contract":"c"})"), value_response),
       "unknown field `Contract`, " + five_keys},
      {"takeover answer, a string", message_or(from_value(kPreparationResponse, R"("c")"), value_response),
       "invalid type: string \"c\", expected struct PreparationResponse"},
      {"preparation result, array form",
       message_or(json::read_text(kPreparationResultWire, R"(["c","i","s","a","d",{},"t"])"), result),
       "c|i|s|a|d|{}|t"},
      {"preparation result, no elements", message_or(json::read_text(kPreparationResultWire, "[]"), result),
       "invalid length 0, expected struct PreparationResultWire with 7 elements"},
      {"preparation result, unknown key", message_or(json::read_text(kPreparationResultWire, R"({"x":1})"), result),
       "unknown field `x`, expected one of `contract`, `intentId`, `state`, `authorizationId`, "
       "`promotionEvidenceDigest`, `takeoverRequest`, `consumedAt`"},
      {"preparation approval, array form",
       message_or(json::read_text(kPreparationApproval, R"(["c","i","d","s"])"), approval), "c|i|d|s"},
      {"preparation approval, two elements",
       message_or(json::read_text(kPreparationApproval, R"(["c","i"])"), approval),
       "invalid length 2, expected struct PreparationApproval with 4 elements"},
      {"preparation approval, unknown key", message_or(json::read_text(kPreparationApproval, R"({"x":1})"), approval),
       "unknown field `x`, " + approval_keys},
      {"preparation approval, retained as a number",
       message_or(json::read_text(kRetainedPreparationApproval, R"(["c",5])"),
                  [](const RetainedPreparationApproval& r) { return r.contract; }),
       "invalid type: integer `5`, expected struct PreparationApproval"},
      {"takeover approval, two elements", message_or(json::read_text(kRecoveryPromotionApproval, R"(["c","i"])"), approval),
       "invalid length 2, expected struct RecoveryPromotionApproval with 4 elements"},
      {"takeover approval, unknown key",
       message_or(json::read_text(kRecoveryPromotionApproval, R"({"x":1})"), approval),
       "unknown field `x`, " + approval_keys},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.got, row.want) << row.name;
  }
}

// ---- results and evidence ----------------------------------------------------------

RetainedPreparationApproval retained_preparation() {
  // Fills the contract, the approval, the expectation and the authorization. The members that
  // describe the session stay empty, and the first row below shows that the check of a result
  // accepts the record like this.
  RetainedPreparationApproval r;
  r.contract = std::string(kRetainedPreparationContract);
  r.approval = {std::string(kPreparationApprovalContract), "ksi-prep-1", "sha256:" + std::string(64, '0'), "c2ln"};
  r.expected = kScope;
  r.authorization = test_support::recovery_preparation_authorization(kScope, kIssued);
  return r;
}

// A row can change the evidence before it goes into the result, or the finished result. The change
// to the evidence has to come first because the result is built around it.
TEST(RecoveryPreparationResult, EvidenceAndResultRules) {
  struct Case {
    const char* name;
    std::function<void(PromotionEvidence&)> evidence;
    std::function<void(json::Value&)> result;
    bool accepted;
  };
  // Sixty-five votes are too many and none is too few. Two votes of one member are refused, as is
  // a vote issued at the second of the authorization's expiry, so it has to come before. A
  // consumption time in 2020 lies before the authorization was issued.
  const std::vector<Case> cases = {
      {"as issued", nullptr, nullptr, true},
      {"sixty-five votes", [](auto& e) { e = test_support::recovery_promotion_evidence(retained_preparation().authorization, kIssued, 65); }, nullptr, false},
      {"no vote", [](auto& e) { e.votes.clear(); }, nullptr, false},
      {"two votes of one member", [](auto& e) { e.votes[1].memberId = e.votes[0].memberId; }, nullptr, false},
      {"vote at the authorization's expiry",
       [](auto& e) { e.votes[0].issuedAt = retained_preparation().authorization.expiresAt; }, nullptr, false},
      {"vote for another closure", [](auto& e) { e.votes[0].committedClosure.objectCount = 13; }, nullptr, false},
      {"candidate signature of 63 bytes",
       [](auto& e) { e.candidateSignature = base64_encode(std::vector<std::uint8_t>(63, 9)); }, nullptr, false},
      {"state with a hyphen", nullptr, [](auto& r) { r.as_object()["state"] = json::Value("evidence-ready"); }, false},
      {"takeover request with a third member", nullptr,
       [](auto& r) { r.as_object()["takeoverRequest"].as_object()["extra"] = json::Value(1); }, false},
      {"another intent", nullptr, [](auto& r) { r.as_object()["intentId"] = json::Value("ksi-prep-2"); }, false},
      {"consumed before the authorization", nullptr,
       [](auto& r) { r.as_object()["consumedAt"] = json::Value("2020-01-01T00:00:00Z"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto retained = retained_preparation();
    auto evidence = test_support::recovery_promotion_evidence(retained.authorization, kIssued);
    if (c.evidence) c.evidence(evidence);
    // Kept as a value so that it can go into the result and be compared with what the check hands
    // back.
    const auto evidence_value = json::to_value(kPromotionEvidence, evidence);
    auto result = test_support::recovery_preparation_result(retained.authorization, "ksi-prep-1", evidence_value,
                                                            format_rfc3339_seconds(kNow));
    if (c.result) c.result(result);
    auto checked = check_preparation_result(text(result), retained, kNow);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (checked) {
      // On success the evidence comes back as the value that was sent.
      EXPECT_EQ(checked->promotionEvidence, evidence_value);
    }
  }
}

// ---- signing and retention ---------------------------------------------------------

class RecoveryRetention : public ::testing::Test {
 protected:
  // The steps depend on one another: the key gives the reference in the scope, the scope gives the
  // session's device id, and the session gives the identity. Every assertion has to hold before
  // the descriptor is used.
  void SetUp() override {
    auto descriptor = keystead::initialize_protected_p256_key(helper_.context());
    ASSERT_TRUE(descriptor) << descriptor.error().message;
    key_ = keystead::ProtectedHostKey{helper_.context(), *descriptor};
    // The reference is derived from the real public key, so the scope names the key that will
    // sign.
    scope_ = scope_with_key(keystead::desktop_key_ref(descriptor->publicKey));
    session_ = old_session();
    // The session's device has to be the recovery authority of the scope, and it must be set
    // before the identity is taken from the session.
    session_.deviceId = scope_.recoveryAuthorityId;
    identity_ = session::linked_session_own_identity(session_);
  }

  // Builds a takeover review for the fixture's own scope. It uses the system clock because the
  // calls under test get that clock too, and an authorization issued at kNow would not fit it.
  RecoveryPromotionTakeoverReview review() const {
    auto evidence = test_support::recovery_promotion_evidence(
        test_support::recovery_preparation_authorization(scope_, now()), now());
    auto a = test_support::recovery_takeover_authorization(
        scope_, evidence, test_support::recovery_evidence_digest(json::to_value(kPromotionEvidence, evidence)), now());
    return *build_failover_takeover_review(text(test_support::recovery_takeover_answer(a, "ksi-takeover-1", scope_)),
                                           scope_, system_clock().now());
  }
  static std::int64_t now() { return system_clock().now().unix_seconds(); }

  // Reads an entry of the application's service. Here the prefix and the instance are joined
  // directly, with no separator in between. As in the route tests, nothing found gives an empty
  // string.
  std::string stored(std::string_view entry) const {
    auto read = custody::read_stored_credential(store_, kApp, std::string(entry) + std::string(kInstance));
    if (!read.found()) return {};
    return {reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size()};
  }

  // Declared before key_, which is built from its context. Members are destroyed in reverse order,
  // so the helper outlives the key.
  keystead::testdata::HelperFixture helper_;
  keystead::ProtectedHostKey key_;
  RecoveryPromotionExpectation scope_;
  session::DesktopLinkedSession session_;
  services::VerifiedApplicationIdentity identity_;
  custody::CredentialStore store_ = memory_store();
};

// Takes one takeover through its whole course: refused approvals, signing and retaining,
// authorizing from the store, checking the result and concluding. Each step relies on the entry
// that the one before it left.
TEST_F(RecoveryRetention, TheTakeoverIsSignedRetainedOnceAuthorizedAndConcluded) {
  // One review is used throughout, since its handle and its signing message belong together.
  const auto held = review();
  const auto& view = held.view;
  // A handle with a trailing blank and a lower-case confirmation sign nothing.
  for (auto [handle, confirmation] : {std::pair{view.handle + " ", view.confirmation},
                                      std::pair{view.handle, std::string("take over as member-candidate")}}) {
    // Handle and phrase have to match exactly: one more blank, or lower-case letters, is refused.
    EXPECT_EQ(approve_and_retain_recovery_promotion(held, handle, confirmation, key_, scope_, session_, identity_,
                                                    store_, system_clock())
                  .error()
                  .kind(),
              CoreErrorKind::RuntimeInvalidContract);
  }
  // Both refusals happened before anything was retained, so the approval below is the first to
  // write the entry.
  EXPECT_EQ(stored(kPromotionPendingEntryPrefix), "");
  ASSERT_TRUE(approve_and_retain_recovery_promotion(held, view.handle, view.confirmation, key_, scope_, session_,
                                                    identity_, store_, system_clock()));
  const auto first = stored(kPromotionPendingEntryPrefix);
  EXPECT_TRUE(first.starts_with(R"({"contract":"quillmarsh.desktop.retained-recovery-promotion.v1","approval":{)"));

  // Authorizing gets neither the review nor the key. What it returns comes from the retained
  // entry, checked against the scope, the session and the identity.
  auto authorized = authorize_failover_takeover(scope_, session_, identity_, store_, system_clock());
  ASSERT_TRUE(authorized) << authorized.error().sentence();
  // The reviewed term was 3, and the takeover is for the next one.
  EXPECT_EQ(authorized->term, 4);
  auto der = base64_decode(authorized->approval.signature);
  // Checks the signature without the helper: it has to be valid for the SHA-256 of the signing
  // message under the key's public half.
  EXPECT_TRUE(crypto::parse_p256_public_key_text(key_.descriptor.publicKey)
                  ->verify_digest_der(crypto::sha256(held.signingMessage), *der));

  // Deterministic signing gives the same record: retained again without a write.
  EXPECT_TRUE(retain_once(store_, kApp, std::string(kPromotionPendingEntryPrefix) + std::string(kInstance), first));
  // One added blank is a different text, and the entry keeps the first one.
  EXPECT_EQ(retain_once(store_, kApp, std::string(kPromotionPendingEntryPrefix) + std::string(kInstance), first + " ")
                .error()
                .kind(),
            CoreErrorKind::RuntimeInvalidContract);
  EXPECT_EQ(stored(kPromotionPendingEntryPrefix), first);

  // Echoes the authorized takeover member by member, as the Actor's answer has to.
  RecoveryPromotionResult result{std::string(kTakeoverResultContract), authorized->approval.intentId, "completed",
                                 authorized->authorizationId,          authorized->failedWriterMemberId,
                                 authorized->writerMemberId,           authorized->term,
                                 "sha256:" + std::string(64, '6'),     "2030-01-01T00:00:00Z"};
  EXPECT_TRUE(check_failover_takeover_result(result, *authorized));
  auto complete = result;
  // One letter short of "completed", with all else in agreement, is refused.
  complete.state = "complete";
  EXPECT_FALSE(check_failover_takeover_result(complete, *authorized));
  // Concluding names the intent, and another intent is refused. The entry stays, so a result for
  // one takeover cannot remove the record of another.
  EXPECT_EQ(conclude_failover_takeover("ksi-other", scope_, session_, identity_, store_, system_clock()).error().kind(),
            CoreErrorKind::RuntimeInvalidContract);
  EXPECT_EQ(stored(kPromotionPendingEntryPrefix), first);
  EXPECT_TRUE(conclude_failover_takeover(result.intentId, scope_, session_, identity_, store_, system_clock()));
  EXPECT_EQ(stored(kPromotionPendingEntryPrefix), "");
  // Once concluded, the entry is gone, and authorizing again gives the error for a missing entry,
  // not the one for an invalid record.
  EXPECT_EQ(authorize_failover_takeover(scope_, session_, identity_, store_, system_clock()).error().kind(),
            CoreErrorKind::ActorAccountLinkRequired);
}

// An entry is checked again when it is used, not just when it is written. Each row stores a
// readable record with one member changed.
TEST_F(RecoveryRetention, RetainedTakeoversThatDoNotAuthorize) {
  const auto held = review();
  ASSERT_TRUE(approve_and_retain_recovery_promotion(held, held.view.handle, held.view.confirmation, key_, scope_,
                                                    session_, identity_, store_, system_clock()));
  // Taken from what was really stored, so each changed record starts from one that authorizes.
  const auto good = *json::read_text(kRetainedRecoveryPromotionApproval, stored(kPromotionPendingEntryPrefix));
  struct Case {
    const char* name;
    std::function<void(RetainedRecoveryPromotionApproval&)> change;
  };
  // Term 1 cannot be a takeover's term: the current term is at least 1, so the next is at least 2.
  const std::vector<Case> cases = {
      {"term one", [](auto& r) { r.term = 1; }},
      {"signature without padding",
       [](auto& r) {
         while (r.approval.signature.ends_with('=')) r.approval.signature.pop_back();
         // Some DER signatures need no fill, and then the loop removes nothing. A length that
         // still divides by 4 tells that, and one character is dropped so that the text is broken
         // in either case.
         if (r.approval.signature.size() % 4 == 0) r.approval.signature.pop_back();
       }},
      {"another scope", [](auto& r) { r.expected.recoveryAuthorityId = "device_0002"; }},
      {"another actor", [](auto& r) { r.actorBaseUrl = "https://actor-three.example"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = good;
    c.change(changed);
    const auto entry = std::string(kPromotionPendingEntryPrefix) + std::string(kInstance);
    // The old entry has to go first, because retain_once refuses a text that differs from the
    // stored one.
    ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, entry));
    ASSERT_TRUE(retain_once(store_, kApp, entry, json::write_text(kRetainedRecoveryPromotionApproval, changed)));
    EXPECT_EQ(authorize_failover_takeover(scope_, session_, identity_, store_, system_clock()).error().kind(),
              CoreErrorKind::RuntimeInvalidContract);
  }
}

TEST_F(RecoveryRetention, RetainedPreparationsAndWhichCanBeDiscarded) {
  // Read once and used for the issue, the review and the classification, so that these agree to
  // the second.
  const auto now = system_clock().now();
  auto pending = build_recovery_preparation_review(
      text(test_support::recovery_preparation_answer(test_support::recovery_preparation_authorization(scope_, now.unix_seconds()),
                                                     "ksi-prep-1", "realm-main", scope_.actorRegistrationId)),
      scope_, now);
  ASSERT_TRUE(pending) << pending.error().sentence();
  // Before anything is retained the classification is absent; the states after it follow from the
  // same session and store.
  EXPECT_EQ(classify_retained_recovery_preparation(session_, store_, now), RetainedPreparationDisposition::absent);
  ASSERT_TRUE(approve_and_retain_recovery_preparation(*pending, pending->view.handle, pending->view.confirmation, key_,
                                                      scope_, session_, identity_, store_, system_clock()));
  // Loading checks the record against the scope, the session, the identity and the clock, while
  // classifying takes only the session, the store and a time.
  auto loaded = load_retained_recovery_preparation(scope_, session_, identity_, system_clock(), store_);
  ASSERT_TRUE(loaded) << loaded.error().sentence();
  EXPECT_EQ(loaded->approval.authorizationDigest, pending->authorizationDigest);
  // A record that still loads is not proven useless, so it is not reported as one that can be
  // discarded.
  EXPECT_EQ(classify_retained_recovery_preparation(session_, store_, now),
            RetainedPreparationDisposition::usable_or_unproven);

  // Sixty-one seconds after issue the same entry no longer loads, and is
  // proven expired.
  ManualClock later(UtcTime::from_unix_seconds(pending->authorization.issuedAt + 61));
  EXPECT_EQ(load_retained_recovery_preparation(scope_, session_, identity_, later, store_).error().kind(),
            CoreErrorKind::RuntimeInvalidContract);
  // The stored text has not changed, only the time passed in, so expiry is decided when the entry
  // is classified and not when it is written.
  EXPECT_EQ(classify_retained_recovery_preparation(session_, store_, later.now()),
            RetainedPreparationDisposition::expired);

  const auto entry = recovery_preparation_entry_name(session_);
  ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, entry));
  // Deleted first and then planted through retain_once, which takes text that is no record.
  ASSERT_TRUE(retain_once(store_, kApp, entry, "{not a record"));
  EXPECT_EQ(classify_retained_recovery_preparation(session_, store_, now), RetainedPreparationDisposition::unreadable);
  // Loading gives the same kind of error for an unreadable entry as for an expired one. The
  // classification is what tells the two apart.
  EXPECT_EQ(load_retained_recovery_preparation(scope_, session_, identity_, system_clock(), store_).error().kind(),
            CoreErrorKind::RuntimeInvalidContract);
}

// The retained preparation as it is read back: the reader's refusals of the
// entry's text, and each refusal of a record that reads but no longer fits
// this session, its expectation or its own approval. Every one is the
// preparation's invalid-record error; an absent entry asks for the link
// again, and a store that cannot be read is unavailable.
TEST_F(RecoveryRetention, RetainedPreparationReadingFailuresAndLoadRefusals) {
  const auto now = system_clock().now();
  auto pending = build_recovery_preparation_review(
      text(test_support::recovery_preparation_answer(test_support::recovery_preparation_authorization(scope_, now.unix_seconds()),
                                                     "ksi-prep-1", "realm-main", scope_.actorRegistrationId)),
      scope_, now);
  ASSERT_TRUE(pending) << pending.error().sentence();
  ASSERT_TRUE(approve_and_retain_recovery_preparation(*pending, pending->view.handle, pending->view.confirmation, key_,
                                                      scope_, session_, identity_, store_, system_clock()));
  // Reads the entry by prefix and instance, while the lines below use
  // recovery_preparation_entry_name. Both have to name the same entry, or this text would be
  // empty.
  const std::string good_text = stored(kPreparationPendingEntryPrefix);
  const auto good = *json::read_text(kRetainedPreparationApproval, good_text);
  const auto written = [](const RetainedPreparationApproval& r) { return json::write_text(kRetainedPreparationApproval, r); };
  // Reading and writing again gives the same bytes, so the rows below can compare records by their
  // written text.
  ASSERT_EQ(written(good), good_text);
  const auto entry = recovery_preparation_entry_name(session_);
  // Puts the given text in place of the entry and loads it. The deletion is needed because
  // retain_once does not replace a different text.
  const auto load_text = [&](const std::string& bytes) {
    EXPECT_TRUE(custody::delete_stored_credential(store_, kApp, entry));
    EXPECT_TRUE(retain_once(store_, kApp, entry, bytes));
    return load_retained_recovery_preparation(scope_, session_, identity_, system_clock(), store_);
  };

  // The text's own form: the approval by position reads as by key; an
  // unknown key at either level, a missing one and anything after the
  // record are refused.
  const json::Value tree = *json::parse(good_text);
  // Works on a copy of the parsed entry, so edits do not add up. The result has its keys in sorted
  // order, which the reader accepts as well.
  const auto edited = [&](const std::function<void(json::Value::Object&)>& edit) {
    json::Value copy = tree;
    edit(copy.as_object());
    return json::write_compact(copy);
  };
  const std::string nine_keys =
      "expected one of `contract`, `approval`, `expected`, `principalId`, `actorRegistrationId`, `actorBaseUrl`, "
      "`applicationId`, `appInstanceId`, `authorization`";
  struct ReadRow {
    const char* name;
    std::string text;
    std::string want;  // "ok", or the reader's message
  };
  // With two members missing, the message names the one declared first: contract, not
  // authorization. White space after the record is accepted, a second value is not.
  const std::vector<ReadRow> reads = {
      {"as stored", good_text, "ok"},
      {"followed by white space", good_text + " \n", "ok"},
      {"the approval by position",
       edited([&](auto& o) {
         // The four members in their declared order; reading by position and reading by key have
         // to give the same approval.
         o["approval"] = json::Value(json::Value::Array{json::Value(good.approval.contract), json::Value(good.approval.intentId),
                                                        json::Value(good.approval.authorizationDigest),
                                                        json::Value(good.approval.signature)});
       }),
       "ok"},
      {"a key of its own", edited([](auto& o) { o["note"] = json::Value("x"); }), "unknown field `note`, " + nine_keys},
      {"a key of its own in the approval", edited([](auto& o) { o["approval"].as_object()["note"] = json::Value("x"); }),
       "unknown field `note`, expected one of `contract`, `intentId`, `authorizationDigest`, `signature`"},
      {"no authorization", edited([](auto& o) { o.erase("authorization"); }), "missing field `authorization`"},
      {"no contract and no authorization",
       edited([](auto& o) {
         o.erase("contract");
         o.erase("authorization");
       }),
       "missing field `contract`"},
      {"the approval with three members", edited([](auto& o) { o["approval"].as_object().erase("signature"); }),
       "missing field `signature`"},
      {"another value after it", good_text + "{}", "trailing characters"},
  };
  for (const auto& row : reads) {
    SCOPED_TRACE(row.name);
    auto read = json::read_text(kRetainedPreparationApproval, row.text);
    if (row.want == "ok") {
      ASSERT_TRUE(read) << read.error().sentence();
      // Whatever accepted form it was read from, the record is written back as the original text.
      EXPECT_EQ(written(*read), good_text);
      auto loaded = load_text(row.text);
      ASSERT_TRUE(loaded) << loaded.error().sentence();
      EXPECT_EQ(written(*loaded), good_text);
    } else {
      ASSERT_FALSE(read);
      // The beginning is enough here, because the reader may add details after it.
      EXPECT_TRUE(read.error().message.starts_with(row.want)) << read.error().message;
      // A text that the reader refuses also fails to load from the store, as an invalid record and
      // not as a missing one.
      EXPECT_EQ(load_text(row.text).error().kind(), CoreErrorKind::RuntimeInvalidContract);
    }
  }

  // Records that read but that the preparation refuses.
  struct LoadRow {
    const char* name;
    std::function<void(RetainedPreparationApproval&)> change;
  };
  // The first rows break the link to the contract, the expectation or the session, the later ones
  // the approval. The id of 129 characters is one over the limit of 128 seen for transition ids.
  // The last row alters the nonce, so the authorization no longer gives the digest that was
  // approved.
  const std::vector<LoadRow> refusals = {
      {"another contract", [](auto& r) { r.contract = "quillmarsh.desktop.retained-recovery-promotion.v1"; }},
      {"another expectation", [](auto& r) { r.expected.recoveryKeyRef = "keyref-other"; }},
      {"another principal", [](auto& r) { r.principalId = "prn_other"; }},
      {"another registration", [](auto& r) { r.actorRegistrationId = "reg_other"; }},
      {"another actor", [](auto& r) { r.actorBaseUrl = "https://actor-three.example"; }},
      {"another application", [](auto& r) { r.applicationId = "com.example.other"; }},
      {"another app instance", [](auto& r) { r.appInstanceId = "inst-other"; }},
      {"an approval of another contract",
       [](auto& r) { r.approval.contract = "quillmarsh.keystead.protected-failover-takeover-authorization.v1"; }},
      {"an empty intent id", [](auto& r) { r.approval.intentId = ""; }},
      {"an intent id of 129 characters", [](auto& r) { r.approval.intentId = std::string(129, 'i'); }},
      {"an intent id with a slash", [](auto& r) { r.approval.intentId = "ksi/prep"; }},
      {"another authorization digest", [](auto& r) { r.approval.authorizationDigest = "sha256:" + std::string(64, '0'); }},
      {"a signature that is no DER", [](auto& r) { r.approval.signature = "c2ln"; }},
      {"a signature without its fill",
       [](auto& r) {
         while (r.approval.signature.ends_with('=')) r.approval.signature.pop_back();
         // As in the takeover test, one more character goes when there was no fill to remove, so
         // the signature is broken for every DER length.
         if (r.approval.signature.size() % 4 == 0) r.approval.signature.pop_back();
       }},
      {"an authorization other than the approved one", [](auto& r) { r.authorization.nonce += "x"; }},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.name);
    auto changed = good;
    row.change(changed);
    // Guards the row itself: a change that left the text as it was would test nothing.
    ASSERT_NE(written(changed), good_text);
    auto loaded = load_text(written(changed));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), CoreErrorKind::RuntimeInvalidContract);
  }

  ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, entry));
  // A missing entry asks for the account link, a different kind from the refusals of a record that
  // is there.
  EXPECT_EQ(load_retained_recovery_preparation(scope_, session_, identity_, system_clock(), store_).error().kind(),
            CoreErrorKind::ActorAccountLinkRequired);
  try {
    // The exception leaves the block while the lock is held, and unwinding releases it. The store
    // treats such an end as a failure, so the load below reports it as unavailable and not as an
    // absent entry.
    auto guard = store_.map()->lock();
    throw std::runtime_error("holder stops abnormally");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(load_retained_recovery_preparation(scope_, session_, identity_, system_clock(), store_).error().kind(),
            CoreErrorKind::GatewayProofUnavailable);
}

}  // namespace
}  // namespace quillmarsh::recovery::testing
