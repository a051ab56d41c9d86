// The protected-profile enrollment records as read from the actor service,
// and every check they pass before anything is shown, kept or signed: the
// workflow status, the proposal list, the review, the prepared enrollment
// with the consent its binding carries, and the approval result.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/protected_profile/enrollment_records.hpp"

namespace quillmarsh::protected_profile {
namespace {

using json::Value;

// Exercises the enrollment records in two layers: reading JSON into structs, and the verify
// functions that judge structs already filled. consent_value() gives a sound consent,
// intent_with() wraps its text in an intent with a matching hash, and identity() is the actor it
// is checked for. The rule tests first show that a sound record passes, then change a fresh copy
// for each table entry and expect a refusal. The builders repeat the same ids, digests and times
// on purpose, so changing a value in one of them can break the agreement the checks look for.
const std::string kPrincipal = "principal-1";
// Used by both identity() and intent_with(); this match is what makes the intent belong to the
// asking actor, and the "reg-2" case breaks it.
const std::string kRegistration = "reg-1";

// Gives "sha256:" and 64 hex digits. Equal seeds give equal digests, which is how the consent and
// the binding agree on "proposal" and "closure".
std::string digest_of(std::string_view seed) { return sha256_prefixed_hex(seed); }

// By default an uncompressed P-256 point in shape: a leading 4 and two coordinates of 32 bytes, 65
// in all. The other bytes are filler. 65 bytes encode to 88 base64 characters ending in a single
// "=". The length must be at least 1, since the first byte is written without a check.
std::string controller_key(std::uint8_t first = 4, std::size_t length = 65) {
  std::vector<std::uint8_t> bytes(length, 7);
  bytes[0] = first;
  return "p256:x963:" + base64_encode(std::span<const std::uint8_t>(bytes));
}

services::ActorRequestIdentity identity() {
  services::ActorRequestIdentity id;
  id.principalId = kPrincipal;
  id.actorRegistrationId = kRegistration;
  return id;
}

// Sixteen members, with both signatures empty because a consent is checked here before it is
// signed. Member, principal, controller key, proposal and closure digests repeat what
// intent_with() puts in the binding, and expiresAt 5000 is the enrollment expiry that the
// preparation test uses.
Value consent_value() {
  return Value(Value::Object{
      {"actorId", "actor-main"},
      {"actorOrigin", "https://actor.example"},
      {"actorSignature", ""},
      {"configurationDigest", digest_of("configuration")},
      {"consentId", "consent-1"},
      {"contract", std::string(kConsentContract)},
      {"controllerPublicKey", controller_key()},
      {"controllerSignature", ""},
      {"expiresAt", Value(std::int64_t{5000})},
      {"initialClosure", Value(Value::Object{{"byteCount", Value(std::int64_t{10})},
                                             {"checkpoint", "cp"},
                                             {"digest", digest_of("closure")},
                                             {"objectCount", Value(std::int64_t{2})}})},
      {"intent", std::string(kConsentIntent)},
      {"issuedAt", Value(std::int64_t{1000})},
      {"localApprovingPrincipalId", kPrincipal},
      {"memberId", "member-2"},
      {"memberRole", "voter"},
      {"proposalDigest", digest_of("proposal")},
  });
}

// An intent whose binding carries `consent_text` as written.
signing::KeysteadSigningIntent intent_with(std::string consent_text) {
  // Fields not set below keep their defaults, among them state; the preparation test relies on
  // this, since setting it to "pending" gets the intent refused.
  signing::KeysteadSigningIntent intent{};
  intent.intentId = "ksi_enroll1";
  intent.actorRegistrationRef = kRegistration;
  intent.operationKind = "protected_profile_enrollment";
  intent.humanSummary = {"Enroll", "Adds member-2", "high"};
  // Hashes the text exactly as given, so even a malformed consent has a matching hash and its
  // refusal must come from the consent itself. The value is bare lower-case hex, unlike the
  // prefixed digests elsewhere. It has to be computed before the next statement moves the text
  // away.
  intent.payloadHash = {"sha256", crypto::to_hex(crypto::sha256(consent_text))};
  intent.protectedProfileEnrollment = signing::ProtectedProfileEnrollmentIntentBinding{
      "enr-1", kPrincipal, "member-2", digest_of("proposal"), digest_of("closure"), controller_key(),
      std::move(consent_text)};
  return intent;
}

// For this object the compact writer produces the canonical form the check requires, as the first
// assertion of the binding test confirms.
signing::KeysteadSigningIntent sound_intent() { return intent_with(json::write_compact(consent_value())); }

// Dereferences the optional binding, so the intent must have one. The case without a binding goes
// through the preparation check instead.
bool binding_holds(const signing::KeysteadSigningIntent& intent) {
  return verify_protected_profile_binding(*intent.protectedProfileEnrollment, intent, identity());
}

TEST(ProtectedEnrollmentConsent, TheCanonicalTextAndTheReviewHandleMatchTheirKnownAnswers) {
  auto value = json::parse("{\"b\":1,\"a\":[true,null,\"x\\u0001\"]}");
  ASSERT_TRUE(value);
  const std::string text = canonical_json_text(*value);
  // Members are sorted by name, blanks are absent, and the control character stays a six-character
  // escape. That makes 33 characters; a raw byte in its place would give 28.
  EXPECT_EQ(text, "{\"a\":[true,null,\"x\\u0001\"],\"b\":1}");
  EXPECT_EQ(text.size(), 33u);
  // A fixed answer catches a change in how the handle is built from its two inputs, which a
  // comparison of two computed handles would miss.
  EXPECT_EQ(protected_enrollment_review_handle("abc", std::string(64, '0')),
            "sha256:20530759bddf663e34de85451f9965e2c142a8a3fb26ca2a909f6ceae57c5873");
}

TEST(ProtectedEnrollmentConsent, TheBindingHoldsOnlyForTheExactCanonicalConsentItsIntentHashes) {
  // If the sound intent did not hold, the refusals below would pass without proving anything.
  ASSERT_TRUE(binding_holds(sound_intent()));

  using Change = std::function<void(signing::KeysteadSigningIntent&)>;
  // Changes the consent as a value and rebuilds the whole intent, so the payload hash fits the
  // changed consent and cannot be the cause of the refusal. The change is captured by copy because
  // the returned function outlives this call.
  const auto consent_change = [](std::function<void(Value::Object&)> change) -> Change {
    return [change](signing::KeysteadSigningIntent& intent) {
      Value consent = consent_value();
      change(consent.as_object());
      intent = intent_with(json::write_compact(consent));
    };
  };
  // For consents whose content is right and whose written form is wrong; the hash is again taken
  // over the text given.
  const auto consent_text = [](std::string text) -> Change {
    return [text](signing::KeysteadSigningIntent& intent) { intent = intent_with(text); };
  };
  // Changes the binding alone and leaves the consent text and its hash as they were, unless the
  // change touches the text itself.
  const auto binding = [](std::function<void(signing::ProtectedProfileEnrollmentIntentBinding&)> change) -> Change {
    return [change](signing::KeysteadSigningIntent& intent) { change(*intent.protectedProfileEnrollment); };
  };
  std::string pretty = json::write_pretty(consent_value());
  std::string spaced = json::write_compact(consent_value());
  // The first match is the end of the name "actorId", so a single blank goes in after its colon.
  // The JSON means the same, and only the canonical form is broken.
  spaced.replace(spaced.find("\":"), 2, "\": ");
  std::string reordered = json::write_compact(consent_value());
  // "actorOrigin" before "actorId": every member right, the order wrong.
  const auto origin = reordered.find(",\"actorOrigin\"");
  // Both positions are taken before the text is edited, since the erase below would shift them.
  const auto origin_end = reordered.find(",\"actorSignature\"");
  // Skips the leading comma: origin points at it, and the length is one less than the stretch that
  // is erased.
  const std::string origin_member = reordered.substr(origin + 1, origin_end - origin - 1);
  reordered.erase(origin, origin_end - origin);
  reordered.insert(1, origin_member + ",");

  // Several entries sit right on a limit. issuedAt 5000 against expiresAt 5000 shows that the
  // expiry must be strictly later, and keys of 64 and 66 bytes surround the one accepted length.
  // Others keep the meaning and change the spelling, such as an upper-case hash or the risk
  // "High", because the comparisons are exact.
  const std::vector<std::pair<std::string, Change>> refused{
      {"pretty-printed consent", consent_text(pretty)},
      {"blank after a colon", consent_text(spaced)},
      {"members out of byte order", consent_text(reordered)},
      {"seventeenth member", consent_change([](auto& c) { c["extra"] = "x"; })},
      {"closure with a fifth member",
       consent_change([](auto& c) { c["initialClosure"].as_object()["extra"] = Value(std::int64_t{1}); })},
      {"closure digest of 64 characters",
       consent_change([](auto& c) { c["initialClosure"].as_object()["digest"] = std::string(64, 'a'); })},
      {"issuedAt equal to expiresAt", consent_change([](auto& c) { c["issuedAt"] = Value(std::int64_t{5000}); })},
      {"issuedAt 0", consent_change([](auto& c) { c["issuedAt"] = Value(std::int64_t{0}); })},
      {"expiresAt written with a fraction", consent_change([](auto& c) { c["expiresAt"] = Value(5000.5); })},
      {"signed consent", consent_change([](auto& c) { c["controllerSignature"] = "sig"; })},
      {"another consent contract", consent_change([](auto& c) { c["contract"] = "quillmarsh.other.v1"; })},
      {"consent for another member", consent_change([](auto& c) { c["memberId"] = "member-3"; })},
      {"consent without memberRole", consent_change([](auto& c) { c.erase("memberRole"); })},
      {"payload hash in upper case",
       [](auto& intent) {
         // The same hash value in other letters: the digits stay and a to f become capitals, so a
         // comparison that ignored case would wrongly accept it.
         for (auto& ch : intent.payloadHash.value) ch = static_cast<char>(std::toupper(ch));
       }},
      {"payload hash with its prefix", [](auto& intent) { intent.payloadHash.value = "sha256:" + intent.payloadHash.value; }},
      {"risk High", [](auto& intent) { intent.humanSummary.risk = "High"; }},
      {"another approving principal", binding([](auto& b) { b.localApprovingPrincipalId = "principal-2"; })},
      {"upper-case proposal digest",
       binding([](auto& b) { b.proposalDigest = "sha256:" + std::string(64, 'A'); })},
      {"controller key without padding", binding([](auto& b) { b.controllerPublicKey.pop_back(); })},
      {"controller key of 64 bytes", binding([](auto& b) { b.controllerPublicKey = controller_key(4, 64); })},
      {"controller key of 66 bytes", binding([](auto& b) { b.controllerPublicKey = controller_key(4, 66); })},
      {"compressed controller key", binding([](auto& b) { b.controllerPublicKey = controller_key(2, 65); })},
      {"URL-safe controller key",
       binding([](auto& b) {
         // Bytes of 0xfb encode to groups that need the last two characters of the alphabet, "+/"
         // in plain base64 and "-_" in the URL-safe one. The usual filler 7 gives "BwcH", which
         // looks the same in both and would not test the alphabet.
         std::vector<std::uint8_t> bytes(65, 0xfb);
         bytes[0] = 4;
         b.controllerPublicKey = "p256:x963:" + base64url_encode(std::span<const std::uint8_t>(bytes));
       })},
      {"empty consent", binding([](auto& b) { b.consentJson.clear(); })},
      {"enrollment id with a blank", binding([](auto& b) { b.enrollmentId = "enr 1"; })},
  };
  for (const auto& [name, change] : refused) {
    // A new sound intent for each entry, so no change carries over into the next.
    auto intent = sound_intent();
    change(intent);
    EXPECT_FALSE(binding_holds(intent)) << name;
  }
}

TEST(ProtectedEnrollmentRecords, WorkflowStatusReviewAndProposalsKeepTheirRules) {
  const ProtectedProfileEnrollmentWorkflowStatus status{std::string(kWorkflowStatusContract), "enr-1", "member-1",
                                                        "pending", 10};
  EXPECT_TRUE(verify_protected_profile_workflow_status(status));
  // States are matched by exact spelling, so "Pending" fails although "pending" passes, and a
  // plausible word such as "active" is refused as well.
  const std::vector<std::pair<std::string, std::function<void(ProtectedProfileEnrollmentWorkflowStatus&)>>> statuses{
      {"state Pending", [](auto& s) { s.state = "Pending"; }},
      {"state cancelled", [](auto& s) { s.state = "cancelled"; }},
      {"state active", [](auto& s) { s.state = "active"; }},
      {"expiresAt 0", [](auto& s) { s.expiresAt = 0; }},
      {"empty member", [](auto& s) { s.localMemberId.clear(); }},
      {"another contract", [](auto& s) { s.contract += "2"; }},
  };
  for (const auto& [name, change] : statuses) {
    auto changed = status;
    change(changed);
    auto checked = verify_protected_profile_workflow_status(changed);
    ASSERT_FALSE(checked) << name;
    // Every broken rule gives the same sentence, so the caller learns that the status was refused
    // but not by which rule.
    EXPECT_EQ(checked.error().sentence(), "runtime returned an invalid or mismatched public contract") << name;
  }

  const ProtectedProfileEnrollmentReview review{"enr-1", "member-2", "voter", "Adds member-2.", 100, 200};
  EXPECT_TRUE(verify_protected_profile_enrollment_review(review));
  auto exact = review;
  // 1024 bytes is the longest effect accepted; the table below takes one byte more and is refused.
  exact.effect = std::string(1024, 'e');
  EXPECT_TRUE(verify_protected_profile_enrollment_review(exact));
  // An effect of blanks and tabs counts as empty. The review must end strictly before the
  // enrollment: 100 against 200 passes, while 200 against 200 is refused.
  const std::vector<std::pair<std::string, std::function<void(ProtectedProfileEnrollmentReview&)>>> reviews{
      {"blank effect", [](auto& r) { r.effect = "   \t"; }},
      {"effect of 1025 bytes", [](auto& r) { r.effect = std::string(1025, 'e'); }},
      {"review expires with the enrollment", [](auto& r) { r.expiresAt = r.enrollmentExpiresAt; }},
      {"role Voter", [](auto& r) { r.memberRole = "Voter"; }},
      {"role owner", [](auto& r) { r.memberRole = "owner"; }},
  };
  for (const auto& [name, change] : reviews) {
    auto changed = review;
    change(changed);
    EXPECT_FALSE(verify_protected_profile_enrollment_review(changed)) << name;
  }

  const ProtectedProfileEnrollmentProposalSummary summary{"enr-1", "member-2", digest_of("p"), 10, 20};
  // The entries are copies of one summary, so the size limits can be tested without inventing ids.
  // A rule that ids must differ would break these cases.
  const auto list_of = [&](std::size_t count) {
    return ProtectedProfileEnrollmentProposalList{std::string(kProposalListContract),
                                                  std::vector<ProtectedProfileEnrollmentProposalSummary>(count, summary)};
  };
  EXPECT_TRUE(verify_protected_profile_proposal_list(list_of(0)));
  // 256 is the largest list accepted, and success hands back the proposals themselves; an empty
  // list is fine too.
  EXPECT_EQ(verify_protected_profile_proposal_list(list_of(256)).value().size(), 256u);
  EXPECT_FALSE(verify_protected_profile_proposal_list(list_of(257)));
  auto v2 = list_of(1);
  v2.contract = "quillmarsh.keystead.protected-profile-enrollment-proposals.v2";
  EXPECT_FALSE(verify_protected_profile_proposal_list(v2));
  // Nine sound entries come before the bad one, so a check that looked at the first entry alone
  // would wrongly pass.
  auto last_unreceived = list_of(10);
  last_unreceived.proposals.back().receivedAt = 0;
  EXPECT_FALSE(verify_protected_profile_proposal_list(last_unreceived));
  auto same_time = list_of(1);
  // Both times become 10, and a proposal must expire strictly after it was received.
  same_time.proposals[0].expiresAt = same_time.proposals[0].receivedAt;
  EXPECT_FALSE(verify_protected_profile_proposal_list(same_time));
}

TEST(ProtectedEnrollmentRecords, ThePreparationMustAnswerWhatWasAskedAndTheApprovalWhatWasReviewed) {
  // The enrollment expiry 5000 in the review has to equal expiresAt in the consent that the intent
  // carries. The review's own expiry, 100, may be earlier.
  const ProtectedProfileEnrollmentPreparation preparation{
      std::string(kPreparationContract), sound_intent(),
      ProtectedProfileEnrollmentReview{"enr-1", "member-2", "voter", "Adds member-2.", 100, 5000}};
  EXPECT_TRUE(verify_protected_profile_enrollment_preparation(preparation, identity(), "enr-1", "member-2"));

  // The entries break the links between the parts as well as the parts themselves: 5001 is a good
  // expiry alone but differs from the consent's 5000. With the binding reset, the check must
  // refuse before it looks inside it.
  const std::vector<std::pair<std::string, std::function<void(ProtectedProfileEnrollmentPreparation&)>>> refused{
      {"review of another member", [](auto& p) { p.review.memberId = "member-3"; }},
      {"consent expiry one less than the enrollment's", [](auto& p) { p.review.enrollmentExpiresAt = 5001; }},
      {"no binding", [](auto& p) { p.intent.protectedProfileEnrollment.reset(); }},
      {"another operation", [](auto& p) { p.intent.operationKind = "web_signin"; }},
      {"another registration", [](auto& p) { p.intent.actorRegistrationRef = "reg-2"; }},
      {"intent already acted on", [](auto& p) { p.intent.state = "pending"; }},
      {"another contract", [](auto& p) { p.contract = "quillmarsh.keystead.protected-profile-enrollment-request.v2"; }},
      {"review that fails its rules", [](auto& p) { p.review.effect = " "; }},
  };
  for (const auto& [name, change] : refused) {
    auto changed = preparation;
    change(changed);
    auto checked = verify_protected_profile_enrollment_preparation(changed, identity(), "enr-1", "member-2");
    ASSERT_FALSE(checked) << name;
    // One sentence covers every cause, even when it is the review or the contract name that failed
    // and not the intent.
    EXPECT_EQ(checked.error().sentence(), "actor-hub signing intent is invalid, expired, or mismatched") << name;
  }
  // Here the preparation is sound and the question differs: it answers for member-2 while member-3
  // was asked for.
  EXPECT_FALSE(verify_protected_profile_enrollment_preparation(preparation, identity(), "enr-1", "member-3"));

  ProtectedProfileEnrollmentApproval approval{std::string(kApprovalContract), "approved", "enr-1", "member-2",
                                              digest_of("any consent")};
  EXPECT_TRUE(verify_protected_profile_enrollment_approval(approval, preparation));
  approval.state = "approved ";
  EXPECT_FALSE(verify_protected_profile_enrollment_approval(approval, preparation));
  // Restored first, so that the member is the one thing wrong in the last check.
  approval.state = "approved";
  approval.memberId = "member-3";
  EXPECT_FALSE(verify_protected_profile_enrollment_approval(approval, preparation));
}

TEST(ProtectedEnrollmentRecords, ReadingRefusesUnknownMembersAndShortArrays) {
  // The review would be complete without "note", so the extra member alone causes the refusal.
  auto unknown = json::read_text(kProtectedProfileEnrollmentReview,
                                 R"({"enrollmentId":"e","memberId":"m","memberRole":"voter","effect":"x",)"
                                 R"("expiresAt":1,"enrollmentExpiresAt":2,"note":"x"})");
  ASSERT_FALSE(unknown);
  // Just the start of the message is compared, which leaves whatever follows it open to change.
  EXPECT_TRUE(unknown.error().message.starts_with("unknown field `note`, expected one of `enrollmentId`"))
      << unknown.error().message;
  auto short_array = json::read_text(kProtectedProfileEnrollmentProposalSummary, R"(["e","m","sha256:x",1])");
  ASSERT_FALSE(short_array);
  EXPECT_TRUE(short_array.error().message.starts_with(
      "invalid length 4, expected struct ProtectedProfileEnrollmentProposalSummary with 5 elements"))
      << short_array.error().message;
  // The digest "d" is accepted because reading checks shape and types; the rules for the values
  // belong to the verify functions. The fifth element becomes expiresAt.
  auto as_array = json::read_text(kProtectedProfileEnrollmentProposalSummary, R"(["e","m","d",1,2])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->expiresAt, 2);
  // The largest 64-bit value is read exactly. One more does not fit and gives no value, with no
  // wrapping or rounding.
  EXPECT_EQ(read_consent_expiry(R"({"expiresAt":9223372036854775807})"), INT64_MAX);
  EXPECT_EQ(read_consent_expiry(R"({"expiresAt":9223372036854775808})"), std::nullopt);
  // A number written as a string is not converted.
  EXPECT_EQ(read_consent_expiry(R"({"expiresAt":"5"})"), std::nullopt);
  // Text that is valid JSON but not an object gives no value either.
  EXPECT_EQ(read_consent_expiry("[1]"), std::nullopt);
}

}  // namespace
}  // namespace quillmarsh::protected_profile
