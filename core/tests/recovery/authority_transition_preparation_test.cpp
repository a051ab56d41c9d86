// The preparation of an actor authority transition: the request's own
// checks, and every check of the service's answer against the request and
// the linked session.

#include "core/recovery/authority_transition_preparation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/writer.hpp"
#include "core/tests/recovery/recovery_test_support.hpp"

namespace quillmarsh::recovery {
namespace {

using namespace testing;
using json::Value;
using O = Value::Object;

// Assembles the service's answer from separate parts, changes one of them and checks whether
// accept_preparation_answer still takes it. good_parts supplies pieces that agree with
// prepare_request() and old_session(), outcome applies a change, and assemble nests the pieces,
// writes the signing message and computes the pair digest last. Because the digest is computed
// after the change, a row is not refused merely for a stale digest. A second table checks the
// request by itself, without an answer.
const std::string kDigest = "sha256:" + std::string(64, 'b');
const std::string kInvalid = "runtime returned an invalid or mismatched public contract";
// The single line feed at the end separates this line from the JSON that follows it in the signing
// message. A row that ends it with CR LF is refused.
const std::string kPrefix = "quillmarsh.userauth.authority-transition-native-approval.v1\n";

// The values are positional and have to agree with the transition in good_parts: tr-1, runtime-2,
// reg-0002 and the same configuration text. Changing one here without the other makes the good
// answer fail.
AuthorityTransitionPrepareRequest prepare_request() {
  return {std::string(kPrepareRequestContract), "tr-1", "realm-1", std::string(kNewActor), "runtime-2", "reg-0002",
          "{\"members\":[]}", "{}", "2029-06-02T00:00:00Z"};
}

// The parts of an answer a row may change before it is assembled.
struct Parts {
  // Written out as the JSON after the prefix in signingMessage. It does not appear in the answer
  // as an object, unlike the approval, which repeats several of its members.
  O statement;
  O transition;
  O approval;
  O admission;
  O review;
  // A review, signingMessage or admission put here by a row wins over the assembled one, because
  // assemble adds those with try_emplace.
  O answer;
  std::string prefix = kPrefix;
  // When true, assemble overwrites preparationDigest. A row that wants a wrong digest has to clear
  // this, or its value would be replaced.
  bool fix_digest = true;
};

Parts good_parts() {
  const auto s = old_session();
  Parts p;
  // approvalId, requestDigest, sessionRef, issuedAt and expiresAt must equal those in the approval
  // below, in type as well as value: a row that signs the text "1" where the approval has the
  // number 1 is refused.
  p.statement = O{{"contract", std::string(kNativeApprovalContract)},
                  {"approvalId", "ata_" + std::string(64, 'b')},
                  {"requestDigest", kDigest},
                  {"principalId", s.principalId},
                  {"applicationId", s.applicationId},
                  {"appInstanceId", s.appInstanceId},
                  {"sessionRef", "sref-1"},
                  {"issuedAt", Value(std::uint64_t{1})},
                  {"expiresAt", Value(std::uint64_t{2})}};
  // The old side comes from the linked session and the new side from the request, so this one
  // object is checked against both.
  p.transition = O{{"transitionId", "tr-1"},
                   {"actorPrincipalId", s.principalId},
                   {"actorAccountSpaceId", s.accountSpaceId},
                   {"actorAccountSpaceRevision", Value(s.accountSpaceRevision)},
                   {"oldActorOrigin", s.actorBaseUrl},
                   {"oldActorRegistrationId", s.actorRegistrationId},
                   {"newActorOrigin", std::string(kNewActor)},
                   {"newActorRuntimeId", "runtime-2"},
                   {"newActorRegistrationId", "reg-0002"},
                   {"configurationJson", "{\"members\":[]}"}};
  p.approval = O{{"contract", std::string(kNativeApprovalContract)},
                 {"approvalId", "ata_" + std::string(64, 'b')},
                 {"requestDigest", kDigest},
                 {"sessionRef", "sref-1"},
                 {"issuedAt", Value(std::uint64_t{1})},
                 {"expiresAt", Value(std::uint64_t{2})}};
  p.admission = O{{"contract", std::string(kAdmissionContract)}};
  // The expiry "soon" is not a time, and the answer is still accepted, so this text is not parsed
  // as a date.
  p.review = O{{"operation", std::string(kReviewOperation)},
               {"principalId", s.principalId},
               {"fromActorOrigin", s.actorBaseUrl},
               {"toActorOrigin", std::string(kNewActor)},
               {"expiresAt", "soon"}};
  p.answer = O{{"contract", std::string(kPreparationContract)}, {"requestDigest", kDigest}};
  return p;
}

// Takes the parts by value so they can be moved from. The order matters: transition and approval
// go into the admission before the admission itself is moved into the answer.
std::string assemble(Parts p) {
  p.admission["transition"] = Value(std::move(p.transition));
  p.admission["nativeApproval"] = Value(std::move(p.approval));
  const std::string signing = p.prefix + json::write_compact(Value(std::move(p.statement)));
  p.answer.try_emplace("review", Value(std::move(p.review)));
  p.answer.try_emplace("signingMessage", signing);
  p.answer.try_emplace("admission", Value(std::move(p.admission)));
  if (p.fix_digest) {
    // Uses the request digest as it stands in the answer after the row's change. In the row with
    // capitals the pair digest therefore still fits, and the refusal has to come from another
    // check.
    p.answer["preparationDigest"] = preparation_pair_digest(p.answer["requestDigest"].as_string(), signing);
  }
  return json::write_compact(Value(std::move(p.answer)));
}

// Gives an empty string when the answer is accepted and the error sentence otherwise, so one table
// can hold both kinds of row.
std::string outcome(const std::function<void(Parts&)>& change) {
  auto parts = good_parts();
  change(parts);
  auto accepted = accept_preparation_answer(assemble(std::move(parts)), prepare_request(), old_session());
  return accepted ? "" : accepted.error().sentence();
}

TEST(AuthorityTransitionPreparation, AcceptsTheAnswerAndDerivesTheExpectation) {
  auto accepted = accept_preparation_answer(assemble(good_parts()), prepare_request(), old_session());
  ASSERT_TRUE(accepted) << accepted.error().sentence();
  EXPECT_EQ(accepted->expectation.transitionId, "tr-1");
  EXPECT_EQ(accepted->expectation.requestDigest, kDigest);
  EXPECT_EQ(accepted->expectation.newActorBaseUrl, kNewActor);
  // This digest is not a member of the assembled answer; it has to be derived from the
  // configuration text.
  EXPECT_EQ(accepted->expectation.configurationDigest,
            keystead::failover_configuration_digest("{\"members\":[]}"));
  EXPECT_EQ(accepted->response.review.operation, kReviewOperation);
}

TEST(AuthorityTransitionPreparation, RefusesEveryMismatch) {
  // An empty sentence marks a row that must be accepted. The quotation mark row adds an unknown
  // member to the signed statement and passes, escaped quotes included, while an unknown member of
  // the answer itself is refused.
  const struct {
    const char* what;
    std::function<void(Parts&)> change;
    std::string sentence;
  } rows[] = {
      {"a quotation mark in the approval", [](Parts& p) { p.statement["note"] = "say \"yes\""; }, ""},
      {"contract", [](Parts& p) { p.answer["contract"] = "other"; }, kInvalid},
      {"preparation digest", [](Parts& p) { p.fix_digest = false; p.answer["preparationDigest"] = kDigest; },
       kInvalid},
      {"request digest in capitals",
       [](Parts& p) { p.answer["requestDigest"] = "sha256:" + std::string(64, 'B'); }, kInvalid},
      {"review operation", [](Parts& p) { p.review["operation"] = "Move"; }, kInvalid},
      {"review principal", [](Parts& p) { p.review["principalId"] = "prn_0002"; }, kInvalid},
      {"review from", [](Parts& p) { p.review["fromActorOrigin"] = "https://other.example"; }, kInvalid},
      {"review to", [](Parts& p) { p.review["toActorOrigin"] = "https://other.example"; }, kInvalid},
      {"prefix ends with CR LF",
       [](Parts& p) { p.prefix = "quillmarsh.userauth.authority-transition-native-approval.v1\r\n"; }, kInvalid},
      {"approval already has a proof", [](Parts& p) { p.approval["proof"] = Value(O{}); }, kInvalid},
      {"approval id in capitals", [](Parts& p) { p.approval["approvalId"] = "ata_" + std::string(64, 'B'); },
       kInvalid},
      {"revision as text", [](Parts& p) { p.transition["actorAccountSpaceRevision"] = "2"; }, kInvalid},
      {"another revision", [](Parts& p) { p.transition["actorAccountSpaceRevision"] = Value(std::uint64_t{3}); },
       kInvalid},
      {"session ref missing in the signed approval", [](Parts& p) { p.statement.erase("sessionRef"); }, kInvalid},
      {"session ref missing in both",
       [](Parts& p) {
         // Absent on both sides counts as agreement, because the two are compared with each other.
         // The row before this one drops it from the signed statement alone and is refused.
         p.statement.erase("sessionRef");
         p.approval.erase("sessionRef");
       },
       ""},
      {"issued at differs in type", [](Parts& p) { p.statement["issuedAt"] = "1"; }, kInvalid},
      {"signed for another app instance", [](Parts& p) { p.statement["appInstanceId"] = "inst-0002"; }, kInvalid},
      {"old registration", [](Parts& p) { p.transition["oldActorRegistrationId"] = "reg-0009"; }, kInvalid},
      {"new runtime", [](Parts& p) { p.transition["newActorRuntimeId"] = "runtime-9"; }, kInvalid},
      {"admission contract", [](Parts& p) { p.admission["contract"] = "other"; }, kInvalid},
      {"an extra member", [](Parts& p) { p.answer["extra"] = 1; }, kInvalid},
      {"a secret-bearing member inside the admission", [](Parts& p) { p.admission["accessToken"] = "t"; },
       "secret-bearing data is forbidden at the desktop broker boundary"},
  };
  for (const auto& row : rows) {
    // Compares the whole sentence, so the row with accessToken also shows that secret-bearing data
    // is reported by its own message and not as a contract mismatch.
    EXPECT_EQ(outcome(row.change), row.sentence) << row.what;
  }
  EXPECT_EQ(accept_preparation_answer(std::string(65'537, ' '), prepare_request(), old_session()).error().sentence(),
            kInvalid);
}

TEST(AuthorityTransitionPreparation, RequestChecks) {
  // The configuration limit is inclusive: 32,768 characters pass and 32,769 do not. The accepted
  // text is all spaces, so this check looks at the length and does not parse the JSON. The
  // evidence row is one above 262,144. An id of two characters is too short, while the four of
  // tr-1 are enough.
  const struct {
    const char* what;
    std::function<void(AuthorityTransitionPrepareRequest&)> change;
    bool valid;
  } rows[] = {
      {"as given", [](auto&) {}, true},
      {"configuration of 32768", [](auto& r) { r.configurationJson = std::string(32'768, ' '); }, true},
      {"configuration of 32769", [](auto& r) { r.configurationJson = std::string(32'769, ' '); }, false},
      {"evidence of 262145", [](auto& r) { r.promotionEvidenceJson = std::string(262'145, ' '); }, false},
      {"two-character transition id", [](auto& r) { r.transitionId = "tr"; }, false},
      {"origin with a path", [](auto& r) { r.newActorOrigin += "/x"; }, false},
      {"contract", [](auto& r) { r.contract = "other"; }, false},
  };
  for (const auto& row : rows) {
    // A fresh request for each row, so that a change such as the appended /x does not reach the
    // next one.
    auto request = prepare_request();
    row.change(request);
    EXPECT_EQ(check_prepare_request(request).has_value(), row.valid) << row.what;
  }
  // The written body keeps the nine members in their order.
  EXPECT_TRUE(json::write_text(kAuthorityTransitionPrepareRequest, prepare_request())
                  .starts_with(R"({"contract":"quillmarsh.userauth.authority-transition-prepare-request.v1","transitionId":"tr-1","protectedAuthorityRealmId":)"));
}

}  // namespace
}  // namespace quillmarsh::recovery
