// The fresh-identity status through the command table: no journal answers
// null; a journal answers its presentation, without ids or digests; a
// damaged journal answers its sentence and stays.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time/rfc3339.hpp"
#include "core/fresh_identity/separation_journal.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

// The fixture adds nothing of its own. Both tests put journals into store_, the store the command
// table reads, and then look at the answer run() gives.
class FreshIdentityStatus : public GateFixture {};

// The null answer has to be asked for before begin stores its journal in store_; afterwards the
// same command answers the presentation.
TEST_F(FreshIdentityStatus, AnswersNullThenThePresentation) {
  EXPECT_EQ(run("fresh_identity_status").text, "null");
  const fresh_identity::FreshIdentityJournalEntry entry{store_};
  // A fixed start makes the timestamps in the answer exact: 20:00 plus the five minutes passed to
  // the second call gives updatedAt 20:05, while expiresAt stays seven days after the start, on 23
  // December.
  const UtcTime start = *parse_rfc3339("2026-12-16T20:00:00Z");
  ASSERT_TRUE(fresh_identity::begin_fresh_identity_separation(entry, "fresh_op_1", "prn_old", "inst-0001",
                                                              "freshapp_1", {}, start));
  ASSERT_TRUE(fresh_identity::mark_fresh_identity_needs_intervention(
      entry, fresh_identity::FreshIdentityAttentionReason::candidate_provisioning_failed,
      start + std::chrono::minutes(5)));
  auto answer = run("fresh_identity_status");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The whole text is compared, so an extra member carrying "fresh_op_1", "prn_old" or an instance
  // id would fail here, as would a changed member order. The status has moved to
  // needs_intervention while the checkpoint is still "prepared".
  EXPECT_EQ(answer.text,
            R"({"contract":"quillmarsh.desktop.fresh-identity-presentation.v1","status":"needs_intervention",)"
            R"("checkpoint":"prepared","attentionReason":"candidate_provisioning_failed",)"
            R"("startedAt":"2026-12-16T20:00:00.000Z","updatedAt":"2026-12-16T20:05:00.000Z",)"
            R"("expiresAt":"2026-12-23T20:00:00.000Z"})");
}

TEST_F(FreshIdentityStatus, ADamagedJournalIsReportedAndKept) {
  // This is well-formed JSON whose contract is a number instead of a string, so it is refused as a
  // journal and not as unreadable text.
  const std::string text = "{\"contract\":1}";
  SecretBytes bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The bytes go in through custody directly, because begin builds its own journal and gives no
  // way to store a damaged one.
  ASSERT_TRUE(custody::write_stored_credential(store_, kApp, fresh_identity::kFreshIdentityJournalEntry,
                                               std::move(bytes)));
  auto answer = run("fresh_identity_status");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "fresh identity journal is invalid");
  // Asked after the failed status, this shows that reading a damaged journal does not delete it.
  EXPECT_TRUE(custody::read_stored_credential(store_, kApp, fresh_identity::kFreshIdentityJournalEntry).found());
}

}  // namespace
}  // namespace quillmarsh::desktop::testing

namespace quillmarsh::desktop::testing {
namespace {

// An operation whose window has passed: nothing can be written to its
// journal any more, so only the abandonment checked with the account
// service lets a new one begin.
class ExpiredFreshIdentity : public GateFixture {
 protected:
  // A fatal failure in the base SetUp only returns from that function, hence the check before the
  // store is used. Both journal writes are dated kBegun: inside the window they are accepted,
  // whereas a write dated now is refused, as the first test shows.
  void SetUp() override {
    GateFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fresh_identity::begin_fresh_identity_separation(entry_, "fresh_op_1", "prn_old", "inst-0001",
                                                                "freshapp_1", {}, kBegun));
    ASSERT_TRUE(fresh_identity::record_fresh_identity_candidate_provisioned(entry_, "prn_new", kBegun));
    // What each app instance keeps on this computer: its session, a pending
    // alignment and its gateway key.
    for (const char* instance : {"inst-0001", "freshapp_1"}) {
      // Three entries for each of the two instances make six, so kept_of starts at 3 for both.
      for (const auto& account : entries_of(instance)) {
        const std::string text = "kept";
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        ASSERT_TRUE(custody::write_stored_credential(store_, kApp, account, SecretBytes(bytes)));
      }
    }
  }

  // SetUp writes under these names and kept_of counts under the same ones, so the two cannot drift
  // apart. They have to match the names the abandonment deletes, or the counts would stay at 3.
  static std::vector<std::string> entries_of(const std::string& instance) {
    return {"userauth-actor-bootstrap-session-v2:" + instance, "keystead-alignment-pending-v1:" + instance,
            "keystead-gateway-p256-v1:" + instance};
  }
  // How many of the app instance's entries are still stored.
  std::size_t kept_of(const std::string& instance) const {
    std::size_t kept = 0;
    for (const auto& account : entries_of(instance)) {
      kept += custody::read_stored_credential(store_, kApp, account).found() ? 1 : 0;
    }
    return kept;
  }

  // Sets the account service's answer about which instance is active. A later call replaces the
  // earlier answer, which lets one test go through several. The closure is an operation id, and
  // empty means that no closure is reported.
  void slot(std::string active, std::string closure = "") {
    account_service::FreshIdentityCredentialSlotRecord record{
        "quillmarsh.desktop.logical-credential-slot.v1", "inst-0001", std::move(active), "", "", std::move(closure),
        "2026-12-20T00:00:00Z"};
    replies_["describe_fresh_identity_credential_slot"] = {
        "fresh_identity_credential_slot", json::to_value(account_service::kFreshIdentityCredentialSlotRecord, record)};
  }
  // The default is the exact phrase, so tests that are not about the confirmation reach the checks
  // behind it.
  CommandAnswer abandon(std::string typed = "ABANDON EXPIRED FRESH IDENTITY") {
    return run("abandon_expired_fresh_identity", {{"confirmation", std::move(typed)}});
  }
  bool journal_present() const {
    return custody::read_stored_credential(store_, kApp, fresh_identity::kFreshIdentityJournalEntry).found();
  }

  // With the seven-day window the status test shows, an operation begun here ends on 8 December
  // 2026. The tests need system_clock() to be later than that.
  static inline const UtcTime kBegun = *parse_rfc3339("2026-12-01T00:00:00Z");
  // Built from store_, a base class member, which therefore exists before this one is initialised.
  const fresh_identity::FreshIdentityJournalEntry entry_{store_};
};

TEST_F(ExpiredFreshIdentity, ThePassedWindowBlocksEveryWriteUntilAbandoned) {
  EXPECT_FALSE(fresh_identity::mark_fresh_identity_needs_intervention(
      entry_, fresh_identity::FreshIdentityAttentionReason::local_switch_incomplete, system_clock().now()));
  // A passed window does not free the journal's place: a new operation id is refused just as it
  // would be during the window.
  EXPECT_EQ(fresh_identity::begin_fresh_identity_separation(entry_, "fresh_op_2", "prn_old", "inst-0001",
                                                            "freshapp_2", {}, system_clock().now())
                .error()
                .sentence(),
            "fresh identity operation already exists");

  // The phrase is compared with its case. No slot answer has been set up yet, and the count of
  // zero below shows that the phrase is checked before the service is asked.
  EXPECT_EQ(abandon("abandon expired fresh identity").text,
            "Type the exact confirmation to abandon the expired operation.");
  EXPECT_EQ(count_operation("describe_fresh_identity_credential_slot"), 0u) << "nothing asked before the phrase";

  // The closure id is derived from the journal's own operation id, "fresh_op_1". That match is
  // what turns oldAccessClosed to true; with an empty closure the next test gets false.
  slot("inst-0001", fresh_identity::fresh_identity_closure_operation_id("fresh_op_1"));
  auto answer = abandon();
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"({"state":"abandoned","oldAccessClosed":true})");
  EXPECT_EQ(count_operation("describe_fresh_identity_credential_slot"), 1u);
  EXPECT_FALSE(journal_present());
  EXPECT_EQ(kept_of("freshapp_1"), 0u) << "nothing can use the abandoned candidate's secrets";
  EXPECT_EQ(kept_of("inst-0001"), 3u);
  EXPECT_EQ(run("fresh_identity_status").text, "null");
  // The same arguments were refused at the top of this test; only the removed journal makes the
  // difference.
  EXPECT_TRUE(fresh_identity::begin_fresh_identity_separation(entry_, "fresh_op_2", "prn_old", "inst-0001",
                                                              "freshapp_2", {}, system_clock().now()));
}

// The two refusals come first because they leave the journal in place for the next answer. The
// accepted abandonment removes it, so it has to come last.
TEST_F(ExpiredFreshIdentity, WhatTheServiceDidDecides) {
  // "freshapp_1" is the journal's candidate, so the switch has already happened at the service.
  slot("freshapp_1");
  EXPECT_EQ(abandon().text,
            "The account service already made the fresh identity active on this device. The operation cannot be "
            "abandoned.");
  EXPECT_TRUE(journal_present());
  // This instance is neither the journal's old one nor its candidate, so nothing can be concluded
  // about the operation.
  slot("inst-9999");
  EXPECT_EQ(abandon().text, "The account service reports another identity on this device. Nothing was abandoned.");
  EXPECT_TRUE(journal_present());
  EXPECT_EQ(kept_of("freshapp_1"), 3u) << "an operation not abandoned keeps its candidate";
  // The old instance is still active, so the candidate never took over and its three entries can
  // go.
  slot("inst-0001");
  EXPECT_EQ(abandon().text, R"({"state":"abandoned","oldAccessClosed":false})");
  EXPECT_FALSE(journal_present());
  EXPECT_EQ(kept_of("freshapp_1"), 0u);
  EXPECT_EQ(kept_of("inst-0001"), 3u);
  // The service would still answer "inst-0001", but without a journal there is nothing to abandon.
  EXPECT_EQ(abandon().text, "No fresh-identity operation is pending.");
}

TEST_F(ExpiredFreshIdentity, ACandidateIdNoKeyCouldBeStoredUnderDoesNotBlockTheAbandonment) {
  // The journal's id rule admits "+" and "@"; no session or gateway key is
  // ever stored under such an id, so there is nothing of it to remove.
  ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, fresh_identity::kFreshIdentityJournalEntry));
  // The fixture's journal had to be deleted first, since begin refuses while one exists. The
  // kBegun date puts this operation's window in the past as well.
  ASSERT_TRUE(fresh_identity::begin_fresh_identity_separation(entry_, "fresh_op_4", "prn_old", "inst-0001",
                                                              "fresh+app@4", {}, kBegun));
  slot("inst-0001");
  EXPECT_EQ(abandon().text, R"({"state":"abandoned","oldAccessClosed":false})");
  EXPECT_FALSE(journal_present());
  EXPECT_EQ(kept_of("inst-0001"), 3u);
  // These entries were left by SetUp and belong to no journal now. The removal goes by the
  // candidate id in the journal, not by everything that looks like a candidate.
  EXPECT_EQ(kept_of("freshapp_1"), 3u) << "only the abandoned operation's candidate is removed";
}

TEST_F(ExpiredFreshIdentity, AnOperationStillInItsWindowIsResumedNotAbandoned) {
  ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, fresh_identity::kFreshIdentityJournalEntry));
  // Begun now, so the window is open. The slot answer below would allow the abandonment of an
  // expired operation, which leaves the window as the reason for the refusal.
  ASSERT_TRUE(fresh_identity::begin_fresh_identity_separation(entry_, "fresh_op_3", "prn_old", "inst-0001",
                                                              "freshapp_3", {}, system_clock().now()));
  slot("inst-0001");
  EXPECT_EQ(abandon().text, "The fresh-identity operation has not expired. Resume it instead.");
  EXPECT_TRUE(journal_present());
  EXPECT_EQ(kept_of("freshapp_1"), 3u);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
