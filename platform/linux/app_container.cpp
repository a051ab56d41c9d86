#include "quillmarsh/platform/app_container.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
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
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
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
constexpr std::string_view kMarkRecordHead = "quillmarsh-account 3";
static_assert(kHandleRecordHead.size() == kAccountRecordHead.size() &&
              kMarkRecordHead.size() == kAccountRecordHead.size());
constexpr std::size_t kMaxRecordBytes = 4096;
constexpr std::size_t kAccountKeyBytes = 32;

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

// A mark as account_as_kept writes it: a digest in lowercase hex, or the
// word that leaves the home to the key guard's record.
bool is_mark_text(std::string_view text) {
  return text == kKeyGuardTellsHome || is_lowercase_hex(text, 2 * crypto::Sha256Digest{}.size());
}

bool home_marked(const PersonAccount& account) {
  return birth_known(account.home_birth_seconds, account.home_birth_nanoseconds) || !account.home_handle.empty() ||
         !account.home_mark.empty();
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
  if (cannot_tell) {
    text += ", or, where this account is the one it was made for, says so instead (";
    text += kInstalledKeyGuard;
    text += " --same-account), as ";
    text += kRemovingOnePersonPage;
    text += " tells";
  }
  return unexpected<PlatformError>(PlatformError{PlatformErrc::another_account, 0, std::move(text)});
}

// Whether the folder holds anything but links (which hold nothing of
// anyone's), read through its descriptor.
PlatformResult<bool> holds_anything(int folder) {
  UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return errno_failure(errno);
  struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> entries(::fdopendir(own.get()));
  if (!entries) return errno_failure(errno);
  (void)own.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) {
      if (errno != 0) return errno_failure(errno);
      return false;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_LNK) continue;
    struct stat st {};
    if (entry->d_type == DT_UNKNOWN && ::fstatat(::dirfd(entries.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      continue;
    return true;
  }
}

// Whose a folder without a record is.
enum class Unrecorded { this_account, earlier_account, cannot_tell };

PlatformResult<Unrecorded> judge_unrecorded(int folder, const PersonAccount& account) {
  // Nothing in it: nothing of anyone's to give away.
  auto anything = holds_anything(folder);
  if (!anything) return unexpected(anything.error());
  if (!*anything) return Unrecorded::this_account;
  // A folder from before records were kept. One made before the account's
  // home folder was made for an earlier account; any other was made for
  // this one (no account can take a uid from a living one), which is the
  // one the uid names now. Without both birth times nothing says which.
  struct statx st {};
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_BTIME, &st) != 0) return errno_failure(errno);
  if ((st.stx_mask & STATX_BTIME) == 0 || !birth_known(st.stx_btime.tv_sec, st.stx_btime.tv_nsec) ||
      !birth_known(account.home_birth_seconds, account.home_birth_nanoseconds))
    return Unrecorded::cannot_tell;
  if (std::tuple(static_cast<std::int64_t>(st.stx_btime.tv_sec), st.stx_btime.tv_nsec) <
      std::tuple(account.home_birth_seconds, account.home_birth_nanoseconds))
    return Unrecorded::earlier_account;
  return Unrecorded::this_account;
}

// Reads from the descriptor until `room` is full or the file ends: how much
// it read.
PlatformResult<std::size_t> read_into(int fd, std::span<std::uint8_t> room) {
  std::size_t got = 0;
  while (got < room.size()) {
    const ssize_t n = ::read(fd, room.data() + got, room.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

PlatformResult<void> write_whole(int fd, std::span<const std::uint8_t> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno_failure(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The record in the folder of descriptor `folder`, never through a link:
// not_found where there is none.
PlatformResult<Bytes> read_record_in(int folder) {
  UniqueFd fd(::openat(folder, std::string(kAccountRecordName).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return platform_failure(PlatformErrc::not_regular_file);
  Bytes bytes(kMaxRecordBytes + 1);
  auto got = read_into(fd.get(), bytes);
  if (!got) return unexpected(got.error());
  if (*got > kMaxRecordBytes) return platform_failure(PlatformErrc::too_large);
  bytes.resize(*got);
  return bytes;
}

std::optional<PersonAccount> parse_record_bytes(const Bytes& bytes) {
  return parse_account_record(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The record put in place of the one in the folder of descriptor `folder`,
// whole in one step and flushed, in that folder alone. Root writes it as the
// folder's owner and group: the record is theirs as one they wrote would be,
// and the write reaches no further than they could (this thread's alone,
// undone at once). What an interrupted write of the record left beside it
// goes first, where no other write of a record of the folder is under way
// (create_file_whole's, which holds the folder shared while its named
// temporary exists, as this one does).
PlatformResult<void> replace_record_in(int folder, std::uint32_t owner, const PersonAccount& kept) {
  const std::string name(kAccountRecordName);
  const std::string text = account_record_text(kept);
  if (::flock(folder, LOCK_EX | LOCK_NB) == 0) {
    UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct CloseDir {
      void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> entries(own.valid() ? ::fdopendir(own.get()) : nullptr);
    if (entries) (void)own.release();
    while (entries) {
      const dirent* entry = ::readdir(entries.get());
      if (entry == nullptr) break;
      struct stat st {};
      if (is_durable_write_temporary(entry->d_name, name) &&
          ::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner)
        (void)::unlinkat(folder, entry->d_name, 0);
    }
  }
  while (::flock(folder, LOCK_SH) != 0) {
    if (errno != EINTR) return errno_failure(errno);
  }
  struct Unlock {
    int fd;
    ~Unlock() { (void)::flock(fd, LOCK_UN); }
  } unlock{folder};
  auto temporary = linux_impl::unique_temporary_name(name);
  if (!temporary) return unexpected(temporary.error());
  bool named = false;
  UniqueFd file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!file.valid()) {
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno_failure(errno);
    file.reset(::openat(folder, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return errno_failure(errno);
    named = true;
  }
  const auto failed = [&](int err) {
    if (named) (void)::unlinkat(folder, temporary->c_str(), 0);
    return errno_failure(err);
  };
  if (::fchmod(file.get(), 0600) != 0) return failed(errno);
  if (auto w = write_whole(file.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !w)
    return failed(w.error().os_error != 0 ? w.error().os_error : EIO);
  if (::fsync(file.get()) != 0) return failed(errno);
  if (!named) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder, temporary->c_str(), AT_SYMLINK_FOLLOW) != 0) return failed(errno);
    named = true;
  }
  if (::renameat(folder, temporary->c_str(), folder, name.c_str()) != 0) return failed(errno);
  if (::fsync(folder) != 0) return errno_failure(errno);
  return {};
}

PlatformResult<void> write_record_in(int folder, std::uint32_t owner, std::uint32_t group, const PersonAccount& kept) {
  if (::geteuid() != 0) return replace_record_in(folder, owner, kept);
  const auto previous_group = static_cast<gid_t>(::setfsgid(group));
  const auto previous_user = static_cast<uid_t>(::setfsuid(owner));
  // Each answers the value before: asked again, the one in force.
  const bool became = static_cast<gid_t>(::setfsgid(group)) == group && static_cast<uid_t>(::setfsuid(owner)) == owner;
  PlatformResult<void> written = platform_failure(PlatformErrc::access_denied);
  if (became) written = replace_record_in(folder, owner, kept);
  (void)::setfsuid(previous_user);
  (void)::setfsgid(previous_group);
  return written;
}

}  // namespace

PlatformResult<PersonAccount> account_as_kept(const PersonAccount& account, const HomeMarks& marks) {
  if (marks.kind == HomeMarks::Kind::handle || account.home_handle.empty()) return account;
  PersonAccount kept = account;
  kept.home_handle.clear();
  if (marks.kind == HomeMarks::Kind::none) {
    kept.home_mark = kKeyGuardTellsHome;
    return kept;
  }
  if (marks.key.size() != kAccountKeyBytes) return unexpected(marks.key_error);
  // The handle's text with a label of its own, so that the key names
  // nothing else with the same digest.
  constexpr std::string_view kLabel{"quillmarsh home folder handle\0", 30};
  kept.home_mark = crypto::to_hex(
      crypto::hmac_sha256(marks.key.span(), {crypto::as_bytes(kLabel), crypto::as_bytes(account.home_handle)}));
  return kept;
}

PlatformResult<SecretBytes> read_account_key(int shared_state) {
  UniqueFd fd(::openat(shared_state, std::string(kAccountKeyName).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno_failure(errno);
  struct stat folder {}, st {};
  if (::fstat(shared_state, &folder) != 0 || ::fstat(fd.get(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return platform_failure(PlatformErrc::not_regular_file);
  if (st.st_uid != 0 || st.st_gid != folder.st_gid) return platform_failure(PlatformErrc::untrusted_owner);
  if ((st.st_mode & 07137) != 0) return platform_failure(PlatformErrc::untrusted_write);
  if (st.st_size != static_cast<off_t>(kAccountKeyBytes)) return platform_failure(PlatformErrc::invalid_data);
  SecretBytes key(kAccountKeyBytes + 1);
  auto got = read_into(fd.get(), key.span());
  if (!got) return unexpected(got.error());
  if (*got != kAccountKeyBytes) return platform_failure(PlatformErrc::invalid_data);
  key.resize(kAccountKeyBytes);
  return key;
}

PlatformResult<SecretBytes> make_account_key(int shared_state) {
  auto kept = read_account_key(shared_state);
  if (kept || kept.error().code != PlatformErrc::not_found) return kept;
  struct stat folder {};
  if (::fstat(shared_state, &folder) != 0) return errno_failure(errno);
  SecretBytes key(kAccountKeyBytes);
  for (std::size_t got = 0; got < key.size();) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure(errno);
    got += static_cast<std::size_t>(n);
  }
  // Unnamed until it is whole and flushed: a cut-off making leaves no key
  // that every later start would refuse.
  UniqueFd file(::openat(shared_state, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!file.valid()) return errno_failure(errno);
  if (::fchown(file.get(), 0, folder.st_gid) != 0 || ::fchmod(file.get(), 0640) != 0) return errno_failure(errno);
  if (auto w = write_whole(file.get(), key.span()); !w) return unexpected(w.error());
  if (::fsync(file.get()) != 0) return errno_failure(errno);
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  // Another making that came first stands: its key is the one read back.
  if (::linkat(AT_FDCWD, self.c_str(), shared_state, std::string(kAccountKeyName).c_str(), AT_SYMLINK_FOLLOW) != 0 &&
      errno != EEXIST)
    return errno_failure(errno);
  if (::fsync(shared_state) != 0) return errno_failure(errno);
  return read_account_key(shared_state);
}

std::string account_record_text(const PersonAccount& account) {
  std::string out(!account.home_mark.empty()     ? kMarkRecordHead
                  : !account.home_handle.empty() ? kHandleRecordHead
                                                 : kAccountRecordHead);
  out += "\nname " + account.name;
  out += "\nuid " + std::to_string(account.uid);
  out += "\nhome-inode " + std::to_string(account.home_inode);
  out += "\nhome-birth " + std::to_string(account.home_birth_seconds) + "." + nine_digits(account.home_birth_nanoseconds);
  if (!account.home_mark.empty()) {
    out += "\nhome-mark " + account.home_mark;
  } else if (!account.home_handle.empty()) {
    out += "\nhome-handle " + account.home_handle;
  }
  out += "\n";
  return out;
}

std::optional<PersonAccount> parse_account_record(std::string_view text) {
  if (text.size() <= kAccountRecordHead.size() || text[kAccountRecordHead.size()] != '\n') return std::nullopt;
  const std::string_view head = text.substr(0, kAccountRecordHead.size());
  const bool handled = head == kHandleRecordHead;
  const bool marked = head == kMarkRecordHead;
  if (!handled && !marked && head != kAccountRecordHead) return std::nullopt;
  text.remove_prefix(kAccountRecordHead.size() + 1);
  const std::string_view keys[] = {"name", "uid", "home-inode", "home-birth", marked ? "home-mark" : "home-handle"};
  const std::size_t lines = handled || marked ? 5 : 4;
  std::string_view values[5];
  for (std::size_t i = 0; i < lines; ++i) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.starts_with(keys[i]) || line.size() == keys[i].size() || line[keys[i].size()] != ' ')
      return std::nullopt;
    values[i] = line.substr(keys[i].size() + 1);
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
  if (marked && !is_mark_text(values[4])) return std::nullopt;
  account.uid = *uid;
  account.home_inode = *inode;
  account.home_birth_seconds = negative ? -*seconds : *seconds;
  account.home_birth_nanoseconds = nanoseconds;
  if (handled) account.home_handle = std::string(values[4]);
  if (marked) account.home_mark = std::string(values[4]);
  return account;
}

PlatformResult<std::optional<PersonAccount>> read_account_record(const std::string& folder) {
  auto bytes = read_file(join_path(folder, kAccountRecordName), kMaxRecordBytes);
  if (!bytes) {
    if (bytes.error().code == PlatformErrc::not_found) return std::optional<PersonAccount>();
    return unexpected(bytes.error());
  }
  return parse_record_bytes(*bytes);
}

PlatformResult<std::optional<PersonAccount>> read_account_record(const HeldFolder& folder) {
  auto bytes = read_record_in(folder.fd());
  if (!bytes) {
    if (bytes.error().code == PlatformErrc::not_found) return std::optional<PersonAccount>();
    return unexpected(bytes.error());
  }
  return parse_record_bytes(*bytes);
}

PlatformResult<void> bind_folder_to_account(const std::string& folder, const PersonAccount& account,
                                            std::string_view what, std::string_view removal, const HomeMarks& marks) {
  auto kept = account_as_kept(account, marks);
  if (!kept) return unexpected(kept.error());
  const std::string path = join_path(folder, kAccountRecordName);
  const auto open_folder = [&]() -> PlatformResult<UniqueFd> {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno_failure(errno);
    return fd;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bytes = read_file(path, kMaxRecordBytes);
    if (bytes) {
      auto recorded = parse_record_bytes(*bytes);
      // A record that names its home folder's handle, in a folder whose
      // user may read it: written anew as the folder keeps its home, before
      // anything else, so that the handle stays nowhere the uid's next
      // holder could read it.
      if (recorded && marks.kind != HomeMarks::Kind::handle && !recorded->home_handle.empty()) {
        auto rewritten = account_as_kept(*recorded, marks);
        if (!rewritten) return unexpected(rewritten.error());
        auto dir = open_folder();
        if (!dir) return unexpected(dir.error());
        struct stat st {};
        if (::fstat(dir->get(), &st) != 0) return errno_failure(errno);
        if (auto w = write_record_in(dir->get(), st.st_uid, st.st_gid, *rewritten); !w)
          return unexpected(w.error());
        recorded = std::move(*rewritten);
      }
      if (recorded && *recorded == *kept) return {};
      // The same account but its home folder out of sight: nothing says
      // the folder is another account's, nor that it is this one's.
      if (recorded && recorded->name == kept->name && recorded->uid == kept->uid && recorded->home_inode != 0 &&
          kept->home_inode == 0)
        return platform_failure(PlatformErrc::not_found);
      return refused(what, what_differs(recorded, *kept), removal, record_cannot_tell(recorded, *kept));
    }
    if (bytes.error().code != PlatformErrc::not_found) return unexpected(bytes.error());
    auto dir = open_folder();
    if (!dir) return unexpected(dir.error());
    auto whose = judge_unrecorded(dir->get(), *kept);
    if (!whose) return unexpected(whose.error());
    if (*whose == Unrecorded::earlier_account) return refused(what, what_differs(std::nullopt, *kept), removal);
    if (*whose == Unrecorded::cannot_tell)
      return refused(what,
                     " holds no record of the account it was made for, and nothing tells whether it is older than "
                     "this account's home folder (a birth time is not kept for one of them)",
                     removal, true);
    const std::string text = account_record_text(*kept);
    auto made = create_file_whole(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
    if (made) return {};
    // Another process of the person wrote it first: its record is judged.
    if (made.error().code != PlatformErrc::already_exists) return unexpected(made.error());
  }
  return platform_failure(PlatformErrc::busy);
}

namespace {

bool another_handle_of_the_name(const PersonAccount& made_for, const PersonAccount& now) {
  return !made_for.name.empty() && made_for.name == now.name && made_for.uid == now.uid &&
         made_for.home_inode == now.home_inode && !made_for.home_handle.empty() && !now.home_handle.empty() &&
         made_for.home_handle != now.home_handle;
}

PlatformResult<bool> refuses_every_account(int folder) {
  struct stat st {};
  if (::fstatat(folder, std::string(kRefusedHomeName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return errno_failure(errno);
}

}  // namespace

PlatformResult<bool> key_folder_refuses_every_account(const HeldFolder& folder) {
  return refuses_every_account(folder.fd());
}

PlatformResult<void> bind_key_folder_to_account(const std::string& folder, const PersonAccount& account,
                                                std::string_view what, std::string_view removal) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno_failure(errno);
  auto kept = refuses_every_account(dir.get());
  if (!kept) return unexpected(kept.error());
  if (*kept)
    return refused(what, std::string(kRefusesEveryAccount), removal);
  auto bound = bind_folder_to_account(folder, account, what, removal);
  if (bound || bound.error().code != PlatformErrc::another_account) return bound;
  auto recorded = read_account_record(folder);
  if (recorded && *recorded && another_handle_of_the_name(**recorded, account)) {
    const std::string refused_home = account_record_text(account);
    // Made once, whole; a refusal at the same moment finds it there.
    (void)create_file_whole(join_path(folder, kRefusedHomeName),
                            std::span(reinterpret_cast<const std::uint8_t*>(refused_home.data()), refused_home.size()),
                            0600);
  }
  return bound;
}

PlatformResult<bool> check_same_account(const HeldFolder& folder, const PersonAccount& account, std::string_view what,
                                        const HomeMarks& marks) {
  if (account.name.empty() || account.home_inode == 0) return platform_failure(PlatformErrc::invalid_argument);
  auto kept = account_as_kept(account, marks);
  if (!kept) return unexpected(kept.error());
  const auto left = [&](std::string because) {
    return unexpected<PlatformError>(PlatformError{PlatformErrc::another_account, 0,
                                                   std::string(what) + because + ": its record was left as it was"});
  };
  auto bytes = read_record_in(folder.fd());
  if (!bytes) {
    if (bytes.error().code != PlatformErrc::not_found) return unexpected(bytes.error());
    // No record: the administrator's word stands where the folder's age
    // against the home cannot be judged; one judged older than the home was
    // made for an earlier account, whatever anyone says.
    auto whose = judge_unrecorded(folder.fd(), *kept);
    if (!whose) return unexpected(whose.error());
    if (*whose == Unrecorded::earlier_account) return left(what_differs(std::nullopt, *kept));
    return true;
  }
  auto recorded = parse_record_bytes(*bytes);
  if (!recorded) return left(" holds a record that does not read as an account's");
  // A handle where the folder keeps a mark: the record is compared as it is
  // to be kept, and written so however it compares.
  const bool clear = marks.kind != HomeMarks::Kind::handle && !recorded->home_handle.empty();
  if (clear) {
    auto rewritten = account_as_kept(*recorded, marks);
    if (!rewritten) return unexpected(rewritten.error());
    recorded = std::move(*rewritten);
  }
  if (*recorded == *kept) return clear;
  // Only a record that cannot tell its account from a later one of the
  // name takes the administrator's word: one that knows its home folder by
  // a birth time, a handle or a mark says whose it is, and another name,
  // uid or home folder number is another account.
  if (!record_cannot_tell(recorded, *kept)) return left(what_differs(recorded, *kept));
  return true;
}

PlatformResult<bool> cannot_tell_account(const HeldFolder& folder, const PersonAccount& account) {
  if (account.name.empty() || account.home_inode == 0) return false;
  auto bytes = read_record_in(folder.fd());
  if (!bytes) {
    if (bytes.error().code != PlatformErrc::not_found) return unexpected(bytes.error());
    auto whose = judge_unrecorded(folder.fd(), account);
    if (!whose) return unexpected(whose.error());
    return *whose == Unrecorded::cannot_tell;
  }
  // Whether a home is known by its handle or by the handle's mark, it is
  // known: the comparison is the binding's own either way.
  return record_cannot_tell(parse_record_bytes(*bytes), account);
}

PlatformResult<void> record_same_account(const HeldFolder& folder, const PersonAccount& account,
                                         const HomeMarks& marks) {
  auto kept = account_as_kept(account, marks);
  if (!kept) return unexpected(kept.error());
  return write_record_in(folder.fd(), folder.owner_uid(), folder.group_gid(), *kept);
}

namespace {

// A custody folder bound to the account `uid` names now.
PlatformResult<void> bind_to_present_account(const std::string& folder, uid_t uid, std::string_view removal,
                                             const HomeMarks& marks) {
  auto account = person_account(uid);
  if (!account) return unexpected(account.error());
  return bind_folder_to_account(folder, *account, std::string(kCustodyFolderRefusalHead) + folder, removal, marks);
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
  const std::string guard_keys = "the key guard's keys of uid " + std::to_string(user) + " (" +
                                 std::string(kInstalledKeyGuard) + " --state /var/lib/quillmarsh-key-guard --remove-keys " +
                                 std::to_string(user) + ", as " + std::string(kRemovingOnePersonPage) + " says)";
  // One person's state folder: theirs, or their own group's (an
  // installation for that person alone). Its uid, too, may have been given
  // to another account since it was made. Nothing there can be kept from
  // the person, so its record leaves a home known by its handle to the key
  // guard's record.
  if (root.st_uid == user || root.st_gid == ::getgid()) {
    if (auto bound = bind_to_present_account(state_root, user, "what that folder holds and " + guard_keys,
                                             HomeMarks{HomeMarks::Kind::none, {}, {}});
        !bound)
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
  // The installation's account key, which this program reads as the
  // container's group, names a home known by its handle in the person's
  // record; a home known by its birth time needs none.
  HomeMarks marks{HomeMarks::Kind::keyed, {}, {}};
  {
    const auto previous = static_cast<gid_t>(::setfsgid(::getegid()));
    UniqueFd shared(::open(state_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto key = shared.valid() ? read_account_key(shared.get()) : PlatformResult<SecretBytes>(errno_failure(errno));
    (void)::setfsgid(previous);
    if (key) {
      marks.key = std::move(*key);
    } else {
      marks.key_error = key.error();
    }
  }
  // The uid's folder serves the account that has the uid now, never one the
  // uid was given to before.
  if (auto bound = bind_to_present_account(folder, user, "that folder and " + guard_keys, marks); !bound)
    return unexpected(bound.error());
  return folder;
}

}  // namespace quillmarsh::platform
