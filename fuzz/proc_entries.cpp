// Reads arbitrary bytes as what the key guard and the pipe servers read from
// a peer's /proc folder: the "stat" text (the start time that pins the
// caller) and the "status" text (its effective uid, and its real gid, which
// names its app container whatever group a set-group-ID program runs with),
// as they stand and as
// the kernel would write them for a process that chose these bytes as its
// command name. What must hold: whatever name a process gives itself, the
// start time and uid read are the kernel's fields after it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/record_roads.hpp"
#include "platform/linux/internal.hpp"
#include "quillmarsh/platform/app_container.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::platform;
using fuzz::check;

constexpr std::uint64_t kStart = 987654321;

// The kernel's stat line: pid, the name in parentheses, then fields 3 on.
std::string stat_line(std::string_view name) {
  std::string line = "4242 (" + std::string(name) + ") S";
  for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
  line += " " + std::to_string(kStart) + " 23 24 25\n";
  return line;
}

// The kernel escapes a line feed in the name it shows in "status".
std::string status_text(std::string_view name) {
  std::string shown;
  for (const char c : name) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "Name:\t" + shown + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t6\t7\t8\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)linux_impl::parse_process_start_time(text);
  (void)linux_impl::parse_effective_uid(text);
  // A command name is at most 15 bytes, but the reading must not rely on it.
  check(linux_impl::parse_process_start_time(stat_line(text)) == kStart);
  auto uid = linux_impl::parse_effective_uid(status_text(text));
  check(uid && *uid == 1001);
  (void)linux_impl::parse_app_container_identity(text);
  auto group = linux_impl::parse_app_container_identity(status_text(text));
  check(group && *group == group_identity_text(5));
  return 0;
}
