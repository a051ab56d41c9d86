// The backups folder and its files: names, bounded reads that never follow
// a link, and writes that appear whole or not at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/src/portable_keys/keystead_backup_files.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class BackupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    folder_ = dir_.path() / "Quillmarsh Keystead Backups";
  }
  quillmarsh::testing::TempDir dir_;
  fs::path folder_;
};

TEST_F(BackupFiles, FolderComesFromHomeThenUserProfile) {
  EXPECT_EQ(*keystead_backup_folder(), folder_.string());
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(*keystead_backup_folder(), folder_.string());
  ::unsetenv("HOME");
  EXPECT_EQ(*keystead_backup_folder(), "/profile/Quillmarsh Keystead Backups");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(keystead_backup_folder().error().message, "could not resolve the user home directory for Keystead backup");
}

TEST_F(BackupFiles, BundleIdMustBeSafeForAFileName) {
  EXPECT_EQ(*keystead_backup_file_name("bnd_A-9"), "quillmarsh-keystead-backup-bnd_A-9.json");
  EXPECT_TRUE(keystead_backup_file_name(std::string(300, 'a')));
  for (std::string_view unsafe : {"", "a.b", "a/b", "a\\b", "a b", "a:b", "\xc3\xa9"}) {
    auto name = keystead_backup_file_name(unsafe);
    ASSERT_FALSE(name) << unsafe;
    EXPECT_EQ(name.error().message, "portable key bundle id is not safe for a backup file name");
  }
}

TEST_F(BackupFiles, WrittenFileIsPrivateAndNeverReplacesOne) {
  ASSERT_TRUE(prepare_keystead_backup_folder(folder_.string()));
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path file = folder_ / "quillmarsh-keystead-backup-one.json";
  ASSERT_TRUE(write_keystead_backup_file(file.string(), "{\"first\":1}"));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_keystead_backup_file("one"), "{\"first\":1}");

  auto again = write_keystead_backup_file(file.string(), "{\"second\":2}");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("could not create Keystead backup file: ")) << again.error().message;
  EXPECT_EQ(slurp(file), "{\"first\":1}");

  // A link of that name is not written through.
  const fs::path target = dir_.path() / "elsewhere";
  const fs::path link = folder_ / "quillmarsh-keystead-backup-two.json";
  fs::create_symlink(target, link);
  auto through = write_keystead_backup_file(link.string(), "{}");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().message.starts_with("could not create Keystead backup file: "));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(BackupFiles, FolderThatOthersMayWriteIsRefused) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms(0777));
  auto prepared = prepare_keystead_backup_folder(folder_.string());
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().message.starts_with("could not create Keystead backup folder: "));
}

// A write cut short by the system (here the file size limit) leaves no
// backup at all: neither a partial file under the name nor a temporary one.
TEST_F(BackupFiles, FailedWriteLeavesNothingBehind) {
  ASSERT_TRUE(prepare_keystead_backup_folder(folder_.string()));
  const fs::path file = folder_ / "quillmarsh-keystead-backup-cut.json";
  const std::string content(64 * 1024, 'x');
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  auto written = write_keystead_backup_file(file.string(), content);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("could not durably write Keystead backup file: "))
      << written.error().message;
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(BackupFiles, ReadsAreBoundedAndRefuseLinksFoldersAndBadText) {
  fs::create_directories(folder_);
  const auto path = [&](std::string_view id) { return folder_ / ("quillmarsh-keystead-backup-" + std::string(id) + ".json"); };
  put(path("max"), std::string(kMaxBackupFileBytes, 'a'));
  put(path("over"), std::string(kMaxBackupFileBytes + 1, 'a'));
  put(path("latin"), "caf\xe9");
  fs::create_symlink(path("max"), path("link"));
  fs::create_directories(path("dir"));
  EXPECT_EQ(read_keystead_backup_file("max")->size(), kMaxBackupFileBytes);
  const struct {
    std::string_view id;
    std::string_view sentence;
  } cases[] = {
      {"over", "Keystead backup file exceeds the size limit"},
      {"latin", "could not read Keystead backup file: stream did not contain valid UTF-8"},
      {"link", "Keystead backup path is not a regular file"},
      {"dir", "Keystead backup path is not a regular file"},
  };
  for (const auto& c : cases) {
    auto read = read_keystead_backup_file(c.id);
    ASSERT_FALSE(read) << c.id;
    EXPECT_EQ(read.error().message, c.sentence) << c.id;
  }
  auto missing = read_keystead_backup_file("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("could not open Keystead backup file: "));
  // A file that opens as a regular file and then fails to give its bytes
  // (this process's own memory file answers a read at offset 0 with an I/O
  // error): the read's own sentence.
  auto unreadable = read_keystead_backup_path("/proc/self/mem");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("could not read Keystead backup file: "))
      << unreadable.error().message;
}

// The exclusive creation is its own step: a file that cannot be made at all
// (no such folder) or whose name is taken says it could not be created.
TEST_F(BackupFiles, AFileThatCannotBeCreatedSaysSo) {
  const struct {
    const char* what;
    fs::path file;
  } cases[] = {
      {"no folder", folder_ / "missing" / "quillmarsh-keystead-backup-a.json"},
      {"name taken", folder_ / "quillmarsh-keystead-backup-b.json"},
  };
  ASSERT_TRUE(prepare_keystead_backup_folder(folder_.string()));
  put(cases[1].file, "before");
  for (const auto& c : cases) {
    auto written = write_keystead_backup_file(c.file.string(), "content");
    ASSERT_FALSE(written) << c.what;
    EXPECT_TRUE(written.error().message.starts_with("could not create Keystead backup file: "))
        << c.what << ": " << written.error().message;
  }
  EXPECT_FALSE(fs::exists(cases[0].file.parent_path()));
}

TEST_F(BackupFiles, ListingShowsOnlyFilesNamedByTheirOwnContentNewestFirst) {
  EXPECT_TRUE(list_keystead_backup_files(folder_.string(), nullptr)->empty());  // no folder yet
  fs::create_directories(folder_);
  // The stand-in describer reads "id|createdAt" as the envelope.
  auto describe = [](const std::string& text) -> Outcome<custody::PortableKeyBundleDescriptor> {
    const auto bar = text.find('|');
    if (bar == std::string::npos) return fail("undescribable");
    custody::PortableKeyBundleDescriptor d;
    d.bundleId = text.substr(0, bar);
    d.createdAt = text.substr(bar + 1);
    d.sourceHostRef = "keystead-host:app";
    d.keyCount = 1;
    return d;
  };
  const auto file = [&](std::string_view name) { return folder_ / name; };
  put(file("quillmarsh-keystead-backup-old.json"), "old|2026-01-01T00:00:00Z");
  put(file("quillmarsh-keystead-backup-new.json"), "new|2026-02-01T00:00:00Z");
  put(file("quillmarsh-keystead-backup-same.json"), "same|2026-01-01T00:00:00Z");
  put(file("quillmarsh-keystead-backup-moved.json"), "other|2026-03-01T00:00:00Z");
  put(file("quillmarsh-keystead-backup-bad.json"), "no description");
  put(file("quillmarsh-keystead-backup-.json"), "|2026-04-01T00:00:00Z");
  put(file("notes.json"), "notes|2026-05-01T00:00:00Z");
  fs::create_symlink(file("quillmarsh-keystead-backup-new.json"), file("quillmarsh-keystead-backup-linked.json"));
  auto views = list_keystead_backup_files(folder_.string(), describe);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 3u);
  EXPECT_EQ((*views)[0].bundleId, "new");
  EXPECT_EQ((*views)[1].bundleId, "old");  // equal createdAt: enumeration (name) order kept
  EXPECT_EQ((*views)[2].bundleId, "same");
  EXPECT_EQ((*views)[0].byteCount, std::string("new|2026-02-01T00:00:00Z").size());
  EXPECT_EQ(serialize_portable_key_backup_file_views({(*views)[0]}),
            R"([{"bundleId":"new","filePath":")" + file("quillmarsh-keystead-backup-new.json").string() +
                R"(","byteCount":24,"keyCount":1,"includesSeed":false,"sourceHostRef":"keystead-host:app",)"
                R"("createdAt":"2026-02-01T00:00:00Z"}])");

  const fs::path plain = dir_.path() / "plain";
  put(plain, "x");
  auto not_folder = list_keystead_backup_files(plain.string(), describe);
  ASSERT_FALSE(not_folder);
  EXPECT_TRUE(not_folder.error().message.starts_with("could not read Keystead backup folder: "));
}

}  // namespace
}  // namespace quillmarsh::desktop
