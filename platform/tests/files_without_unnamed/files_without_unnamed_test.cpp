// Whole creation on a file system without unnamed files (O_TMPFILE refused,
// as some file systems and old kernels do): every open of this test program
// that asks for an unnamed file is refused as such a file system refuses
// it, so the writer takes its road through a named temporary.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <set>
#include <string>

#include "platform/tests/test_support.hpp"
#include "quillmarsh/platform/files.hpp"

namespace {

// A write that is to end as a crash ends it: killed at its first flush,
// the file's bytes written and not yet named.
std::atomic<bool> g_killed_at_flush{false};

int refused_or_opened(const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

// Stand in for the C library's: every caller in this program reaches them.
extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return refused_or_opened(path, flags, mode);
}
extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return refused_or_opened(path, flags, mode);
}
extern "C" int fsync(int fd) {
  if (g_killed_at_flush.load()) ::kill(::getpid(), SIGKILL);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace quillmarsh::platform {
namespace {

using testing::TempDir;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  if (auto entries = list_directory(folder)) {
    for (const auto& entry : *entries) out.insert(entry.name);
  }
  return out;
}

// What a write of `name` killed before it named its file leaves in the
// folder: its named temporary.
std::set<std::string> left_by_a_killed_write(const TempDir& dir, const std::string& name) {
  const auto before = names_in(dir.path());
  const pid_t writer = ::fork();
  if (writer == 0) {
    g_killed_at_flush = true;
    (void)create_file_whole(dir / name, bytes_of("the carrier's bytes"), 0600);
    ::_exit(1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the write was not killed";
  std::set<std::string> left;
  for (const auto& entry : names_in(dir.path()))
    if (!before.contains(entry)) left.insert(entry);
  return left;
}

// Through a named temporary, a staged write dropped uncommitted takes its
// temporary away; committed, it leaves only the target.
TEST(FilesWithoutUnnamedFiles, AStagedWriteLeavesNoTemporaryWhetherDroppedOrCommitted) {
  TempDir dir;
  testing::write_plain(dir / "vault", "old");
  {
    auto staged = stage_file_durably(dir / "vault", bytes_of("new"));
    ASSERT_TRUE(staged) << staged.error().sentence();
    EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the staged bytes are in a named temporary";
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"vault"}));
  EXPECT_EQ(testing::read_plain(dir / "vault"), "old");
  auto staged = stage_file_durably(dir / "vault", bytes_of("new"));
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"vault"}));
  EXPECT_EQ(testing::read_plain(dir / "vault"), "new");
}

TEST(FilesWithoutUnnamedFiles, AWriteTakesAwayWhatAKilledWriteOfItsNameLeftAndNothingElse) {
  const std::string hex(32, 'a');
  struct Case {
    const char* what;
    bool another_write_under_way;  // another write in the folder holds it
    bool left_stays;
  };
  const Case cases[] = {
      {"no other write under way: the killed write's temporary goes", false, false},
      {"another write under way in the folder: nothing is taken from it", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto left = left_by_a_killed_write(dir, "carrier.json");
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(is_durable_write_temporary(*left.begin(), "carrier.json")) << *left.begin();
    // Look-alikes that are no temporary of this name, and one that is
    // another name's.
    const std::set<std::string> others = {"carrier.json." + hex.substr(1) + ".tmp",
                                          "carrier.json." + std::string(32, 'A') + ".tmp",
                                          "carrier.jsonx." + hex + ".tmp", "other.json." + hex + ".tmp",
                                          "carrier.json.tmp"};
    for (const auto& other : others) testing::write_plain(dir / other, "not this write's");
    const int hold = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    if (c.another_write_under_way) {
      ASSERT_EQ(::flock(hold, LOCK_SH), 0);
    }
    ASSERT_TRUE(create_file_whole(dir / "carrier.json", bytes_of("the carrier's bytes"), 0600));
    ::close(hold);
    EXPECT_EQ(testing::read_plain(dir / "carrier.json"), "the carrier's bytes");
    auto expected = others;
    expected.insert("carrier.json");
    if (c.left_stays) expected.insert(*left.begin());
    EXPECT_EQ(names_in(dir.path()), expected);
    for (const auto& other : others) {
      EXPECT_EQ(testing::read_plain(dir / other), "not this write's") << other;
    }
  }
}

}  // namespace
}  // namespace quillmarsh::platform
