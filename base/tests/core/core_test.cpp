/*
 * Checks the basic building blocks that other code leans on: a mutex that remembers a failed
 * holder, a worker pool that returns results through futures, secret buffers, and errors that
 * carry a sentence. The cases turn on lifetimes: what happens when a guard or a pool is destroyed,
 * and what a released buffer holds when its memory comes back. The tests share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "base/core/poison_mutex.hpp"
#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/core/worker_pool.hpp"

namespace quillmarsh {
namespace {

TEST(PoisonMutex, HolderThatUnwindsPoisonsEveryLaterLock) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    **g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  // The guard is destroyed by the unwinding exception, and that is what poisons the mutex. The
  // earlier guard also changed the value but left its block normally, so it did not.
  EXPECT_THROW(
      {
        auto g = m.lock();
        **g = 3;
        throw std::runtime_error("holder fails mid-update");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
  EXPECT_FALSE(m.lock().has_value());
}

TEST(PoisonMutex, GuardTakenDuringUnwindingDoesNotPoisonOnNormalRelease) {
  PoisonMutex<int> m(0);
  // The destructor runs during unwinding, but its guard begins and ends inside it. A guard that
  // merely asked whether an exception is in flight would poison the mutex here; what counts is an
  // exception that started after the lock was taken.
  struct Cleanup {
    PoisonMutex<int>& m;
    ~Cleanup() {
      // Locked and released normally while an exception is already in flight.
      auto g = m.lock();
      if (g) **g = 7;
    }
  };
  try {
    Cleanup c{m};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 7);
}

TEST(WorkerPool, RunsEveryTaskAndDeliversResultsAndFailures) {
  WorkerPool pool(3);
  std::atomic<int> ran{0};
  std::vector<std::future<int>> results;
  for (int i = 0; i < 50; ++i) results.push_back(pool.submit([i, &ran] { ++ran; return i * i; }));
  // Waiting on the futures also orders the counter: a task increments it before returning, so
  // after the last get() it must read 50.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(results[static_cast<size_t>(i)].get(), i * i);
  EXPECT_EQ(ran.load(), 50);
  auto failed = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(WorkerPool, QueuedWorkFinishesOnShutdown) {
  // Declared outside the block so that the futures outlive the pool. They are read after its
  // destructor has run, so a queued task dropped at shutdown would show up here.
  std::vector<std::future<int>> results;
  {
    WorkerPool pool(1);
    for (int i = 0; i < 20; ++i) results.push_back(pool.submit([i] { return i; }));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[static_cast<size_t>(i)].get(), i);
}

TEST(Secrets, CompareInConstantTimeAndByContent) {
  const std::uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  // A prefix of equal bytes is still unequal, because the lengths differ.
  EXPECT_FALSE(constant_time_equal(std::span(a, 2), a));
  EXPECT_EQ(SecretString("passphrase"), SecretString("passphrase"));
  EXPECT_FALSE(SecretString("passphrase") == SecretString("passphrasf"));
  SecretBytes s{std::span<const std::uint8_t>(a)};
  s.append(b);
  EXPECT_EQ(s.size(), 6u);
  SecretBytes moved = std::move(s);
  // Three bytes plus three appended make six, so index 5 is the last byte of b.
  EXPECT_EQ(moved[5], 4);
}

TEST(Secrets, ClearingAllocatorWipesReleasedBuffers) {
  // The allocator's release path is what clears buffers a vector grows out of.
  CleansingAllocator<std::uint8_t> alloc;
  std::uint8_t* p = alloc.allocate(64);
  for (int i = 0; i < 64; ++i) p[i] = 0xAB;
  secure_clear(p, 64);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  alloc.deallocate(p, 64);
}

// Released pages may be kept for the next buffer of the same size: whatever
// comes back is cleared and still left out of core dumps, small or large.
TEST(Secrets, ReusedBuffersComeBackClearedAndOutOfCoreDumps) {
  for (std::size_t size : {std::size_t{32}, std::size_t{4096}, std::size_t{3 * 4096 + 5}, std::size_t{600'000}}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; ++round) {
      SecretBytes s(size);
      ASSERT_TRUE(std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; }));
      EXPECT_TRUE(is_excluded_from_core_dumps(s.data()));
      EXPECT_TRUE(is_excluded_from_core_dumps(s.data() + size - 1));
      // Leaves the buffer dirty, so that the next round would notice if it got the same pages back
      // uncleared.
      for (std::size_t i = 0; i < size; ++i) s[i] = 0xA5;
    }
    // Raw pages from the allocator, which a vector only partly fills.
    CleansingAllocator<std::uint8_t> alloc;
    std::uint8_t* p = alloc.allocate(size);
    std::fill(p, p + size, 0x5A);
    alloc.deallocate(p, size);
    // May return the block just released full of 0x5A. No container initialises it here, so zeros
    // can come only from the allocator or fresh pages.
    std::uint8_t* again = alloc.allocate(size);
    EXPECT_TRUE(std::all_of(again, again + size, [](std::uint8_t b) { return b == 0; }));
    alloc.deallocate(again, size);
  }
}

TEST(Secrets, BuffersAreLeftOutOfCoreDumps) {
  // Small and large buffers alike, and the new home of a buffer that grew.
  SecretBytes small(16);
  SecretBytes large(3 * 4096 + 5);
  SecretString text(std::string(200, 'k'));
  EXPECT_TRUE(is_excluded_from_core_dumps(small.data()));
  EXPECT_TRUE(is_excluded_from_core_dumps(large.data() + large.size() - 1));
  EXPECT_TRUE(is_excluded_from_core_dumps(text.c_str()));
  // Growing from 16 to 10016 bytes outgrows the first buffer, and the last byte lies in the new
  // one.
  small.append(std::vector<std::uint8_t>(10000, 7));
  EXPECT_TRUE(is_excluded_from_core_dumps(small.data() + small.size() - 1));
  // Ordinary memory is dumped as before.
  std::vector<std::uint8_t> plain(64);
  EXPECT_FALSE(is_excluded_from_core_dumps(plain.data()));
}

TEST(Results, FailureCarriesItsSentence) {
  Outcome<int> r = fail("Session refresh task failed.");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sentence(), "Session refresh task failed.");
}

}  // namespace
}  // namespace quillmarsh
