#include "quillmarsh/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/internal.hpp"
#include "platform/linux/unique_fd.hpp"
#include "quillmarsh/platform/files.hpp"

extern char** environ;

namespace quillmarsh::platform {

using linux_impl::errno_failure;
using linux_impl::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

ExitStatus status_of(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{true, WEXITSTATUS(raw), 0};
  return ExitStatus{false, 0, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

// The children started from a checked program file, each with a descriptor
// of that file, from their start until just before they are reaped: an
// unreaped child keeps its pid, so while it is listed its pid names it.
// Never destroyed: a background reaper may still use it at exit.
struct StartedChildren {
  std::mutex lock;
  std::map<pid_t, int> images;
};

StartedChildren& started_children() {
  static auto* children = new StartedChildren;
  return *children;
}

void forget_started_child(pid_t pid) noexcept {
  auto& children = started_children();
  std::lock_guard hold(children.lock);
  auto found = children.images.find(pid);
  if (found == children.images.end()) return;
  ::close(found->second);
  children.images.erase(found);
}

// What run_before_reaping was given, until it ran or was forgotten. Never
// destroyed, as the list above.
struct BeforeReaping {
  std::mutex lock;
  std::condition_variable ran;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::pair<pid_t, std::function<void()>>> waiting;
  std::set<std::uint64_t> running;
};

BeforeReaping& before_reaping_work() {
  static auto* work = new BeforeReaping;
  return *work;
}

void run_work_before_reaping(pid_t pid) noexcept {
  auto& work = before_reaping_work();
  std::vector<std::pair<std::uint64_t, std::function<void()>>> due;
  {
    std::lock_guard hold(work.lock);
    for (auto it = work.waiting.begin(); it != work.waiting.end();) {
      if (it->second.first != pid) {
        ++it;
        continue;
      }
      due.emplace_back(it->first, std::move(it->second.second));
      work.running.insert(it->first);
      it = work.waiting.erase(it);
    }
  }
  for (auto& [token, run] : due) {
    try {
      run();
    } catch (...) {
    }
    {
      std::lock_guard hold(work.lock);
      work.running.erase(token);
    }
    work.ran.notify_all();
  }
}

// Waits for the child to end without reaping it, does what must be done
// while it is still there, then takes it off the list; only then may its
// pid be given back to the system.
void before_reaping(pid_t pid) noexcept {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  run_work_before_reaping(pid);
  forget_started_child(pid);
}

// The pid the kernel says a pidfd refers to (its "Pid:" line); -1 once that
// process has gone.
int pid_of_pidfd(int pidfd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  // A pidfd whose process has been reaped says "Pid: -1", which is no
  // whole number here either.
  const auto pid = linux_impl::proc_line_number(std::string_view(buf, static_cast<std::size_t>(n)), "Pid", 0);
  return pid && *pid <= INT_MAX ? static_cast<int>(*pid) : -1;
}

// Reaps a child nobody waits for, off the caller's thread.
void reap_in_background(pid_t pid) noexcept {
  auto reap = [pid] {
    before_reaping(pid);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until this process ends,
    // which is better than ending the process here.
  }
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    // The child starts with no blocked signals and every handler at its
    // default, whatever this process (or the calling thread) has changed.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 && ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

struct PipeEnds {
  UniqueFd parent;  // kept here
  UniqueFd child;   // handed to the child as one of its standard streams
  ByteStream::Kind kind = ByteStream::Kind::pipe;
};

PlatformResult<PipeEnds> make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_failure(errno);
  PipeEnds ends;
  ends.parent.reset(child_reads ? fds[1] : fds[0]);
  ends.child.reset(child_reads ? fds[0] : fds[1]);
  return ends;
}

// A connected pair used one way only, as a pipe is: the side that would not
// be used is shut, so each end reads or writes alone.
PlatformResult<PipeEnds> make_socket_pair(bool child_reads) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno_failure(errno);
  PipeEnds ends;
  ends.parent.reset(fds[0]);
  ends.child.reset(fds[1]);
  ends.kind = ByteStream::Kind::socket;
  if (::shutdown(ends.parent.get(), child_reads ? SHUT_RD : SHUT_WR) != 0 ||
      ::shutdown(ends.child.get(), child_reads ? SHUT_WR : SHUT_RD) != 0)
    return errno_failure(errno);
  return ends;
}

// Arranges one standard stream of the child.
PlatformResult<std::optional<PipeEnds>> plan_stream(SpawnActions& actions, ChildStdio mode, int target) {
  const bool child_reads = target == STDIN_FILENO;
  switch (mode) {
    case ChildStdio::inherit: return std::optional<PipeEnds>();
    case ChildStdio::null_device:
      if (::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY,
                                             0) != 0)
        return platform_failure(PlatformErrc::os_error);
      return std::optional<PipeEnds>();
    case ChildStdio::pipe:
    case ChildStdio::socket: {
      auto ends = mode == ChildStdio::socket ? make_socket_pair(child_reads) : make_pipe(child_reads);
      if (!ends) return unexpected(ends.error());
      // dup2 onto a standard descriptor clears close-on-exec for that copy
      // only; every other descriptor of this process stays out of the child.
      if (::posix_spawn_file_actions_adddup2(actions.get(), ends->child.get(), target) != 0)
        return platform_failure(PlatformErrc::os_error);
      return std::optional<PipeEnds>(std::move(*ends));
    }
  }
  return platform_failure(PlatformErrc::invalid_argument);
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

struct Spawned {
  pid_t pid;
  UniqueFd pidfd;
  ByteStream input, output, error;
};

// The descriptor a program file is started from in the child: the first
// after the standard streams, so the close of everything above it keeps it.
constexpr int kProgramFileDescriptor = STDERR_FILENO + 1;

// exec_fd >= 0: start the file open at that descriptor instead of the path.
PlatformResult<Spawned> start(const SpawnRequest& request, int exec_fd = -1) {
  if (!is_absolute_path(request.program) || holds_nul(request.program))
    return platform_failure(PlatformErrc::invalid_argument);
  for (const auto& arg : request.arguments)
    if (holds_nul(arg)) return platform_failure(PlatformErrc::invalid_argument);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return platform_failure(PlatformErrc::os_error);
  auto in = plan_stream(actions, request.stdin_mode, STDIN_FILENO);
  if (!in) return unexpected(in.error());
  auto out = plan_stream(actions, request.stdout_mode, STDOUT_FILENO);
  if (!out) return unexpected(out.error());
  auto err = plan_stream(actions, request.stderr_mode, STDERR_FILENO);
  if (!err) return unexpected(err.error());
  // A child gets its three standard streams and nothing else, as a process
  // started without handle inheritance does: descriptors this process was
  // itself handed open (a lock, a socket) would otherwise live on in every
  // child, and with them whatever they hold.
  // A program file is started through its descriptor: the child execs the
  // very file this process opened (and checked), not a path that may have
  // been replaced since.
  int first_closed = STDERR_FILENO + 1;
  std::string exec_path = request.program;
  if (exec_fd >= 0) {
    if (::posix_spawn_file_actions_adddup2(actions.get(), exec_fd, kProgramFileDescriptor) != 0)
      return platform_failure(PlatformErrc::os_error);
    first_closed = kProgramFileDescriptor + 1;
    exec_path = "/proc/self/fd/" + std::to_string(kProgramFileDescriptor);
  }
  if (::posix_spawn_file_actions_addclosefrom_np(actions.get(), first_closed) != 0)
    return platform_failure(PlatformErrc::os_error);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& arg : request.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (request.environment) {
    for (const auto& entry : *request.environment) {
      if (entry.find('=') == std::string::npos || entry.find('\0') != std::string::npos)
        return platform_failure(PlatformErrc::invalid_argument);
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawn (not spawnp): the path is used as given, and the C library
  // reports a failed exec as the call's own error.
  int rc = ::posix_spawn(&pid, exec_path.c_str(), actions.get(), attributes.get(), argv.data(),
                         request.environment ? envp.data() : environ);
  if (rc != 0) return errno_failure(rc);

  Spawned spawned{pid, UniqueFd(linux_impl::pidfd_open(pid)), {}, {}, {}};
  auto keep = [&](std::optional<PipeEnds>& ends) {
    if (!ends) return ByteStream();
    ends->child.reset();
    return ByteStream(ends->parent.release(), ends->kind, request.timeouts);
  };
  spawned.input = keep(*in);
  spawned.output = keep(*out);
  spawned.error = keep(*err);
  return spawned;
}

}  // namespace

ChildProcess::ChildProcess(Parts parts) noexcept
    : pid_(parts.pid),
      pidfd_(parts.pidfd),
      reaped_(false),
      input_(std::move(parts.input)),
      output_(std::move(parts.output)),
      error_(std::move(parts.error)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() noexcept {
  input_.close();
  output_.close();
  error_.close();
  if (!reaped_ && pid_ > 0) reap_in_background(pid_);
  reaped_ = true;
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
}

PlatformResult<ExitStatus> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (reaped_) return platform_failure(PlatformErrc::invalid_argument);
  if (timeout) {
    if (pidfd_ < 0) return platform_failure(PlatformErrc::os_error);
    // The pidfd becomes readable when the child ends.
    const auto deadline = Clock::now() + *timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{pidfd_, POLLIN, 0};
      int n = ::poll(&p, 1, left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left)));
      if (n > 0) break;
      if (n == 0) return platform_failure(PlatformErrc::timed_out);
      if (errno != EINTR) return errno_failure(errno);
    }
  }
  before_reaping(pid_);
  int raw = 0;
  for (;;) {
    if (::waitpid(pid_, &raw, 0) == pid_) break;
    if (errno != EINTR) return errno_failure(errno);
  }
  reaped_ = true;
  return status_of(raw);
}

PlatformResult<void> ChildProcess::kill() {
  if (reaped_) return platform_failure(PlatformErrc::invalid_argument);
  // An unreaped child keeps its pid, so signalling it by pid is exact.
  if (::kill(pid_, SIGKILL) != 0) return errno_failure(errno);
  return {};
}

PlatformResult<ChildProcess> spawn_process(const SpawnRequest& request) {
  auto spawned = start(request);
  if (!spawned) return unexpected(spawned.error());
  return ChildProcess(ChildProcess::Parts{spawned->pid, spawned->pidfd.release(), std::move(spawned->input),
                                          std::move(spawned->output), std::move(spawned->error)});
}

ProgramFile::ProgramFile(ProgramFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

ProgramFile& ProgramFile::operator=(ProgramFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ProgramFile::~ProgramFile() {
  if (fd_ >= 0) ::close(fd_);
}

PlatformResult<crypto::Sha256Digest> ProgramFile::sha256(std::size_t max_bytes) const {
  if (fd_ < 0) return platform_failure(PlatformErrc::invalid_argument);
  // A program started again and again (a helper runs once per request) is
  // hashed again only when its file is another or has changed since, by the
  // rule the callers' images are remembered by. The reads are preads: the
  // descriptor's own offset is left alone for the exec.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno_failure(errno);
  return linux_impl::sha256_of_opened_file(fd_, st, max_bytes);
}

PlatformResult<ProgramFile> open_program_file(std::string_view path) {
  const std::string text(path);
  if (!is_absolute_path(text) || holds_nul(text)) return platform_failure(PlatformErrc::invalid_argument);
  // O_NONBLOCK so that a FIFO put at the path cannot hold the open.
  UniqueFd fd(::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ELOOP) return platform_failure(PlatformErrc::is_link, errno);
    return errno_failure(errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return platform_failure(PlatformErrc::not_regular_file);
  return ProgramFile(fd.release(), static_cast<std::uint64_t>(st.st_size));
}

PlatformResult<ChildProcess> spawn_program_file(const ProgramFile& file, const SpawnRequest& request) {
  if (file.descriptor() < 0) return platform_failure(PlatformErrc::invalid_argument);
  // Listed before anyone can ask about it: a child that connects back at
  // once is looked up only after this.
  auto& children = started_children();
  std::unique_lock hold(children.lock);
  auto spawned = start(request, file.descriptor());
  if (!spawned) return unexpected(spawned.error());
  if (const int image = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0); image >= 0) {
    children.images[spawned->pid] = image;
  }
  hold.unlock();
  return ChildProcess(ChildProcess::Parts{spawned->pid, spawned->pidfd.release(), std::move(spawned->input),
                                          std::move(spawned->output), std::move(spawned->error)});
}

PlatformResult<void> spawn_detached(const SpawnRequest& request) {
  auto spawned = start(request);
  if (!spawned) return unexpected(spawned.error());
  reap_in_background(spawned->pid);
  return {};
}

PlatformResult<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& arguments,
                                            std::size_t max_output, std::chrono::milliseconds timeout) {
  SpawnRequest request(program, arguments);
  request.stdout_mode = ChildStdio::pipe;
  request.stderr_mode = ChildStdio::pipe;
  auto child = spawn_process(request);
  if (!child) return unexpected(child.error());
  const auto deadline = Clock::now() + timeout;
  CapturedRun run;
  ByteStream* streams[2] = {&child->output(), &child->error_output()};
  std::string* sinks[2] = {&run.output, &run.error_output};
  auto give_up = [&](PlatformErrc code) -> PlatformResult<CapturedRun> {
    (void)child->kill();
    (void)child->wait();
    return platform_failure(code);
  };
  while (streams[0]->is_open() || streams[1]->is_open()) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i)
      fds[i] = pollfd{streams[i]->is_open() ? streams[i]->native_handle() : -1, POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return give_up(PlatformErrc::timed_out);
    int n = ::poll(fds, 2, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(PlatformErrc::os_error);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::uint8_t buf[4096];
      auto got = streams[i]->read_some(buf);
      if (!got || *got == 0) {
        streams[i]->close();
        continue;
      }
      if (sinks[i]->size() + *got > max_output) return give_up(PlatformErrc::too_large);
      sinks[i]->append(reinterpret_cast<const char*>(buf), *got);
    }
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  auto status = child->wait(left.count() > 0 ? left : std::chrono::milliseconds(0));
  if (!status) {
    if (status.error().code == PlatformErrc::timed_out) return give_up(PlatformErrc::timed_out);
    return unexpected(status.error());
  }
  run.status = *status;
  return run;
}

namespace {

PlatformResult<ByteStream> standard_stream(int fd, StreamTimeouts timeouts) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return errno_failure(errno);
  return ByteStream(copy, ByteStream::Kind::pipe, timeouts, ByteStream::Mode::shared_blocking);
}

}  // namespace

PlatformResult<ByteStream> standard_input_stream(StreamTimeouts timeouts) {
  return standard_stream(STDIN_FILENO, timeouts);
}

PlatformResult<ByteStream> standard_output_stream(StreamTimeouts timeouts) {
  return standard_stream(STDOUT_FILENO, timeouts);
}

PlatformResult<void> end_standard_output() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (null < 0) return errno_failure(errno);
  int made = 0;
  while ((made = ::dup2(null, STDOUT_FILENO)) < 0 && errno == EINTR) {
  }
  const int err = errno;
  ::close(null);
  if (made < 0) return errno_failure(err);
  return {};
}

PlatformResult<void> disable_core_dumps() {
  const struct rlimit none {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return errno_failure(errno);
  return {};
}

PlatformResult<void> make_process_non_dumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno_failure(errno);
  return {};
}

PlatformResult<std::string> current_executable_path() { return canonical_path("/proc/self/exe"); }

PlatformResult<ProgramFileIdentity> running_program_file() {
  auto path = current_executable_path();
  if (!path) return unexpected(path.error());
  // The link's target is the running image itself, whatever its path names
  // by now.
  struct stat image {};
  if (::stat("/proc/self/exe", &image) != 0) return errno_failure(errno);
  return ProgramFileIdentity{std::move(*path), static_cast<std::uint64_t>(image.st_dev),
                             static_cast<std::uint64_t>(image.st_ino)};
}

bool program_file_replaced(const ProgramFileIdentity& identity) {
  struct stat now {};
  if (::stat(identity.path.c_str(), &now) != 0) return errno == ENOENT || errno == ENOTDIR;
  return static_cast<std::uint64_t>(now.st_dev) != identity.device ||
         static_cast<std::uint64_t>(now.st_ino) != identity.inode;
}

UtcTime system_boot_time() {
  timespec wall{};
  timespec since_boot{};
  (void)::clock_gettime(CLOCK_REALTIME, &wall);
  (void)::clock_gettime(CLOCK_BOOTTIME, &since_boot);
  const auto now = UtcTime::from_parts(wall.tv_sec, static_cast<std::uint32_t>(wall.tv_nsec)).value_or(UtcTime{});
  return now - (std::chrono::seconds(since_boot.tv_sec) + std::chrono::nanoseconds(since_boot.tv_nsec));
}

GroupBinding set_group_id_binding() {
  struct stat image {};
  if (::stat("/proc/self/exe", &image) != 0 || (image.st_mode & S_ISGID) == 0) return GroupBinding::not_set_group_id;
  const gid_t effective = ::getegid();
  if (effective != image.st_gid || effective == ::getgid()) return GroupBinding::bit_ignored;
  return GroupBinding::bound;
}

PlatformResult<void> use_real_gid_for_files() {
  const gid_t real = ::getgid();
  (void)::setfsgid(real);
  // setfsgid answers the previous value: asking again reads the one in force.
  if (static_cast<gid_t>(::setfsgid(real)) != real) return platform_failure(PlatformErrc::access_denied);
  return {};
}

namespace {

bool is_web_address(std::string_view url) {
  auto starts_with_ci = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  const std::size_t scheme = starts_with_ci("https://") ? 8 : starts_with_ci("http://") ? 7 : 0;
  if (scheme == 0 || url.size() == scheme) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

PlatformResult<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Only absolute entries: a relative one would run whatever lies in the
    // current folder.
    if (!is_absolute_path(dir)) continue;
    std::string candidate = join_path(dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return platform_failure(PlatformErrc::not_found);
}

}  // namespace

PlatformResult<void> open_web_page(std::string_view url) {
  if (!is_web_address(url)) return platform_failure(PlatformErrc::invalid_argument);
  auto opener = find_on_path("xdg-open");
  if (!opener) return unexpected(opener.error());
  SpawnRequest request(*opener, {std::string(url)});
  // What finds the person's browser and lets it show a page in their
  // session, and nothing else of this program's environment.
  request.environment = environment_subset(
      {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "DISPLAY",
       "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
       "XDG_SESSION_TYPE", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_CACHE_HOME",
       "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID",
       "DBUS_SESSION_BUS_ADDRESS", "BROWSER"});
  auto child = spawn_process(request);
  if (!child) return unexpected(child.error());
  // The opener finds the person's browser and starts it. When none can be
  // started it ends at once with a failure, which is the failure to open
  // the page; a browser that starts either returns the opener quickly or
  // keeps it running for as long as the browser runs, and then the page is
  // taken as opened (the child is reaped in the background).
  auto ended = child->wait(kOpenerFailureGrace);
  if (!ended) {
    if (ended.error().code == PlatformErrc::timed_out) return {};
    return unexpected(ended.error());
  }
  if (!ended->success()) return platform_failure(PlatformErrc::os_error);
  return {};
}

std::vector<std::string> environment_subset(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (std::string_view name : names) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

bool environment_has_loader_variable() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("LD_") || text.starts_with("GCONV_PATH=")) return true;
  }
  return false;
}

namespace linux_impl {

int started_child_image(int pid, int pidfd) {
  auto& children = started_children();
  std::lock_guard hold(children.lock);
  auto found = children.images.find(static_cast<pid_t>(pid));
  if (found == children.images.end()) return -1;
  // The pidfd must name this child, not an earlier holder of its pid that
  // connected and has gone since.
  if (pid_of_pidfd(pidfd) != pid) return -1;
  return ::fcntl(found->second, F_DUPFD_CLOEXEC, 0);
}

std::uint64_t run_before_reaping(pid_t pid, std::function<void()> work) {
  auto& all = before_reaping_work();
  std::lock_guard hold(all.lock);
  const std::uint64_t token = all.next++;
  all.waiting.emplace(token, std::make_pair(pid, std::move(work)));
  return token;
}

void forget_before_reaping(std::uint64_t token) {
  auto& all = before_reaping_work();
  std::unique_lock hold(all.lock);
  all.waiting.erase(token);
  all.ran.wait(hold, [&] { return all.running.count(token) == 0; });
}

}  // namespace linux_impl

}  // namespace quillmarsh::platform
