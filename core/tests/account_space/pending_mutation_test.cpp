// The pending self-unlink and partition records in an in-memory credential
// store: what loads, what is deleted on load (and when another principal's
// record is, that the load says so), and what storing refuses.

#include "core/account_space/pending_mutation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text/digest_text.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::account_space {
namespace {

using Kind = PendingMutationKind;
constexpr std::string_view kInstance = "inst-0001";
// The principal that the loads below ask for. Stored records hold its digest, not this text, so a
// record made for "prn_other" can be told apart by comparing digests.
constexpr std::string_view kPrincipal = "prn_0001";

// Each test gets a fixture of its own, with an empty in-memory store and a clock that stands
// still, so no record carries over from one test to the next. put and present go to the store
// directly, around the store and load functions under test, so that a test can plant a malformed
// text and can look at an entry without making load delete it.
class PendingMutationTest : public ::testing::Test {
 public:
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  // Ages are measured against this fixed moment. Edge cases of a single second, such as 299
  // against 301 seconds ahead, therefore do not depend on how fast the test runs.
  ManualClock clock_{*parse_rfc3339("2029-05-01T12:00:00Z")};

  void put(Kind kind, const std::string& text) {
    SecretBytes bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // A failed ASSERT returns from put alone and the calling test runs on, so a test that breaks
    // here may show further failures after this one.
    ASSERT_TRUE(custody::write_stored_credential(store_, kApplicationServiceName, pending_mutation_entry(kind, kInstance),
                                                 std::move(bytes)));
  }
  bool present(Kind kind) const {
    return custody::read_stored_credential(store_, kApplicationServiceName, pending_mutation_entry(kind, kInstance))
        .found();
  }
  // The version goes in without quotes, so "-1" and "256" become JSON numbers, while the other
  // three values are quoted. Key order and the lack of spaces matter: the store-then-load test
  // compares this text byte for byte with what was stored.
  static std::string text(std::string_view version, std::string_view op, std::string_view digest,
                          std::string_view at) {
    return R"({"version":)" + std::string(version) + R"(,"operationId":")" + std::string(op) +
           R"(","principalDigest":")" + std::string(digest) + R"(","submittedAt":")" + std::string(at) + R"("})";
  }
  static std::string digest() { return sha256_prefixed_hex(kPrincipal); }
  // A negative offset gives a time in the past: at(-86400 s) is "2029-04-30T12:00:00Z".
  std::string at(std::chrono::seconds offset) const { return format_rfc3339_seconds(clock_.now() + offset); }
};

TEST_F(PendingMutationTest, EntryNamesFollowTheAppInstance) {
  // The names are spelled out because they are the keys of stored records: with another prefix, a
  // record stored earlier would no longer be found.
  EXPECT_EQ(pending_mutation_entry(Kind::SelfUnlink, "inst-1"), "account-space-self-unlink-pending-v1:inst-1");
  EXPECT_EQ(pending_mutation_entry(Kind::Partition, "inst-1"), "account-space-partition-pending-v1:inst-1");
}

TEST_F(PendingMutationTest, StoreThenLoadGivesTheRecordAndItsText) {
  auto record = make_pending_mutation("asu_desktop_0001", kPrincipal, clock_);
  ASSERT_TRUE(store_pending_mutation(store_, Kind::SelfUnlink, kInstance, record));
  auto read = custody::read_stored_credential(store_, kApplicationServiceName,
                                              pending_mutation_entry(Kind::SelfUnlink, kInstance));
  ASSERT_TRUE(read.found());
  // Compares raw bytes rather than parsed values, which pins the key order, the spacing and the
  // whole-second time format of the stored form.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size()),
            text("1", "asu_desktop_0001", digest(), "2029-05-01T12:00:00Z"));
  auto loaded = load_pending_mutation(store_, Kind::SelfUnlink, kInstance, kPrincipal, clock_);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->record);
  EXPECT_EQ(*loaded->record, record);
  EXPECT_FALSE(loaded->other_principal_record_removed);
  EXPECT_FALSE(present(Kind::Partition)) << "the kinds have entries of their own";
}

TEST_F(PendingMutationTest, StoringTheSameRecordAgainSucceedsAndADifferentOneIsRefused) {
  for (Kind kind : {Kind::SelfUnlink, Kind::Partition}) {
    auto record = make_pending_mutation("op-0001", kPrincipal, clock_);
    ASSERT_TRUE(store_pending_mutation(store_, kind, kInstance, record));
    // Repeating a store with an equal record must succeed, so a caller may retry without first
    // checking whether the earlier attempt got through.
    ASSERT_TRUE(store_pending_mutation(store_, kind, kInstance, record));
    // Only the time changes, by one second, and the operation id stays the same. The refusal below
    // thus shows that the whole record is compared, not just its id.
    record.submittedAt = at(std::chrono::seconds(1));
    auto refused = store_pending_mutation(store_, kind, kInstance, record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kind == Kind::SelfUnlink ? "A prior account separation still needs verification."
                                                                 : "A prior partition still needs verification.");
  }
}

TEST_F(PendingMutationTest, StoringRefusesInvalidOperationIdsAndLongTexts) {
  // One character over the 128 that an operation id may have.
  const std::string too_long_id(129, 'a');
  for (const std::string& op : {std::string("ab"), too_long_id, std::string("-op1"), std::string("_op1"),
                                std::string(".op1"), std::string(":op1")}) {
    // make_pending_mutation builds a record even from a bad id; the refusal comes from the store
    // call, before anything is written, as the check on present shows.
    auto refused = store_pending_mutation(store_, Kind::SelfUnlink, kInstance,
                                          make_pending_mutation(op, kPrincipal, clock_));
    ASSERT_FALSE(refused) << op;
    EXPECT_EQ(refused.error().message, "Account separation recovery state is invalid.") << op;
    EXPECT_FALSE(present(Kind::SelfUnlink)) << op;
  }
  auto record = make_pending_mutation("op-0001", kPrincipal, clock_);
  // The id is valid here and the time alone is 2121 characters long (20 + 2100 + 1), so the
  // record's text cannot fit in the 2048 bytes that a stored text may have.
  record.submittedAt = "2029-05-01T12:00:00." + std::string(2100, '0') + "Z";
  auto refused = store_pending_mutation(store_, Kind::Partition, kInstance, record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Partition recovery state is invalid.");
}

TEST_F(PendingMutationTest, StoredTextsThatLoadAndThatAreDeleted) {
  struct Case {
    const char* what;
    Kind kind;
    // A function rather than a string, because many texts are dated from the fixture's clock. It
    // is called just before the text is planted.
    std::function<std::string(const PendingMutationTest&)> text;
    // Also says whether the entry is still there after the load, since a text that does not load
    // is deleted.
    bool loads;
  };
  using S = std::chrono::seconds;
  // The time cases sit on both sides of two limits. A time ahead of the clock is limited for
  // partitions alone: 301 seconds ahead is deleted there but loads as a self-unlink. A record of
  // exactly 86400 seconds is already too old, while 86399 still loads. 13:00 at +01:00 is 12:00
  // UTC, the clock's own time, so it loads, but a time without an offset does not.
  const Case cases[] = {
      {"a valid record", Kind::SelfUnlink, [](auto& t) { return text("1", "op-1", digest(), t.at(S(0))); }, true},
      {"exactly 2048 bytes", Kind::SelfUnlink,
       [](auto&) {
         std::string base = text("1", "op-1", digest(), "2029-05-01T11:00:00Z");
         // Spaces after the closing brace are valid JSON, so the padding changes the size and
         // nothing else.
         return base + std::string(2048 - base.size(), ' ');
       },
       true},
      {"2049 bytes", Kind::SelfUnlink,
       [](auto&) {
         std::string base = text("1", "op-1", digest(), "2029-05-01T11:00:00Z");
         return base + std::string(2049 - base.size(), ' ');
       },
       false},
      {"version 2", Kind::SelfUnlink, [](auto& t) { return text("2", "op-1", digest(), t.at(S(0))); }, false},
      {"version 256", Kind::SelfUnlink, [](auto& t) { return text("256", "op-1", digest(), t.at(S(0))); }, false},
      {"version -1", Kind::SelfUnlink, [](auto& t) { return text("-1", "op-1", digest(), t.at(S(0))); }, false},
      {"an extra key", Kind::SelfUnlink,
       [](auto& t) {
         std::string s = text("1", "op-1", digest(), t.at(S(0)));
         // Cuts off the closing brace, adds one more key and closes the object again.
         return s.substr(0, s.size() - 1) + R"(,"extra":1})";
       },
       false},
      {"a key twice", Kind::SelfUnlink,
       [](auto& t) {
         std::string s = text("1", "op-1", digest(), t.at(S(0)));
         // The repeated key has the same valid value, so it is the repetition that is refused and
         // not a conflict between two versions.
         return s.substr(0, s.size() - 1) + R"(,"version":1})";
       },
       false},
      {"the array form", Kind::SelfUnlink,
       [](auto& t) { return R"([1,"op-1",")" + digest() + R"(",")" + t.at(S(0)) + R"("])"; }, true},
      {"an operation id of two bytes", Kind::SelfUnlink, [](auto& t) { return text("1", "op", digest(), t.at(S(0))); },
       false},
      {"an upper-case digest", Kind::SelfUnlink,
       [](auto& t) {
         std::string d = digest();
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The loop above also turned the "sha256:" prefix into upper case. Its 7 characters are
         // replaced with the lower-case form, which leaves the hex digits as the one difference.
         return text("1", "op-1", "sha256:" + d.substr(7), t.at(S(0)));
       },
       false},
      {"self-unlink 4:59 ahead", Kind::SelfUnlink, [](auto& t) { return text("1", "op-1", digest(), t.at(S(299))); },
       true},
      {"partition 4:59 ahead", Kind::Partition, [](auto& t) { return text("1", "op-1", digest(), t.at(S(299))); }, true},
      {"self-unlink 5:01 ahead", Kind::SelfUnlink, [](auto& t) { return text("1", "op-1", digest(), t.at(S(301))); },
       true},
      {"partition 5:01 ahead", Kind::Partition, [](auto& t) { return text("1", "op-1", digest(), t.at(S(301))); },
       false},
      {"exactly a day old", Kind::SelfUnlink, [](auto& t) { return text("1", "op-1", digest(), t.at(S(-86400))); },
       false},
      {"a day old less a second", Kind::Partition,
       [](auto& t) { return text("1", "op-1", digest(), t.at(S(-86399))); }, true},
      {"an offset of plus one hour", Kind::Partition,
       [](auto&) { return text("1", "op-1", digest(), "2029-05-01T13:00:00+01:00"); }, true},
      {"no offset", Kind::Partition, [](auto&) { return text("1", "op-1", digest(), "2029-05-01T12:00:00"); }, false},
  };
  for (const auto& c : cases) {
    put(c.kind, c.text(*this));
    auto loaded = load_pending_mutation(store_, c.kind, kInstance, kPrincipal, clock_);
    // A text that is deleted is not an error: the load still succeeds and just carries no record.
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_EQ(loaded->record.has_value(), c.loads) << c.what;
    EXPECT_EQ(present(c.kind), c.loads) << c.what;
    EXPECT_FALSE(loaded->other_principal_record_removed) << c.what;
    // A record that loaded is still in the store, so it is cleared before the next case plants its
    // own.
    clear_pending_mutation(store_, c.kind, kInstance);
  }
}

TEST_F(PendingMutationTest, AnotherPrincipalsRecordIsRemovedAndReported) {
  for (Kind kind : {Kind::SelfUnlink, Kind::Partition}) {
    // Stored through the normal path, so the record is valid and current in all but its principal.
    ASSERT_TRUE(store_pending_mutation(store_, kind, kInstance, make_pending_mutation("op-0001", "prn_other", clock_)));
    auto loaded = load_pending_mutation(store_, kind, kInstance, kPrincipal, clock_);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->record);
    EXPECT_TRUE(loaded->other_principal_record_removed);
    EXPECT_FALSE(present(kind));
    EXPECT_FALSE(other_principal_record_warning(kind).empty());
  }
  // An expired record of another principal is simply gone: nothing is in doubt.
  put(Kind::SelfUnlink, text("1", "op-1", sha256_prefixed_hex("prn_other"), at(std::chrono::seconds(-90000))));
  // The planted record is 90000 seconds old, which is 25 hours and past the one-day limit.
  auto loaded = load_pending_mutation(store_, Kind::SelfUnlink, kInstance, kPrincipal, clock_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->other_principal_record_removed);
}

// Two operations started at once, each storing its own record: only one may
// be told its record is kept, and the entry holds that one's text.
TEST_F(PendingMutationTest, RacingStoresOfDifferentRecordsLeaveExactlyOneWinner) {
  constexpr int kRounds = 40;
  constexpr int kRacers = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    // Ints, not bools: each thread writes its own element without a lock, and a vector<bool> packs
    // its elements into shared words, which would make those writes a data race.
    std::vector<int> won(kRacers, 0);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      // i is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads, which are joined within the same round.
      racers.emplace_back([&, i] {
        const auto record = make_pending_mutation("op-race-" + std::to_string(i), kPrincipal, clock_);
        // Each racer has its record ready before it reports in, then spins until all six have done
        // so. That leaves just the store call after the wait and makes the calls overlap as much
        // as possible.
        ready.fetch_add(1);
        while (ready.load() < kRacers) std::this_thread::yield();
        won[i] = store_pending_mutation(store_, Kind::Partition, kInstance, record) ? 1 : 0;
      });
    }
    // The results may be read only after the joins, which make the threads' writes visible here.
    for (auto& t : racers) t.join();
    int winners = 0;
    int winner = -1;
    for (int i = 0; i < kRacers; ++i) {
      if (won[i]) ++winners, winner = i;
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    auto loaded = load_pending_mutation(store_, Kind::Partition, kInstance, kPrincipal, clock_);
    ASSERT_TRUE(loaded && loaded->record) << "round " << round;
    // Ties the answer to the stored state: the racer that was told yes must be the one whose
    // record is in the entry.
    EXPECT_EQ(loaded->record->operationId, "op-race-" + std::to_string(winner)) << "round " << round;
    // Needed for a real race in the next round. The clock stands still, so a leftover record would
    // equal the one that the same racer makes again: that racer would succeed and the others would
    // be refused, whatever the timing.
    clear_pending_mutation(store_, Kind::Partition, kInstance);
  }
}

TEST_F(PendingMutationTest, ClearingAnAbsentRecordIsSilent) {
  // Nothing was stored before, so both calls meet an empty store. They return no result to check,
  // and the entry must simply still be absent afterwards.
  clear_pending_mutation(store_, Kind::SelfUnlink, kInstance);
  clear_pending_mutation(store_, Kind::Partition, kInstance);
  EXPECT_FALSE(present(Kind::SelfUnlink));
}

}  // namespace
}  // namespace quillmarsh::account_space
