#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quillmarsh::platform
