// The separation engine against scripted owner operations over an in-memory
// credential store: a full run, a failure at every step (marked for the
// person, continued only by the explicit resume), the program ending in the
// middle of every step (continued by the next run), and the checks of what
// the owners answer.

#include "core/fresh_identity/separation_engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time/rfc3339.hpp"

namespace quillmarsh::fresh_identity {
namespace {

using Checkpoint = FreshIdentityCheckpoint;
using Status = FreshIdentityStatus;
using Session = session::DesktopLinkedSession;
using std::chrono::seconds;

// Runs the separation engine from a begun journal to completion, with owner callbacks that count
// their calls and can fail or throw at a chosen step. Each engine call opens a new handle on the
// same map, so progress passes between runs through the stored journal alone. A restart is played
// by a second set of scripted owners that takes over the session the first one installed. The
// tests then compare the journal, the returned sentence and the call counts to see which steps
// ran.
const UtcTime kStart = *parse_rfc3339("2026-03-04T05:06:07.000Z");
const std::string kCandidate = "freshapp_0001";
const std::string kOld = "inst-old";
const std::string kReceiptDigest = "sha256:" + std::string(64, 'b');

// The program ending in the middle of an owner operation.
struct ProgramEnded {};

// The enumerators stand in the order the engine runs the steps. The failure test compares them
// with <=, so reordering them would break its expected counts.
enum class Step { load, provision, custody, copy, close, activate };

// Owner operations as the desktop would run them, with a record of every call
// and a chosen step that fails (answers an owner sentence) or ends the program
// (throws, after doing its work when asked to).
struct ScriptedOwners {
  // Indexing with [] adds a zero entry for a step that was not called, so a test that wants the
  // map empty has to check that before it indexes.
  std::map<Step, int> calls;
  std::optional<Step> failing;
  std::optional<Step> ending;
  bool endAfterWork = false;
  bool custodyVerified = true;
  // Stands for a session kept on the device: tests copy it, together with hasInstalled, into the
  // next ScriptedOwners to carry it over a restart.
  Session installed;
  bool hasInstalled = false;
  std::string provisionedPrincipal = "prn_new";
  std::string provisionedInstance = kCandidate;
  // When unset, the copy step answers a receipt matching the scope it was given; a test sets it to
  // answer something else.
  std::optional<FreshIdentityCopyReceipt> receipt;
  // Filled when the closing work is done, so an attempt stopped before its work counts as a call
  // but leaves no closure here.
  std::vector<std::string> closures;

  // Called before a step's work, and in some steps again after it; an empty answer means carry on.
  // With ending set to close and endAfterWork true, the first call passes because work_done is
  // false, the closure is recorded, and the second call throws.
  template <class T>
  std::optional<FreshIdentityResult<T>> interrupt(Step step, bool work_done) {
    ++calls[step];
    // An unset optional equals no step, so owners without a script run through undisturbed.
    if (ending == step && endAfterWork == work_done) throw ProgramEnded{};
    // A failure is answered before the work, so a failed step leaves neither a session nor a
    // closure behind.
    if (failing == step && !work_done) return FreshIdentityResult<T>(unexpected(FreshIdentityError::owner("step refused")));
    return std::nullopt;
  }

  // The callbacks hold a pointer to this object, so it must stay alive and in place for as long as
  // the returned operations are used.
  FreshIdentityOwnerOperations operations() {
    FreshIdentityOwnerOperations ops;
    // Loading is counted but does not go through interrupt(), so choosing Step::load to fail or
    // end has no effect.
    ops.load_candidate_session = [this](std::string_view) -> FreshIdentityResult<std::optional<Session>> {
      ++calls[Step::load];
      if (!hasInstalled) return std::optional<Session>();
      return std::optional<Session>(installed);
    };
    ops.provision_candidate = [this](std::string_view candidate) -> FreshIdentityResult<Session> {
      if (auto stop = interrupt<Session>(Step::provision, false)) return *stop;
      installed = Session{};
      installed.principalId = provisionedPrincipal;
      installed.appInstanceId = provisionedInstance;
      installed.accountSpaceId = std::string(candidate);
      hasInstalled = true;
      // The second interrupt() counts again, so one is taken off first: 1, then 0, then 1 for a
      // single call.
      calls[Step::provision] -= 1;
      if (auto stop = interrupt<Session>(Step::provision, true)) return *stop;
      return installed;
    };
    ops.verify_candidate_custody = [this](std::string_view, const Session&) -> FreshIdentityResult<bool> {
      if (auto stop = interrupt<bool>(Step::custody, false)) return *stop;
      return custodyVerified;
    };
    ops.copy_selected_data = [this](std::string_view, std::string_view principal,
                                    const FreshIdentityCopyScope& scope) -> FreshIdentityResult<FreshIdentityCopyReceipt> {
      // Checks that the engine hands the copy step the principal of the installed session and not
      // the old one.
      EXPECT_EQ(principal, installed.principalId);
      if (auto stop = interrupt<FreshIdentityCopyReceipt>(Step::copy, false)) return *stop;
      if (receipt) return *receipt;
      return FreshIdentityCopyReceipt{scope.ownerFamily, scope.category, kReceiptDigest};
    };
    ops.close_old_access = [this](std::string_view closure) -> FreshIdentityResult<void> {
      if (auto stop = interrupt<void>(Step::close, false)) return *stop;
      // Recorded before the second interruption, so a throw there leaves the access closed while
      // the journal still shows the closure as requested.
      closures.emplace_back(closure);
      calls[Step::close] -= 1;
      if (auto stop = interrupt<void>(Step::close, true)) return *stop;
      return {};
    };
    ops.activate_candidate = [this](std::string_view) -> FreshIdentityResult<void> {
      if (auto stop = interrupt<void>(Step::activate, false)) return *stop;
      return {};
    };
    return ops;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  // entry() opens whatever map is here at the time, so a test that loops over cases replaces it to
  // give each one an empty store.
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  ScriptedOwners owners_;

  // A new handle on the same stored entries, as a restarted program opens it.
  FreshIdentityJournalEntry entry() const { return FreshIdentityJournalEntry{custody::CredentialStore::in_memory(map_)}; }

  void begin(std::vector<FreshIdentityCopyScope> scopes = {}) {
    ASSERT_TRUE(begin_fresh_identity_separation(entry(), "fresh_op_0001", "prn_old", kOld, kCandidate,
                                                std::move(scopes), kStart));
  }
  // A missing journal is reported as a failure and answered with a blank record, which keeps the
  // caller from dereferencing nothing.
  FreshIdentitySeparationRecord stored() const {
    auto read = read_fresh_identity_separation_journal(entry());
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : FreshIdentitySeparationRecord{};
  }
  // The default clock stands still at the start time, so updatedAt must move on without help from
  // the clock.
  FreshIdentityResult<FreshIdentitySeparationRecord> advance(ScriptedOwners& owners, UtcTime now = kStart) {
    return advance_fresh_identity_separation(entry(), owners.operations(), kCandidate, now);
  }
  FreshIdentityResult<FreshIdentitySeparationRecord> resume(ScriptedOwners& owners, UtcTime now = kStart) {
    return resume_fresh_identity_separation(entry(), owners.operations(), kCandidate, now);
  }
};

TEST_F(EngineTest, AFullRunCompletesAtTheSwitchWithEveryStepRecorded) {
  // One scope is selected so that the copy step has something to do and a receipt to record.
  begin({{"app", "notes"}});
  auto done = advance(owners_);
  ASSERT_TRUE(done) << format_fresh_identity_error(done.error());
  EXPECT_EQ(done->status, Status::completed);
  EXPECT_EQ(done->checkpoint, Checkpoint::active_switched);
  EXPECT_EQ(done->candidatePrincipalDigest, principal_digest("prn_new"));
  EXPECT_EQ(done->closureOperationId, fresh_identity_closure_operation_id("fresh_op_0001"));
  ASSERT_EQ(done->copyReceipts.size(), 1u);
  EXPECT_EQ(done->copyReceipts[0].receiptDigest, kReceiptDigest);
  EXPECT_EQ(owners_.closures, std::vector<std::string>{done->closureOperationId});
  EXPECT_EQ(stored(), *done);
  // Six writes after begin at one clock reading: updatedAt moved a millisecond each.
  EXPECT_EQ(done->updatedAt, "2026-03-04T05:06:07.006Z");
  // A completed journal is answered unchanged and nothing runs again.
  ScriptedOwners again;
  auto unchanged = advance(again);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *done);
  // The map has no entry for loading either, so a completed journal is answered before the owners
  // are asked anything.
  EXPECT_TRUE(again.calls.empty());
}

// The journal's own resume refuses a pending record; the engine's resume has to accept one and run
// it like a plain advance.
TEST_F(EngineTest, ResumingAPendingJournalRunsEveryStepInOneCall) {
  begin();
  auto done = resume(owners_);
  ASSERT_TRUE(done) << format_fresh_identity_error(done.error());
  EXPECT_EQ(done->status, Status::completed);
  EXPECT_EQ(owners_.calls[Step::copy], 0) << "no scope selected, no copy made";
  EXPECT_TRUE(done->copyReceipts.empty());
}

struct FailureCase {
  Step step;
  Checkpoint stoppedAt;
  const char* reason;
};

// A step that fails leaves the journal at the last finished checkpoint,
// marked with the reason of that checkpoint; a plain advance after a restart
// refuses, the explicit resume retries only the failed step.
TEST_F(EngineTest, AFailedStepWaitsForTheExplicitResumeAndIsRetriedAlone) {
  // Closing stops one checkpoint later than the pattern of the other rows suggests. The request is
  // written to the journal before the owner is called, so a failed closure is found at
  // old_access_closure_requested, not at selected_data_copied.
  const FailureCase cases[] = {
      {Step::provision, Checkpoint::prepared, "candidate_provisioning_failed"},
      {Step::custody, Checkpoint::candidate_provisioned, "candidate_custody_unverified"},
      {Step::copy, Checkpoint::candidate_custody_verified, "selected_copy_incomplete"},
      {Step::close, Checkpoint::old_access_closure_requested, "old_access_closure_incomplete"},
      {Step::activate, Checkpoint::old_access_closed, "local_switch_incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A journal that already exists makes begin refuse, so each case needs its own store.
    map_ = std::make_shared<custody::StoredCredentialMap>();
    begin({{"app", "notes"}});
    ScriptedOwners first;
    first.failing = c.step;
    auto failed = advance(first);
    ASSERT_FALSE(failed);
    // The owner answered just "step refused"; the formatter puts the words before it.
    EXPECT_EQ(format_fresh_identity_error(failed.error()), "fresh identity owner operation failed: step refused");
    const auto marked = stored();
    EXPECT_EQ(marked.status, Status::needs_intervention);
    EXPECT_EQ(marked.checkpoint, c.stoppedAt);
    EXPECT_EQ(marked.attentionReason, c.reason);

    ScriptedOwners restarted;
    // If provisioning itself failed, nothing was installed, and the restarted owners start without
    // a session as well.
    restarted.installed = first.installed;
    restarted.hasInstalled = first.hasInstalled;
    auto refused = advance(restarted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_fresh_identity_error(refused.error()), "fresh identity operation requires explicit resume");
    // Whole records are compared, so the refusal may not even move updatedAt.
    EXPECT_EQ(stored(), marked);
    EXPECT_TRUE(restarted.calls.empty());

    auto done = resume(restarted, kStart + seconds(60));
    ASSERT_TRUE(done) << format_fresh_identity_error(done.error());
    EXPECT_EQ(done->status, Status::completed);
    EXPECT_TRUE(done->attentionReason.empty());
    // Steps recorded before the failure are never repeated.
    EXPECT_EQ(restarted.calls[Step::provision], c.step == Step::provision ? 1 : 0);
    // A step runs again if the failure was at it or before it. For a failed copy that gives
    // custody 0, copy 1, close 1 and activate 1.
    EXPECT_EQ(restarted.calls[Step::custody], c.step <= Step::custody ? 1 : 0);
    EXPECT_EQ(restarted.calls[Step::copy], c.step <= Step::copy ? 1 : 0);
    EXPECT_EQ(restarted.calls[Step::close], c.step <= Step::close ? 1 : 0);
    EXPECT_EQ(restarted.calls[Step::activate], 1);
    // The id was already in the journal when the first attempt failed, and the retry has to send
    // that one.
    if (c.step == Step::close) {
      EXPECT_EQ(restarted.closures, std::vector<std::string>{marked.closureOperationId}) << "the same closure again";
    }
  }
}

struct EndCase {
  Step step;
  bool afterWork;
  Checkpoint stoppedAt;
};

// The program ends inside a step: the journal stays pending at the last
// finished checkpoint, and the next run goes on from there by itself. A
// closure done but not recorded is sent again under the same id.
TEST_F(EngineTest, AnInterruptedRunContinuesAfterARestart) {
  // Custody, copy and activate have no row for ending after the work, because their callbacks call
  // interrupt() once, before it; such a row would not throw.
  const EndCase cases[] = {
      {Step::provision, false, Checkpoint::prepared},
      {Step::provision, true, Checkpoint::prepared},
      {Step::custody, false, Checkpoint::candidate_provisioned},
      {Step::copy, false, Checkpoint::candidate_custody_verified},
      {Step::close, false, Checkpoint::old_access_closure_requested},
      {Step::close, true, Checkpoint::old_access_closure_requested},
      {Step::activate, false, Checkpoint::old_access_closed},
  };
  for (const auto& c : cases) {
    // Gives each row its own number, for example 4 * 2 + 1 = 9 for an end after the closing work.
    SCOPED_TRACE(static_cast<int>(c.step) * 2 + c.afterWork);
    map_ = std::make_shared<custody::StoredCredentialMap>();
    begin({{"app", "notes"}});
    ScriptedOwners first;
    first.ending = c.step;
    first.endAfterWork = c.afterWork;
    // The exception has to pass through the engine without the journal being marked, since a
    // program that really ends gets no chance to write.
    EXPECT_THROW((void)advance(first), ProgramEnded);
    const auto left = stored();
    EXPECT_EQ(left.status, Status::pending);
    EXPECT_EQ(left.checkpoint, c.stoppedAt);

    ScriptedOwners restarted;
    restarted.installed = first.installed;
    restarted.hasInstalled = first.hasInstalled;
    auto done = advance(restarted, kStart + seconds(30));
    ASSERT_TRUE(done) << format_fresh_identity_error(done.error());
    EXPECT_EQ(done->status, Status::completed);
    // This covers the end after provisioning too: a session is installed, but the journal still
    // says prepared, so provisioning runs once more.
    EXPECT_EQ(restarted.calls[Step::provision], c.step == Step::provision ? 1 : 0);
    EXPECT_EQ(restarted.calls[Step::activate], 1);
    const std::string closure = fresh_identity_closure_operation_id("fresh_op_0001");
    // Once recorded closed, the closure is not sent again.
    EXPECT_EQ(restarted.closures.size(), c.step == Step::activate ? 0u : 1u);
    // The activate row sends no closure after the restart, so there is no first element to look
    // at.
    if (!restarted.closures.empty()) {
      EXPECT_EQ(restarted.closures[0], closure);
    }
    if (c.step == Step::close && c.afterWork) {
      // In this row the first program had finished the closing work as well, so the owner receives
      // the same id twice over the two runs.
      EXPECT_EQ(first.closures, std::vector<std::string>{closure});
    }
  }
}

TEST_F(EngineTest, WhatTheOwnersAnswerIsCheckedAgainstTheJournal) {
  struct Case {
    const char* what;
    // Applied to fresh owners before the run, to change one answer while the rest stay good.
    std::function<void(ScriptedOwners&)> script;
    std::vector<FreshIdentityCopyScope> scopes;
    std::string sentence;
    Checkpoint stoppedAt;
    const char* reason;
  };
  const std::string unavailable = "fresh identity candidate session is unavailable or substituted";
  // In these rows the owner calls succeed and it is the answer that is refused. The last one names
  // the right scope, so the upper-case digits of its digest are the sole reason.
  const Case cases[] = {
      {"candidate signed in as the old principal", [](auto& o) { o.provisionedPrincipal = "prn_old"; }, {}, unavailable,
       Checkpoint::prepared, "candidate_provisioning_failed"},
      {"session of another app instance", [](auto& o) { o.provisionedInstance = "freshapp_other"; }, {}, unavailable,
       Checkpoint::prepared, "candidate_provisioning_failed"},
      {"custody not verified", [](auto& o) { o.custodyVerified = false; }, {},
       "fresh identity candidate custody is unverified", Checkpoint::candidate_provisioned,
       "candidate_custody_unverified"},
      {"receipt of another category",
       [](auto& o) { o.receipt = FreshIdentityCopyReceipt{"app", "photos", kReceiptDigest}; }, {{"app", "notes"}},
       "fresh identity selected-copy receipt is invalid", Checkpoint::candidate_custody_verified,
       "selected_copy_incomplete"},
      {"receipt with an upper-case digest",
       [](auto& o) { o.receipt = FreshIdentityCopyReceipt{"app", "notes", "sha256:" + std::string(64, 'B')}; },
       {{"app", "notes"}}, "fresh identity selected-copy receipt is invalid", Checkpoint::candidate_custody_verified,
       "selected_copy_incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    map_ = std::make_shared<custody::StoredCredentialMap>();
    begin(c.scopes);
    ScriptedOwners owners;
    c.script(owners);
    auto failed = advance(owners);
    ASSERT_FALSE(failed);
    // The sentences carry no "owner operation failed" prefix, because the engine itself turned the
    // answer down.
    EXPECT_EQ(format_fresh_identity_error(failed.error()), c.sentence);
    const auto marked = stored();
    // A refused answer is marked like a failed step: at the last finished checkpoint, with that
    // checkpoint's reason.
    EXPECT_EQ(marked.checkpoint, c.stoppedAt);
    EXPECT_EQ(marked.attentionReason, c.reason);
  }
}

TEST_F(EngineTest, TheCandidateSessionMustKeepItsPrincipalAfterProvisioning) {
  begin();
  ScriptedOwners first;
  // Stops the run once the journal holds the digest of "prn_new", which the next session is
  // measured against.
  first.failing = Step::custody;
  ASSERT_FALSE(advance(first));
  // Another principal is installed for the candidate meanwhile.
  ScriptedOwners restarted;
  restarted.installed = first.installed;
  // The app instance stays the expected one, so the changed principal alone has to cause the
  // refusal.
  restarted.installed.principalId = "prn_intruder";
  restarted.hasInstalled = true;
  auto refused = resume(restarted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_fresh_identity_error(refused.error()), "fresh identity candidate session is unavailable or substituted");
  // The session is checked before the custody step, so custody is not verified for the wrong
  // principal.
  EXPECT_EQ(restarted.calls[Step::custody], 0);
  // And none at all.
  ScriptedOwners empty;
  // Provisioning is already recorded here, so a missing session is an error, while a run starting
  // at prepared begins without one.
  auto missing = resume(empty);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FreshIdentityErrorKind::CandidateSessionUnavailable);
}

TEST_F(EngineTest, RefusalsBeforeAnyStepMarkNothing) {
  ScriptedOwners owners;
  auto none = advance(owners);
  ASSERT_FALSE(none);
  EXPECT_EQ(format_fresh_identity_error(none.error()), "fresh identity operation is missing");
  begin();
  const auto before = stored();
  // One candidate is the old instance itself, the other an instance the journal does not know;
  // both get the same answer.
  for (const std::string& candidate : {kOld, std::string("freshapp_9999")}) {
    auto substituted = advance_fresh_identity_separation(entry(), owners.operations(), candidate, kStart);
    ASSERT_FALSE(substituted);
    EXPECT_EQ(format_fresh_identity_error(substituted.error()), "fresh identity candidate is substituted");
  }
  EXPECT_EQ(stored(), before);
  // The candidate is compared with the journal before any owner is asked, so not even a load is
  // counted.
  EXPECT_TRUE(owners.calls.empty());
}

TEST_F(EngineTest, AFailureAfterTheWindowLeavesTheJournalPendingAndUnchanged) {
  begin();
  ScriptedOwners owners;
  owners.failing = Step::provision;
  const auto before = stored();
  // The window is 604800 seconds, seven days, so this is one second past its end. The step still
  // runs and fails, but the mark can no longer be written, and the caller gets the owner's failure
  // rather than that of the write.
  auto failed = advance(owners, kStart + seconds(604801));
  ASSERT_FALSE(failed);
  EXPECT_EQ(format_fresh_identity_error(failed.error()), "fresh identity owner operation failed: step refused");
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace quillmarsh::fresh_identity
