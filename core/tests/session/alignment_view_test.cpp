// The web UI's view of a running host alignment.

#include "core/session/alignment_view.hpp"

#include <gtest/gtest.h>


namespace quillmarsh::session {
namespace {

using Pending = alignment::DesktopPendingAlignment;

Pending pending_alignment() {
  return Pending{
      .contract = std::string(alignment::kPendingAlignmentContract),
      .actorBaseUrl = "https://actor.example",
      .alignmentSessionId = "align-1",
      .rendezvousNonce = "secret-nonce",
      .deepLink = "quillmarsh://keystead-align?session=align-1",
      .shortCode = "ABCD-1234",
      .expiresAt = "2029-06-01T00:10:00Z",
      .runtimeFamilies = {"home"},
  };
}

TEST(AlignmentView, CopiesTheFourTextsAndTheState) {
  const Pending pending = pending_alignment();
  const auto waiting = keystead_host_alignment_view(pending, kAlignmentAwaitingApproval);
  EXPECT_EQ(json::write_text(kKeysteadHostAlignmentView, waiting),
            R"({"alignmentSessionId":"align-1","state":"awaiting_approval",)"
            R"("deepLink":"quillmarsh://keystead-align?session=align-1","shortCode":"ABCD-1234",)"
            R"("expiresAt":"2029-06-01T00:10:00Z"})");

  // Another state differs in the state only; the pending alignment is untouched.
  auto ready = keystead_host_alignment_view(pending, kAlignmentSessionReady);
  EXPECT_EQ(ready.state, "session_ready");
  ready.state = waiting.state;
  EXPECT_EQ(ready, waiting);
  EXPECT_EQ(pending.rendezvousNonce, "secret-nonce");

  // Nothing is checked: an empty short code stays empty.
  Pending no_code = pending_alignment();
  no_code.shortCode.clear();
  EXPECT_EQ(keystead_host_alignment_view(no_code, "expired").shortCode, "");
}

}  // namespace
}  // namespace quillmarsh::session
