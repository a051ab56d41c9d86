#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/crypto/hash.hpp"
#include "platform/linux/internal.hpp"
#include "platform/tests/test_support.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::platform {
namespace {

TEST(PeerIdentity, UserIdentityTextKeepsToTheSidTextForm) {
  EXPECT_EQ(user_identity_text(0), "S-1-22-1-0");
  EXPECT_EQ(user_identity_text(1001), "S-1-22-1-1001");
  EXPECT_EQ(user_identity_text(4294967295u), "S-1-22-1-4294967295");
  EXPECT_EQ(current_user_identity(), user_identity_text(::geteuid()));
}

TEST(PeerIdentity, OwnProcessIsItsRunningImage) {
  auto self = current_process_identity();
  ASSERT_TRUE(self.has_value()) << self.error().sentence();
  EXPECT_EQ(self->pid(), ::getpid());
  EXPECT_EQ(self->uid(), ::geteuid());
  const std::string exe = canonical_path("/proc/self/exe").value();
  EXPECT_EQ(self->executable_path(), exe);
  EXPECT_EQ(self->executable_sha256(1u << 30).value(), file_sha256(exe, 1u << 30).value());
  EXPECT_EQ(self->executable_size().value(), file_status(exe)->size);
  EXPECT_EQ(self->executable_sha256(16).error().code, PlatformErrc::too_large);
  EXPECT_EQ(current_user_identity(), self->user_identity());
}

TEST(PeerIdentity, AChildLearnsItsStarterAndNotAReaperOnceTheStarterIsGone) {
  const pid_t test_pid = ::getpid();
  EXPECT_EQ(testing::run_in_child([&] {
              auto parent = parent_process_identity();
              if (!parent) return 1;
              return parent->pid() == test_pid && parent->uid() == ::geteuid() ? 0 : 2;
            }),
            0);

  // A grandchild whose parent has ended belongs to a reaper, and says so.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  EXPECT_EQ(testing::run_in_child([&] {
              const pid_t starter = ::getpid();
              pid_t grandchild = ::fork();
              if (grandchild == 0) {
                for (int i = 0; i < 1000 && ::getppid() == starter; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                auto parent = parent_process_identity();
                const bool told = (!parent && parent.error().code == PlatformErrc::not_found) ||
                                  (parent && parent->pid() != starter);
                char c = ::getppid() != starter && told ? 'y' : 'n';
                (void)!::write(report[1], &c, 1);
                ::_exit(0);
              }
              return 0;  // the parent of the grandchild ends at once
            }),
            0);
  char c = 0;
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  ::close(report[0]);
  ::close(report[1]);
}

// A peer names itself: its command name stands in its /proc texts as it
// chose it (at most 15 bytes, but the reading must not rely on that), and
// must never move the fields the kernel writes after it.
TEST(PeerIdentity, ProcTextsGiveTheKernelsFieldsWhateverTheCommandName) {
  const auto stat_line = [](std::string_view name) {
    std::string line = "4242 (" + std::string(name) + ") S";
    for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
    return line + " 987654321 23 24 25\n";
  };
  const auto status_text = [](std::string_view name) {
    return "Name:\t" + std::string(name) + "\nUmask:\t0022\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t6\t7\t8\n";
  };
  for (const std::string_view name : {"qm-desktop", "two words", ") S 1 2 3 (", "))", "", "a)b(c) 99 98",
                                      "Uid:\t0\t0\t0\t0", "Gid:\t0\t0"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(linux_impl::parse_process_start_time(stat_line(name)), std::uint64_t{987654321});
    auto uid = linux_impl::parse_effective_uid(status_text(name));
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, 1001u);
    auto group = linux_impl::parse_app_container_identity(status_text(name));
    ASSERT_TRUE(group);
    EXPECT_EQ(*group, group_identity_text(5));  // the real gid
  }
  // Texts that do not hold the fields.
  EXPECT_FALSE(linux_impl::parse_process_start_time("4242 qm-desktop S 1 2 3"));
  EXPECT_FALSE(linux_impl::parse_process_start_time("4242 (qm) S 1 2 3"));
  EXPECT_FALSE(linux_impl::parse_effective_uid("Name:\tqm\nGid:\t5\t6\t7\t8\n"));
  EXPECT_FALSE(linux_impl::parse_effective_uid("Name:\tqm\nUid:\t1000\n"));
  EXPECT_FALSE(linux_impl::parse_app_container_identity("Name:\tqm\nGid:\tfive\tsix\n"));
  EXPECT_FALSE(linux_impl::parse_app_container_identity("Name:\tqm\nUid:\t1\t2\t3\t4\n"));
}

// The "<name>:" lines of /proc texts, as the status and fdinfo readers take
// them: a line only counts from its start, and a number only whole.
TEST(PeerIdentity, ProcLinesGiveOnlyAWholeNumberFromTheNamedLine) {
  constexpr std::string_view fdinfo = "pos:\t0\nflags:\t02000002\nPid:\t4242\nNSpid:\t4242\t7\n";
  const struct {
    std::string_view text, name;
    std::size_t index;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {fdinfo, "Pid", 0, 4242},
      {fdinfo, "NSpid", 1, 7},
      {fdinfo, "NSpid", 2, std::nullopt},
      {fdinfo, "pos", 0, 0},
      {"Pid:\t-1\n", "Pid", 0, std::nullopt},
      {"Pid:\t12x\n", "Pid", 0, std::nullopt},
      {"Pid:\n\t5\n", "Pid", 0, std::nullopt},
      {"Name:\tPid: 5\n", "Pid", 0, std::nullopt},
      {"Pids:\t5\n", "Pid", 0, std::nullopt},
      {"Uid:  1000  1001", "Uid", 1, 1001},
      {"", "Uid", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(linux_impl::proc_line_number(c.text, c.name, c.index), c.number);
  }
  EXPECT_FALSE(linux_impl::parse_effective_uid("Uid:\t1\t4294967296\n"));
}

// A uid's next account gets every file the last one left outside its home:
// what a person's folder keeps serves only the account it was made for.
TEST(PersonAccount, TheRecordReadsBackAsWrittenAndNothingElseReads) {
  const PersonAccount accounts[] = {
      {"alice", 1001, 1314, 1798719328, 164914602},
      {"", 65533, 0, 0, 0},
      {"odd name", 4294967295u, 18446744073709551615ull, -5, 999999999},
  };
  for (const auto& account : accounts) {
    SCOPED_TRACE(account.name);
    const auto text = account_record_text(account);
    EXPECT_EQ(parse_account_record(text), account);
  }
  EXPECT_EQ(account_record_text(accounts[0]),
            "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode 1314\nhome-birth 1798719328.164914602\n");
  const std::string good = account_record_text(accounts[0]);
  const std::string bad[] = {
      "",
      "quillmarsh-account 2\nname alice\nuid 1001\nhome-inode 1314\nhome-birth 1798719328.164914602\n",
      good.substr(0, good.size() - 1),
      good + "\n",
      good + "extra 1\n",
      "quillmarsh-account 1\nuid 1001\nname alice\nhome-inode 1314\nhome-birth 1798719328.164914602\n",
      "quillmarsh-account 1\nname alice\nuid 01001\nhome-inode 1314\nhome-birth 1798719328.164914602\n",
      "quillmarsh-account 1\nname alice\nuid +1001\nhome-inode 1314\nhome-birth 1798719328.164914602\n",
      "quillmarsh-account 1\nname alice\nuid 4294967296\nhome-inode 1314\nhome-birth 1798719328.164914602\n",
      "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode 1314\nhome-birth 1798719328.16491460\n",
      "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode 1314\nhome-birth 1798719328\n",
      "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode 1314\nhome-birth -0.000000000\n",
      "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode 1314\nhome-birth --5.000000000\n",
      "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode 1314\nhome-birth --9223372036854775808.000000000\n",
      "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode 1314\nhome-birth -+5.000000000\n",
      "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode 1314\nhome-birth +5.000000000\n",
      "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode -1\nhome-birth 1.000000000\n",
      "quillmarsh-account 1\nnamealice\nuid 1001\nhome-inode 1314\nhome-birth 1.000000000\n",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_account_record(text)) << text;
}

TEST(PersonAccount, TheAccountIsItsNameUidAndHomeFolder) {
  const uid_t self = ::getuid();
  auto account = person_account(self);
  ASSERT_TRUE(account) << account.error().sentence();
  struct passwd* entry = ::getpwuid(self);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(account->name, entry->pw_name);
  EXPECT_EQ(account->uid, self);
  struct stat home {};
  ASSERT_EQ(::stat(entry->pw_dir, &home), 0);
  EXPECT_EQ(account->home_inode, home.st_ino);
  // A uid no account has: no name, no home.
  auto nobody = person_account(4000000123u);
  ASSERT_TRUE(nobody);
  EXPECT_EQ(*nobody, (PersonAccount{"", 4000000123u, 0, 0, 0}));
}

TEST(PersonAccount, AFolderServesOnlyTheAccountItWasMadeFor) {
  testing::TempDir dir;
  const std::string folder = dir / "1001";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const PersonAccount alice{"alice", 1001, 1314, 1, 5};
  const auto bind = [&](const PersonAccount& account) {
    return bind_folder_to_account(folder, account, "The folder " + folder, "that folder");
  };
  const auto record = [&] { return read_file(folder + "/account", 4096); };
  ASSERT_TRUE(bind(alice));
  const std::string written = account_record_text(alice);
  EXPECT_EQ(record().value(), Bytes(written.begin(), written.end()));
  ASSERT_TRUE(bind(alice));
  testing::write_plain(folder + "/vault", "alice's vault");

  // Another account given the uid: another person's name, the same name
  // with a home folder made anew (its inode number handed out again), and
  // the uid with no account at all.
  const PersonAccount newcomers[] = {
      {"bob", 1001, 2000, 9, 0},
      {"alice", 1001, 1314, 9, 0},
      {"alice", 1001, 1314, 1, 6},
      {"", 1001, 0, 0, 0},
  };
  for (const auto& newcomer : newcomers) {
    SCOPED_TRACE(newcomer.name + " " + std::to_string(newcomer.home_birth_seconds));
    auto refused = bind(newcomer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, PlatformErrc::another_account);
    EXPECT_EQ(record().value(), Bytes(written.begin(), written.end()));
    const auto vault = read_file(folder + "/vault", 4096).value();
    EXPECT_EQ(std::string(vault.begin(), vault.end()), "alice's vault");
  }
  EXPECT_EQ(bind(newcomers[0]).error().detail,
            "The folder " + folder +
                " was made for the account alice (uid 1001), not for this account (bob): nothing in it was read or "
                "changed. Before this account uses Quillmarsh, an administrator removes that folder");
  // Alice with her home folder out of sight: not told it is another's.
  EXPECT_EQ(bind({"alice", 1001, 0, 0, 0}).error().code, PlatformErrc::not_found);
  // A record that does not read names no account this one can be.
  testing::write_plain(folder + "/account", "quillmarsh-account 1\n");
  EXPECT_EQ(bind(alice).error().code, PlatformErrc::another_account);
}

// A folder from before records were kept is the account's when it is not
// older than the account's home folder, and then records it; an older one
// was made for an earlier account of the uid.
TEST(PersonAccount, AFolderWithNoRecordIsTakenOnlyByAnAccountOlderThanIt) {
  testing::TempDir dir;
  const std::string folder = dir / "1001";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct statx made {};
  ASSERT_EQ(::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &made), 0);
  if ((made.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "this file system keeps no birth time";
  const std::int64_t now = made.stx_btime.tv_sec;
  const PersonAccount later{"bob", 1001, 2000, now + 3600, 0};
  auto refused = bind_folder_to_account(folder, later, "The folder", "it");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, PlatformErrc::another_account);
  EXPECT_EQ(refused.error().detail,
            "The folder was made for an earlier account of uid 1001, not for this account (bob): nothing in it was "
            "read or changed. Before this account uses Quillmarsh, an administrator removes it");
  EXPECT_EQ(read_file(folder + "/account", 4096).error().code, PlatformErrc::not_found);
  for (const PersonAccount& owner : {PersonAccount{"alice", 1001, 1314, now - 3600, 0}, PersonAccount{"carol", 1002, 1315, 0, 0}}) {
    testing::TempDir other;
    const std::string own = other / "x";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_TRUE(bind_folder_to_account(own, owner, "The folder", "it"));
    const std::string text = account_record_text(owner);
    EXPECT_EQ(read_file(own + "/account", 4096).value(), Bytes(text.begin(), text.end()));
  }
}

}  // namespace
}  // namespace quillmarsh::platform
