#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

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
#include "quillmarsh/platform/process.hpp"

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
// What a refusal adds where nothing kept tells whose a folder is, so that
// the administrator, who knows, may say so.
constexpr const char* kMaySaySo =
    ", or, where this account is the one it was made for, says so instead, as docs/key-guard.md tells";

// what a person's folder keeps serves only the account it was made for.
TEST(PersonAccount, TheRecordReadsBackAsWrittenAndNothingElseReads) {
  const PersonAccount accounts[] = {
      {"alice", 1001, 1314, 1798719328, 164914602, ""},
      {"", 65533, 0, 0, 0, ""},
      {"odd name", 4294967295u, 18446744073709551615ull, -5, 999999999, ""},
      {"bob", 1002, 12, 0, 0, "1:0c000000533b55b3"},
      {"carol", 1003, 7, 0, 0, "2147483647:" + std::string(256, 'f')},
  };
  for (const auto& account : accounts) {
    SCOPED_TRACE(account.name);
    const auto text = account_record_text(account);
    EXPECT_EQ(parse_account_record(text), account);
  }
  // A home folder known by its birth time keeps the first form, byte for
  // byte as it was written before handles were kept; one known by its
  // handle is the second.
  EXPECT_EQ(account_record_text(accounts[0]),
            "quillmarsh-account 1\nname alice\nuid 1001\nhome-inode 1314\nhome-birth 1798719328.164914602\n");
  EXPECT_EQ(account_record_text(accounts[3]),
            "quillmarsh-account 2\nname bob\nuid 1002\nhome-inode 12\nhome-birth 0.000000000\nhome-handle "
            "1:0c000000533b55b3\n");
  const std::string good = account_record_text(accounts[0]);
  const std::string handled = "quillmarsh-account 2\nname bob\nuid 1002\nhome-inode 12\nhome-birth 0.000000000\n";
  const std::string bad[] = {
      "",
      "quillmarsh-account 3\nname alice\nuid 1001\nhome-inode 1314\nhome-birth 1798719328.164914602\n",
      good.substr(0, good.size() - 1),
      good + "\n",
      good + "extra 1\n",
      good + "home-handle 1:0c\n",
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
      // The second form: its handle line, and only a handle as written.
      handled,
      handled + "home-handle \n",
      handled + "home-handle 1:\n",
      handled + "home-handle 1:0c0\n",
      handled + "home-handle 1:0C\n",
      handled + "home-handle 01:0c\n",
      handled + "home-handle -1:0c\n",
      handled + "home-handle +1:0c\n",
      handled + "home-handle 2147483648:0c\n",
      handled + "home-handle :0c\n",
      handled + "home-handle 1 0c\n",
      handled + "home-handle 1:0c \n",
      handled + "home-handle 1:" + std::string(258, 'a') + "\n",
      handled + "home-handle 1:0c\nhome-handle 1:0c\n",
      handled + "home-handles 1:0c\n",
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
  // The home folder by one mark at most: its birth time, else its handle.
  EXPECT_FALSE((account->home_birth_seconds != 0 || account->home_birth_nanoseconds != 0) &&
               !account->home_handle.empty());
  // A uid no account has: no name, no home.
  auto nobody = person_account(4000000123u);
  ASSERT_TRUE(nobody);
  EXPECT_EQ(*nobody, (PersonAccount{"", 4000000123u, 0, 0, 0, ""}));
}

TEST(PersonAccount, AFolderServesOnlyTheAccountItWasMadeFor) {
  // The first account of uid 1001 as each kind of home file system tells
  // it: by its home folder's birth time, by its handle, and by neither.
  const struct {
    const char* name;
    PersonAccount alice;
    std::vector<PersonAccount> newcomers;
  } cases[] = {
      {"a home file system that keeps birth times",
       {"alice", 1001, 1314, 1, 5, ""},
       {{"bob", 1001, 2000, 9, 0, ""}, {"alice", 1001, 1314, 9, 0, ""}, {"alice", 1001, 1314, 1, 6, ""},
        {"alice", 1001, 1314, 0, 0, "1:22050000e1c1a3f0"}, {"", 1001, 0, 0, 0, ""}}},
      {"a home file system that keeps no birth time",
       {"alice", 1001, 12, 0, 0, "1:0c0000003e5b32ca"},
       {{"bob", 1001, 12, 0, 0, "1:0c000000533b55b3"}, {"alice", 1001, 12, 0, 0, "1:0c000000533b55b3"},
        {"alice", 1001, 12, 0, 0, ""}, {"alice", 1001, 12, 3, 0, ""}, {"", 1001, 0, 0, 0, ""}}},
      {"a home file system that gives neither",
       {"alice", 1001, 12, 0, 0, ""},
       {{"bob", 1001, 12, 0, 0, ""}, {"alice", 1001, 13, 0, 0, ""}, {"alice", 1001, 12, 0, 0, "1:0c000000533b55b3"},
        {"", 1001, 0, 0, 0, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string folder = dir / "1001";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const auto bind = [&](const PersonAccount& account) {
      return bind_folder_to_account(folder, account, "The folder " + folder, "that folder");
    };
    const auto record = [&] { return read_file(folder + "/account", 4096); };
    ASSERT_TRUE(bind(c.alice));
    const std::string written = account_record_text(c.alice);
    EXPECT_EQ(record().value(), Bytes(written.begin(), written.end()));
    ASSERT_TRUE(bind(c.alice));
    testing::write_plain(folder + "/vault", "alice's vault");

    // Another account given the uid: another person's name, the same name
    // with a home folder made anew (its inode number handed out again), the
    // home folder on another kind of file system, and the uid with no
    // account at all.
    for (const auto& newcomer : c.newcomers) {
      SCOPED_TRACE(account_record_text(newcomer));
      auto refused = bind(newcomer);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, PlatformErrc::another_account);
      EXPECT_EQ(record().value(), Bytes(written.begin(), written.end()));
      const auto vault = read_file(folder + "/vault", 4096).value();
      EXPECT_EQ(std::string(vault.begin(), vault.end()), "alice's vault");
    }
    EXPECT_EQ(bind(c.newcomers[0]).error().detail,
              "The folder " + folder +
                  " was made for the account alice (uid 1001), not for this account (bob): nothing in it was read or "
                  "changed. Before this account uses Quillmarsh, an administrator removes that folder");
    // Alice with her home folder out of sight: not told it is another's.
    EXPECT_EQ(bind({"alice", 1001, 0, 0, 0, ""}).error().code, PlatformErrc::not_found);
    // A record that does not read names no account this one can be.
    testing::write_plain(folder + "/account", "quillmarsh-account 1\n");
    EXPECT_EQ(bind(c.alice).error().code, PlatformErrc::another_account);
  }
}

// The administrator reads what tells the account a folder was made for from
// this one: its name, or, under the same name, its home folder; and, for a
// record written before home folders were known by their handles on a file
// system that keeps no birth time, that the record cannot tell.
TEST(PersonAccount, TheRefusalSaysWhatTellsTheAccountsApart) {
  const struct {
    PersonAccount made_for, now;
    std::string because;
    std::string after = "";  // what the administrator may do instead of removing it
  } cases[] = {
      {{"alice", 1001, 1314, 1, 5, ""}, {"alice", 1001, 1314, 9, 0, ""},
       " was made for an earlier account alice (uid 1001), whose home folder was made before this one's"},
      {{"alice", 1001, 12, 0, 0, "1:0c0000003e5b32ca"}, {"alice", 1001, 12, 0, 0, "1:0c000000533b55b3"},
       " was made for an earlier account alice (uid 1001), whose home folder was another than this one's"},
      {{"alice", 1001, 12, 0, 0, ""}, {"alice", 1001, 12, 0, 0, "1:0c000000533b55b3"},
       " records the account alice (uid 1001) without anything that tells it from a later account of that name (its "
       "home folder's file system keeps no birth time, and the record names the home folder only by a number the "
       "next one may be given)",
       kMaySaySo},
      {{"alice", 1001, 1314, 1, 5, ""}, {"", 1001, 0, 0, 0, ""},
       " was made for the account alice (uid 1001), not for this account (a uid with no account)"},
      {{"", 1001, 0, 0, 0, ""}, {"bob", 1001, 2000, 9, 0, ""},
       " was made for uid 1001 while no account had it, not for this account (bob)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.because);
    testing::TempDir dir;
    const std::string folder = dir / "1001";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(bind_folder_to_account(folder, c.made_for, "The folder", "it"));
    auto refused = bind_folder_to_account(folder, c.now, "The folder", "it");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "The folder" + c.because +
                                          ": nothing in it was read or changed. Before this account uses Quillmarsh, "
                                          "an administrator removes it" +
                                          c.after);
  }
}

// A folder from before records were kept, with something in it, is the
// account's when it is not older than the account's home folder, and then
// records it; an older one was made for an earlier account of the uid, and
// one whose age against the home folder nothing tells (a birth time missing)
// is nobody's until an administrator says. A folder that holds nothing is
// the account's whatever its age: nothing of anyone's is in it.
TEST(PersonAccount, AFolderWithNoRecordIsTakenOnlyWhereItIsNoOlderThanTheAccountsHome) {
  testing::TempDir dir;
  const std::string folder = dir / "1001";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct statx made {};
  ASSERT_EQ(::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &made), 0);
  if ((made.stx_mask & STATX_BTIME) == 0 || made.stx_btime.tv_sec == 0)
    GTEST_SKIP() << "this file system keeps no birth time (the loop-mounted rows below hold one that does not)";
  const std::int64_t now = made.stx_btime.tv_sec;
  testing::write_plain(folder + "/vault", "an earlier account's vault");
  const std::string removal = ": nothing in it was read or changed. Before this account uses Quillmarsh, an "
                              "administrator removes it";
  const struct {
    PersonAccount account;
    std::string because;  // empty where the folder is taken
    std::string after = "";
  } cases[] = {
      {{"bob", 1001, 2000, now + 3600, 0, ""},
       " was made for an earlier account of uid 1001, not for this account (bob)"},
      {{"bob", 1001, 12, 0, 0, "1:0c000000533b55b3"},
       " holds no record of the account it was made for, and nothing tells whether it is older than this account's "
       "home folder (a birth time is not kept for one of them)",
       kMaySaySo},
      {{"bob", 1001, 12, 0, 0, ""},
       " holds no record of the account it was made for, and nothing tells whether it is older than this account's "
       "home folder (a birth time is not kept for one of them)",
       kMaySaySo},
      {{"alice", 1001, 1314, now - 3600, 0, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(account_record_text(c.account));
    auto bound = bind_folder_to_account(folder, c.account, "The folder", "it");
    if (c.because.empty()) {
      ASSERT_TRUE(bound) << bound.error().detail;
      const std::string text = account_record_text(c.account);
      EXPECT_EQ(read_file(folder + "/account", 4096).value(), Bytes(text.begin(), text.end()));
      continue;
    }
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().code, PlatformErrc::another_account);
    EXPECT_EQ(bound.error().detail, "The folder" + c.because + removal + c.after);
    EXPECT_EQ(read_file(folder + "/account", 4096).error().code, PlatformErrc::not_found);
  }
  // Empty: taken by any account, however old, with a birth time or none.
  for (const PersonAccount& owner : {PersonAccount{"bob", 1001, 2000, now + 3600, 0, ""},
                                     PersonAccount{"carol", 1002, 1315, 0, 0, ""},
                                     PersonAccount{"dave", 1003, 12, 0, 0, "1:0c000000533b55b3"}}) {
    testing::TempDir other;
    const std::string own = other / "x";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_TRUE(bind_folder_to_account(own, owner, "The folder", "it"));
    const std::string text = account_record_text(owner);
    EXPECT_EQ(read_file(own + "/account", 4096).value(), Bytes(text.begin(), text.end()));
  }
}

// The administrator's word that the account a uid names now is the one a
// folder was made for stands only where nothing kept says otherwise: a
// record that knows its home folder by its inode number alone (an earlier
// build's on a file system that keeps no birth time), or no record where
// the folder's age cannot be judged. A record of another name, uid or home
// folder, of a birth time or handle other than the home folder's, or a
// folder without a record that is older than the home, is left as it was.
// The record written for it is the folder's owner's, and serves the account
// from then on.
TEST(PersonAccount, TheAdministratorsWordStandsOnlyWhereNothingKeptTellsOtherwise) {
  const PersonAccount alice{"alice", 1001, 12, 0, 0, "1:0c0000003e5b32ca"};
  const std::string because_end = ": its record was left as it was";
  const struct {
    const char* what;
    std::optional<PersonAccount> record;  // none: the folder has no record
    std::string refused;                  // empty where the word stands
  } cases[] = {
      {"an earlier build's record", PersonAccount{"alice", 1001, 12, 0, 0, ""}, ""},
      {"another handle", PersonAccount{"alice", 1001, 12, 0, 0, "1:0c000000533b55b3"},
       " was made for an earlier account alice (uid 1001), whose home folder was another than this one's"},
      {"no record", std::nullopt, ""},
      {"another name", PersonAccount{"bob", 1001, 12, 0, 0, ""},
       " was made for the account bob (uid 1001), not for this account (alice)"},
      {"another uid", PersonAccount{"alice", 1002, 12, 0, 0, ""},
       " was made for the account alice (uid 1002), not for this account (alice)"},
      {"another home folder", PersonAccount{"alice", 1001, 13, 0, 0, ""},
       " was made for an earlier account alice (uid 1001), whose home folder was another than this one's"},
      {"a birth time", PersonAccount{"alice", 1001, 12, 1798719328, 0, ""},
       " was made for an earlier account alice (uid 1001), whose home folder was another than this one's"},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Where the folder's owner passes through every folder above it, as a
    // person does to their custody folder.
    testing::TempDir dir("/tmp", 0711);
    const std::string folder = dir / "1001";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    testing::write_plain(folder + "/vault", "alice's vault");
    const std::string before = c.record ? account_record_text(*c.record) : "";
    if (c.record) testing::write_plain(folder + "/account", before);
    // The folder's owner, as a person's custody folder is the person's.
    if (root) {
      ASSERT_EQ(::chown(folder.c_str(), 4242, 4243), 0);
    }
    auto checked = check_same_account(folder, alice, "The folder");
    if (!c.refused.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, PlatformErrc::another_account);
      EXPECT_EQ(checked.error().detail, "The folder" + c.refused + because_end);
      EXPECT_EQ(testing::read_plain(folder + "/account"), before);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().detail;
    EXPECT_TRUE(*checked);
    EXPECT_EQ(testing::read_plain(folder + "/account"), before) << "the check changed the record";
    auto recorded = record_same_account(folder, alice);
    ASSERT_TRUE(recorded) << recorded.error().sentence();
    EXPECT_EQ(testing::read_plain(folder + "/account"), account_record_text(alice));
    struct stat st {};
    ASSERT_EQ(::lstat((folder + "/account").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
      EXPECT_EQ(st.st_uid, 4242u);
      EXPECT_EQ(st.st_gid, 4243u);
    }
    EXPECT_EQ(testing::read_plain(folder + "/vault"), "alice's vault");
    EXPECT_TRUE(bind_folder_to_account(folder, alice, "The folder", "it"));
    EXPECT_FALSE(check_same_account(folder, alice, "The folder").value()) << "said once, it stands";
  }
  // A folder without a record, older than the account's home by their birth
  // times: made for an earlier account, whatever anyone says.
  testing::TempDir dir;
  struct statx made {};
  ASSERT_EQ(::statx(AT_FDCWD, dir.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &made), 0);
  if ((made.stx_mask & STATX_BTIME) != 0 && made.stx_btime.tv_sec != 0) {
    testing::write_plain(dir / "vault", "an earlier account's vault");
    const PersonAccount later{"alice", 1001, 12, made.stx_btime.tv_sec + 3600, 0, ""};
    auto older = check_same_account(dir.path(), later, "The folder");
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().detail,
              "The folder was made for an earlier account of uid 1001, not for this account (alice)" + because_end);
    EXPECT_EQ(read_file(dir / "account", 4096).error().code, PlatformErrc::not_found);
    std::filesystem::remove(dir / "vault");
  }
  // A record that does not read, and an account that is none.
  testing::write_plain(dir / "account", "quillmarsh-account 1\n");
  EXPECT_EQ(check_same_account(dir.path(), alice, "The folder").error().detail,
            "The folder holds a record that does not read as an account's" + because_end);
  EXPECT_EQ(check_same_account(dir.path(), PersonAccount{"", 1001, 0, 0, 0, ""}, "The folder").error().code,
            PlatformErrc::invalid_argument);
  EXPECT_EQ(check_same_account(dir.path(), PersonAccount{"alice", 1001, 0, 0, 0, ""}, "The folder").error().code,
            PlatformErrc::invalid_argument);
}

// A person's state folder of an installation for that person alone (the
// state folder theirs, or their group's) serves only the account it was made
// for, as a person's folder in a shared one does.
TEST(PersonAccount, AOnePersonsStateFolderIsBoundAsAPersonsFolderIs) {
  auto self = person_account(::getuid());
  ASSERT_TRUE(self) << self.error().sentence();
  testing::TempDir dir;
  const std::string root = dir / "state";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // The first use takes the empty folder and records the account.
  ASSERT_EQ(user_state_folder(root).value(), root);
  const std::string mine = account_record_text(*self);
  EXPECT_EQ(testing::read_plain(root + "/account"), mine);
  ASSERT_EQ(user_state_folder(root).value(), root);
  // Made for an earlier account of the uid: refused, its vault untouched.
  PersonAccount earlier = *self;
  earlier.name += "-before";
  testing::write_plain(root + "/account", account_record_text(earlier));
  testing::write_plain(root + "/portable-vault-state.json", "the earlier account's vault");
  auto refused = user_state_folder(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, PlatformErrc::another_account);
  EXPECT_EQ(refused.error().detail.rfind("The custody folder " + root + " was made for the account " + earlier.name, 0),
            0u)
      << refused.error().detail;
  EXPECT_NE(refused.error().detail.find("an administrator removes what that folder holds and the key guard's keys of "
                                        "uid " + std::to_string(::getuid())),
            std::string::npos)
      << refused.error().detail;
  EXPECT_EQ(testing::read_plain(root + "/portable-vault-state.json"), "the earlier account's vault");
}

// Home folders on ext4 with 128-byte inodes (as an ext3 converted in place,
// ext2, or a small ext4 is made): no birth time is kept, and a home folder
// made anew gets the removed one's inode number again. The image is this
// test's own, on a loop device in a mount namespace of the test's own, so
// nothing of it outlives the test.
class HomesWithoutBirthTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making and mounting an ext4 image on a loop device needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "no mount namespace of the test's own: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const std::string image = dir_ / "homes.img";
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
      ::close(fd);
    }
    auto made = run_and_capture("/sbin/mkfs.ext4", {"-q", "-F", "-I", "128", image}, 1 << 16, std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->error_output : made.error().sentence());
    homes_ = dir_ / "homes";
    ASSERT_EQ(::mkdir(homes_.c_str(), 0755), 0);
    auto mounted = run_and_capture("/bin/mount", {"-o", "loop", image, homes_}, 1 << 16, std::chrono::seconds(60));
    ASSERT_TRUE(mounted && mounted->status.success()) << (mounted ? mounted->error_output : mounted.error().sentence());
    mounted_ = true;
    // The homes' parent, root's, as /home is.
    ASSERT_EQ(::mkdir((homes_ + "/home").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (mounted_) (void)::umount2(homes_.c_str(), MNT_DETACH);
  }

  // The account of that name and uid whose home is home/NAME on the image,
  // made anew where `make`.
  PersonAccount account(const std::string& name, bool make) {
    const std::string home = homes_ + "/home/" + name;
    if (make) {
      EXPECT_EQ(::mkdir(home.c_str(), 0700), 0) << home;
    }
    auto account = linux_impl::account_with_home(name, 1001, home.c_str());
    EXPECT_TRUE(account) << account.error().sentence();
    return account.value_or(PersonAccount{});
  }
  void remove_home(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove_all(homes_ + "/home/" + name, ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  testing::TempDir dir_;
  std::string homes_;
  bool mounted_ = false;
};

// Each of the three newcomers a removed person's uid is given: one of
// another name, one of the same name (the home folder made anew, its inode
// number again), and, for a custody folder from before records, any of them.
TEST_F(HomesWithoutBirthTimes, ANewcomerGivenTheUidOpensNothingOfTheRemovedPersons) {
  const PersonAccount first = account("alice", true);
  EXPECT_EQ(first.home_birth_seconds, 0) << "this image keeps birth times";
  EXPECT_EQ(first.home_birth_nanoseconds, 0u);
  ASSERT_FALSE(first.home_handle.empty()) << "ext4 gives no file handle";
  // The folder the first person's keys are kept in, outside the home.
  testing::TempDir kept;
  const std::string folder = kept / "1001";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(bind_folder_to_account(folder, first, "The folder " + folder, "that folder"));
  ASSERT_TRUE(bind_folder_to_account(folder, account("alice", false), "The folder " + folder, "that folder"))
      << "the same home folder is the same account";
  testing::write_plain(folder + "/vault", "alice's vault");
  const std::string record = testing::read_plain(folder + "/account");

  // Her folder as the earlier build left it, its record naming the home
  // folder by its inode number alone: nothing tells her from a later alice,
  // so it serves nobody until the administrator says it is hers (a person
  // of another name they cannot give it to). Then it is hers again.
  {
    testing::TempDir upgraded;
    PersonAccount unmarked = first;
    unmarked.home_handle.clear();
    testing::write_plain(upgraded / "account", account_record_text(unmarked));
    testing::write_plain(upgraded / "vault", "alice's vault");
    auto refused = bind_folder_to_account(upgraded.path(), first, "The folder", "that folder");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail,
              "The folder records the account alice (uid 1001) without anything that tells it from a later account "
              "of that name (its home folder's file system keeps no birth time, and the record names the home "
              "folder only by a number the next one may be given): nothing in it was read or changed. Before this "
              "account uses Quillmarsh, an administrator removes that folder" +
                  std::string(kMaySaySo));
    EXPECT_EQ(check_same_account(upgraded.path(), account("bob", true), "The folder").error().code,
              PlatformErrc::another_account);
    ASSERT_TRUE(check_same_account(upgraded.path(), first, "The folder").value());
    ASSERT_TRUE(record_same_account(upgraded.path(), first));
    EXPECT_TRUE(bind_folder_to_account(upgraded.path(), first, "The folder", "that folder"));
    EXPECT_TRUE(bind_folder_to_account(upgraded.path(), account("alice", false), "The folder", "that folder"));
    EXPECT_EQ(testing::read_plain(upgraded / "vault"), "alice's vault");
    remove_home("bob");
  }

  // The person removed with their home, and the next one given the uid.
  remove_home("alice");
  const PersonAccount again = account("alice", true);
  ASSERT_EQ(again.home_inode, first.home_inode) << "the file system did not hand the inode number out again";
  const PersonAccount other = account("bob", true);
  const struct {
    const char* who;
    PersonAccount account;
    std::string because;
  } newcomers[] = {
      {"the same name", again, " was made for an earlier account alice (uid 1001), whose home folder was another than "
                               "this one's"},
      {"another name", other, " was made for the account alice (uid 1001), not for this account (bob)"},
  };
  for (const auto& n : newcomers) {
    SCOPED_TRACE(n.who);
    auto refused = bind_folder_to_account(folder, n.account, "The folder " + folder, "that folder");
    ASSERT_FALSE(refused) << "the newcomer took the removed person's folder";
    EXPECT_EQ(refused.error().detail, "The folder " + folder + n.because +
                                          ": nothing in it was read or changed. Before this account uses Quillmarsh, "
                                          "an administrator removes that folder");
    EXPECT_EQ(testing::read_plain(folder + "/account"), record);
    EXPECT_EQ(testing::read_plain(folder + "/vault"), "alice's vault");
    // Nor does the administrator's word give it: the record's handle says
    // whose it is.
    auto said = check_same_account(folder, n.account, "The folder " + folder);
    ASSERT_FALSE(said) << "the administrator's word gave the newcomer the removed person's folder";
    EXPECT_EQ(said.error().detail, "The folder " + folder + n.because + ": its record was left as it was");
    EXPECT_EQ(testing::read_plain(folder + "/account"), record);
  }

  // The record the first person's folder got before home folders were
  // known by their handles here: its birth time 0, nothing else. It cannot
  // tell the first person from the newcomer of the same name, so it serves
  // neither.
  PersonAccount unmarked = first;
  unmarked.home_handle.clear();
  testing::write_plain(folder + "/account", account_record_text(unmarked));
  for (const auto& n : newcomers) {
    SCOPED_TRACE(std::string("a record from before handles, ") + n.who);
    EXPECT_EQ(bind_folder_to_account(folder, n.account, "The folder", "that folder").error().code,
              PlatformErrc::another_account);
  }

  // A folder from before records, holding the first person's vault: its
  // age against a home folder without a birth time cannot be judged.
  ::unlink((folder + "/account").c_str());
  for (const auto& n : newcomers) {
    SCOPED_TRACE(std::string("a folder without a record, ") + n.who);
    auto refused = bind_folder_to_account(folder, n.account, "The folder", "that folder");
    ASSERT_FALSE(refused) << "the newcomer took a folder without a record";
    EXPECT_EQ(refused.error().detail,
              "The folder holds no record of the account it was made for, and nothing tells whether it is older than "
              "this account's home folder (a birth time is not kept for one of them): nothing in it was read or "
              "changed. Before this account uses Quillmarsh, an administrator removes that folder" +
                  std::string(kMaySaySo));
    EXPECT_FALSE(std::filesystem::exists(folder + "/account"));
  }
  // One that holds nothing is the newcomer's own: nothing of anyone's is in it.
  testing::TempDir fresh;
  ASSERT_TRUE(bind_folder_to_account(fresh.path(), again, "The folder", "that folder"));
  EXPECT_EQ(testing::read_plain(fresh / "account"), account_record_text(again));
}

}  // namespace
}  // namespace quillmarsh::platform
