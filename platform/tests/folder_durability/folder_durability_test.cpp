// Every folder a store uses is flushed in its parent once per process,
// whether it was made or found standing (a maker killed between its mkdir
// and that flush leaves such a folder), a found one before the first thing
// the process writes durably, and after that costs no flush. Each fsync of
// a folder in this test program is recorded by the folder it was made on:
// the entry points that make folders and write run here as they do in the
// stores (tests/support/folder_flushes.hpp).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/internal.hpp"
#include "platform/linux/key_storage_internal.hpp"
#include "platform/tests/test_support.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "tests/support/folder_flushes.hpp"

namespace {

bool& g_recording = quillmarsh::testing::folder_flushes::recording;
std::vector<std::string>& g_flushed = quillmarsh::testing::folder_flushes::flushed;
// How much the program had said on its standard output at each recorded
// flush (written out or waiting in its buffer).
std::vector<long> g_said;
const bool g_said_noted = (quillmarsh::testing::folder_flushes::on_flush = [] {
  struct stat out {};
  g_said.push_back((::fstat(STDOUT_FILENO, &out) == 0 ? static_cast<long>(out.st_size) : -1) +
                   static_cast<long>(__fpending(stdout)));
}, true);

}  // namespace

namespace quillmarsh::platform {
namespace {

using testing::TempDir;

// Makes the folder as a maker killed right after its mkdir leaves it: a
// process of its own makes it and is killed before it flushes anything.
bool leave_folder_of_killed_maker(const std::string& path) {
  const pid_t maker = ::fork();
  if (maker == 0) {
    if (::mkdir(path.c_str(), 0700) == 0) ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  return maker > 0 && ::waitpid(maker, &status, 0) == maker && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A key written as the key storage writes one, into `folder`.
bool commit_a_key(const std::string& folder) {
  detail::StoredKey key;
  key.name = "a-key";
  key.algorithm = "RSA";
  key.public_part = {1, 2, 3};
  key.private_part = SecretBytes(std::vector<std::uint8_t>{4, 5, 6});
  return detail::commit_stored_key(folder, key).has_value();
}

TEST(FolderDurability, EveryFolderIsFlushedInItsParentOncePerProcessMadeOrFoundBeforeAWriteInsideIsTold) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // folders (under the root) made beforehand
    std::function<bool(const std::string& root)> make;
    std::vector<std::string> at_make;  // the folders the making flushes; "" is the root itself
    std::string inside;                // where a file is then written durably
    std::vector<std::string> at_write;  // the folders that write flushes before it says so
    bool killed_maker = false;  // `existing` left by makers killed after their mkdir
    bool as_key = false;        // the file is a key, committed as the key storage commits one
  };
  using Make = std::function<bool(const std::string& root)>;
  const Make make_a = [](const std::string& r) { return make_folder(r + "/a").has_value(); };
  const Make make_abc = [](const std::string& r) { return create_directories(r + "/a/b/c").has_value(); };
  const Make key_folder = [](const std::string& r) { return detail::prepare_key_folder(r + "/keys", "tpm").has_value(); };
  const Case cases[] = {
      {"make_folder, new", {}, [](const std::string& r) { return make_folder(r + "/a").value_or(false); }, {""}, "/a", {"/a"}},
      // Found standing: a process that only reads flushes nothing; the
      // first durable write flushes the found folder's entry first.
      {"make_folder, there", {"a"}, make_a, {}, "/a", {"", "/a"}},
      {"make_folder, left by a maker killed after its mkdir", {"a"}, make_a, {}, "/a", {"", "/a"}, true},
      {"create_directory, new", {}, [](const std::string& r) { return create_directory(r + "/a").has_value(); }, {""}, "/a", {"/a"}},
      {"create_directory, there",
       {"a"},
       [](const std::string& r) { return create_directory(r + "/a").error().code == PlatformErrc::already_exists; },
       {},
       "/a",
       {"", "/a"}},
      {"create_directories, all new", {}, make_abc, {"", "/a", "/a/b"}, "/a/b/c", {"/a/b/c"}},
      // A folder made inside a found one is flushed only after the found one is.
      {"create_directories, first there", {"a"}, make_abc, {"", "/a", "/a/b"}, "/a/b/c", {"/a/b/c"}},
      {"create_directories, all there", {"a", "a/b", "a/b/c"}, make_abc, {}, "/a/b/c", {"", "/a", "/a/b", "/a/b/c"}},
      {"create_directories, left by makers killed after their mkdir",
       {"a", "a/b"},
       make_abc,
       {"", "/a", "/a/b"},
       "/a/b/c",
       {"/a/b/c"},
       true},
      {"create_directories, all left by makers killed after their mkdir",
       {"a", "a/b", "a/b/c"},
       make_abc,
       {},
       "/a/b/c",
       {"", "/a", "/a/b", "/a/b/c"},
       true},
      {"key folder, new", {}, key_folder, {"", "/keys"}, "/keys/tpm", {"/keys/tpm"}, false, true},
      {"key folder, there", {"keys", "keys/tpm"}, key_folder, {}, "/keys/tpm", {"", "/keys", "/keys/tpm"}, false, true},
      {"key folder, left by a maker killed after its mkdir",
       {"keys", "keys/tpm"},
       key_folder,
       {},
       "/keys/tpm",
       {"", "/keys", "/keys/tpm"},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The real folder, as the descriptor names it.
    char real[PATH_MAX] = {};
    ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
    const std::string root(real);
    // The root and the folders above it are this process's already, flushed.
    ASSERT_TRUE(create_directories(root));
    ASSERT_TRUE(flush_found_folders());
    for (const auto& folder : c.existing) {
      if (c.killed_maker) {
        ASSERT_TRUE(leave_folder_of_killed_maker(root + "/" + folder));
      } else {
        ASSERT_EQ(::mkdir((root + "/" + folder).c_str(), 0700), 0);
      }
    }
    const auto expect_flushed = [&](const std::vector<std::string>& folders, const char* when) {
      std::vector<std::string> expected;
      for (const auto& f : folders) expected.push_back(root + f);
      EXPECT_EQ(g_flushed, expected) << when;
      g_flushed.clear();
    };
    const auto write_inside = [&](bool again) {
      const std::string folder = root + c.inside;
      if (c.as_key) {
        // A key's name is never replaced: the first key goes before the second.
        if (again) {
          ASSERT_EQ(::unlink((folder + "/a-key.key").c_str()), 0);
        }
        EXPECT_TRUE(commit_a_key(folder));
      } else {
        const std::vector<std::uint8_t> bytes{'x'};
        EXPECT_TRUE(write_file_durably(folder + "/f", bytes));
      }
    };
    g_flushed.clear();
    g_recording = true;
    const bool ok = c.make(root);
    g_recording = false;
    EXPECT_TRUE(ok);
    expect_flushed(c.at_make, "by the making");
    g_recording = true;
    write_inside(false);
    g_recording = false;
    expect_flushed(c.at_write, "by the first write inside");
    // Once this process has flushed them, the same folders cost no flush:
    // a write flushes its own folder alone.
    g_recording = true;
    (void)c.make(root);
    write_inside(true);
    g_recording = false;
    expect_flushed({c.inside}, "by the making and the write again");
  }
}

// The administrator's removals of a user's keys: each folder that lost a key
// is flushed before the command names a key as removed (until then a power
// cut can bring the key back, usable), and a folder that lost none is not.
// Removing all of a uid's keys takes the uid's folder too (with the record of
// the account they were made for), and the users folder is flushed once it
// has gone, after the names: the keys were already gone for good.
TEST(FolderDurability, AnAdministratorsRemovalFlushesEachFolderThatLostAKeyBeforeItSaysSo) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;  // after --state
    std::string said;
    std::vector<std::string> flushed;  // under the user's folder
    std::vector<std::string> left;
    bool folder_removed = false;  // the user's folder gone, its parent flushed after the names
  };
  const Case cases[] = {
      {"--remove-key UID NAME", {"--remove-key", "4242", "host-a"}, "host-a\n", {"/tpm-group-777"}, {"tpm/own-a.key", "tpm/own-b.key"}},
      {"--remove-key UID NAME, of the user's own",
       {"--remove-key", "4242", "own-b"},
       "own-b\n",
       {"/tpm"},
       {"tpm-group-777/host-a.key", "tpm/own-a.key"}},
      {"--remove-keys UID", {"--remove-keys", "4242"}, "host-a\nown-a\nown-b\n", {"/tpm-group-777", "/tpm"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    char real[PATH_MAX] = {};
    ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
    const std::string state(real);
    const std::string user = state + "/users/4242";
    ASSERT_TRUE(create_directories(user + "/tpm"));
    ASSERT_TRUE(create_directories(user + "/tpm-group-777"));
    ASSERT_TRUE(flush_found_folders());
    for (const char* key : {"/tpm/own-a.key", "/tpm/own-b.key", "/tpm-group-777/host-a.key"})
      testing::write_plain(user + key, "a wrapped key");
    std::vector<std::string> words = {"quillmarsh-key-guard", "--state", state};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    bool ok = false;
    const auto settings = parse_key_guard_arguments(static_cast<int>(argv.size()), argv.data(), ok);
    ASSERT_TRUE(ok);
    // What the command says goes to a file of its own.
    const std::string said_file = state + "/said";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int out = ::open(said_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    g_flushed.clear();
    g_said.clear();
    g_recording = true;
    const int status = administer_key_guard(settings);
    g_recording = false;
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::read_plain(said_file), c.said);
    std::vector<std::string> expected;
    for (const auto& f : c.flushed) expected.push_back(user + f);
    std::vector<long> said_before(expected.size(), 0);
    if (c.folder_removed) {
      expected.push_back(state + "/users");
      said_before.push_back(static_cast<long>(c.said.size()));
    }
    EXPECT_EQ(g_flushed, expected);
    EXPECT_EQ(g_said, said_before) << "a key was named removed before its folder was flushed";
    if (c.folder_removed) {
      EXPECT_FALSE(std::filesystem::exists(user)) << "the uid's folder outlived the removal of all its keys";
      continue;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user))
      if (entry.is_regular_file()) left.push_back(std::filesystem::relative(entry.path(), user).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace quillmarsh::platform
