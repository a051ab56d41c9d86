// The key guard's service: one thread per connection, one request per
// connection. The caller is the process the kernel names for the connection;
// nothing the caller sends says who it is.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "quillmarsh/platform/tpm_library_log.hpp"
#include "platform/linux/internal.hpp"
#include "platform/linux/key_guard_protocol.hpp"
#include "platform/linux/key_storage_internal.hpp"
#include "platform/linux/polkit_approver.hpp"
#include "platform/linux/unique_fd.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/byte_stream.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "quillmarsh/platform/process.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quillmarsh::platform {
namespace {

namespace wire = detail::guard_wire;
using linux_impl::UniqueFd;

// Anyone may connect, so no few users may fill the guard for the rest: each
// user holds at most kMaxConnectionsPerUser connections; connections of users
// who already hold one share kSharedConnections, while a user who holds none
// is let in beyond that, up to kMaxConnections (which only bounds threads).
constexpr int kMaxConnectionsPerUser = 8;
constexpr int kSharedConnections = 64;
constexpr int kMaxConnections = 1024;
// A connection whose request waits for the person's answer (which may take
// minutes) gives its place up for one of its user's few waiting places, so
// no user's waits crowd out another user's requests, or the same user's next
// one; a request that finds its user's waiting places taken is not approved.
constexpr int kMaxWaitsPerUser = 4;
// A request is a few hundred bytes from a process on this machine: it
// arrives whole within this time of the connection, or the connection goes,
// however the caller spreads its bytes. (The person's approval is not part
// of it: that wait has its own bound.)
constexpr std::chrono::milliseconds kRequestDeadline{2000};
constexpr std::chrono::seconds kAnswerWait{10};

// The process's start time in clock ticks since boot, from /proc/<pid>/stat.
std::optional<std::uint64_t> process_start_time(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  return linux_impl::parse_process_start_time(text.str());
}

// Who is on the other end: the uid and effective gid of the connection and
// the process that connected, pinned by its start time while a pidfd proves
// it still lives.
struct Caller {
  detail::AuthoritySubject subject;
  std::uint32_t gid = 0;  // the effective gid the kernel took at connect
};

std::optional<Caller> identify_caller(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  int raw = -1;
  len = sizeof raw;
  UniqueFd pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) == 0) {
    pidfd.reset(raw);
  } else if (errno == ENOPROTOOPT) {
    // An older kernel: the pid is opened, which only a peer that has
    // already ended (and whose pid was taken again) could mislead.
    pidfd.reset(linux_impl::pidfd_open(cred.pid));
  }
  if (!pidfd.valid()) return std::nullopt;
  auto start = process_start_time(cred.pid);
  if (!start) return std::nullopt;
  // Still alive, so the start time read above is that very process's. The
  // guard may not signal other users' processes: EPERM says it lives too.
  if (linux_impl::pidfd_send_signal(pidfd.get(), 0) != 0 && errno != EPERM) return std::nullopt;
  return Caller{detail::AuthoritySubject{static_cast<std::uint32_t>(cred.pid), *start, cred.uid}, cred.gid};
}

using ProgramKeys = KeyGuardSettings::ProgramKeys;

bool is_private_folder(const std::filesystem::path& path);

// A uid as a command line or a folder's name gives it: decimal digits, at
// most ten, and not the kernel's "no uid" (2^32 - 1).
bool is_uid(const std::string& value) {
  return !value.empty() && value.size() <= 10 && value.find_first_not_of("0123456789") == std::string::npos &&
         std::stoull(value) <= 0xFFFFFFFEull;
}

// The program whose group is this effective gid, if any.
const ProgramKeys* program_of_group(const KeyGuardSettings& settings, std::uint32_t gid) {
  for (const auto& program : settings.program_keys)
    if (program.gid == gid) return &program;
  return nullptr;
}

constexpr std::string_view kUserKeys = "tpm";
constexpr std::string_view kProgramKeysPrefix = "tpm-group-";

// A caller's key folder under its uid's: the user's own keys, or, for a
// program's group, that group's, which no other caller of the uid reaches.
std::string key_folder_name(const KeyGuardSettings& settings, std::uint32_t gid) {
  if (program_of_group(settings, gid) == nullptr) return std::string(kUserKeys);
  return std::string(kProgramKeysPrefix) + std::to_string(gid);
}

// The key folders of one user: the user's own and each program group's.
std::vector<std::filesystem::path> key_folders_of(const std::filesystem::path& user) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(user, ec)) {
    if (entry.is_directory() && !entry.is_symlink() && linux_impl::is_key_folder_name(entry.path().filename().string()))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

wire::KeyInfo key_info(const KeyHandle& key) {
  wire::KeyInfo info;
  auto text = [](const KeyResult<std::vector<std::uint8_t>>& v) {
    return v ? std::string(v->begin(), v->end()) : std::string();
  };
  auto number = [](const KeyResult<std::vector<std::uint8_t>>& v) -> std::uint32_t {
    if (!v || v->size() != 4) return 0;
    return static_cast<std::uint32_t>((*v)[0]) | static_cast<std::uint32_t>((*v)[1]) << 8 |
           static_cast<std::uint32_t>((*v)[2]) << 16 | static_cast<std::uint32_t>((*v)[3]) << 24;
  };
  info.algorithm = text(key.get_property(kAlgorithmProperty));
  info.export_policy = number(key.get_property(kExportPolicyProperty));
  info.length_bits = number(key.get_property(kLengthProperty));
  if (auto ui = key.get_property(kUiPolicyProperty)) info.ui_policy = std::move(*ui);
  if (auto blob = key.export_public(kEccPublicBlob)) info.ecc_public_blob = std::move(*blob);
  return info;
}

SecretBytes failure(KeyStorageError error) { return wire::encode_failure(error); }

// The keys one of a user's folders keeps: finished key files only (a create
// under way writes a temporary file first). Each folder has a bound of its
// own, so no process of the user fills a program's room (the custody
// helper's) with keys of its own, nor the program the user's.
int count_keys(const std::filesystem::path& folder) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".key") ++count;
  }
  return count;
}

// A user's creates are counted and made one at a time, so parallel requests
// cannot pass the bound together; one user's creates (a key generation
// takes a while) never hold another's.
std::mutex& create_lock(std::uint32_t uid) {
  static std::mutex guard;
  static std::map<std::uint32_t, std::unique_ptr<std::mutex>> locks;
  std::lock_guard hold(guard);
  auto& lock = locks[uid];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

class Admission {
 public:
  bool enter(std::uint32_t uid) {
    std::lock_guard hold(lock_);
    const auto it = per_user_.find(uid);
    const int held = it == per_user_.end() ? 0 : it->second;
    if (total_ + waits_ >= kMaxConnections || held >= kMaxConnectionsPerUser ||
        (held > 0 && total_ >= kSharedConnections))
      return false;
    ++total_;
    ++per_user_[uid];
    return true;
  }
  void leave(std::uint32_t uid) {
    std::lock_guard hold(lock_);
    --total_;
    if (--per_user_[uid] == 0) per_user_.erase(uid);
  }
  // The connection's request now waits for the person: its place goes to
  // one of the user's waiting places, or false when they are all taken.
  bool begin_wait(std::uint32_t uid) {
    std::lock_guard hold(lock_);
    int& waiting = waiting_[uid];
    if (waiting >= kMaxWaitsPerUser) return false;
    ++waiting;
    ++waits_;
    --total_;
    if (--per_user_[uid] == 0) per_user_.erase(uid);
    return true;
  }
  // The answer came: the connection takes a place again to send it, beyond
  // the bounds if need be (it held one before).
  void end_wait(std::uint32_t uid) {
    std::lock_guard hold(lock_);
    if (--waiting_[uid] == 0) waiting_.erase(uid);
    --waits_;
    ++total_;
    ++per_user_[uid];
  }

 private:
  std::mutex lock_;
  int total_ = 0;
  int waits_ = 0;
  std::map<std::uint32_t, int> per_user_;
  std::map<std::uint32_t, int> waiting_;
};

// The authority's approver, with the wait for the person counted apart.
class CountedApprover final : public PresenceApprover {
 public:
  CountedApprover(std::shared_ptr<PresenceApprover> inner, Admission& admission, std::uint32_t uid)
      : inner_(std::move(inner)), admission_(&admission), uid_(uid) {}
  PresenceOutcome request_presence(const PresenceRequest& request) override {
    if (!admission_->begin_wait(uid_)) return PresenceOutcome::Cancelled;
    const PresenceOutcome outcome = inner_->request_presence(request);
    admission_->end_wait(uid_);
    return outcome;
  }

 private:
  std::shared_ptr<PresenceApprover> inner_;
  Admission* admission_;
  std::uint32_t uid_;
};

// The uid's key folder, bound to the account that has the uid now
// (bind_key_folder_to_account): one an earlier account of the uid left is
// refused before any key in it is read, and no key is made beside them.
KeyResult<void> bind_user_keys(const std::filesystem::path& user, std::uint32_t uid) {
  auto account = person_account(uid);
  if (!account) return unexpected(KeyStorageError::ProviderUnavailable);
  if (!make_folder(user.string(), 0700) || !is_private_folder(user)) return unexpected(KeyStorageError::ProviderUnavailable);
  auto bound =
      bind_key_folder_to_account(user.string(), *account, "The key guard's key folder of uid " + std::to_string(uid),
                                 "its keys (" + std::string(kInstalledKeyGuard) + " --state " +
                                     std::string(kDefaultKeyGuardState) + " --remove-keys " + std::to_string(uid) +
                                     ", as " + std::string(kRemovingOnePersonPage) + " says)");
  if (bound) return {};
  if (bound.error().code != PlatformErrc::another_account) return unexpected(KeyStorageError::ProviderUnavailable);
  // The guard's log names both accounts, which the caller's fixed sentence
  // cannot.
  std::fprintf(stderr, "quillmarsh-key-guard: %s\n", bound.error().detail.c_str());
  return unexpected(KeyStorageError::KeysOfAnotherAccount);
}

SecretBytes serve_request(const KeyGuardSettings& settings, Admission& admission, const Caller& who,
                          const wire::Request& request) {
  const detail::AuthoritySubject& caller = who.subject;
  // A key of a program's own names goes to that program alone, whatever is
  // asked of it: refused here, before the key is read or anyone is asked.
  if (request.op != wire::Op::Probe) {
    if (const auto* owner = linux_impl::program_of_name(settings, request.name); owner != nullptr && owner->gid != who.gid)
      return failure(KeyStorageError::KeyHeldForProgram);
  }
  // Each user's keys lie in a folder named by the uid the kernel gave; a
  // program's group keeps its own beside them. They serve the account that
  // has the uid now only if they were made for it.
  const auto user = settings.state_folder / "users" / std::to_string(caller.uid);
  if (auto bound = bind_user_keys(user, caller.uid); !bound) return failure(bound.error());
  auto folder = detail::prepare_key_folder(user, key_folder_name(settings, who.gid));
  if (!folder) return failure(folder.error());
  auto approver = std::make_shared<CountedApprover>(
      std::make_shared<detail::PolkitPresenceApprover>(caller, settings.action_id, settings.approval_timeout,
                                                       request.authority),
      admission, caller.uid);
  auto provider = detail::open_tpm_provider(settings.tpm_tcti, *folder, approver, detail::KeyAuth::random);
  if (!provider) return failure(provider.error());
  if (request.op == wire::Op::Probe) return wire::encode_done();
  if (request.op == wire::Op::Delete) {
    // The caller's own key only (its folder is its uid's); a removal frees
    // the room the key took under the bound. It waits for the person with
    // no lock held, so the user's key creations go on meanwhile; the lock is
    // taken for the removal itself.
    if (auto ok = detail::delete_stored_key(*folder, request.name, approver.get(), request.purpose,
                                            &create_lock(caller.uid));
        !ok)
      return failure(ok.error());
    return wire::encode_done();
  }
  if (request.op == wire::Op::Create) {
    std::lock_guard one_at_a_time(create_lock(caller.uid));
    if (count_keys(*folder) >= settings.max_keys_per_user) return failure(KeyStorageError::KeyLimitReached);
    auto key = (*provider)->create_persisted_key(request.algorithm, request.name);
    if (!key) return failure(key.error());
    if (request.export_policy) {
      if (auto ok = (*key)->set_property(kExportPolicyProperty, encode_u32_property(*request.export_policy)); !ok)
        return failure(ok.error());
    }
    if (request.length) {
      if (auto ok = (*key)->set_property(kLengthProperty, encode_u32_property(*request.length)); !ok)
        return failure(ok.error());
    }
    if (request.ui_policy) {
      if (auto ok = (*key)->set_property(kUiPolicyProperty, *request.ui_policy); !ok) return failure(ok.error());
    }
    if (auto ok = (*key)->finalize(); !ok) return failure(ok.error());
    return wire::encode_key_info(key_info(**key));
  }
  auto key = (*provider)->open_key(request.name);
  if (!key) return failure(key.error());
  (*key)->set_use_purpose(request.purpose);
  switch (request.op) {
    case wire::Op::Open: return wire::encode_key_info(key_info(**key));
    case wire::Op::Sign: {
      auto out = (*key)->sign_hash(request.input.span());
      if (!out) return failure(out.error());
      return wire::encode_payload(*out);
    }
    case wire::Op::Encrypt: {
      auto out = (*key)->encrypt_oaep_sha256(request.input.span());
      if (!out) return failure(out.error());
      return wire::encode_payload(*out);
    }
    case wire::Op::Decrypt: {
      auto out = (*key)->decrypt_oaep_sha256(request.input.span());
      if (!out) return failure(out.error());
      return wire::encode_payload(out->span());
    }
    default: break;
  }
  return failure(KeyStorageError::InvalidArgument);
}

using SteadyClock = std::chrono::steady_clock;

void serve_connection(const KeyGuardSettings& settings, Admission& admission, UniqueFd fd) {
  const auto deadline = SteadyClock::now() + kRequestDeadline;
  auto caller = identify_caller(fd.get());
  if (!caller) return;
  if (!admission.enter(caller->subject.uid)) {
    // No room for this user's connection now: it is told so, unread, and
    // ends at once, so a user past the bound holds nothing of the guard's;
    // its client asks again. (An answer the client reads even when the
    // guard has closed before its request was written.)
    const SecretBytes busy = wire::encode_busy();
    ByteStream refused(fd.release(), ByteStream::Kind::socket, StreamTimeouts{kRequestDeadline, kRequestDeadline});
    (void)write_frame(refused, busy.span(), wire::kMaxFrame);
    return;
  }
  ByteStream stream(fd.release(), ByteStream::Kind::socket, StreamTimeouts{kRequestDeadline, kRequestDeadline});
  if (auto body = linux_impl::read_key_guard_request(stream, deadline)) {
    auto request = wire::decode_request(body->span());
    const SecretBytes answer =
        request ? serve_request(settings, admission, *caller, *request) : failure(KeyStorageError::InvalidArgument);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerWait);
    stream.set_timeouts(StreamTimeouts{wait, wait});
    (void)write_frame(stream, answer.span(), wire::kMaxFrame);
  }
  admission.leave(caller->subject.uid);
}

// Every connection's thread, so that the guard never ends while one still
// runs: ending the process destroys what they use (the admission counts, the
// settings, the libraries' own state), and a thread still at work then reads
// freed memory. Only the accepting thread uses this.
class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  template <class Serve>
  void start(Serve serve) {
    join_ended();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([serve = std::move(serve), ended]() mutable {
                          serve();
                          ended->store(true);
                        }),
                        ended});
  }
  // Joins every thread whose connection ended within `grace`; the number
  // still at work after it (a request waiting for the person, say).
  std::size_t join_all(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      join_ended();
      if (threads_.empty() || std::chrono::steady_clock::now() >= deadline) return threads_.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void join_ended() {
    std::erase_if(threads_, [](Running& r) {
      if (!r.ended->load()) return false;
      r.thread.join();  // its work is done: this waits only for the thread to go
      return true;
    });
  }
  std::vector<Running> threads_;
};

bool is_private_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// A create that a kill cut short leaves at most its temporary file, never a
// key; with no request under way (this is the only guard) they all go.
void sweep_unfinished_keys(const std::filesystem::path& users) {
  std::error_code ec;
  for (const auto& user : std::filesystem::directory_iterator(users, ec)) {
    for (const auto& folder : key_folders_of(user.path())) {
      std::error_code inner;
      for (const auto& entry : std::filesystem::directory_iterator(folder, inner)) {
        if (entry.path().filename().string().find(".key.tmp-") != std::string::npos) {
          std::error_code gone;
          std::filesystem::remove(entry.path(), gone);
        }
      }
    }
  }
}

// Keys of a program's names that lie among a user's own keys were made
// before the program had its group. They move into the program's folder
// before the guard serves anyone, so from the guard's first answer on no
// other process of the user reaches them; a name the program's folder holds
// already stays where it is (and is refused to everyone but the program).
void bind_program_keys(const KeyGuardSettings& settings, const std::filesystem::path& users) {
  std::error_code ec;
  for (const auto& user : std::filesystem::directory_iterator(users, ec)) {
    std::error_code inner;
    for (const auto& entry : std::filesystem::directory_iterator(user.path() / kUserKeys, inner)) {
      const auto& path = entry.path();
      if (path.extension() != ".key" || entry.is_symlink()) continue;
      const auto* program = linux_impl::program_of_name(settings, path.stem().string());
      if (program == nullptr) continue;
      auto folder = detail::prepare_key_folder(user.path(), key_folder_name(settings, program->gid));
      if (!folder) continue;
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (*folder / path.filename()).c_str(), RENAME_NOREPLACE) != 0)
        continue;
      std::fprintf(stderr, "quillmarsh-key-guard: key %s of user %s is now its program's alone\n",
                   path.stem().c_str(), user.path().filename().c_str());
      (void)flush_found_folders();
      for (const auto& flushed : {*folder, user.path() / kUserKeys}) {
        UniqueFd dir(::open(flushed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.valid()) (void)::fsync(dir.get());
      }
    }
  }
}

int complain(const char* what) {
  std::fprintf(stderr, "quillmarsh-key-guard: %s\n", what);
  return 1;
}

}  // namespace

// Reads exactly `out` before the deadline, however the bytes come.
namespace {

bool read_exact_by(ByteStream& stream, std::span<std::uint8_t> out, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    stream.set_timeouts(StreamTimeouts{left, left});
    auto n = stream.read_some(out.subspan(done));
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

}  // namespace

std::optional<SecretBytes> linux_impl::read_key_guard_request(ByteStream& stream,
                                                              std::chrono::steady_clock::time_point deadline) {
  std::array<std::uint8_t, 4> header{};
  if (!read_exact_by(stream, header, deadline)) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(header[0]) | static_cast<std::size_t>(header[1]) << 8 |
                             static_cast<std::size_t>(header[2]) << 16 | static_cast<std::size_t>(header[3]) << 24;
  if (length == 0 || length > wire::kMaxFrame) return std::nullopt;
  SecretBytes body(length);
  if (!read_exact_by(stream, body.span(), deadline)) return std::nullopt;
  return body;
}

std::optional<std::uint64_t> linux_impl::parse_process_start_time(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// "GROUP=PREFIX[,PREFIX...]": the group by name or number (never root's),
// each prefix the start of a key name.
std::optional<KeyGuardSettings::ProgramKeys> parse_program_keys(std::string_view value) {
  const auto equals = value.find('=');
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  const std::string group(value.substr(0, equals));
  KeyGuardSettings::ProgramKeys program;
  if (group.find_first_not_of("0123456789") == std::string::npos) {
    if (group.size() > 10 || std::stoull(group) > 0xFFFFFFFEull) return std::nullopt;
    program.gid = static_cast<std::uint32_t>(std::stoull(group));
  } else {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      return std::nullopt;
    program.gid = found->gr_gid;
  }
  if (program.gid == 0) return std::nullopt;
  std::string_view rest = value.substr(equals + 1);
  while (true) {
    const auto comma = rest.find(',');
    const auto prefix = rest.substr(0, comma);
    if (!is_valid_key_name(prefix)) return std::nullopt;
    program.prefixes.emplace_back(prefix);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return program;
}

}  // namespace

KeyGuardSettings parse_key_guard_arguments(int argc, char** argv, bool& ok) {
  // Decimal digits only, at most five of them, and not zero.
  const auto positive_count = [](const std::string& value) {
    return !value.empty() && value.size() < 6 && value.find_first_not_of("0123456789") == std::string::npos &&
           std::stoi(value) > 0;
  };
  KeyGuardSettings settings;
  ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      ok = false;
      break;
    }
    const std::string value = argv[++i];
    if (arg == "--state" && value.starts_with('/')) {
      settings.state_folder = value;
    } else if (arg == "--socket" && value.starts_with('/')) {
      settings.socket_path = value;
    } else if (arg == "--tpm-tcti" && !value.empty()) {
      settings.tpm_tcti = value;
    } else if (arg == "--approval-timeout" && positive_count(value)) {
      settings.approval_timeout = std::chrono::seconds(std::stoi(value));
    } else if (arg == "--max-keys" && positive_count(value)) {
      settings.max_keys_per_user = std::stoi(value);
    } else if (arg == "--program-keys") {
      auto program = parse_program_keys(value);
      if (!program || program_of_group(settings, program->gid) != nullptr) {
        ok = false;
        break;
      }
      settings.program_keys.push_back(std::move(*program));
    } else if ((arg == "--mark-custody-records" || arg == "--untold-accounts") &&
               settings.admin == KeyGuardSettings::Admin::none && value.starts_with('/')) {
      settings.admin = arg == "--untold-accounts" ? KeyGuardSettings::Admin::untold_accounts
                                                  : KeyGuardSettings::Admin::mark_custody_records;
      settings.admin_folder = value;
    } else if ((arg == "--list-keys" || arg == "--remove-keys" || arg == "--remove-key" || arg == "--same-account") &&
               settings.admin == KeyGuardSettings::Admin::none && is_uid(value)) {
      settings.admin = arg == "--list-keys"     ? KeyGuardSettings::Admin::list_keys
                       : arg == "--remove-keys" ? KeyGuardSettings::Admin::remove_keys
                       : arg == "--remove-key"  ? KeyGuardSettings::Admin::remove_key
                                                : KeyGuardSettings::Admin::same_account;
      settings.admin_uid = static_cast<std::uint32_t>(std::stoull(value));
      if (arg == "--remove-key") {
        // The key's name follows the uid.
        if (i + 1 >= argc || !is_valid_key_name(argv[i + 1])) {
          ok = false;
          break;
        }
        settings.admin_key_name = argv[++i];
      }
      if (arg == "--same-account") {
        // The login name the administrator vouches for follows the uid (a
        // login name has no slash and starts with no dash), then the uid's
        // custody folder may, an absolute path.
        const std::string_view name = i + 1 < argc ? std::string_view(argv[i + 1]) : std::string_view();
        if (name.empty() || name.starts_with('-') || name.find('/') != std::string_view::npos) {
          ok = false;
          break;
        }
        settings.admin_account_name = argv[++i];
        if (i + 1 < argc && argv[i + 1][0] == '/') settings.admin_folder = argv[++i];
      }
    } else {
      ok = false;
      break;
    }
  }
  return settings;
}

// The program whose key names these are, if any: the first whose prefix
// begins the name.
const KeyGuardSettings::ProgramKeys* linux_impl::program_of_name(const KeyGuardSettings& settings,
                                                                 std::string_view name) {
  for (const auto& program : settings.program_keys)
    for (const auto& prefix : program.prefixes)
      if (name.starts_with(prefix)) return &program;
  return nullptr;
}

bool linux_impl::is_key_folder_name(std::string_view name) {
  if (name == kUserKeys) return true;
  if (!name.starts_with(kProgramKeysPrefix)) return false;
  const auto digits = name.substr(kProgramKeysPrefix.size());
  return !digits.empty() && digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// A person's folder in the shared custody state folder: named by the decimal
// uid of its owner, as the helper makes it, a folder and not a link. Anything
// else there is none of the persons' records.
bool linux_impl::is_person_folder(const HeldFolder& shared, const std::string& name, struct stat& st) {
  if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) return false;
  return ::fstatat(shared.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         std::to_string(st.st_uid) == name;
}

// A word as a shell reads it: as it is where it holds nothing a shell
// takes otherwise, else in single quotes.
std::string linux_impl::shell_word(std::string_view word) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/@+=:,";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos) return std::string(word);
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The decimal names of a held folder's entries that are uids.
std::vector<std::uint32_t> linux_impl::uid_names(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> uids;
  for (const auto& name : names)
    if (is_uid(name) && (name.size() == 1 || name[0] != '0'))
      uids.push_back(static_cast<std::uint32_t>(std::stoull(name)));
  return uids;
}

namespace {

// The administrator's word that the account the uid names now is the one
// the uid's keys here, and its custody folder where one is named, were made
// for (check_same_account): every record is checked before any is written,
// so a refusal leaves them all as they were. Root works in folders a person
// may change: each is opened once, with no link on its path, and judged,
// read and written through that descriptor alone; it is written only while
// its path still leads to it, and is named as the kernel names it then.
int say_same_account(const KeyGuardSettings& settings) {
  const std::string uid = std::to_string(settings.admin_uid);
  // Root's word alone: the records are the guard user's and the person's.
  if (::geteuid() != 0) return complain("only root says whose a uid's records are");
  auto account = person_account(settings.admin_uid);
  if (!account) return complain("the account database cannot say whose the uid is");
  if (account->name.empty()) return complain(("uid " + uid + " has no account now").c_str());
  // The name the administrator gave is the one the uid has now: a uid
  // given to someone else since they looked is not theirs to vouch for.
  if (account->name != settings.admin_account_name)
    return complain(("uid " + uid + " is the account " + account->name + " now, not " + settings.admin_account_name +
                     ": nothing was written")
                        .c_str());
  if (account->home_inode == 0)
    return complain(("the home folder of " + account->name + " (uid " + uid + ") cannot be seen").c_str());
  const auto not_held = [&](const std::string& what, const std::string& path, const PlatformError& error) {
    const char* why = error.code == PlatformErrc::not_found      ? " does not exist"
                      : error.code == PlatformErrc::is_link       ? " has a link on its path"
                      : error.code == PlatformErrc::not_directory ? " is not a folder"
                                                                  : " cannot be opened";
    return complain((what + " " + path + why + ": nothing was written").c_str());
  };
  // A state folder named wrong is said, not taken for one that keeps
  // nothing of the uid.
  const std::string state = settings.state_folder.string();
  if (auto held = hold_folder(state); !held) return not_held("the key guard's state folder", state, held.error());
  struct Folder {
    HeldFolder held;
    std::string what;
    HomeMarks marks;
  };
  std::vector<Folder> folders;
  const auto user = settings.state_folder / "users" / uid;
  if (auto held = hold_folder(user.string())) {
    const std::string what = "The key guard's key folder of uid " + uid;
    auto kept = key_folder_refuses_every_account(*held);
    if (!kept) return complain("the user's key folder cannot be read");
    if (*kept) return complain((what + std::string(kRefusesEveryAccount) + ": its record was left as it was").c_str());
    folders.push_back({std::move(*held), what, {}});
  } else if (held.error().code != PlatformErrc::not_found) {
    return not_held("the user's key folder", user.string(), held.error());
  }
  if (!settings.admin_folder.empty()) {
    auto held = hold_folder(settings.admin_folder);
    if (!held) return not_held("the custody folder", settings.admin_folder, held.error());
    // The uid's own: a folder that the uid owns, or (an installation for one
    // person alone) its own group's.
    const struct passwd* entry = ::getpwuid(settings.admin_uid);
    const auto of_the_uid = [&](const HeldFolder& folder) {
      return folder.owner_uid() == settings.admin_uid || (entry != nullptr && folder.group_gid() == entry->pw_gid);
    };
    if (!of_the_uid(*held))
      return complain(("the custody folder " + settings.admin_folder + " is not a folder of uid " + uid).c_str());
    // A person's folder in the state folder every person shares (root's,
    // named by the uid) keeps its home's handle as a mark under that
    // folder's account key; a state folder of the person's own keeps none.
    HomeMarks marks{HomeMarks::Kind::none, {}, {}};
    if (auto parent = hold_folder_in(*held, "..");
        parent && !of_the_uid(*parent) && path_file_name(settings.admin_folder) == uid) {
      marks.kind = HomeMarks::Kind::keyed;
      if (auto key = read_account_key(parent->fd())) {
        marks.key = std::move(*key);
      } else {
        marks.key_error = key.error();
      }
    }
    folders.push_back({std::move(*held), "The custody folder " + settings.admin_folder, std::move(marks)});
  } else if (folders.empty()) {
    return complain(("the key guard keeps no key folder of uid " + uid + " (" + user.string() +
                     " does not exist) and no custody folder was named: nothing was written")
                        .c_str());
  }
  std::vector<const Folder*> to_write;
  for (const auto& folder : folders) {
    auto needed = check_same_account(folder.held, *account, folder.what, folder.marks);
    if (!needed) {
      if (needed.error().code == PlatformErrc::another_account) return complain(needed.error().detail.c_str());
      if (folder.marks.kind == HomeMarks::Kind::keyed && folder.marks.key.empty())
        return complain(("the account key " + std::string(path_parent(folder.held.path())) + "/" +
                         std::string(kAccountKeyName) + " cannot be read: nothing was written")
                            .c_str());
      return complain(("the record in " + folder.held.path() + " cannot be read").c_str());
    }
    if (*needed) to_write.push_back(&folder);
  }
  // A folder moved since it was judged (another put in its place) is not
  // the one the administrator named: nothing is written anywhere.
  for (const Folder* folder : to_write) {
    auto still = folder->held.still_at_its_path();
    if (!still || !*still)
      return complain(("the folder " + folder->held.path() + " was moved while it was judged: nothing was written").c_str());
  }
  for (const Folder* folder : to_write) {
    if (!record_same_account(folder->held, *account, folder->marks))
      return complain(("the record in " + folder->held.path() + " cannot be written").c_str());
    auto where = folder->held.where();
    std::printf("%s\n", where ? where->c_str() : folder->held.path().c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The names in a held folder, in byte order.
PlatformResult<std::vector<std::string>> names_in(const HeldFolder& folder) {
  UniqueFd own(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return platform_failure(PlatformErrc::os_error, errno);
  DIR* entries = ::fdopendir(own.get());
  if (entries == nullptr) return platform_failure(PlatformErrc::os_error, errno);
  (void)own.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(entries);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int failure = errno;
  ::closedir(entries);
  if (failure != 0) return platform_failure(PlatformErrc::os_error, failure);
  std::sort(names.begin(), names.end());
  return names;
}

// Root's looks into a person's folder made as its owner, for as long as
// this lasts: root may not pass over file modes (a root confined so, or a
// file system that squashes root).
class AsFolderOwner {
 public:
  explicit AsFolderOwner(const struct stat& st)
      : group_(static_cast<gid_t>(::setfsgid(st.st_gid))), user_(static_cast<uid_t>(::setfsuid(st.st_uid))) {}
  AsFolderOwner(const AsFolderOwner&) = delete;
  AsFolderOwner& operator=(const AsFolderOwner&) = delete;
  ~AsFolderOwner() {
    (void)::setfsuid(user_);
    (void)::setfsgid(group_);
  }

 private:
  gid_t group_;
  uid_t user_;
};

// At an upgrade, as root: the shared custody state folder's account key
// made where there is none, and every person's record there that names its
// home folder's handle (an earlier version's form, which the uid could read)
// written anew with the handle's mark in its place. A record of a person
// removed since is written so too: its next holder of the uid must find no
// handle there to give their home.
int mark_custody_records(const KeyGuardSettings& settings) {
  const std::string& path = settings.admin_folder;
  if (::geteuid() != 0) return complain("only root marks the custody records");
  auto shared = hold_folder(path);
  if (!shared) return complain(("the custody state folder " + path + " cannot be opened without a link on its path").c_str());
  if (shared->owner_uid() != 0 || (shared->mode() & S_IWOTH) != 0)
    return complain(("the custody state folder " + path + " is not root's shared state folder: nothing was written").c_str());
  auto key = make_account_key(shared->fd());
  if (!key)
    return complain(("the account key in " + path + " cannot be made or read: " + key.error().sentence()).c_str());
  const HomeMarks marks{HomeMarks::Kind::keyed, std::move(*key), {}};
  auto names = names_in(*shared);
  if (!names) return complain(("the custody state folder " + path + " cannot be listed").c_str());
  bool failed = false;
  for (const auto& name : *names) {
    struct stat st {};
    if (!linux_impl::is_person_folder(*shared, name, st)) continue;
    PlatformResult<HeldFolder> person = platform_failure(PlatformErrc::not_found);
    PlatformResult<std::optional<PersonAccount>> recorded = std::optional<PersonAccount>();
    {
      const AsFolderOwner as_owner(st);
      person = hold_folder_in(*shared, name);
      recorded = person ? read_account_record(*person)
                        : PlatformResult<std::optional<PersonAccount>>(unexpected(person.error()));
    }
    if (!person) {
      std::fprintf(stderr, "quillmarsh-key-guard: the custody folder %s/%s cannot be opened\n", path.c_str(), name.c_str());
      failed = true;
      continue;
    }
    if (std::to_string(person->owner_uid()) != name) continue;
    if (!recorded) {
      std::fprintf(stderr, "quillmarsh-key-guard: the record in %s cannot be read\n", person->path().c_str());
      failed = true;
      continue;
    }
    if (!*recorded || (*recorded)->home_handle.empty()) continue;
    if (!record_same_account(*person, **recorded, marks)) {
      std::fprintf(stderr, "quillmarsh-key-guard: the record in %s cannot be written\n", person->path().c_str());
      failed = true;
      continue;
    }
    auto where = person->where();
    std::printf("%s\n", where ? where->c_str() : person->path().c_str());
  }
  if (std::fflush(stdout) != 0) return 1;
  return failed ? 1 : 0;
}

// At an upgrade, as root: each person whose key folder here or custody
// folder in the shared state folder the binding refuses because nothing kept
// tells their account from a later one of their name (an earlier version's
// record on a home whose file system keeps no birth time), named with the
// one command that says whose the records are, for the administrator at the
// upgrade's terminal: the person is locked out until then, and only the
// guard's log, which the person cannot read, would say why. Reads only,
// each folder opened once with no link on its path and read through that
// descriptor, a person's as its owner. Prints nothing for a uid no account
// has now, or whose home is out of sight.
int name_untold_accounts(const KeyGuardSettings& settings) {
  if (::geteuid() != 0) return complain("only root reads whose the uids' records are");
  const std::string state = settings.state_folder.string();
  const std::string& custody = settings.admin_folder;
  auto guard = hold_folder(state);
  if (!guard) return complain(("the key guard's state folder " + state + " cannot be opened without a link on its path").c_str());
  auto shared = hold_folder(custody);
  if (!shared)
    return complain(("the custody state folder " + custody + " cannot be opened without a link on its path").c_str());
  std::vector<std::uint32_t> uids;
  auto users = hold_folder_in(*guard, "users");
  if (users) {
    auto names = names_in(*users);
    if (!names) return complain(("the key guard's folder " + users->path() + " cannot be listed").c_str());
    uids = linux_impl::uid_names(*names);
  } else if (users.error().code != PlatformErrc::not_found) {
    return complain(("the key guard's folder " + state + "/users cannot be opened").c_str());
  }
  auto custody_names = names_in(*shared);
  if (!custody_names) return complain(("the custody state folder " + custody + " cannot be listed").c_str());
  for (const auto uid : linux_impl::uid_names(*custody_names)) uids.push_back(uid);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  bool failed = false;
  const auto unread = [&](const std::string& path) {
    std::fprintf(stderr, "quillmarsh-key-guard: the record in %s cannot be read\n", path.c_str());
    failed = true;
  };
  for (const auto uid : uids) {
    const std::string name = std::to_string(uid);
    auto account = person_account(uid);
    if (!account) {
      std::fprintf(stderr, "quillmarsh-key-guard: the account database cannot say whose uid %s is\n", name.c_str());
      failed = true;
      continue;
    }
    if (account->name.empty() || account->home_inode == 0) continue;
    std::vector<std::string> untold;
    std::string custody_folder;
    if (users) {
      if (auto held = hold_folder_in(*users, name)) {
        // One that refuses every account says so itself, and no word lifts it.
        auto refuses = key_folder_refuses_every_account(*held);
        auto cannot = refuses && !*refuses ? cannot_tell_account(*held, *account) : PlatformResult<bool>(false);
        if (!refuses || !cannot) {
          unread(held->path());
        } else if (*cannot) {
          untold.push_back("the key guard's keys of uid " + name);
        }
      } else if (held.error().code != PlatformErrc::not_found) {
        unread(state + "/users/" + name);
      }
    }
    struct stat st {};
    if (linux_impl::is_person_folder(*shared, name, st)) {
      const AsFolderOwner as_owner(st);
      auto person = hold_folder_in(*shared, name);
      auto cannot = person && person->owner_uid() == uid ? cannot_tell_account(*person, *account) : PlatformResult<bool>(false);
      if (!person || !cannot) {
        unread(custody + "/" + name);
      } else if (*cannot) {
        custody_folder = person->path();
        untold.push_back("the custody folder " + custody_folder);
      }
    }
    if (untold.empty()) continue;
    using linux_impl::shell_word;
    std::string command = std::string(kInstalledKeyGuard) + " --state " + shell_word(state) + " --same-account " +
                          name + " " + shell_word(account->name);
    if (!custody_folder.empty()) command += " " + shell_word(custody_folder);
    std::string what = untold.front();
    if (untold.size() > 1) what += " and " + untold.back();
    std::printf("%s (uid %s) cannot use Quillmarsh until an administrator says whose their records are: nothing "
                "in %s tells %s from a later account of that name (their home folder's file system keeps no birth "
                "time, and an earlier version kept nothing more). Where %s is the person they were made for, and "
                "nobody else was given the uid since, run as root:\n    %s\n",
                account->name.c_str(), name.c_str(), what.c_str(), account->name.c_str(), account->name.c_str(),
                command.c_str());
  }
  if (std::fflush(stdout) != 0) return 1;
  return failed ? 1 : 0;
}

}  // namespace

int administer_key_guard(const KeyGuardSettings& settings) {
  if (settings.admin == KeyGuardSettings::Admin::same_account) return say_same_account(settings);
  if (settings.admin == KeyGuardSettings::Admin::mark_custody_records) return mark_custody_records(settings);
  if (settings.admin == KeyGuardSettings::Admin::untold_accounts) return name_untold_accounts(settings);
  const auto user = settings.state_folder / "users" / std::to_string(settings.admin_uid);
  // Every folder of the user: their own keys and each program group's.
  std::vector<std::filesystem::path> keys;
  const bool one_key = settings.admin == KeyGuardSettings::Admin::remove_key;
  for (const auto& folder : key_folders_of(user)) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.path().extension() != ".key" || entry.is_symlink()) continue;
      if (one_key && entry.path().stem() != settings.admin_key_name) continue;
      keys.push_back(entry.path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return complain("the user's key folder cannot be read");
  }
  // One named key: in whichever of the user's folders holds it (the user's
  // own, or a program's), and nothing else of the user's.
  if (one_key && keys.empty()) return complain("the user keeps no key of that name here");
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.stem() < b.stem() || (a.stem() == b.stem() && a < b); });
  if (settings.admin == KeyGuardSettings::Admin::list_keys) {
    for (const auto& key : keys) std::printf("%s\n", key.stem().c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // A key is told removed only once its folder is flushed: until then a
  // power cut can bring it back, usable.
  std::vector<std::filesystem::path> removed;
  bool failed = false;
  for (const auto& key : keys) {
    std::error_code gone;
    if (!std::filesystem::remove(key, gone) && gone) {
      failed = true;
      break;
    }
    removed.push_back(key);
  }
  std::vector<std::filesystem::path> folders;
  for (const auto& key : removed)
    if (std::find(folders.begin(), folders.end(), key.parent_path()) == folders.end()) folders.push_back(key.parent_path());
  if (!folders.empty() && !flush_found_folders()) return complain("a key folder cannot be flushed");
  for (const auto& folder : folders) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) return complain("a key folder cannot be flushed");
  }
  for (const auto& key : removed) std::printf("%s\n", key.stem().c_str());
  if (std::fflush(stdout) != 0) return 1;
  if (failed) return complain("a key cannot be removed");
  // All of the uid's keys gone, the uid's folder goes too, with the record
  // of the account they were made for: the uid's next keys are made, in a
  // folder made anew, for whichever account has the uid then (an account
  // given it again, whose home folder is younger than the old folder).
  if (settings.admin == KeyGuardSettings::Admin::remove_keys) {
    std::error_code gone;
    if (std::filesystem::remove_all(user, gone) > 0) {
      UniqueFd dir(::open(user.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir.valid() || ::fsync(dir.get()) != 0) return complain("the users folder cannot be flushed");
    } else if (gone && gone != std::errc::no_such_file_or_directory) {
      return complain("the user's folder cannot be removed");
    }
  }
  return 0;
}

int run_key_guard(const KeyGuardSettings& settings) {
  // An approval bound longer than a caller's wait would let the person
  // approve for a caller that has given up.
  if (settings.approval_timeout > kLongestApprovalTimeout) {
    std::fprintf(stderr,
                 "quillmarsh-key-guard: an approval bound of %lld s is longer than the %lld s %.*s waits for an approval "
                 "(%lld s in all); an approval given later would answer a caller that has gone\n",
                 static_cast<long long>(settings.approval_timeout.count()),
                 static_cast<long long>(kLongestApprovalTimeout.count()),
                 static_cast<int>(kShortestApprovalWait.waiter.size()), kShortestApprovalWait.waiter.data(),
                 static_cast<long long>(kShortestApprovalWait.wait.count()));
    return 1;
  }
  // No core file and no debugger of the guard's own user: its memory holds
  // the auth values of every user's keys.
  (void)disable_core_dumps();
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::umask(077);
  silence_tpm_library_log();
  ::signal(SIGPIPE, SIG_IGN);

  const auto& state = settings.state_folder;
  if (!make_folder(state.string(), 0700)) return complain("the state folder cannot be made");
  if (!is_private_folder(state)) return complain("the state folder is not the guard's own private folder");
  UniqueFd lock(::open((state / "guard.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return complain("another guard holds the state folder");
  if (!make_folder((state / "users").string(), 0700)) return complain("the users folder cannot be made");
  sweep_unfinished_keys(state / "users");
  bind_program_keys(settings, state / "users");

  const std::string socket_path = settings.socket_path.string();
  // The socket's folder is readable by all (callers must reach the socket);
  // a socket left by an earlier run goes, anything else there stays.
  const auto socket_folder = settings.socket_path.parent_path();
  if (::mkdir(socket_folder.c_str(), 0755) == 0) {
    (void)::chmod(socket_folder.c_str(), 0755);  // past the guard's own umask
  } else if (errno != EEXIST) {
    return complain("the socket folder cannot be made");
  }
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return complain("something other than a socket is at the socket path");
    ::unlink(socket_path.c_str());
  }
  const auto address = linux_impl::UnixSocketAddress::of(socket_path);
  if (!address) return complain(address.error().sentence().c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() || ::bind(listener.get(), address->get(), address->size()) != 0)
    return complain("the socket cannot be bound");
  // Anyone may connect: the kernel says who did, and each caller reaches
  // only the keys of its own uid.
  if (::chmod(socket_path.c_str(), 0666) != 0 || ::listen(listener.get(), 256) != 0)
    return complain("the socket cannot listen");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by every connection thread
  UniqueFd stop_fd(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!stop_fd.valid()) return complain("the stop signals cannot be watched");

  static Admission admission;
  static KeyGuardSettings held;
  held = settings;
  ConnectionThreads connections;
  std::fprintf(stderr, "quillmarsh-key-guard: serving on %s\n", socket_path.c_str());
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    connections.start(
        [fd = std::move(connection)]() mutable { serve_connection(held, admission, std::move(fd)); });
  }
  // No one connects any more; a request being read or answered gets its
  // answer. One still waiting after that (for the person, most often) ends
  // as a killed guard's would: the caller sees its connection close, and a
  // key it was making leaves at most a temporary file, swept at the next
  // start. The process then ends at once, without the exit that would
  // destroy what that request's thread still uses.
  ::unlink(socket_path.c_str());
  listener.reset();
  if (const auto left = connections.join_all(kRequestDeadline); left != 0) {
    std::fprintf(stderr, "quillmarsh-key-guard: stopped with %zu request(s) unanswered\n", left);
    ::_exit(0);
  }
  return 0;
}

}  // namespace quillmarsh::platform
