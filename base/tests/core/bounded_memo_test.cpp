#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core/bounded_memo.hpp"

namespace quillmarsh {
namespace {

TEST(BoundedMemo, AHitAnswersFromMemoryAndAMissIsCounted) {
  BoundedMemo<std::string, std::string> memo(4);
  int made = 0;
  const auto make = [&] {
    ++made;
    return std::string("value-") + std::to_string(made);
  };
  EXPECT_EQ(memo.find(std::string_view("a")), std::nullopt);
  EXPECT_EQ(memo.misses(), 1u);
  EXPECT_EQ(memo.get_or_make(std::string_view("a"), make), "value-1");
  EXPECT_EQ(memo.misses(), 2u);
  // Found by a view of the key, with no string made for the lookup.
  EXPECT_EQ(memo.get_or_make(std::string_view("a"), make), "value-1");
  EXPECT_EQ(memo.find(std::string_view("a")), "value-1");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(memo.misses(), 2u);
  EXPECT_EQ(memo.get_or_make(std::string("b"), make), "value-2");
  EXPECT_EQ(memo.misses(), 3u);
  EXPECT_EQ(memo.size(), 2u);
}

TEST(BoundedMemo, TheFirstValueRememberedForAKeyStays) {
  // Two threads that missed the same key both remember what they made.
  BoundedMemo<int, std::string> memo(4);
  memo.remember(1, "first");
  memo.remember(1, "second");
  EXPECT_EQ(memo.find(1), "first");
  EXPECT_EQ(memo.size(), 1u);
}

TEST(BoundedMemo, ItForgetsEverythingWhenFull) {
  BoundedMemo<int, int> memo(3);
  for (int key : {1, 2, 3}) memo.remember(key, key * 10);
  EXPECT_EQ(memo.size(), 3u);
  for (int key : {1, 2, 3}) EXPECT_EQ(memo.find(key), key * 10);
  // The fourth key finds the memo full: only it is remembered.
  memo.remember(4, 40);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.find(4), 40);
  for (int key : {1, 2, 3}) EXPECT_EQ(memo.find(key), std::nullopt) << key;
  // A key already there is no new entry, yet a full memo is still emptied.
  for (int key : {5, 6}) memo.remember(key, key * 10);
  memo.remember(6, 0);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.find(6), 0);
}

TEST(BoundedMemo, TheWorkIsDoneOutsideTheLock) {
  // make() may use the memo itself: it would deadlock were the lock held.
  BoundedMemo<int, int> memo(4);
  const int value = memo.get_or_make(1, [&] {
    EXPECT_EQ(memo.find(2), std::nullopt);
    memo.remember(2, 20);
    return 10;
  });
  EXPECT_EQ(value, 10);
  EXPECT_EQ(memo.find(1), 10);
  EXPECT_EQ(memo.find(2), 20);
}

TEST(BoundedMemo, ThreadsSharingItEachGetTheirKeysValue) {
  // More keys than room, so the memo is emptied again and again while other
  // threads look up and remember.
  constexpr std::size_t kCapacity = 8;
  constexpr int kThreads = 8, kRounds = 2000, kKeys = 24;
  BoundedMemo<int, std::string> memo(kCapacity);
  std::atomic<int> wrong{0}, made{0};
  std::atomic<std::size_t> largest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int key = (round * 7 + t) % kKeys;
        const std::string value = memo.get_or_make(key, [&] {
          made.fetch_add(1);
          return "value-" + std::to_string(key);
        });
        if (value != "value-" + std::to_string(key)) wrong.fetch_add(1);
        const std::size_t size = memo.size();
        for (std::size_t seen = largest.load(); size > seen && !largest.compare_exchange_weak(seen, size);) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(largest.load(), kCapacity);
  // Every miss made a value, and every value came from a miss.
  EXPECT_EQ(memo.misses(), static_cast<std::uint64_t>(made.load()));
  EXPECT_GE(made.load(), kKeys);
}

}  // namespace
}  // namespace quillmarsh
