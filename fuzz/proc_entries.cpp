// Reads arbitrary bytes as what the key guard and the pipe servers read from
// a peer's /proc folder: the "stat" text (the start time that pins the
// caller) and the "status" text (its effective uid, and its real gid, which
// names its app container whatever group a set-group-ID program runs with),
// as they stand and as
// the kernel would write them for a process that chose these bytes as its
// command name. What must hold: whatever name a process gives itself, the
// start time and uid read are the kernel's fields after it; and a uid or gid
// read from any text is the decimal field of the first "Uid:" or "Gid:"
// line (the effective uid, the second; the real gid, the first), a number of
// 32 bits, read here on its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The field at `index` (0 first) of the first line that begins "<name>:",
// fields parted by spaces and tabs, as a 32-bit number written in decimal
// digits alone; nothing where the line, the field or such a number is not
// there.
std::optional<std::uint32_t> status_field(std::string_view text, std::string_view name, std::size_t index) {
  std::size_t at = 0;
  while (!(text.substr(at).starts_with(name) && text.substr(at + name.size()).starts_with(':'))) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::string_view line = text.substr(at + name.size() + 1);
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  if (index >= fields.size() || fields[index].empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : fields[index]) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)linux_impl::parse_process_start_time(text);
  if (auto uid = linux_impl::parse_effective_uid(text)) {
    const auto own = status_field(text, "Uid", 1);
    check(own && *own == *uid);
  }
  // A command name is at most 15 bytes, but the reading must not rely on it.
  check(linux_impl::parse_process_start_time(stat_line(text)) == kStart);
  auto uid = linux_impl::parse_effective_uid(status_text(text));
  check(uid && *uid == 1001);
  if (auto group = linux_impl::parse_app_container_identity(text)) {
    const auto own = status_field(text, "Gid", 0);
    check(own && *group == "S-1-22-2-" + std::to_string(*own));
  }
  auto group = linux_impl::parse_app_container_identity(status_text(text));
  check(group && *group == group_identity_text(5));
  return 0;
}
