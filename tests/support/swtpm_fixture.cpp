/*
 * Runs the helper processes of tests and keeps the folders and sockets they need. Children are
 * forked in spawn_test_daemon: Swtpm::launch calls it directly, and spawn_printing_daemon adds a
 * pipe for the child's first line. A TPM counts as started once both of its sockets take a
 * connection, and pid_ is positive just while there is a child to signal and reap. The objects
 * that own folders remove them in their destructors, after stopping what uses them.
 */
#include "tests/support/swtpm_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/internal.hpp"

extern char** environ;

namespace quillmarsh::testing {

// The caller owns the descriptor. It is close-on-exec, so a daemon spawned meanwhile does not keep
// the connection open.
int connect_unix(const std::filesystem::path& path) {
  const auto address = platform::linux_impl::UnixSocketAddress::of(path.string());
  if (!address) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address->get(), address->size()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The argument strings are taken by value because exec wants writable char pointers, which point
// into them.
pid_t spawn_test_daemon(std::vector<std::string> args, const std::vector<std::string>& extra_env, int stdin_fd,
                        int stdout_fd) {
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The extra entries go first: glibc's getenv returns the first match, so they win over inherited
  // ones of the same name.
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  // Pointers are taken only once env_store is complete; a growing vector moves its strings.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The parent leaves here, with the child's pid or with fork's -1.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died between fork and prctl sends no signal any more, but the changed parent pid
  // shows it.
  if (::getppid() != parent) ::_exit(127);
  // The dup2 copies lose the close-on-exec flag, so the program starts with descriptors 0 to 2
  // while null_fd itself closes.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(stdin_fd >= 0 ? stdin_fd : null_fd, STDIN_FILENO);
  ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

PrintingDaemon spawn_printing_daemon(std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  PrintingDaemon daemon;
  daemon.pid = spawn_test_daemon(std::move(args), {}, -1, out[1]);
  // Only the daemon holds the writing end now, so its end is the line's end.
  ::close(out[1]);
  // Reading stops at the newline, at the end of the pipe or on an error. The pipe is closed
  // afterwards, so the daemon's later prints find no reader.
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') daemon.line.push_back(c);
  ::close(out[0]);
  return daemon;
}

bool unix_socket_answers(const std::filesystem::path& path) {
  const int fd = connect_unix(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::filesystem::path make_socket_folder(const std::string& prefix) {
  // mkdtemp replaces the six X in place and makes the folder 0700, hence the chmod to let others
  // pass through.
  std::string folder = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr || ::chmod(folder.c_str(), 0711) != 0) return {};
  return folder;
}

std::unique_ptr<Swtpm> Swtpm::start(std::filesystem::path state_dir) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  std::unique_ptr<Swtpm> tpm(new Swtpm(std::move(state_dir)));
  const auto folder = make_socket_folder("qm-swtpm-");
  if (folder.empty()) return nullptr;
  tpm->socket_ = folder / "tpm";
  if (!tpm->launch()) return nullptr;
  return tpm;
}

// Needs the previous TPM stopped, since pid_ is overwritten. restart() calls it again with the
// same paths.
bool Swtpm::launch() {
  const std::string control = socket_.string() + ".ctrl";
  // What a TPM killed outright left behind is not listened on.
  ::unlink(socket_.c_str());
  ::unlink(control.c_str());
  const std::string server = "type=unixio,path=" + socket_.string() + ",mode=0666";
  const std::string ctrl = "type=unixio,path=" + control + ",mode=0666";
  const std::string state = "dir=" + state_dir_.string();
  std::vector<std::string> args = {"swtpm", "socket", "--tpm2", "--server", server, "--ctrl", ctrl,
                                   "--tpmstate", state, "--flags", "not-need-init,startup-clear"};
  const pid_t pid = spawn_test_daemon(std::move(args));
  if (pid < 0) return false;
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: bad state, or no room for its sockets
      // The child is reaped, so its pid may be given to another process and stop() must not signal
      // it.
      pid_ = -1;
      return false;
    }
    if (unix_socket_answers(socket_) && unix_socket_answers(control)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running but silent after ten seconds: ended here, so that a retry does not meet it.
  stop();
  return false;
}

// Does nothing without a child, so it may be called twice; otherwise it waits until the child has
// ended.
void Swtpm::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// TPM2_Shutdown(TPM2_SU_CLEAR) as raw command bytes on the TPM's command
// socket; true when the TPM answered success.
static bool send_orderly_shutdown(const std::filesystem::path& socket) {
  const int fd = connect_unix(socket);
  if (fd < 0) return false;
  bool ok = false;
  {
    const unsigned char command[] = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x45, 0, 0};
    unsigned char reply[10] = {};
    std::size_t got = 0;
    if (::write(fd, command, sizeof command) == static_cast<ssize_t>(sizeof command)) {
      // A stream socket may deliver the ten header bytes in pieces.
      while (got < sizeof reply) {
        const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    // The last four header bytes are the response code, zero for success.
    ok = got == sizeof reply && reply[6] == 0 && reply[7] == 0 && reply[8] == 0 && reply[9] == 0;
  }
  ::close(fd);
  return ok;
}

bool Swtpm::restart(End end) {
  // When the TPM does not confirm the shutdown, it is left running.
  if (end == End::orderly && !send_orderly_shutdown(socket_)) return false;
  stop();
  // The deadline is looked at between tries only; one launch may itself take ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Swtpm::~Swtpm() {
  stop();
  std::error_code ec;
  // Only the socket folder goes; the state folder belongs to the test.
  std::filesystem::remove_all(socket_.parent_path(), ec);
}

std::string Swtpm::tcti() const { return "swtpm:path=" + socket_.string(); }

SocketFolder::SocketFolder(const std::string& prefix, unsigned mode) : path_(make_socket_folder(prefix)) {
  // Without its folder a test cannot go on, and a constructor has no null to return.
  if (path_.empty()) std::abort();
  ::chmod(path_.c_str(), static_cast<mode_t>(mode));
}

SocketFolder::~SocketFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "quillmarsh-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quillmarsh::testing
