#include "quillmarsh/platform/app_container.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <cerrno>
#include <charconv>
#include <tuple>
#include <vector>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>

#include "platform/linux/internal.hpp"
#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform {

using linux_impl::errno_failure;
using linux_impl::UniqueFd;

PlatformResult<FolderSecurity> folder_security(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    return platform_failure(e == ENOENT || e == ENOTDIR ? PlatformErrc::not_found : PlatformErrc::os_error, e);
  }
  FolderSecurity out;
  out.kind = S_ISDIR(st.st_mode) ? FileKind::directory
             : S_ISLNK(st.st_mode) ? FileKind::symlink
             : S_ISREG(st.st_mode) ? FileKind::regular
                                   : FileKind::other;
  out.owner_uid = st.st_uid;
  out.group_gid = st.st_gid;
  out.mode = st.st_mode & 07777;
  return out;
}

std::string group_identity_text(std::uint32_t gid) { return "S-1-22-2-" + std::to_string(gid); }

PlatformResult<std::string> program_app_container_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return platform_failure(PlatformErrc::not_regular_file);
  return group_identity_text(static_cast<std::uint32_t>(st.st_gid));
}

PlatformResult<AppContainers> current_app_containers() {
  // The image's group, not the process's: every person runs the
  // installation's programs with their own groups, and a program installed
  // set-group-ID keeps its container whether or not the bit took effect.
  auto application = program_app_container_identity("/proc/self/exe");
  if (!application) return unexpected(application.error());
  return AppContainers{std::move(*application), group_identity_text(static_cast<std::uint32_t>(::getgid()))};
}

PlatformResult<AppContainers> process_app_containers(const ProcessIdentity& process) {
  std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
  if (!status) return platform_failure(PlatformErrc::not_found);
  std::stringstream text;
  text << status.rdbuf();
  auto person = linux_impl::parse_app_container_identity(text.str());
  if (!person) return unexpected(person.error());
  return AppContainers{group_identity_text(process.executable_group()), std::move(*person)};
}

PlatformResult<std::string> linux_impl::parse_app_container_identity(std::string_view status) {
  // Real, effective, saved and file-system gid: the real one is the
  // person's own group whatever group a set-group-ID program runs with.
  const auto gid = proc_line_number(status, "Gid", 0);
  if (!gid || *gid > UINT32_MAX) return platform_failure(PlatformErrc::invalid_data);
  return group_identity_text(static_cast<std::uint32_t>(*gid));
}

namespace {

bool birth_known(std::int64_t seconds, std::uint32_t nanoseconds) { return seconds != 0 || nanoseconds != 0; }

constexpr char kHexDigits[] = "0123456789abcdef";

// The folder's file handle as the record writes it, "<type>:<hex>"; empty
// where its file system gives none. The handle of an inode made anew differs
// from the last one's of that number (it carries the inode's generation),
// and stays the same for the folder's life, across mounts and restarts.
PlatformResult<std::string> file_handle_text(int folder) {
  // The handle's bytes follow its head, as much room as the largest one
  // needs.
  alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ]{};
  auto* handle = new (room) file_handle{};
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (::name_to_handle_at(folder, "", handle, &mount, AT_EMPTY_PATH) != 0) {
    // A file system that cannot name its files by handle (EOVERFLOW where it
    // says so by the handle it gives, the room being the largest there is).
    if (errno == EOPNOTSUPP || errno == EOVERFLOW) return std::string();
    return errno_failure(errno);
  }
  if (handle->handle_type < 0 || handle->handle_bytes == 0 || handle->handle_bytes > MAX_HANDLE_SZ)
    return std::string();
  std::string text = std::to_string(handle->handle_type) + ":";
  const unsigned char* bytes = room + offsetof(file_handle, f_handle);
  for (unsigned int i = 0; i < handle->handle_bytes; ++i) {
    text.push_back(kHexDigits[bytes[i] >> 4]);
    text.push_back(kHexDigits[bytes[i] & 0xF]);
  }
  return text;
}

}  // namespace

PlatformResult<PersonAccount> person_account(std::uint32_t uid) {
  PersonAccount out;
  out.uid = uid;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int failure = 0;
  while ((failure = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // Only a clear "no such entry" makes the account a nameless one: a
  // database that failed to answer says nothing about whose the uid is.
  if (failure != 0 && failure != ENOENT) return errno_failure(failure);
  if (found == nullptr) return out;
  return linux_impl::account_with_home(found->pw_name != nullptr ? found->pw_name : "", uid, found->pw_dir);
}

PlatformResult<PersonAccount> linux_impl::account_with_home(std::string name, std::uint32_t uid, const char* home) {
  PersonAccount out;
  out.name = std::move(name);
  out.uid = uid;
  if (home == nullptr || home[0] != '/') return out;
  // One open of the home folder, so that its inode, birth time and handle
  // are all the same folder's.
  UniqueFd folder(::open(home, O_PATH | O_CLOEXEC));
  if (!folder.valid()) {
    // An account whose home folder does not exist has none (a system
    // user's /nonexistent); one that cannot be seen now may well exist.
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return errno_failure(errno);
  }
  struct statx st {};
  if (::statx(folder.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0)
    return errno_failure(errno);
  if (!S_ISDIR(st.stx_mode)) return out;
  out.home_inode = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) != 0 && birth_known(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)) {
    out.home_birth_seconds = st.stx_btime.tv_sec;
    out.home_birth_nanoseconds = st.stx_btime.tv_nsec;
    return out;
  }
  // No birth time (or the zero a file system made without one reports):
  // the handle tells this home folder from one made anew with its number.
  auto handle = file_handle_text(folder.get());
  if (!handle) return unexpected(handle.error());
  out.home_handle = std::move(*handle);
  return out;
}

namespace {

constexpr std::string_view kAccountRecordHead = "quillmarsh-account 1";
constexpr std::string_view kHandleRecordHead = "quillmarsh-account 2";

// A decimal number as the record writes it: digits only, no leading zero.
template <class Number>
std::optional<Number> record_number(std::string_view text) {
  // The first byte a digit: the number reader would take a sign, and the
  // birth time's own minus before it would then read "--5" as 5 (and negate
  // the lowest number it holds).
  if (text.empty() || text[0] < '0' || text[0] > '9' || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string nine_digits(std::uint32_t nanoseconds) {
  std::string digits = std::to_string(nanoseconds);
  return std::string(9 - std::min<std::size_t>(9, digits.size()), '0') + digits;
}

// "<type>:<hex>" as file_handle_text writes it: a type of at most 2^31-1,
// then 1 to MAX_HANDLE_SZ bytes in lowercase hex.
bool is_handle_text(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !record_number<std::int32_t>(text.substr(0, colon))) return false;
  const auto hex = text.substr(colon + 1);
  return !hex.empty() && hex.size() % 2 == 0 && hex.size() <= 2 * MAX_HANDLE_SZ &&
         hex.find_first_not_of(kHexDigits) == std::string_view::npos;
}

bool home_marked(const PersonAccount& account) {
  return birth_known(account.home_birth_seconds, account.home_birth_nanoseconds) || !account.home_handle.empty();
}

// Whether a record cannot tell its account from a later one of that name:
// it names the same home folder number, and knows it by nothing the next
// one cannot have.
bool record_cannot_tell(const std::optional<PersonAccount>& made_for, const PersonAccount& now) {
  return made_for && !made_for->name.empty() && made_for->name == now.name && made_for->uid == now.uid &&
         made_for->home_inode == now.home_inode && !home_marked(*made_for) && home_marked(now);
}

std::string account_words(const PersonAccount& account) {
  if (account.name.empty()) return "uid " + std::to_string(account.uid) + " while no account had it";
  return "the account " + account.name + " (uid " + std::to_string(account.uid) + ")";
}

// What tells the account a folder was made for from this one, in words an
// administrator can check: another name or uid, or the same name and uid
// with another home folder.
std::string what_differs(const std::optional<PersonAccount>& made_for, const PersonAccount& now) {
  const std::string this_account = now.name.empty() ? std::string("a uid with no account") : now.name;
  if (!made_for)
    return " was made for an earlier account of uid " + std::to_string(now.uid) + ", not for this account (" +
           this_account + ")";
  if (made_for->name.empty() || made_for->name != now.name || made_for->uid != now.uid)
    return " was made for " + account_words(*made_for) + ", not for this account (" + this_account + ")";
  const std::string named = made_for->name + " (uid " + std::to_string(made_for->uid) + ")";
  // A record from before handles were kept, on a file system that keeps no
  // birth time: its home folder's number comes again with the next home.
  if (record_cannot_tell(made_for, now))
    return " records the account " + named +
           " without anything that tells it from a later account of that name (its home folder's file system keeps "
           "no birth time, and the record names the home folder only by a number the next one may be given)";
  const bool older = birth_known(made_for->home_birth_seconds, made_for->home_birth_nanoseconds) &&
                     birth_known(now.home_birth_seconds, now.home_birth_nanoseconds) &&
                     std::tuple(made_for->home_birth_seconds, made_for->home_birth_nanoseconds) <
                         std::tuple(now.home_birth_seconds, now.home_birth_nanoseconds);
  return " was made for an earlier account " + named +
         (older ? ", whose home folder was made before this one's" : ", whose home folder was another than this one's");
}

// `cannot_tell`: nothing kept tells whose the folder is, so the
// administrator, who knows, may say it is this account's instead
// (check_same_account).
unexpected<PlatformError> refused(std::string_view what, std::string because, std::string_view removal,
                                  bool cannot_tell = false) {
  std::string text(what);
  text += because;
  text += ": nothing in it was read or changed. Before this account uses Quillmarsh, an administrator removes ";
  text += removal;
  if (cannot_tell)
    text += ", or, where this account is the one it was made for, says so instead, as docs/key-guard.md tells";
  return unexpected<PlatformError>(PlatformError{PlatformErrc::another_account, 0, std::move(text)});
}

// Whose a folder without a record is.
enum class Unrecorded { this_account, earlier_account, cannot_tell };

PlatformResult<Unrecorded> judge_unrecorded(const std::string& folder, const PersonAccount& account) {
  // Nothing in it: nothing of anyone's to give away.
  auto entries = list_directory(folder);
  if (!entries) return unexpected(entries.error());
  if (entries->empty()) return Unrecorded::this_account;
  // A folder from before records were kept. One made before the account's
  // home folder was made for an earlier account; any other was made for
  // this one (no account can take a uid from a living one), which is the
  // one the uid names now. Without both birth times nothing says which.
  struct statx st {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0) return errno_failure(errno);
  if ((st.stx_mask & STATX_BTIME) == 0 || !birth_known(st.stx_btime.tv_sec, st.stx_btime.tv_nsec) ||
      !birth_known(account.home_birth_seconds, account.home_birth_nanoseconds))
    return Unrecorded::cannot_tell;
  if (std::tuple(static_cast<std::int64_t>(st.stx_btime.tv_sec), st.stx_btime.tv_nsec) <
      std::tuple(account.home_birth_seconds, account.home_birth_nanoseconds))
    return Unrecorded::earlier_account;
  return Unrecorded::this_account;
}

}  // namespace

std::string account_record_text(const PersonAccount& account) {
  std::string out(account.home_handle.empty() ? kAccountRecordHead : kHandleRecordHead);
  out += "\nname " + account.name;
  out += "\nuid " + std::to_string(account.uid);
  out += "\nhome-inode " + std::to_string(account.home_inode);
  out += "\nhome-birth " + std::to_string(account.home_birth_seconds) + "." + nine_digits(account.home_birth_nanoseconds);
  if (!account.home_handle.empty()) out += "\nhome-handle " + account.home_handle;
  out += "\n";
  return out;
}

std::optional<PersonAccount> parse_account_record(std::string_view text) {
  constexpr std::string_view kKeys[] = {"name", "uid", "home-inode", "home-birth", "home-handle"};
  const bool handled = text.starts_with(kHandleRecordHead);
  if ((!handled && !text.starts_with(kAccountRecordHead)) || text.size() == kAccountRecordHead.size() ||
      text[kAccountRecordHead.size()] != '\n')
    return std::nullopt;
  text.remove_prefix(kAccountRecordHead.size() + 1);
  const std::size_t lines = handled ? 5 : 4;
  std::string_view values[5];
  for (std::size_t i = 0; i < lines; ++i) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.starts_with(kKeys[i]) || line.size() == kKeys[i].size() || line[kKeys[i].size()] != ' ')
      return std::nullopt;
    values[i] = line.substr(kKeys[i].size() + 1);
  }
  if (!text.empty()) return std::nullopt;
  PersonAccount account;
  account.name = std::string(values[0]);
  const auto uid = record_number<std::uint32_t>(values[1]);
  const auto inode = record_number<std::uint64_t>(values[2]);
  const auto dot = values[3].find('.');
  if (!uid || !inode || dot == std::string_view::npos || values[3].size() - dot - 1 != 9) return std::nullopt;
  std::string_view seconds_text = values[3].substr(0, dot);
  const bool negative = seconds_text.starts_with('-');
  if (negative) seconds_text.remove_prefix(1);
  const auto seconds = record_number<std::int64_t>(seconds_text);
  const auto fraction = values[3].substr(dot + 1);
  std::uint32_t nanoseconds = 0;
  if (fraction.find_first_not_of("0123456789") != std::string_view::npos ||
      std::from_chars(fraction.data(), fraction.data() + fraction.size(), nanoseconds).ec != std::errc())
    return std::nullopt;
  if (!seconds || (negative && *seconds == 0)) return std::nullopt;
  if (handled && !is_handle_text(values[4])) return std::nullopt;
  account.uid = *uid;
  account.home_inode = *inode;
  account.home_birth_seconds = negative ? -*seconds : *seconds;
  account.home_birth_nanoseconds = nanoseconds;
  if (handled) account.home_handle = std::string(values[4]);
  return account;
}

PlatformResult<void> bind_folder_to_account(const std::string& folder, const PersonAccount& account,
                                            std::string_view what, std::string_view removal) {
  const std::string path = join_path(folder, kAccountRecordName);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bytes = read_file(path, 4096);
    if (bytes) {
      auto recorded = parse_account_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (recorded && *recorded == account) return {};
      // The same account but its home folder out of sight: nothing says
      // the folder is another account's, nor that it is this one's.
      if (recorded && recorded->name == account.name && recorded->uid == account.uid && recorded->home_inode != 0 &&
          account.home_inode == 0)
        return platform_failure(PlatformErrc::not_found);
      return refused(what, what_differs(recorded, account), removal, record_cannot_tell(recorded, account));
    }
    if (bytes.error().code != PlatformErrc::not_found) return unexpected(bytes.error());
    auto whose = judge_unrecorded(folder, account);
    if (!whose) return unexpected(whose.error());
    if (*whose == Unrecorded::earlier_account) return refused(what, what_differs(std::nullopt, account), removal);
    if (*whose == Unrecorded::cannot_tell)
      return refused(what,
                     " holds no record of the account it was made for, and nothing tells whether it is older than "
                     "this account's home folder (a birth time is not kept for one of them)",
                     removal, true);
    const std::string text = account_record_text(account);
    auto made = create_file_whole(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
    if (made) return {};
    // Another process of the person wrote it first: its record is judged.
    if (made.error().code != PlatformErrc::already_exists) return unexpected(made.error());
  }
  return platform_failure(PlatformErrc::busy);
}

PlatformResult<bool> check_same_account(const std::string& folder, const PersonAccount& account,
                                        std::string_view what) {
  if (account.name.empty() || account.home_inode == 0) return platform_failure(PlatformErrc::invalid_argument);
  const auto kept = [&](std::string because) {
    return unexpected<PlatformError>(PlatformError{PlatformErrc::another_account, 0,
                                                   std::string(what) + because + ": its record was left as it was"});
  };
  auto bytes = read_file(join_path(folder, kAccountRecordName), 4096);
  if (!bytes) {
    if (bytes.error().code != PlatformErrc::not_found) return unexpected(bytes.error());
    // No record: the administrator's word stands where the folder's age
    // against the home cannot be judged; one judged older than the home was
    // made for an earlier account, whatever anyone says.
    auto whose = judge_unrecorded(folder, account);
    if (!whose) return unexpected(whose.error());
    if (*whose == Unrecorded::earlier_account)
      return kept(what_differs(std::nullopt, account));
    return true;
  }
  const auto recorded =
      parse_account_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!recorded) return kept(" holds a record that does not read as an account's");
  if (*recorded == account) return false;
  // Only a record that cannot tell its account from a later one of the
  // name takes the administrator's word: one that knows its home folder by
  // a birth time or a handle says whose it is, and another name, uid or
  // home folder number is another account.
  if (!record_cannot_tell(recorded, account)) return kept(what_differs(recorded, account));
  return true;
}

PlatformResult<void> record_same_account(const std::string& folder, const PersonAccount& account) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno_failure(errno);
  if (S_ISLNK(st.st_mode)) return platform_failure(PlatformErrc::is_link);
  if (!S_ISDIR(st.st_mode)) return platform_failure(PlatformErrc::not_directory);
  const std::string text = account_record_text(account);
  // Written as the folder's own user and group (the person's, or the key
  // guard's): the record is theirs as one they wrote would be, and the
  // write reaches no further than they could. This thread's alone, undone
  // at once.
  const auto group = static_cast<gid_t>(::setfsgid(st.st_gid));
  const auto user = static_cast<uid_t>(::setfsuid(st.st_uid));
  // Each answers the value before: asked again, the one in force.
  const bool became = static_cast<gid_t>(::setfsgid(st.st_gid)) == st.st_gid &&
                      static_cast<uid_t>(::setfsuid(st.st_uid)) == st.st_uid;
  PlatformResult<void> written = platform_failure(PlatformErrc::access_denied);
  if (became)
    written = write_file_durably(join_path(folder, kAccountRecordName),
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
  (void)::setfsuid(user);
  (void)::setfsgid(group);
  return written;
}

namespace {

// A custody folder bound to the account `uid` names now.
PlatformResult<void> bind_to_present_account(const std::string& folder, uid_t uid, std::string_view removal) {
  auto account = person_account(uid);
  if (!account) return unexpected(account.error());
  return bind_folder_to_account(folder, *account, "The custody folder " + folder, removal);
}

}  // namespace

PlatformResult<std::string> user_state_folder(const std::string& state_root) {
  struct stat root {};
  if (::lstat(state_root.c_str(), &root) != 0) return errno_failure(errno);
  if (S_ISLNK(root.st_mode)) return platform_failure(PlatformErrc::is_link);
  if (!S_ISDIR(root.st_mode)) return platform_failure(PlatformErrc::not_directory);
  const uid_t user = ::getuid();
  // The key guard's keys of the uid go with its folder: both serve the
  // account they were made for, and the administrator removes both.
  const std::string guard_keys = "the key guard's keys of uid " + std::to_string(user) +
                                 " (quillmarsh-key-guard --state /var/lib/quillmarsh-key-guard --remove-keys " +
                                 std::to_string(user) + ", as docs/key-guard.md says)";
  // One person's state folder: theirs, or their own group's (an
  // installation for that person alone). Its uid, too, may have been given
  // to another account since it was made.
  if (root.st_uid == user || root.st_gid == ::getgid()) {
    if (auto bound = bind_to_present_account(state_root, user, "what that folder holds and " + guard_keys); !bound)
      return unexpected(bound.error());
    return state_root;
  }
  const std::string folder = join_path(state_root, std::to_string(user));
  // Only the container's group may add to a shared state folder, or open it
  // to flush it; this program runs as that group, though its files are
  // otherwise its user's group's. The change is this thread's alone, and
  // undone at once. The person's folder is flushed in the shared one
  // whether made now or found (its maker may have been killed before its
  // flush), once per process, before anything is written in it.
  static std::mutex lock;
  static std::set<std::string> flushed;
  {
    const std::lock_guard hold(lock);
    if (!flushed.contains(folder)) {
      const auto previous = static_cast<gid_t>(::setfsgid(::getegid()));
      int failure = 0;
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) failure = errno;
      if (failure == 0) {
        UniqueFd parent(::open(state_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!parent.valid() || ::fsync(parent.get()) != 0) failure = errno;
      }
      (void)::setfsgid(previous);
      if (failure != 0) return errno_failure(failure);
      flushed.insert(folder);
    }
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno_failure(errno);
  if (S_ISLNK(st.st_mode)) return platform_failure(PlatformErrc::is_link);
  if (!S_ISDIR(st.st_mode)) return platform_failure(PlatformErrc::not_directory);
  if (st.st_uid != user) return platform_failure(PlatformErrc::untrusted_owner);
  if ((st.st_mode & 022) != 0) return platform_failure(PlatformErrc::untrusted_write);
  // The uid's folder serves the account that has the uid now, never one the
  // uid was given to before.
  if (auto bound = bind_to_present_account(folder, user, "that folder and " + guard_keys); !bound)
    return unexpected(bound.error());
  return folder;
}

}  // namespace quillmarsh::platform
