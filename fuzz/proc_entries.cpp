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
// 32 bits, read here on its own. Also the record of the account a person's
// folder was made for, which the key guard and the custody helper read from
// a folder the uid may write: it reads exactly when it has the form written
// out here (its head line, then "name", "uid", "home-inode" and
// "home-birth" lines in that order, each number in decimal digits with no
// leading zero and within its type, the birth's nanoseconds nine digits;
// under the second head line a "home-handle" line after them, a type of at
// most 2^31-1 and a colon, then 1 to 128 bytes in lowercase hex; under the
// third a "home-mark" line instead, 64 lowercase hex digits or the word
// "key-guard"), as the values read here, and writes back as the same bytes;
// and a folder holding it as its record is bound to an account exactly when
// it names that account, anything else leaving the folder as it was; the
// administrator's word that the account is the one the folder was made for
// stands exactly where the record names its name, uid and home folder
// number and nothing else of its home. In a folder that keeps its home by a
// mark, a record naming a handle holds none after any binding: it holds the
// same four lines under the third head line and a mark of 64 hex digits. A
// key guard's folder refused for another handle under its record's login
// name, uid and home folder number refuses every account after, the one its
// record names too, and keeps the refused account's record beside it. The
// seeds "account-*" stand on each number's bound, taken at it and refused
// past it.


#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"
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

// A number of at most `max` written in decimal digits alone, no leading
// zero; nothing for any other text.
std::optional<std::uint64_t> plain_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The account record as read here: "quillmarsh-account 1", then the four
// "key value" lines, each ended by a line feed, and nothing after them; or
// "quillmarsh-account 2", the same four and a "home-handle" line; or
// "quillmarsh-account 3", the same four and a "home-mark" line.
std::optional<PersonAccount> own_account_record(std::string_view text) {
  std::array<std::string_view, 6> kLines = {"quillmarsh-account 1", "name ", "uid ", "home-inode ",
                                            "home-birth ", "home-handle "};
  const bool handled = text.starts_with("quillmarsh-account 2\n");
  const bool marked = text.starts_with("quillmarsh-account 3\n");
  if (handled) kLines[0] = "quillmarsh-account 2";
  if (marked) {
    kLines[0] = "quillmarsh-account 3";
    kLines[5] = "home-mark ";
  }
  std::array<std::string_view, 6> values;
  for (std::size_t i = 0; i < (handled || marked ? 6u : 5u); ++i) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (i == 0 ? line != kLines[0] : !line.starts_with(kLines[i])) return std::nullopt;
    values[i] = line.substr(i == 0 ? line.size() : kLines[i].size());
  }
  if (!text.empty()) return std::nullopt;
  PersonAccount account;
  account.name = std::string(values[1]);
  const auto uid = plain_decimal(values[2], 0xFFFFFFFFull);
  const auto inode = plain_decimal(values[3], 0xFFFFFFFFFFFFFFFFull);
  std::string_view birth = values[4];
  const bool negative = birth.starts_with('-');
  if (negative) birth.remove_prefix(1);
  const std::size_t dot = birth.find('.');
  if (!uid || !inode || dot == std::string_view::npos || birth.size() - dot - 1 != 9) return std::nullopt;
  const auto seconds = plain_decimal(birth.substr(0, dot), 0x7FFFFFFFFFFFFFFFull);
  std::uint32_t nanoseconds = 0;
  for (const char c : birth.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!seconds || (negative && *seconds == 0)) return std::nullopt;
  if (handled) {
    const std::string_view handle = values[5];
    const std::size_t colon = handle.find(':');
    if (colon == std::string_view::npos || !plain_decimal(handle.substr(0, colon), 0x7FFFFFFFull)) return std::nullopt;
    const std::string_view hex = handle.substr(colon + 1);
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 256) return std::nullopt;
    for (const char c : hex) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    account.home_handle = std::string(handle);
  }
  if (marked) {
    const std::string_view mark = values[5];
    if (!quillmarsh::fuzz::is_hex64(mark) && mark != "key-guard") return std::nullopt;
    account.home_mark = std::string(mark);
  }
  account.uid = static_cast<std::uint32_t>(*uid);
  account.home_inode = *inode;
  account.home_birth_seconds = negative ? -static_cast<std::int64_t>(*seconds) : static_cast<std::int64_t>(*seconds);
  account.home_birth_nanoseconds = nanoseconds;
  return account;
}

// The account the folder target binds its folder to; the seed
// "account-bound" is its record.
PersonAccount bound_account() {
  PersonAccount account;
  account.name = "person";
  account.uid = 1000;
  account.home_inode = 4242;
  account.home_birth_seconds = 1;
  account.home_birth_nanoseconds = 500000000;
  return account;
}

fuzz::ScratchFolder& scratch() {
  static fuzz::ScratchFolder folder;
  return folder;
}

// The bytes as the record of a person's folder: the folder is bound to the
// account exactly when the record names it, and a binding that fails leaves
// every file as it was. Without a record, an empty folder gets the record
// written out here; one that holds something and is older than the
// account's home, or whose age against it nothing tells, is not the
// account's and is left as it was.
void folder_binding(std::span<const std::uint8_t> bytes, const std::optional<PersonAccount>& own) {
  auto& folder = scratch();
  const std::string root = folder.root().string();
  const PersonAccount account = bound_account();
  folder.clear();
  folder.write(std::string(kAccountRecordName), bytes, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto before = folder.snapshot();
  auto bound = bind_folder_to_account(root, account, "The folder", "that folder");
  check(bound.has_value() == (own && *own == account));
  check(folder.snapshot() == before);
  if (!bound && own) check(bound.error().code == PlatformErrc::another_account);

  // The administrator's word, checked: it stands only where the record
  // names the account's name, uid and home folder number and nothing else
  // of its home (no birth time, no handle), and changes nothing while it
  // checks; written, it makes the folder the account's.
  auto said = check_same_account(hold_folder(root).value(), account, "The folder");
  check(folder.snapshot() == before);
  const bool may = own && own->name == account.name && own->uid == account.uid &&
                   own->home_inode == account.home_inode && own->home_birth_seconds == 0 &&
                   own->home_birth_nanoseconds == 0 && own->home_handle.empty() && own->home_mark.empty();
  if (own && *own == account) {
    check(said && !*said);
  } else if (may) {
    check(said && *said);
    check(record_same_account(hold_folder(root).value(), account).has_value());
    check(bind_folder_to_account(root, account, "The folder", "that folder").has_value());
  } else {
    check(!said && said.error().code == PlatformErrc::another_account);
  }

  // What the record names, read as the key guard reads it.
  folder.clear();
  folder.write(std::string(kAccountRecordName), bytes, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto read = read_account_record(root);
  check(read && *read == own);
  // The key guard's binding of its own folder: as any folder's, and a
  // refusal of another handle under the record's name, uid and home folder
  // number keeps the folder from every account after, the one the record
  // names included.
  auto guarded = bind_key_folder_to_account(root, account, "The folder", "its keys");
  check(guarded.has_value() == (own && *own == account));
  if (own && !own->name.empty() && !own->home_handle.empty()) {
    PersonAccount other = *own;
    other.home_handle = own->home_handle == "1:00" ? "1:01" : "1:00";
    auto refused = bind_key_folder_to_account(root, other, "The folder", "its keys");
    check(!refused && refused.error().code == PlatformErrc::another_account);
    const auto kept = folder.snapshot();
    check(kept.size() == 2 && kept.count(std::string(kRefusedHomeName)) == 1 &&
          kept.at(std::string(kRefusedHomeName)) == account_record_text(other));
    auto again = bind_key_folder_to_account(root, *own, "The folder", "its keys");
    check(!again && again.error().detail == "The folder" + std::string(kRefusesEveryAccount) +
                                                ": nothing in it was read or changed. Before this account uses "
                                                "Quillmarsh, an administrator removes its keys");
    folder.clear();
    folder.write(std::string(kAccountRecordName), bytes, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // A folder that keeps its home by a mark: a record naming a handle is
  // written anew with a mark in its place, whatever the binding says.
  if (own && !own->home_handle.empty()) {
    HomeMarks marks{HomeMarks::Kind::keyed, SecretBytes(std::vector<std::uint8_t>(32, 7)), {}};
    auto marked = bind_folder_to_account(root, account, "The folder", "that folder", marks);
    check(!marked && marked.error().code == PlatformErrc::another_account);
    const auto after = folder.snapshot();
    check(after.size() == 1 && after.count(std::string(kAccountRecordName)) == 1);
    const std::string& record = after.at(std::string(kAccountRecordName));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t handle_line = text.find("\nhome-handle ");
    check(record.find("home-handle") == std::string::npos && record.starts_with("quillmarsh-account 3\n") &&
          record.substr(20, handle_line - 20) == text.substr(20, handle_line - 20) &&
          record.size() == handle_line + 1 + std::string_view("home-mark ").size() + 64 + 1);
  }

  if (!own || own->name != account.name) return;
  // Without a record: the account the bytes name, its home made long
  // before the folder, an empty one (written then), or after it, one that
  // holds a vault (another account's).
  PersonAccount named = *own;
  named.home_inode = named.home_inode == 0 ? 1 : named.home_inode;
  named.home_birth_seconds = 1;
  named.home_handle.clear();
  named.home_mark.clear();
  folder.clear();
  check(bind_folder_to_account(root, named, "The folder", "that folder").has_value());
  const std::string written = "quillmarsh-account 1\nname " + named.name + "\nuid " + std::to_string(named.uid) +
                              "\nhome-inode " + std::to_string(named.home_inode) + "\nhome-birth 1." +
                              std::string(9 - std::to_string(named.home_birth_nanoseconds).size(), '0') +
                              std::to_string(named.home_birth_nanoseconds) + "\n";
  check(folder.snapshot() == std::map<std::string, std::string>{{std::string(kAccountRecordName), written}});
  named.home_birth_seconds = 0x7FFFFFFFFFFFFFFF;
  folder.clear();
  constexpr std::uint8_t kVault[] = {'v'};
  folder.write("vault", kVault, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto held = folder.snapshot();
  // Older than the home, or of an age nothing tells where the folder's file
  // system keeps no birth time: refused either way.
  auto later = bind_folder_to_account(root, named, "The folder", "that folder");
  check(!later && later.error().code == PlatformErrc::another_account && folder.snapshot() == held);
  // The administrator's word stands for it only where its age is not known
  // to be older than the home, and checking changes nothing.
  auto vouched = check_same_account(hold_folder(root).value(), named, "The folder");
  check(folder.snapshot() == held);
  check(vouched.has_value() == (later.error().detail.find("nothing tells whether") != std::string::npos));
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
  // The record of the account a person's folder was made for: what reads
  // writes back byte for byte.
  const auto own = own_account_record(text);
  const auto account = parse_account_record(text);
  check(account.has_value() == own.has_value());
  if (account) check(*account == *own && account_record_text(*account) == text);
  // A record is read only up to 4096 bytes.
  if (size <= 4096) folder_binding(std::span(data, size), own);
  return 0;
}
