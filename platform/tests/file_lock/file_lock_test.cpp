/*
 * Checks that a lock file admits one holder at a time, within a process and between processes, and
 * that the lock goes when its holder releases it or dies. Child processes play the other side and
 * report through exit codes or a pipe.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/tests/test_support.hpp"
#include "quillmarsh/platform/file_lock.hpp"

namespace quillmarsh::platform {
namespace {

using testing::TempDir;

TEST(FileLock, SecondHolderInTheSameProcessIsRefusedUntilRelease) {
  TempDir dir;
  const std::string path = dir / "vault.lock";
  testing::write_plain(path, "kept");
  auto first = try_lock_file(path);
  ASSERT_TRUE(first.has_value()) << first.error().sentence();
  auto second = try_lock_file(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, PlatformErrc::busy);
  first->release();
  // The lock taken here is a temporary, freed at the end of the statement.
  EXPECT_TRUE(try_lock_file(path).has_value());
  // The lock file is never truncated or removed.
  EXPECT_EQ(testing::read_plain(path), "kept");
}

TEST(FileLock, AnotherProcessGetsBusyAfterAllRetries) {
  TempDir dir;
  const std::string path = dir / "vault.lock";
  auto held = try_lock_file(path);
  ASSERT_TRUE(held.has_value());
  // The child gives 1 for busy after at least 25 pauses of 2 ms.
  int code = testing::run_in_child([&] {
    auto start = std::chrono::steady_clock::now();
    auto lock = lock_file_with_retries(path);
    auto waited = std::chrono::steady_clock::now() - start;
    // The exit code tells the outcomes apart: 0 got the lock, 2 failed for another reason, 3 gave
    // up before 25 × 2 = 50 ms had passed.
    if (lock) return 0;
    if (lock.error().code != PlatformErrc::busy) return 2;
    return waited >= std::chrono::milliseconds(50) ? 1 : 3;
  });
  EXPECT_EQ(code, 1);
  held->release();
  EXPECT_EQ(testing::run_in_child([&] { return lock_file_with_retries(path) ? 0 : 1; }), 0);
}

TEST(FileLock, LockHeldByAChildIsFreedWhenTheChildDies) {
  TempDir dir;
  const std::string path = dir / "vault.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = testing::fork_child([&] {
    auto lock = try_lock_file(path);
    char c = lock ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) return 1;
    // The lambda never returns, so the lock is never released by its destructor and only the kill
    // can free it.
    for (;;) ::pause();
  });
  char c = 0;
  // Blocks until the child has tried the lock, so the attempt below cannot get in first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto contended = lock_file_with_retries(path, LockRetry{3, std::chrono::milliseconds(1)});
  ASSERT_FALSE(contended.has_value());
  EXPECT_EQ(contended.error().code, PlatformErrc::busy);
  ::kill(child, SIGKILL);
  // The signal takes effect asynchronously; waiting makes sure the child is gone before the lock
  // is tried again.
  testing::wait_child(child);
  EXPECT_TRUE(lock_file_with_retries(path).has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FileLock, ALinkAtTheLockPathIsRefused) {
  TempDir dir;
  ::symlink((dir / "elsewhere").c_str(), (dir / "vault.lock").c_str());
  auto lock = try_lock_file(dir / "vault.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code, PlatformErrc::is_link);
  struct stat st {};
  // The link's target must still be absent, as opening through the link could have created it.
  EXPECT_NE(::lstat((dir / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(try_lock_file(dir / "absent/vault.lock").error().code, PlatformErrc::not_found);
}

}  // namespace
}  // namespace quillmarsh::platform
