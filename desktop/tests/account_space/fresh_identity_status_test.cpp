// The fresh-identity status through the command table: no journal answers
// null; a journal answers its presentation, without ids or digests; a
// damaged journal answers its sentence and stays.

#include <gtest/gtest.h>

#include "base/time/rfc3339.hpp"
#include "core/fresh_identity/separation_journal.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

class FreshIdentityStatus : public GateFixture {};

TEST_F(FreshIdentityStatus, AnswersNullThenThePresentation) {
  EXPECT_EQ(run("fresh_identity_status").text, "null");
  const fresh_identity::FreshIdentityJournalEntry entry{store_};
  const UtcTime start = *parse_rfc3339("2026-12-16T20:00:00Z");
  ASSERT_TRUE(fresh_identity::begin_fresh_identity_separation(entry, "fresh_op_1", "prn_old", "inst-0001",
                                                              "freshapp_1", {}, start));
  ASSERT_TRUE(fresh_identity::mark_fresh_identity_needs_intervention(
      entry, fresh_identity::FreshIdentityAttentionReason::candidate_provisioning_failed,
      start + std::chrono::minutes(5)));
  auto answer = run("fresh_identity_status");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text,
            R"({"contract":"quillmarsh.desktop.fresh-identity-presentation.v1","status":"needs_intervention",)"
            R"("checkpoint":"prepared","attentionReason":"candidate_provisioning_failed",)"
            R"("startedAt":"2026-12-16T20:00:00.000Z","updatedAt":"2026-12-16T20:05:00.000Z",)"
            R"("expiresAt":"2026-12-23T20:00:00.000Z"})");
}

TEST_F(FreshIdentityStatus, ADamagedJournalIsReportedAndKept) {
  const std::string text = "{\"contract\":1}";
  SecretBytes bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(custody::write_stored_credential(store_, kApp, fresh_identity::kFreshIdentityJournalEntry,
                                               std::move(bytes)));
  auto answer = run("fresh_identity_status");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "fresh identity journal is invalid");
  EXPECT_TRUE(custody::read_stored_credential(store_, kApp, fresh_identity::kFreshIdentityJournalEntry).found());
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
