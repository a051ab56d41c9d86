#include "quillmarsh/platform/secret_memory.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmarsh::platform {
namespace {

// The lines of /proc/self/smaps that describe the mapping holding `at`;
// empty when nothing is mapped there.
std::string mapping_at(const void* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  std::string line, found;
  bool inside = false;
  while (std::getline(smaps, line)) {
    // A mapping's first line starts with its range in hex ("start-end ...");
    // the lines about it start with a capitalised name.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(line[0])) {
      unsigned long start = 0, end = 0;
      inside = std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && start <= address && address < end;
    }
    if (inside) found += line + "\n";
  }
  return found;
}

std::string vm_flags(const std::string& mapping) {
  const auto at = mapping.find("VmFlags:");
  return at == std::string::npos ? "" : mapping.substr(at, mapping.find('\n', at) - at);
}

const std::vector<std::uint8_t> kSecret(32, 0xA5);

TEST(LockedSecret, HoldsACopyInLockedPagesKeptOutOfDumpsAndForks) {
  auto held = LockedSecret::hold(kSecret);
  ASSERT_TRUE(held) << held.error().sentence();
  EXPECT_EQ(std::vector<std::uint8_t>(held->bytes().begin(), held->bytes().end()), kSecret);
  const std::string mapping = mapping_at(held->pages());
  ASSERT_FALSE(mapping.empty());
  const std::string flags = vm_flags(mapping);
  EXPECT_NE(flags.find(" lo"), std::string::npos) << "not locked: " << flags;  // never swapped
  EXPECT_NE(flags.find(" dd"), std::string::npos) << "dumpable: " << flags;
  EXPECT_NE(flags.find(" wf"), std::string::npos) << "kept in a fork: " << flags;

  // A forked child sees zeros where the secret was.
  const pid_t child = ::fork();
  if (child == 0) {
    bool all_zero = true;
    for (auto b : held->bytes()) all_zero = all_zero && b == 0;
    ::_exit(all_zero ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw the secret";
}

TEST(LockedSecret, IsWipedAndItsPagesGivenBackAtItsEnd) {
  auto held = LockedSecret::hold(kSecret);
  ASSERT_TRUE(held);
  held->wipe();
  for (auto b : held->bytes()) ASSERT_EQ(b, 0);
  const void* pages = nullptr;
  {
    auto moved = std::move(*held);
    pages = moved.pages();
    EXPECT_EQ(held->pages(), nullptr);
    EXPECT_TRUE(held->bytes().empty());
    EXPECT_FALSE(mapping_at(pages).empty());
  }
  EXPECT_TRUE(mapping_at(pages).empty()) << "the pages outlived their secret";
}

TEST(LockedSecret, RefusesWhatItCannotHoldSafely) {
  EXPECT_EQ(LockedSecret::hold({}).error().code, PlatformErrc::invalid_argument);
  std::vector<std::uint8_t> large(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + 1, 1);
  EXPECT_EQ(LockedSecret::hold(large).error().code, PlatformErrc::invalid_argument);
  // With no room left to lock memory, nothing is held at all (in a child,
  // whose limit does not reach this process).
  const pid_t child = ::fork();
  if (child == 0) {
    // Without the capability to lock memory beyond the limit (root has
    // it), and with a limit of nothing.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(2);
    caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    caps[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(2);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) ::_exit(2);
    auto refused = LockedSecret::hold(kSecret);
    ::_exit(!refused && refused.error().code == PlatformErrc::access_denied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quillmarsh::platform
