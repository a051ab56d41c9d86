// The replica journal bodies: each checks what it was given, in its order,
// and then refuses, since the journals are not present on this system.

#include "core/replicas/journals.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillmarsh::replicas {
namespace {

// Turns a result into text, so that success and the different refusals can be compared in the same
// way.
std::string outcome(const Outcome<void>& o) { return o ? "ok" : o.error().message; }

const std::string kJournalDigest = "sha256:" + std::string(64, 'c');

// A selection that passes the checks: account, runtime family, lane, three digests and a sequence
// of 1. Tests spoil a copy of it, so a refusal can be traced to what they changed.
ReplicaReconstructionSelection sound() {
  return {"dacc_1", "chatterly", "local", kJournalDigest, kJournalDigest, kJournalDigest, 1};
}

TEST(ReplicaJournals, InitializationAndPreparationStatusCheckThenRefuse) {
  const std::string refused(kJournalsUnavailable);
  EXPECT_EQ(outcome(run_replica_journal_initialization("INITIALIZE LOCAL REPLICA JOURNALS")), refused);
  // The phrase must match exactly: another case, one trailing space and an empty text are each
  // turned down.
  for (const std::string& typed : std::vector<std::string>{"initialize local replica journals",
                                                           "INITIALIZE LOCAL REPLICA JOURNALS ", ""}) {
    EXPECT_EQ(outcome(run_replica_journal_initialization(typed)), kJournalInitializationRequired) << typed;
  }
  // The operation is optional, and leaving it out still reaches the final refusal.
  EXPECT_EQ(outcome(run_replica_preparation_status("target", std::nullopt)), refused);
  EXPECT_EQ(outcome(run_replica_preparation_status("source", kJournalDigest)), refused);
  // Three near misses of a digest: upper-case digits, 63 digits in place of 64, and an upper-case
  // prefix.
  for (const std::string& op : std::vector<std::string>{"sha256:" + std::string(64, 'C'), "sha256:" + std::string(63, 'c'),
                                                        "SHA256:" + std::string(64, 'c')}) {
    EXPECT_EQ(outcome(run_replica_preparation_status("target", op)), kInvalidPreparationSelector) << op;
  }
  // Both arguments are wrong here, and the role's message comes back, so the role is checked
  // before the selector.
  EXPECT_EQ(outcome(run_replica_preparation_status("Source", std::string("bad"))), kBindingRoleInvalid);
}

TEST(ReplicaJournals, ReconstructionSelectionIsCheckedInItsOrder) {
  struct Case {
    std::string name;
    std::function<void(ReplicaReconstructionSelection&)> change;
    std::string_view outcome;
  };
  // The largest sequence passes and one more fails, which fixes the limit from both sides, while 0
  // fails at the lower end and sound() shows that 1 passes.
  const std::vector<Case> cases = {
      {"sound", [](auto&) {}, kJournalsUnavailable},
      {"largest sequence", [](auto& s) { s.throughSequence = kMaxThroughSequence; }, kJournalsUnavailable},
      {"sequence over 2^53-1", [](auto& s) { s.throughSequence = kMaxThroughSequence + 1; },
       kInvalidReconstructionSelection},
      {"sequence 0", [](auto& s) { s.throughSequence = 0; }, kInvalidReconstructionSelection},
      {"empty account", [](auto& s) { s.expectedDeviceAccount.clear(); }, kInvalidReconstructionSelection},
      {"257-byte account", [](auto& s) { s.expectedDeviceAccount = std::string(257, 'a'); },
       kInvalidReconstructionSelection},
      {"digest before account",
       [](auto& s) {
         // Two values are spoiled at once. The digest's message is expected, which proves that the
         // digest is looked at before the account.
         s.manifestDigest = "sha256:xyz";
         s.expectedDeviceAccount.clear();
       },
       kInvalidPreparationSelector},
      {"runtime scope", [](auto& s) { s.runtimeNetworkLaneId = "a/b"; }, kInvalidReconstructionScope},
  };
  for (const auto& c : cases) {
    // A new selection for each case keeps one change from leaking into the next.
    auto s = sound();
    c.change(s);
    EXPECT_EQ(outcome(run_replica_reconstruction_review(s)), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace quillmarsh::replicas
