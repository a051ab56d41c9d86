// A carrier's name after whatever a crash of its writer may have left there:
// the writer's answer and what the reader then finds.

#include "core/account_space/carrier_files.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace quillmarsh::account_space {
namespace {

class CarrierFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    char pattern[] = "/tmp/qm-carriers-XXXXXX";
    home_ = ::mkdtemp(pattern);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::filesystem::remove_all(home_);
  }
  std::string home_;
  std::optional<std::string> saved_home_;
};

TEST_F(CarrierFiles, WhatACutShortWriteLeftIsCompletedAndAnotherCarrierStays) {
  // A consent carrier longer than a page, so that a cut can fall inside it.
  const std::string content = "{\"contract\":\"quillmarsh.account-space-partition-consent.v1\",\"approval\":\"" +
                              std::string(6000, 'a') + "\"}";
  const std::string other = "{\"contract\":\"quillmarsh.account-space-partition-consent.v1\",\"approval\":\"" +
                            std::string(6000, 'b') + "\"}";
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // none: no file at the name
    std::string_view written;             // empty: the write succeeds
    std::string read;                     // what the reader finds afterwards
  };
  const Case cases[] = {
      {"absent", std::nullopt, "", content},
      {"empty", std::string(), "", content},
      {"cut at 1 byte", content.substr(0, 1), "", content},
      {"cut at 4096 bytes", content.substr(0, 4096), "", content},
      {"other content", other, kCarrierDifferentContent, other},
      {"other content, shorter", other.substr(0, 4096), kCarrierDifferentContent, other.substr(0, 4096)},
      {"the same content", content, "", content},
  };
  const std::string name = *account_space_carrier_file_name("consent", "op-1", "prn_1");
  const std::string folder = home_ + "/Quillmarsh Account Space Carriers";
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder);
    if (c.existing) {
      std::filesystem::create_directory(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      std::ofstream(folder + "/" + name, std::ios::binary) << *c.existing;
    }
    auto written = write_account_space_carrier_file(name, content);
    if (c.written.empty()) {
      ASSERT_TRUE(written) << c.name << ": " << written.error().message;
      EXPECT_EQ(*written, folder + "/" + name) << c.name;
    } else {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().message, c.written) << c.name;
    }
    auto read = read_account_space_carrier_file(name, 65'536);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.read) << c.name;
    // Nothing but the carrier is left in the folder.
    const auto entries = std::distance(std::filesystem::directory_iterator(folder), {});
    EXPECT_EQ(entries, 1) << c.name;
  }
}

// The bounded read, by what stands at the carrier's name: each refusal says
// the step that failed (opening it, what its metadata show, reading it).
// A file the person may not open is read by another uid where the test runs
// as root (root opens any file), else the file's mode refuses its owner.
TEST_F(CarrierFiles, EachReadCaseSaysTheStepThatFailed) {
  namespace fs = std::filesystem;
  const std::string name = *account_space_carrier_file_name("review", "op-1", "prn_1");
  const fs::path folder = fs::path(home_) / "Quillmarsh Account Space Carriers";
  const fs::path carrier = folder / name;
  const std::string whole = "{\"contract\":\"quillmarsh.account-space-partition-review.v1\"}";
  const auto put = [](const fs::path& at, const std::string& text) { std::ofstream(at, std::ios::binary) << text; };
  struct ReadCase {
    const char* what;
    std::function<void()> place;
    std::string said;  // empty: the carrier's bytes are read
    bool by_another_person = false;
  };
  const ReadCase cases[] = {
      {"a whole carrier", [&] { put(carrier, whole); }, ""},
      {"nothing at the name", [] {}, std::string(kCarrierUnavailable)},
      {"a file the person may not open",
       [&] {
         put(carrier, whole);
         fs::permissions(carrier, ::geteuid() == 0 ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none,
                         fs::perm_options::replace);
       },
       std::string(kCarrierUnavailable), ::geteuid() == 0},
      {"a socket, which no open reaches",
       [&] {
         // Bound from inside the folder: its whole path is longer than a
         // socket's address takes.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(name.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
         const fs::path back = fs::current_path();
         fs::current_path(folder);
         const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
         fs::current_path(back);
         ::close(fd);
         ASSERT_EQ(bound, 0);
       },
       std::string(kCarrierUnavailable)},
      {"a link to a whole carrier",
       [&] {
         put(fs::path(home_) / "elsewhere.json", whole);
         fs::create_symlink(fs::path(home_) / "elsewhere.json", carrier);
       },
       std::string(kCarrierOverBound)},
      {"a folder", [&] { fs::create_directory(carrier); }, std::string(kCarrierOverBound)},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(carrier.c_str(), 0600), 0); }, std::string(kCarrierOverBound)},
      {"an empty file", [&] { put(carrier, ""); }, std::string(kCarrierOverBound)},
      {"a file over the bound", [&] { put(carrier, std::string(65'537, ' ')); }, std::string(kCarrierOverBound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    c.place();
    if (!c.by_another_person) {
      auto read = read_account_space_carrier_file(name, 65'536);
      if (c.said.empty()) {
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, whole);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.said);
      }
      continue;
    }
    // The person whose folder it is (uid 65534) reads a file of root's in it.
    constexpr uid_t kPerson = 65534;
    fs::permissions(home_, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    ASSERT_EQ(::chown(folder.c_str(), kPerson, kPerson), 0);
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(said[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kPerson) != 0 || ::setuid(kPerson) != 0) ::_exit(2);
      auto read = read_account_space_carrier_file(name, 65'536);
      const std::string text = read ? "read" : read.error().message;
      (void)!::write(said[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(said[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = ::read(said[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(said[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, c.said);
  }
}

// The path a written carrier is answered with is text: a home folder whose
// name is not UTF-8 shows its bytes as replacement characters.
TEST_F(CarrierFiles, AWrittenCarriersPathIsAnsweredAsText) {
  namespace fs = std::filesystem;
  const std::string raw_home = home_ + "/home-\xff\xfe";
  fs::create_directory(raw_home);
  ::setenv("HOME", raw_home.c_str(), 1);
  const std::string name = *account_space_carrier_file_name("consent", "op-1", "prn_1");
  const std::string content = "{\"contract\":\"quillmarsh.account-space-partition-consent.v1\"}";
  const std::string shown = home_ + "/home-\xEF\xBF\xBD\xEF\xBF\xBD/Quillmarsh Account Space Carriers/" + name;
  for (const char* time : {"first", "again"}) {
    SCOPED_TRACE(time);
    auto written = write_account_space_carrier_file(name, content);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, shown);
  }
  auto read = read_account_space_carrier_file(name, 65'536);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);
}

}  // namespace
}  // namespace quillmarsh::account_space
