#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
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
    ", or, where this account is the one it was made for, says so instead "
    "(/usr/libexec/quillmarsh/quillmarsh-key-guard --same-account), as \"Removing one person\" in "
    "/usr/share/doc/quillmarsh/installing.md.gz tells";

// what a person's folder keeps serves only the account it was made for.
TEST(PersonAccount, TheRecordReadsBackAsWrittenAndNothingElseReads) {
  const PersonAccount accounts[] = {
      {"alice", 1001, 1314, 1798719328, 164914602, ""},
      {"", 65533, 0, 0, 0, ""},
      {"odd name", 4294967295u, 18446744073709551615ull, -5, 999999999, ""},
      {"bob", 1002, 12, 0, 0, "1:0c000000533b55b3"},
      {"carol", 1003, 7, 0, 0, "2147483647:" + std::string(256, 'f')},
      {"dave", 1004, 12, 0, 0, "", std::string(64, 'c')},
      {"erin", 1005, 12, 0, 0, "", std::string(kKeyGuardTellsHome)},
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
  // One whose folder keeps a mark in the handle's place is the third.
  EXPECT_EQ(account_record_text(accounts[5]),
            "quillmarsh-account 3\nname dave\nuid 1004\nhome-inode 12\nhome-birth 0.000000000\nhome-mark " +
                std::string(64, 'c') + "\n");
  const std::string good = account_record_text(accounts[0]);
  const std::string handled = "quillmarsh-account 2\nname bob\nuid 1002\nhome-inode 12\nhome-birth 0.000000000\n";
  const std::string marked = "quillmarsh-account 3\nname dave\nuid 1004\nhome-inode 12\nhome-birth 0.000000000\n";
  const std::string bad[] = {
      "",
      "quillmarsh-account 4\nname alice\nuid 1001\nhome-inode 1314\nhome-birth 1798719328.164914602\n",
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
      handled + "home-mark " + std::string(64, 'c') + "\n",
      // The third form: its mark line, and only a mark as written.
      marked,
      marked + "home-handle 1:0c\n",
      marked + "home-mark \n",
      marked + "home-mark " + std::string(63, 'c') + "\n",
      marked + "home-mark " + std::string(65, 'c') + "\n",
      marked + "home-mark " + std::string(64, 'C') + "\n",
      marked + "home-mark " + std::string(62, 'c') + "0g\n",
      marked + "home-mark key-guards\n",
      marked + "home-mark Key-guard\n",
      marked + "home-mark " + std::string(64, 'c') + "\nhome-mark key-guard\n",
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

// A person's custody folder is the uid's to read, and the uid's next holder
// of that login name could give their home folder a handle read there
// (chattr -v): a home known by its handle is kept there by a digest under
// the installation's account key, which the uid cannot make, or, in a
// state folder of the person's own, by nothing of the handle. A record that
// names a handle is written anew so before it is judged, whoever asks.
TEST(PersonAccount, ACustodyFolderKeepsNoHandleItsUidCouldGiveAHome) {
  const PersonAccount alice{"alice", 1001, 12, 0, 0, "1:0c0000003e5b32ca"};
  const PersonAccount again{"alice", 1001, 12, 0, 0, "1:0c000000533b55b3"};
  const PersonAccount bob{"bob", 1001, 12, 0, 0, "1:0c000000533b55b3"};
  const PersonAccount born{"carol", 1001, 12, 1798719328, 5, ""};
  const auto keyed = [](std::uint8_t fill) {
    return HomeMarks{HomeMarks::Kind::keyed, SecretBytes(std::vector<std::uint8_t>(32, fill)), {}};
  };
  const HomeMarks no_key{HomeMarks::Kind::keyed, {}, PlatformError{PlatformErrc::not_found, 0, {}}};
  const HomeMarks own_state{HomeMarks::Kind::none, {}, {}};
  const std::string another_home =
      " was made for an earlier account alice (uid 1001), whose home folder was another than this one's";
  const struct {
    const char* what;
    HomeMarks made_with;       // the marks the record is written with
    PersonAccount now;         // the account that asks after
    HomeMarks asked_with;      // and its folder's marks then
    std::string because;       // empty where it is bound
  } cases[] = {
      {"the same home, the same key", keyed(7), alice, keyed(7), ""},
      {"a newcomer of the name, another handle", keyed(7), again, keyed(7), another_home},
      {"another name", keyed(7), bob, keyed(7),
       " was made for the account alice (uid 1001), not for this account (bob)"},
      {"the same home under another key", keyed(7), alice, keyed(9), another_home},
      {"a state folder of the person's own: the same home", own_state, alice, own_state, ""},
      {"a state folder of the person's own: the guard's record tells another handle", own_state, again, own_state, ""},
      {"a state folder of the person's own: another name", own_state, bob, own_state,
       " was made for the account alice (uid 1001), not for this account (bob)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string folder = dir / "1001";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(bind_folder_to_account(folder, alice, "The folder", "it", c.made_with));
    const std::string record = testing::read_plain(folder + "/account");
    EXPECT_EQ(record, account_record_text(account_as_kept(alice, c.made_with).value()));
    // Nothing of the handle, in any of its spellings, nor its generation.
    for (const std::string_view part : {"home-handle", "0c0000003e5b32ca", "3e5b32ca", "ca325b3e"})
      EXPECT_EQ(record.find(part), std::string::npos) << part;
    auto bound = bind_folder_to_account(folder, c.now, "The folder", "it", c.asked_with);
    if (c.because.empty()) {
      EXPECT_TRUE(bound) << bound.error().detail;
    } else {
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error().detail, "The folder" + c.because +
                                          ": nothing in it was read or changed. Before this account uses Quillmarsh, "
                                          "an administrator removes it");
    }
    EXPECT_EQ(testing::read_plain(folder + "/account"), record);
  }
  // The two marks of one handle under two keys differ, and neither is the
  // handle.
  const auto mark = [&](std::uint8_t fill) { return account_as_kept(alice, keyed(fill)).value().home_mark; };
  EXPECT_NE(mark(7), mark(9));
  EXPECT_EQ(mark(7).size(), 64u);
  // Without the key: a home known by its handle is bound to nothing and
  // nothing is written; one known by its birth time needs no key.
  {
    testing::TempDir dir;
    auto unkeyed = bind_folder_to_account(dir.path(), alice, "The folder", "it", no_key);
    ASSERT_FALSE(unkeyed);
    EXPECT_EQ(unkeyed.error().code, PlatformErrc::not_found);
    EXPECT_FALSE(std::filesystem::exists(dir / "account"));
    EXPECT_TRUE(bind_folder_to_account(dir.path(), born, "The folder", "it", no_key));
    EXPECT_EQ(testing::read_plain(dir / "account"), account_record_text(born));
  }
  // A record an earlier version wrote, naming alice's handle: written anew
  // with its mark before it is judged, for whoever asks, so that it is
  // there for nobody to read after.
  const HomeMarks shared = keyed(7);
  for (const HomeMarks* marks : {&shared, &own_state}) {
    for (const PersonAccount* asking : {&again, &alice}) {
      SCOPED_TRACE(account_record_text(*asking));
      testing::TempDir dir;
      testing::write_plain(dir / "account", account_record_text(alice));
      testing::write_plain(dir / "vault", "alice's vault");
      auto bound = bind_folder_to_account(dir.path(), *asking, "The folder", "it", *marks);
      EXPECT_EQ(bound.has_value(), asking == &alice || marks->kind == HomeMarks::Kind::none);
      EXPECT_EQ(testing::read_plain(dir / "account"), account_record_text(account_as_kept(alice, *marks).value()));
      EXPECT_EQ(testing::read_plain(dir / "vault"), "alice's vault");
    }
  }
  // The administrator's word on such a record: what it names is checked as
  // it is to be kept, and written so (none of the handle stays).
  {
    testing::TempDir dir("/tmp", 0711);
    const std::string folder = dir / "1001";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    testing::write_plain(folder + "/account", account_record_text(alice));
    EXPECT_EQ(check_same_account(hold_folder(folder).value(), again, "The folder", keyed(7)).error().detail,
              "The folder" + another_home + ": its record was left as it was");
    EXPECT_EQ(testing::read_plain(folder + "/account"), account_record_text(alice));
    ASSERT_TRUE(check_same_account(hold_folder(folder).value(), alice, "The folder", keyed(7)).value());
    ASSERT_TRUE(record_same_account(hold_folder(folder).value(), alice, keyed(7)));
    EXPECT_EQ(testing::read_plain(folder + "/account"), account_record_text(account_as_kept(alice, keyed(7)).value()));
    EXPECT_FALSE(check_same_account(hold_folder(folder).value(), alice, "The folder", keyed(7)).value());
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
    auto checked = check_same_account(hold_folder(folder).value(), alice, "The folder");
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
    auto recorded = record_same_account(hold_folder(folder).value(), alice);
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
    EXPECT_FALSE(check_same_account(hold_folder(folder).value(), alice, "The folder").value()) << "said once, it stands";
  }
  // A folder without a record, older than the account's home by their birth
  // times: made for an earlier account, whatever anyone says.
  testing::TempDir dir;
  struct statx made {};
  ASSERT_EQ(::statx(AT_FDCWD, dir.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &made), 0);
  if ((made.stx_mask & STATX_BTIME) != 0 && made.stx_btime.tv_sec != 0) {
    testing::write_plain(dir / "vault", "an earlier account's vault");
    const PersonAccount later{"alice", 1001, 12, made.stx_btime.tv_sec + 3600, 0, ""};
    auto older = check_same_account(hold_folder(dir.path()).value(), later, "The folder");
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().detail,
              "The folder was made for an earlier account of uid 1001, not for this account (alice)" + because_end);
    EXPECT_EQ(read_file(dir / "account", 4096).error().code, PlatformErrc::not_found);
    std::filesystem::remove(dir / "vault");
  }
  // A record that does not read, and an account that is none.
  testing::write_plain(dir / "account", "quillmarsh-account 1\n");
  EXPECT_EQ(check_same_account(hold_folder(dir.path()).value(), alice, "The folder").error().detail,
            "The folder holds a record that does not read as an account's" + because_end);
  EXPECT_EQ(check_same_account(hold_folder(dir.path()).value(), PersonAccount{"", 1001, 0, 0, 0, ""}, "The folder").error().code,
            PlatformErrc::invalid_argument);
  EXPECT_EQ(check_same_account(hold_folder(dir.path()).value(), PersonAccount{"alice", 1001, 0, 0, 0, ""}, "The folder").error().code,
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
  // The first use takes the empty folder and records the account, a home
  // known by its handle by nothing of the handle: the folder is the uid's
  // to read, and nothing in it can be kept from the person.
  ASSERT_EQ(user_state_folder(root).value(), root);
  const std::string mine =
      account_record_text(account_as_kept(*self, HomeMarks{HomeMarks::Kind::none, {}, {}}).value());
  EXPECT_EQ(mine.find("home-handle"), std::string::npos);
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
    // Without metadata_csum, as an ext3 converted in place: a folder's
    // owner may give it another generation there.
    auto made = run_and_capture("/sbin/mkfs.ext4", {"-q", "-F", "-I", "128", "-O", "^metadata_csum", image}, 1 << 16,
                                std::chrono::seconds(60));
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
  // What a folder's owner may do on such a file system (chattr -v).
  static bool set_generation(const std::string& folder, std::uint32_t generation) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int value = static_cast<int>(generation);
    const bool set = ::ioctl(fd, _IOW('v', 2, long), &value) == 0;
    ::close(fd);
    return set;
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
    EXPECT_EQ(check_same_account(hold_folder(upgraded.path()).value(), account("bob", true), "The folder").error().code,
              PlatformErrc::another_account);
    ASSERT_TRUE(check_same_account(hold_folder(upgraded.path()).value(), first, "The folder").value());
    ASSERT_TRUE(record_same_account(hold_folder(upgraded.path()).value(), first));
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
    auto said = check_same_account(hold_folder(folder).value(), n.account, "The folder " + folder);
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

// The next holder of a removed person's uid, under her login name and with
// her home folder's inode number again, on a file system where a folder's
// owner sets its generation: whatever their uid can read tells them nothing
// to give their home (her custody folder keeps a digest under a key the uid
// cannot read, the key guard's record is its user's alone), and a guess the
// guard refused once leaves her keys refused for good, so the right
// generation learnt after (any user could read her home's handle while it
// stood) finds them refused still. Her custody folder takes it: a digest of
// the same handle is the same digest.
TEST_F(HomesWithoutBirthTimes, ANewcomerWhoGivesTheirHomeWhatTheirUidCanReadIsTakenForNobody) {
  const PersonAccount first = account("alice", true);
  ASSERT_FALSE(first.home_handle.empty()) << "ext4 gives no file handle";
  testing::TempDir kept;
  const std::string custody = kept / "custody";
  const std::string keys = kept / "keys";
  ASSERT_EQ(::mkdir(custody.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
  const HomeMarks marks{HomeMarks::Kind::keyed, SecretBytes(std::vector<std::uint8_t>(32, 3)), {}};
  ASSERT_TRUE(bind_folder_to_account(custody, first, "The custody folder", "that folder", marks));
  ASSERT_TRUE(bind_key_folder_to_account(keys, first, "The key folder", "its keys"));
  remove_home("alice");
  const PersonAccount newcomer = account("alice", true);
  ASSERT_EQ(newcomer.home_inode, first.home_inode) << "the file system did not hand the inode number out again";
  ASSERT_NE(newcomer.home_handle, first.home_handle);
  const std::string home = homes_ + "/home/alice";
  ASSERT_TRUE(set_generation(home, 1)) << "the image lets no owner set a generation: " << std::strerror(errno);

  // Every 32-bit value their uid's file spells: a handle it names (whose
  // last four bytes are the generation), and any eight hex digits in it,
  // read either way round.
  const std::string record = testing::read_plain(custody + "/account");
  std::vector<std::uint32_t> values;
  if (const auto named = parse_account_record(record); named && named->home_handle.size() >= 2 + 16) {
    const std::string hex = named->home_handle.substr(named->home_handle.size() - 8);
    const auto word = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    values.push_back(__builtin_bswap32(word));
  }
  for (std::size_t at = 0; at + 8 <= record.size(); ++at) {
    const std::string window = record.substr(at, 8);
    if (window.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    const auto word = static_cast<std::uint32_t>(std::stoul(window, nullptr, 16));
    values.push_back(word);
    values.push_back(__builtin_bswap32(word));
  }
  for (const auto value : values) {
    ASSERT_TRUE(set_generation(home, value));
    auto taken = bind_folder_to_account(custody, account("alice", false), "The custody folder", "that folder", marks);
    ASSERT_FALSE(taken) << "the generation " << value << " read from the uid's own file gave the newcomer her folder";
  }
  EXPECT_EQ(testing::read_plain(custody + "/account"), record);

  // One guess at the guard, refused; then her very generation, learnt
  // elsewhere.
  ASSERT_TRUE(set_generation(home, 1));
  auto guessed = bind_key_folder_to_account(keys, account("alice", false), "The key folder", "its keys");
  ASSERT_FALSE(guessed);
  EXPECT_EQ(guessed.error().detail, "The key folder was made for an earlier account alice (uid 1001), whose home "
                                    "folder was another than this one's: nothing in it was read or changed. Before "
                                    "this account uses Quillmarsh, an administrator removes its keys");
  const auto generation = static_cast<std::uint32_t>(
      std::stoul(first.home_handle.substr(first.home_handle.size() - 8), nullptr, 16));
  ASSERT_TRUE(set_generation(home, __builtin_bswap32(generation)));
  ASSERT_EQ(account("alice", false), first) << "the newcomer's home is not yet the removed one's to the system";
  auto again = bind_key_folder_to_account(keys, first, "The key folder", "its keys");
  ASSERT_FALSE(again) << "a second guess at the guard was taken";
  EXPECT_EQ(again.error().detail, "The key folder" + std::string(kRefusesEveryAccount) +
                                      ": nothing in it was read or changed. Before this account uses Quillmarsh, an "
                                      "administrator removes its keys");
  EXPECT_TRUE(key_folder_refuses_every_account(hold_folder(keys).value()).value());
  EXPECT_TRUE(bind_folder_to_account(custody, first, "The custody folder", "that folder", marks));
}

}  // namespace
}  // namespace quillmarsh::platform
