// Aligning a linked installation with the Keystead identity through the
// commands, against the fake actor service (which accepts only gateway
// proofs the fake authentication service issued for exactly that request)
// and the fake session exchange.

#include <gtest/gtest.h>

#include "core/alignment/pending_alignment.hpp"
#include "core/session/alignment_view.hpp"
#include "desktop/tests/account_gate/linked_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

constexpr std::string_view kInvalid = "desktop Keystead alignment bootstrap is invalid or mismatched";

class KeysteadAlignmentTest : public LinkedFixture {
 protected:
  bool pending_kept() { return alignment::load_pending_alignment(gateway()).has_value(); }
};

TEST_F(KeysteadAlignmentTest, StartNeedsALinkedSession) {
  auto answer = run("begin_keystead_host_alignment");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "this desktop application must be linked to a Quillmarsh actor account");
  EXPECT_TRUE(actor.http().requests().empty());
}

TEST_F(KeysteadAlignmentTest, StartThenApprovalEndsInAnAlignedSession) {
  link();
  auto started = run("begin_keystead_host_alignment");
  ASSERT_TRUE(started.ok) << started.text;
  auto view = json::read_text(session::kKeysteadHostAlignmentView, started.text);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->alignmentSessionId, "aln_sess_0001");
  EXPECT_EQ(view->state, "awaiting_approval");
  EXPECT_EQ(view->shortCode, "QX7-2K9P");
  EXPECT_TRUE(view->deepLink.starts_with("quillmarsh://keystead-align?sessionId=aln_sess_0001&nonce=rdv%3Anonce%3A0001"));
  ASSERT_EQ(actor.checks().size(), 1u);
  EXPECT_TRUE(actor.checks()[0].gateway_proof_ok);
  EXPECT_TRUE(actor.checks()[0].signature_ok);
  EXPECT_TRUE(pending_kept());

  // Not decided yet: one poll per call, nothing changes.
  for (int i = 0; i < 2; ++i) {
    auto waiting = run("complete_keystead_host_alignment");
    ASSERT_TRUE(waiting.ok) << waiting.text;
    EXPECT_EQ(waiting.text, started.text);
  }
  EXPECT_EQ(actor.checks().size(), 3u);
  EXPECT_EQ(stored_session()->authProvider, "device_native");

  actor.set_state("approved");
  auto done = run("complete_keystead_host_alignment");
  ASSERT_TRUE(done.ok) << done.text;
  auto ready = json::read_text(session::kKeysteadHostAlignmentView, done.text);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->state, "session_ready");
  EXPECT_EQ(ready->shortCode, view->shortCode);
  for (const auto& check : actor.checks()) {
    EXPECT_TRUE(check.gateway_proof_ok) << check.route;
    EXPECT_TRUE(check.signature_ok) << check.route;
  }
  ASSERT_EQ(exchanges.checks().size(), 1u);
  EXPECT_TRUE(exchanges.checks()[0].signature_ok);
  auto linked = stored_session();
  ASSERT_TRUE(linked) << linked.error().sentence();
  EXPECT_EQ(linked->authProvider, "keystead_alignment_bootstrap");
  EXPECT_FALSE(pending_kept());

  EXPECT_EQ(linked->actorBaseUrl, actor.base_url());

  // The alignment is over: a further completion, now under the aligned
  // session, finds nothing to finish and sends nothing.
  const auto polls = actor.checks().size();
  auto again = run("complete_keystead_host_alignment");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, kInvalid);
  EXPECT_EQ(actor.checks().size(), polls);
}

TEST_F(KeysteadAlignmentTest, EndedSessionsDropThePendingAlignment) {
  for (std::string state : {"rejected", "consumed", "expired", "revoked"}) {
    SCOPED_TRACE(state);
    actor.set_state("awaiting_approval");
    link();
    ASSERT_TRUE(run("begin_keystead_host_alignment").ok);
    actor.set_state(state);
    auto answer = run("complete_keystead_host_alignment");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::read_text(session::kKeysteadHostAlignmentView, answer.text)->state, state);
    EXPECT_FALSE(pending_kept());
    auto next = run("complete_keystead_host_alignment");
    EXPECT_EQ(next.text, kInvalid);
  }
}

TEST_F(KeysteadAlignmentTest, CompletionWithoutAStartSendsNothing) {
  link();
  auto answer = run("complete_keystead_host_alignment");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, kInvalid);
  EXPECT_TRUE(actor.http().requests().empty());
}

TEST_F(KeysteadAlignmentTest, RefusedExchangeKeepsThePendingAlignment) {
  link();
  ASSERT_TRUE(run("begin_keystead_host_alignment").ok);
  actor.set_state("approved");
  userauth.http().answer("POST", "/api/session-bootstrap/alignment",
                         test_support::ScriptedAnswer::json(403, R"({"error":"denied\u0007"})"));
  auto answer = run("complete_keystead_host_alignment");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "actor-hub rejected the request (403 Forbidden): Userauth rejected the Actor alignment assertion");
  EXPECT_TRUE(pending_kept());
  EXPECT_EQ(stored_session()->authProvider, "device_native");
}

TEST_F(KeysteadAlignmentTest, SessionOfAnotherActorAuthorityIsRefused) {
  auto linked = linked_session();
  linked.actorBaseUrl = "https://elsewhere.example";
  link(linked);
  auto answer = run("begin_keystead_host_alignment");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "The linked session belongs to a different installed Actor authority.");
  EXPECT_TRUE(actor.http().requests().empty());
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
