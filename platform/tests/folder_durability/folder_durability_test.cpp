// Every folder a store makes is flushed in its parent when it is made, and a
// folder that stood already costs no flush. Each fsync of this test program
// is recorded by the folder it was made on: the entry points that make
// folders run here as they do in the stores.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/key_storage_internal.hpp"
#include "platform/tests/test_support.hpp"
#include "quillmarsh/platform/files.hpp"

namespace {

bool g_recording = false;
std::vector<std::string> g_flushed;

}  // namespace

// Stands in for the C library's: every caller in this program reaches it.
extern "C" int fsync(int fd) {
  if (g_recording) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    g_flushed.emplace_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?"));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace quillmarsh::platform {
namespace {

using testing::TempDir;

TEST(FolderDurability, AMadeFolderIsFlushedInItsParentAndAnExistingOneCostsNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // folders (under the root) made beforehand
    std::function<bool(const std::string& root)> make;
    std::vector<std::string> flushed;  // "" is the root itself
  };
  const Case cases[] = {
      {"make_folder, new", {}, [](const std::string& r) { return make_folder(r + "/a").value_or(false); }, {""}},
      {"make_folder, there", {"a"}, [](const std::string& r) { return make_folder(r + "/a").has_value(); }, {}},
      {"create_directory, new", {}, [](const std::string& r) { return create_directory(r + "/a").has_value(); }, {""}},
      {"create_directory, there",
       {"a"},
       [](const std::string& r) { return create_directory(r + "/a").error().code == PlatformErrc::already_exists; },
       {}},
      {"create_directories, all new",
       {},
       [](const std::string& r) { return create_directories(r + "/a/b/c").has_value(); },
       {"", "/a", "/a/b"}},
      {"create_directories, first there",
       {"a"},
       [](const std::string& r) { return create_directories(r + "/a/b/c").has_value(); },
       {"/a", "/a/b"}},
      {"create_directories, all there",
       {"a", "a/b", "a/b/c"},
       [](const std::string& r) { return create_directories(r + "/a/b/c").has_value(); },
       {}},
      {"key folder, new",
       {},
       [](const std::string& r) { return detail::prepare_key_folder(r + "/keys", "tpm").has_value(); },
       {"", "/keys"}},
      {"key folder, there",
       {"keys", "keys/tpm"},
       [](const std::string& r) { return detail::prepare_key_folder(r + "/keys", "tpm").has_value(); },
       {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The real folder, as the descriptor names it.
    char real[PATH_MAX] = {};
    ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
    const std::string root(real);
    for (const auto& folder : c.existing) ASSERT_EQ(::mkdir((root + "/" + folder).c_str(), 0700), 0);
    g_flushed.clear();
    g_recording = true;
    const bool ok = c.make(root);
    g_recording = false;
    EXPECT_TRUE(ok) << c.name;
    std::vector<std::string> expected;
    for (const auto& f : c.flushed) expected.push_back(root + f);
    EXPECT_EQ(g_flushed, expected) << c.name;
  }
}

}  // namespace
}  // namespace quillmarsh::platform
