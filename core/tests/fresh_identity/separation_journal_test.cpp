// The fresh-identity separation journal in an in-memory credential store:
// validation of every invariant, the window, the transitions in their order
// (each re-read from the store, as after a restart), and the refusals.

#include "core/fresh_identity/separation_journal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::fresh_identity {
namespace {

using Kind = FreshIdentityJournalErrorKind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes the separation journal through its life: begun once, moved on one checkpoint at a time,
// stopped and resumed, then finished, or abandoned after its window. Records are changed through
// the journal functions and read back from the store, often through a second handle on the same
// map, so what counts is what was stored. The validation and stored-text tests go round that path
// with hand-built records and planted text. All times are offsets from kJournalStart, whose odd
// milliseconds make a lost fraction show.
const UtcTime kJournalStart = *parse_rfc3339("2026-01-02T03:04:05.678Z");
const std::string kDigest = "sha256:" + std::string(64, 'a');

// A fresh handle over the same stored entries, as a restarted program opens it.
FreshIdentityJournalEntry reopen(const std::shared_ptr<custody::StoredCredentialMap>& map) {
  // Handles share the map, so what one writes or removes is seen by the others.
  return FreshIdentityJournalEntry{custody::CredentialStore::in_memory(map)};
}

class JournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  // Opened over map_, which therefore has to be declared first.
  FreshIdentityJournalEntry entry_ = reopen(map_);

  // Hands back the result instead of asserting on it, so a test can also look at a refused begin.
  JournalResult<FreshIdentitySeparationRecord> begin(std::vector<FreshIdentityCopyScope> scopes = {}) {
    return begin_fresh_identity_separation(entry_, "fresh_op_0001", "prn_old", "inst-old", "freshapp_0001",
                                           std::move(scopes), kJournalStart);
  }
  // Writes the bytes as given, past the validation of the journal functions, which is how
  // unreadable text gets into the store.
  void put_text(const std::string& text) {
    SecretBytes bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(custody::write_stored_credential(entry_.store, entry_.service, kFreshIdentityJournalEntry,
                                                 std::move(bytes)));
  }
  // The smallest record that passes validation. Status and checkpoint keep their defaults, pending
  // and prepared, and the candidate digest and closure id stay empty, as they must at that
  // checkpoint.
  static FreshIdentitySeparationRecord valid_record() {
    FreshIdentitySeparationRecord r;
    r.contract = std::string(kFreshIdentityJournalContract);
    r.operationId = "fresh_op_0001";
    r.oldPrincipalDigest = kDigest;
    r.oldAppInstanceId = "inst-old";
    r.candidateAppInstanceId = "freshapp_0001";
    r.startedAt = "2026-01-02T03:04:05.678Z";
    r.updatedAt = r.startedAt;
    // Exactly seven days after startedAt, the longest window that is accepted.
    r.expiresAt = "2026-01-09T03:04:05.678Z";
    return r;
  }
};

TEST_F(JournalTest, BeginStoresASortedPendingJournalOnce) {
  auto begun = begin({{"storage", "photos"}, {"app", "notes"}, {"app", "contacts"}});
  ASSERT_TRUE(begun) << begun.error().sentence();
  EXPECT_EQ(begun->status, FreshIdentityStatus::pending);
  EXPECT_EQ(begun->checkpoint, FreshIdentityCheckpoint::prepared);
  EXPECT_EQ(begun->oldPrincipalDigest, principal_digest("prn_old"));
  EXPECT_EQ(begun->startedAt, "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(begun->expiresAt, "2026-01-09T03:04:05.678Z");
  // Sorted by owner first and category second, so "app" with "contacts" comes before "app" with
  // "notes", and both before "storage".
  const std::vector<FreshIdentityCopyScope> sorted = {{"app", "contacts"}, {"app", "notes"}, {"storage", "photos"}};
  EXPECT_EQ(begun->selectedCopyScopes, sorted);
  auto read = read_fresh_identity_separation_journal(reopen(map_));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *begun);
  // This call selects no scopes and is refused all the same: what counts is that a journal exists,
  // not whether the two requests are alike.
  auto again = begin();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sentence(), "fresh identity operation already exists");
}

TEST_F(JournalTest, EveryStepSurvivesARestartAndTheOrderIsEnforced) {
  const std::vector<FreshIdentityCopyScope> scopes = {{"app", "notes"}};
  ASSERT_TRUE(begin(scopes));
  UtcTime now = kJournalStart;
  // Refused attempts move the clock as well, since the time is worked out before the call. Six
  // steps, five repeats, five skips and the final mark make 17 calls, or 170 seconds, well inside
  // the window.
  const auto later = [&] {
    now = now + seconds(10);
    return now;
  };
  using JournalStep = std::function<JournalResult<FreshIdentitySeparationRecord>(const FreshIdentityJournalEntry&)>;
  // The steps take the handle as a parameter so that the loop can run each through a newly opened
  // one. Their order here is the order the journal demands, and the loop relies on it to find the
  // neighbouring steps.
  const std::vector<std::pair<FreshIdentityCheckpoint, JournalStep>> steps = {
      {FreshIdentityCheckpoint::candidate_provisioned,
       [&](const FreshIdentityJournalEntry& e) { return record_fresh_identity_candidate_provisioned(e, "prn_new", later()); }},
      {FreshIdentityCheckpoint::candidate_custody_verified,
       [&](const FreshIdentityJournalEntry& e) { return record_fresh_identity_custody_verified(e, later()); }},
      {FreshIdentityCheckpoint::selected_data_copied,
       [&](const FreshIdentityJournalEntry& e) {
         // Names the same scope the journal was begun with; receipts that do not cover the
         // selected scopes fail validation.
         return record_fresh_identity_selected_data_copied(e, {{"app", "notes", kDigest}}, later());
       }},
      {FreshIdentityCheckpoint::old_access_closure_requested,
       [&](const FreshIdentityJournalEntry& e) { return record_fresh_identity_closure_requested(e, "fic_closure_1", later()); }},
      {FreshIdentityCheckpoint::old_access_closed,
       [&](const FreshIdentityJournalEntry& e) { return record_fresh_identity_old_access_closed(e, later()); }},
      {FreshIdentityCheckpoint::active_switched,
       [&](const FreshIdentityJournalEntry& e) { return record_fresh_identity_active_switched(e, later()); }},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Interrupted here: the program ends; a new one reads the journal and
    // may neither repeat an earlier step nor skip ahead.
    const auto restarted = reopen(map_);
    // The first step has no earlier one to repeat, and the last has no later one to skip to. In
    // round 2, custody is repeated and the closure request tried too early, both in vain, and then
    // the copy is recorded.
    if (i > 0) {
      auto repeated = steps[i - 1].second(restarted);
      ASSERT_FALSE(repeated) << i;
      EXPECT_EQ(repeated.error().kind, Kind::TransitionInvalid) << i;
    }
    if (i + 1 < steps.size()) {
      auto skipped = steps[i + 1].second(restarted);
      ASSERT_FALSE(skipped) << i;
      EXPECT_EQ(skipped.error().kind, Kind::TransitionInvalid) << i;
    }
    // Succeeds on the same store after the refusals, which shows that they did not move the
    // journal.
    auto done = steps[i].second(restarted);
    ASSERT_TRUE(done) << i << ": " << done.error().sentence();
    EXPECT_EQ(done->checkpoint, steps[i].first);
  }
  auto completed = read_fresh_identity_separation_journal(reopen(map_));
  ASSERT_TRUE(completed && *completed);
  EXPECT_EQ((*completed)->status, FreshIdentityStatus::completed);
  EXPECT_EQ((*completed)->closureOperationId, "fic_closure_1");
  // A completed journal can no longer be marked for attention, though the time is within the
  // window.
  EXPECT_FALSE(mark_fresh_identity_needs_intervention(entry_, FreshIdentityAttentionReason::residual_secret_exposure,
                                                      later()));
  ASSERT_TRUE(finish_fresh_identity_separation(reopen(map_)));
  // Read through the older handle: the entry is gone for it too, and an absent journal is a
  // success holding nothing, not an error.
  auto gone = read_fresh_identity_separation_journal(entry_);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(begin()) << "a new operation may begin";
}

TEST_F(JournalTest, InterventionNeedsAnExplicitResume) {
  ASSERT_TRUE(begin());
  auto marked = mark_fresh_identity_needs_intervention(
      entry_, FreshIdentityAttentionReason::candidate_provisioning_failed, kJournalStart + seconds(1));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->attentionReason, "candidate_provisioning_failed");
  // Provisioning would be the next step from prepared, so it is the needs_intervention status
  // alone that blocks it.
  EXPECT_EQ(record_fresh_identity_candidate_provisioned(entry_, "prn_new", kJournalStart + seconds(2)).error().kind,
            Kind::TransitionInvalid);
  // Marking a second time is allowed and replaces the reason, so the latest one is kept.
  auto remarked = mark_fresh_identity_needs_intervention(entry_, FreshIdentityAttentionReason::local_switch_incomplete,
                                                         kJournalStart + seconds(3));
  ASSERT_TRUE(remarked);
  EXPECT_EQ(remarked->attentionReason, "local_switch_incomplete");
  auto resumed = resume_fresh_identity_separation(entry_, kJournalStart + seconds(4));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, FreshIdentityStatus::pending);
  EXPECT_TRUE(resumed->attentionReason.empty());
  // The resume above made the journal pending again, and a pending journal has nothing to resume.
  EXPECT_EQ(resume_fresh_identity_separation(entry_, kJournalStart + seconds(5)).error().kind, Kind::TransitionInvalid);
  // Finishing removes the journal, so it is refused until the operation has completed.
  EXPECT_EQ(finish_fresh_identity_separation(entry_).error().kind, Kind::TransitionInvalid);
}

TEST_F(JournalTest, UpdateTimeNeverMovesBackwards) {
  // The result is the later of the clock and the previous time plus one millisecond. With .678
  // stored, a clock at .678 or five seconds earlier gives .679, and a clock two milliseconds ahead
  // gives .680.
  EXPECT_EQ(*next_fresh_identity_update_time("2026-01-02T03:04:05.678Z", kJournalStart), "2026-01-02T03:04:05.679Z");
  EXPECT_EQ(*next_fresh_identity_update_time("2026-01-02T03:04:05.678Z", kJournalStart - seconds(5)),
            "2026-01-02T03:04:05.679Z");
  EXPECT_EQ(*next_fresh_identity_update_time("2026-01-02T03:04:05.678Z", kJournalStart + milliseconds(2)),
            "2026-01-02T03:04:05.680Z");
  // A previous time that cannot be parsed is answered as an invalid journal, not replaced by the
  // clock.
  EXPECT_EQ(next_fresh_identity_update_time("yesterday", kJournalStart).error().kind, Kind::JournalInvalid);
}

TEST_F(JournalTest, NothingIsWrittenAfterTheWindowAndTheJournalStaysReadable) {
  ASSERT_TRUE(begin());
  // 604800 seconds are seven days, so this is the first millisecond outside the window.
  const UtcTime after = kJournalStart + seconds(604800) + milliseconds(1);
  auto late = record_fresh_identity_candidate_provisioned(entry_, "prn_new", after);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::JournalInvalid);
  // Marking is a write like the others, so after the window a failure can no longer be noted in
  // the journal.
  auto marked = mark_fresh_identity_needs_intervention(entry_, FreshIdentityAttentionReason::candidate_custody_unverified,
                                                       after);
  EXPECT_FALSE(marked);
  auto stored = read_fresh_identity_separation_journal(entry_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->checkpoint, FreshIdentityCheckpoint::prepared);
  // The time of the begin is still there, so neither refused write touched the record.
  EXPECT_EQ((*stored)->updatedAt, "2026-01-02T03:04:05.678Z");
  // At exactly the end of the window the last write still fits.
  EXPECT_TRUE(record_fresh_identity_candidate_provisioned(entry_, "prn_new", kJournalStart + seconds(604800)));
}

TEST_F(JournalTest, ValidationTable) {
  struct Case {
    const char* what;
    std::function<void(FreshIdentitySeparationRecord&)> change;
    bool valid;
  };
  // Each row starts from the valid record and breaks one rule, or sits right on its limit. For the
  // longest id, "a+b:c@" is 6 bytes and 186 more make 192; one byte beyond that is refused.
  const Case cases[] = {
      {"the base record", [](auto&) {}, true},
      {"seven days exactly", [](auto& r) { r.expiresAt = "2026-01-09T03:04:05.678Z"; }, true},
      {"seven days and a millisecond", [](auto& r) { r.expiresAt = "2026-01-09T03:04:05.679Z"; }, false},
      {"updatedAt equal to expiresAt", [](auto& r) { r.updatedAt = r.expiresAt; }, true},
      {"updatedAt before startedAt", [](auto& r) { r.updatedAt = "2026-01-02T03:04:05.677Z"; }, false},
      {"another contract", [](auto& r) { r.contract = "quillmarsh.fresh-identity-separation-journal.v2"; }, false},
      {"upper-case digest", [](auto& r) { r.oldPrincipalDigest = "sha256:" + std::string(64, 'A'); }, false},
      {"id of 193 bytes", [](auto& r) { r.operationId = std::string(193, 'a'); }, false},
      {"id of 192 bytes with + : @",
       [](auto& r) { r.operationId = "a+b:c@" + std::string(186, 'd'); }, true},
      {"id beginning with _", [](auto& r) { r.operationId = "_op1"; }, false},
      {"id with a space", [](auto& r) { r.operationId = "op 1"; }, false},
      {"candidate equals old", [](auto& r) { r.candidateAppInstanceId = r.oldAppInstanceId; }, false},
      {"candidate digest at prepared", [](auto& r) { r.candidatePrincipalDigest = kDigest; }, false},
      {"no candidate digest later", [](auto& r) { r.checkpoint = FreshIdentityCheckpoint::candidate_provisioned; },
       false},
      {"closure id before closure",
       [](auto& r) {
         // The candidate digest is supplied because this checkpoint requires one, which leaves the
         // early closure id as the only fault.
         r.checkpoint = FreshIdentityCheckpoint::selected_data_copied;
         r.candidatePrincipalDigest = kDigest;
         r.closureOperationId = "fic_1";
       },
       false},
      {"receipts missing a scope",
       [](auto& r) {
         r.checkpoint = FreshIdentityCheckpoint::selected_data_copied;
         r.candidatePrincipalDigest = kDigest;
         // Two scopes but one receipt: past the copy checkpoint every selected scope needs its
         // receipt.
         r.selectedCopyScopes = {{"app", "notes"}, {"app", "photos"}};
         r.copyReceipts = {{"app", "notes", kDigest}};
       },
       false},
      {"completed away from active_switched", [](auto& r) { r.status = FreshIdentityStatus::completed; }, false},
      {"intervention without reason", [](auto& r) { r.status = FreshIdentityStatus::needs_intervention; }, false},
      {"unknown reason",
       [](auto& r) {
         // The status is right for carrying a reason, so the refusal comes from the word itself,
         // which is not one of the known reasons.
         r.status = FreshIdentityStatus::needs_intervention;
         r.attentionReason = "bored";
       },
       false},
      {"a scope twice", [](auto& r) { r.selectedCopyScopes = {{"app", "notes"}, {"app", "notes"}}; }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one change cannot leak into the next.
    auto record = valid_record();
    c.change(record);
    EXPECT_EQ(validate_fresh_identity_separation_record(record).has_value(), c.valid) << c.what;
  }
}

TEST_F(JournalTest, StoredTextsThatAreRefused) {
  const std::string base = json::write_text(kFreshIdentitySeparationRecord, valid_record());
  // Each text is the valid one with a single change. The replaced parts are 20 and 10 characters
  // long, quotes included, and the first text cuts the closing brace to add a key before it.
  // Trailing spaces leave the JSON well formed, so the last text is refused for its 16385 bytes
  // alone.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"an extra key", base.substr(0, base.size() - 1) + R"(,"extra":"")" + "}"},
      {"a null text", std::string(base).replace(base.find(R"("attentionReason":"")"), 20, R"("attentionReason":null)")},
      {"an unknown checkpoint", std::string(base).replace(base.find("\"prepared\""), 10, "\"started\"")},
      {"over the bound", base + std::string(16385 - base.size(), ' ')},
  };
  for (const auto& [what, text] : texts) {
    // Replaces the text of the previous round, so every round reads its own.
    put_text(text);
    auto read = read_fresh_identity_separation_journal(entry_);
    ASSERT_FALSE(read) << what;
    EXPECT_EQ(read.error().sentence(), "fresh identity journal is invalid") << what;
  }
  // One space fewer than the refused text, which puts the limit at 16384 bytes and shows that
  // padding as such is accepted.
  put_text(base + std::string(16384 - base.size(), ' '));
  EXPECT_TRUE(read_fresh_identity_separation_journal(entry_)) << "exactly 16384 bytes";
}

TEST_F(JournalTest, ClosureOperationIdsAreStableAndUnrelated) {
  const std::string a = fresh_identity_closure_operation_id("fresh_op_0001");
  EXPECT_EQ(a, fresh_identity_closure_operation_id("fresh_op_0001"));
  // Four characters of prefix and 48 hex digits.
  EXPECT_EQ(a.size(), 52u);
  EXPECT_TRUE(a.starts_with("fic_"));
  const std::string b = fresh_identity_closure_operation_id("fresh_op_0002");
  // Skips the common prefix and compares the first eight hex digits, so ids of neighbouring
  // operations must differ from the start and not just at the end.
  EXPECT_NE(a.substr(4, 8), b.substr(4, 8));
}

TEST_F(JournalTest, AbandonmentOnlyAfterTheWindowAndOfTheJudgedRecord) {
  auto begun = begin();
  ASSERT_TRUE(begun);
  const UtcTime inside = kJournalStart + seconds(604800);
  const UtcTime after = inside + milliseconds(1);
  // The last millisecond of the window still belongs to it, matching the write that is accepted at
  // that same moment.
  EXPECT_FALSE(fresh_identity_journal_expired(*begun, inside));
  EXPECT_TRUE(fresh_identity_journal_expired(*begun, after));
  // The record is the stored one, so the refusal rests on the time alone.
  EXPECT_EQ(abandon_expired_fresh_identity_separation(entry_, *begun, inside).error().kind, Kind::TransitionInvalid);
  // A copy that differs from the stored journal in updatedAt only. Abandoning it is refused even
  // after the window, so a journal that changed since the caller judged it is not thrown away.
  auto other = *begun;
  other.updatedAt = "2026-01-02T03:04:06.000Z";
  EXPECT_EQ(abandon_expired_fresh_identity_separation(entry_, other, after).error().kind, Kind::TransitionInvalid);
  ASSERT_TRUE(abandon_expired_fresh_identity_separation(entry_, *begun, after));
  auto gone = read_fresh_identity_separation_journal(entry_);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // With the entry gone the answer becomes OperationMissing, so a repeated call can be told apart
  // from one that came too early or judged another record.
  EXPECT_EQ(abandon_expired_fresh_identity_separation(entry_, *begun, after).error().kind, Kind::OperationMissing);
}

}  // namespace
}  // namespace quillmarsh::fresh_identity
