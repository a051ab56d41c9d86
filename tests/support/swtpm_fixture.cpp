#include "tests/support/swtpm_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmarsh::testing {
namespace {

bool port_is_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Two neighbouring free ports (the TPM's and its control port).
int pick_port_pair() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> dist(20000, 59998);
  for (int tries = 0; tries < 200; ++tries) {
    const int port = dist(rng);
    if (port_is_free(port) && port_is_free(port + 1)) return port;
  }
  return 0;
}

}  // namespace

pid_t spawn_test_daemon(std::vector<std::string> args, const std::vector<std::string>& extra_env, int stdin_fd,
                        int stdout_fd) {
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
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
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') daemon.line.push_back(c);
  ::close(out[0]);
  return daemon;
}

std::unique_ptr<Swtpm> Swtpm::start(std::filesystem::path state_dir) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  std::unique_ptr<Swtpm> tpm(new Swtpm(std::move(state_dir)));
  for (int attempt = 0; attempt < 10; ++attempt) {
    tpm->port_ = pick_port_pair();
    if (tpm->port_ != 0 && tpm->launch()) return tpm;
  }
  return nullptr;
}

bool Swtpm::launch() {
  const std::string server = "type=tcp,port=" + std::to_string(port_) + ",bindaddr=127.0.0.1";
  const std::string ctrl = "type=tcp,port=" + std::to_string(port_ + 1) + ",bindaddr=127.0.0.1";
  const std::string state = "dir=" + state_dir_.string();
  std::vector<std::string> args = {"swtpm", "socket", "--tpm2", "--server", server, "--ctrl", ctrl,
                                   "--tpmstate", state, "--flags", "not-need-init,startup-clear"};
  const pid_t pid = spawn_test_daemon(std::move(args));
  if (pid < 0) return false;
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: port taken or bad state
      pid_ = -1;
      return false;
    }
    if (port_answers(port_) && port_answers(port_ + 1)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void Swtpm::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// TPM2_Shutdown(TPM2_SU_CLEAR) as raw command bytes on the TPM port; true
// when the TPM answered success.
static bool send_orderly_shutdown(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const unsigned char command[] = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x45, 0, 0};
    unsigned char reply[10] = {};
    std::size_t got = 0;
    if (::write(fd, command, sizeof command) == static_cast<ssize_t>(sizeof command)) {
      while (got < sizeof reply) {
        const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    ok = got == sizeof reply && reply[6] == 0 && reply[7] == 0 && reply[8] == 0 && reply[9] == 0;
  }
  ::close(fd);
  return ok;
}

bool Swtpm::restart(End end) {
  if (end == End::orderly && !send_orderly_shutdown(port_)) return false;
  stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Swtpm::~Swtpm() { stop(); }

std::string Swtpm::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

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
