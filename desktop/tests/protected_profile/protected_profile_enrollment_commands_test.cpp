// Protected-profile enrollment through the program's command table, as the
// ready protected host: the workflow status and start, the proposals, one
// preparation into the pending review, and its approval signed by the test
// protected helper and checked by the fake actor service (controller
// signature over the consent, intent hash, requested key). A consume the
// service refuses keeps the signed approval for an exact retry.

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/protected_profile/enrollment_records.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/src/protected_profile/protected_enrollment_review.hpp"
#include "desktop/tests/keystead_host/host_commands_fixture.hpp"
#include "tests/support/fake_protected_profile_enrollment.hpp"

namespace quillmarsh::desktop::testing {
namespace {

using json::Value;

// The person has to type this exactly; the prepared review also carries it in its confirmation
// member, so both must change together.
constexpr std::string_view kPhrase = "AUTHORIZE PROTECTED ACTOR";
// The same sentence answers a wrong phrase and an unknown handle while a review is pending.
constexpr std::string_view kConfirmationRequired = "The exact protected enrollment confirmation is required.";

// The pending review is held outside the fixture, in state that one test could leave to the next.
// It is therefore cleared on the way in, where a failure stops the test, and again on the way out.
class ProtectedProfileEnrollment : public ReadyHostCommands {
 protected:
  void SetUp() override {
    ReadyHostCommands::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(clear_pending_protected_enrollment_review());
    // The fake service reads the fixture's clock, so both sides judge expiry by the same time.
    enrollment_.clock = &clock_;
    // This is the workflow the tests start from. The explicit int64 fixes which JSON number type
    // the large expiry is stored as.
    enrollment_.set_workflow(Value(Value::Object{{"contract", "quillmarsh.actor-protected-profile-enrollment-workflow.v1"},
                                                 {"enrollmentId", "enr-1"},
                                                 {"localMemberId", "member-1"},
                                                 {"state", "pending"},
                                                 {"expiresAt", Value(std::int64_t{1'900'000'000})}}));
  }
  void TearDown() override {
    (void)clear_pending_protected_enrollment_review();
    ReadyHostCommands::TearDown();
  }

  // The defaults name member-2, distinct from the workflow's local member-1, so a mix-up of the
  // two would show in the answers.
  CommandAnswer prepare(std::string enrollment = "enr-1", std::string member = "member-2") {
    return run("prepare_protected_profile_enrollment",
               {{"enrollmentId", std::move(enrollment)}, {"memberId", std::move(member)}});
  }
  CommandAnswer approve(std::string handle, std::string_view phrase = kPhrase) {
    return run("approve_protected_profile_enrollment",
               {{"handle", std::move(handle)}, {"confirmation", std::string(phrase)}});
  }
  CommandAnswer cancel(std::string handle) { return run("cancel_protected_profile_enrollment", {{"handle", std::move(handle)}}); }

  // Text that does not parse becomes an empty Value, so the tests assert that the command
  // succeeded before they look members up.
  static Value parsed(const CommandAnswer& answer) {
    auto value = json::parse(answer.text);
    return value ? *value : Value();
  }

  test_support::FakeProtectedProfileEnrollment enrollment_{actor_, kIdentity};
};

TEST_F(ProtectedProfileEnrollment, StatusStartAndListingAnswerTheCheckedRecords) {
  const std::string status = R"({"contract":"quillmarsh.actor-protected-profile-enrollment-workflow.v1",)"
                             R"("enrollmentId":"enr-1","localMemberId":"member-1","state":"pending","expiresAt":1900000000})";
  auto read = run("protected_profile_enrollment_workflow_status");
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.text, status);
  auto started = run("start_or_resume_protected_profile_enrollment_workflow");
  ASSERT_TRUE(started.ok) << started.text;
  // Status and start give the same text, so the counters below are what tells them apart: one read
  // and one start, which shows that asking for the status does not start a workflow.
  EXPECT_EQ(started.text, status);
  EXPECT_EQ(enrollment_.workflow_reads(), 1);
  EXPECT_EQ(enrollment_.workflow_starts(), 1);

  // The status reads beside another native account operation; the start
  // does not wait for it.
  {
    // The inner scope releases the lock at its closing brace; held any longer, it would get in the
    // way of the commands that follow.
    auto hold = lock_.try_take();
    ASSERT_TRUE(hold);
    EXPECT_TRUE(run("protected_profile_enrollment_workflow_status").ok);
    EXPECT_EQ(run("start_or_resume_protected_profile_enrollment_workflow").text,
              "A native account operation is already running.");
  }

  // Only the state differs from the accepted record, so it is the value "active" that this reader
  // refuses.
  enrollment_.set_workflow(Value(Value::Object{{"contract", "quillmarsh.actor-protected-profile-enrollment-workflow.v1"},
                                               {"enrollmentId", "enr-1"},
                                               {"localMemberId", "member-1"},
                                               {"state", "active"},
                                               {"expiresAt", Value(std::int64_t{1'900'000'000})}}));
  EXPECT_EQ(run("protected_profile_enrollment_workflow_status").text,
            "runtime returned an invalid or mismatched public contract");

  auto empty = run("list_protected_profile_enrollments");
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, "[]");
  // Any well-formed digest would do; the listing just has to hand it through unchanged.
  const std::string digest = sha256_prefixed_hex("p");
  // The times 10 and 20 come back in the listing as they were given, and the members keep this
  // order in the text.
  enrollment_.set_proposals({Value(Value::Object{{"enrollmentId", "enr-1"},
                                                 {"memberId", "member-2"},
                                                 {"proposalDigest", digest},
                                                 {"receivedAt", Value(std::int64_t{10})},
                                                 {"expiresAt", Value(std::int64_t{20})}})});
  auto listed = run("list_protected_profile_enrollments");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.text, R"([{"enrollmentId":"enr-1","memberId":"member-2","proposalDigest":")" + digest +
                             R"(","receivedAt":10,"expiresAt":20}])");
}

TEST_F(ProtectedProfileEnrollment, AReviewIsApprovedOnlyWithItsHandleAndTheExactPhrase) {
  // The bad enrollment id is caught locally, and the count of zero preparations proves that no
  // request left the program.
  EXPECT_EQ(prepare("ab").text, "actor-hub signing intent is invalid, expired, or mismatched");
  EXPECT_EQ(enrollment_.preparations(), 0);

  auto prepared = prepare();
  ASSERT_TRUE(prepared.ok) << prepared.text;
  const Value view = parsed(prepared);
  const std::string handle = view.find("handle")->as_string();
  // The handle has the form of a digest, sha256: and 64 hex digits, which is why the wrong handle
  // tried below is written that way too.
  EXPECT_TRUE(is_sha256_digest_text(handle));
  EXPECT_EQ(view.find("memberId")->as_string(), "member-2");
  EXPECT_EQ(view.find("confirmation")->as_string(), kPhrase);
  // The pending command repeats the prepared answer byte for byte, handle included, so a window
  // that lost the first answer can still carry on.
  EXPECT_EQ(run("pending_protected_profile_enrollment").text, prepared.text);

  // A second preparation sends nothing while one is pending.
  EXPECT_EQ(prepare().text, "A protected enrollment review is already pending.");
  EXPECT_EQ(enrollment_.preparations(), 1);

  // The first attempt has the right handle and a phrase in lower case; the second has the right
  // phrase and a well-formed but wrong handle. Neither uses up the review or sends anything, as
  // the next two checks show.
  EXPECT_EQ(approve(handle, "authorize protected actor").text, kConfirmationRequired);
  EXPECT_EQ(approve("sha256:" + std::string(64, '0')).text, kConfirmationRequired);
  EXPECT_EQ(enrollment_.consume_attempts(), 0);
  EXPECT_EQ(run("pending_protected_profile_enrollment").text, prepared.text);

  auto approved = approve(handle);
  ASSERT_TRUE(approved.ok) << approved.text;
  const Value approval = parsed(approved);
  EXPECT_EQ(approval.find("state")->as_string(), "approved");
  EXPECT_EQ(approval.find("memberId")->as_string(), "member-2");
  // The fake counts a consume as accepted after its own checks of the signature, hash and key; the
  // refusals are printed to show which check failed.
  EXPECT_EQ(enrollment_.accepted(), 1) << ::testing::PrintToString(enrollment_.refusals());
  // The consume body lists its members in byte order.
  const std::string body = enrollment_.consume_bodies().back();
  // In byte order contract comes before controllerSignature, because the two first differ at "a"
  // against "o".
  EXPECT_TRUE(body.starts_with(R"({"contract":"quillmarsh.keystead.protected-profile-enrollment-signing-result.v1","controllerSignature":")"))
      << body;
  // These two comparisons sample the rest of the order: decidedAt before intentHash, and outcome
  // before publicKey.
  EXPECT_LT(body.find("\"decidedAt\""), body.find("\"intentHash\""));
  EXPECT_LT(body.find("\"outcome\""), body.find("\"publicKey\""));

  EXPECT_EQ(run("pending_protected_profile_enrollment").text, "null");
  // An approved review is gone, so its handle is worth nothing afterwards; cancelling and
  // approving each report that in their own sentence.
  EXPECT_EQ(cancel(handle).text, "The protected enrollment review changed or is unavailable.");
  EXPECT_EQ(approve(handle).text, "Protected enrollment review is unavailable.");
}

TEST_F(ProtectedProfileEnrollment, ASignedApprovalTheServiceRefusedIsRetainedAndResentUnchanged) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared.ok) << prepared.text;
  const std::string handle = parsed(prepared).find("handle")->as_string();

  // Exactly one consume fails, so the first approval is refused by the service and the retry gets
  // through.
  enrollment_.consume_failures = 1;
  EXPECT_EQ(approve(handle).text,
            "The signed protected enrollment approval was retained for retry: actor-hub rejected the request (500 "
            "Internal Server Error): "
            "Actor rejected the bounded native approval mutation");
  // The signature already exists and may have been received, so the program will not present the
  // review as cancelled.
  EXPECT_EQ(cancel(handle).text, "The approval was already signed and must be submitted or allowed to expire.");

  // The retry sends the same signed body without asking the person again.
  keystead::testdata::HelperFixture::presence("cancel");
  auto retried = approve(handle);
  // The helper's answer is set back before the assertion, which could leave the test early and
  // pass the "cancel" on to later tests.
  keystead::testdata::HelperFixture::presence("approve");
  ASSERT_TRUE(retried.ok) << retried.text;
  const auto bodies = enrollment_.consume_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Equal bodies mean that the signature and the decision time were kept from the first attempt
  // and not made anew.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(run("pending_protected_profile_enrollment").text, "null");
}

TEST_F(ProtectedProfileEnrollment, RefusedSigningAndMismatchedAnswersLeaveTheReviewAsTheyFoundIt) {
  // A review answered for another member is never stored.
  enrollment_.review_member = "member-3";
  EXPECT_EQ(prepare().text, "actor-hub signing intent is invalid, expired, or mismatched");
  EXPECT_EQ(run("pending_protected_profile_enrollment").text, "null");
  // The refused answer left nothing pending, which is why the next preparation is not turned away.
  enrollment_.review_member.reset();

  auto prepared = prepare();
  ASSERT_TRUE(prepared.ok) << prepared.text;
  const std::string handle = parsed(prepared).find("handle")->as_string();

  // The person declines: nothing is signed, and the review may be cancelled.
  keystead::testdata::HelperFixture::presence("decline");
  EXPECT_EQ(approve(handle).text, "Protected enrollment signing was cancelled, locked, or expired.");
  keystead::testdata::HelperFixture::presence("approve");
  // The refusal came before any signature, so nothing was sent. The same handle is used again
  // below, so declining did not remove the review.
  EXPECT_EQ(enrollment_.consume_attempts(), 0);

  // An approval naming another member is kept signed for retry.
  enrollment_.approval_member = "member-3";
  EXPECT_EQ(approve(handle).text,
            "The signed protected enrollment approval was retained for retry: runtime returned an invalid or "
            "mismatched public contract");
  EXPECT_EQ(cancel(handle).text, "The approval was already signed and must be submitted or allowed to expire.");
  enrollment_.approval_member.reset();
  // This retry completes the review and clears it; a new preparation would otherwise be refused as
  // already pending.
  EXPECT_TRUE(approve(handle).ok);

  // A fresh review that has not been signed may be cancelled, in contrast to the signed one above.
  auto again = prepare("enr-2", "member-4");
  ASSERT_TRUE(again.ok) << again.text;
  auto cancelled = cancel(parsed(again).find("handle")->as_string());
  EXPECT_TRUE(cancelled.ok) << cancelled.text;
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
