// The development stack of `make run` (test builds only): everything the
// desktop needs around it on one machine, started in order and all stopped
// when the window closes, when this program is interrupted (Ctrl+C) or
// terminated:
//   1. a private session bus with the Secret Service (gnome-keyring),
//      unlocked for the run, its keyrings kept under the installation folder;
//   2. a software TPM with its state under the installation folder, and the
//      key guard in front of it, which asks a stand-in of polkit on a
//      private system bus; the stand-in asks on this program's terminal, or
//      answers as QM_DEV_STACK_APPROVALS says (below);
//   3. the stand-in remote services on loopback HTTPS (the fakes of the
//      tests), their certificate written into the installation and their
//      state kept in a file beside it, so that accounts and sessions outlast
//      a restart; beside the actor service a second actor origin with a
//      certificate of its own (the replacement Actor of an authority
//      transition), pinned on its own;
//   4. the development installation, naming those services and that TPM:
//      the desktop is installed into it (a hard link where possible) with
//      its installation settings beside it, which name the TPM and pin the
//      stand-in services to their certificate; beside it the sibling
//      application's stand-in (quillmarsh-stand-in-chatterly), which the
//      installation names as the sibling application;
//   5. the account service from the installation, as its supervisor would
//      start it;
//   6. the broker helper, as the installation's log-in start starts it;
//   7. the desktop (or, for tests, the program named by QM_DEV_DESKTOP,
//      installed under the desktop's own name all the same).
// A second start while a stack runs on the same installation starts only
// the desktop, which hands its command line to the running window.
// The shipped programs know nothing of this: they are started exactly as an
// installation starts them.
//
//   quillmarsh-dev-stack <installation folder> <folder of the built programs> [desktop arguments...]
//
// QM_DEV_STACK_APPROVALS answers every protected key use for the person, so
// that a run without a terminal (a test under Xvfb) can go through:
//   "ask" (or unset)  the person at this program's terminal is asked;
//   "approve-all"     every use is approved;
//   "deny-all"        every use is refused;
//   "script:<file>"   one answer per use, in order, one a line ("approve",
//                     "deny" or "dismiss"); uses after the last are refused.
// Only this test-build program reads it; the programs it starts never do. It
// also sets the test protected helper's answer (QM_TEST_HELPER_PRESENCE)
// unless that is given itself. QM_DEV_STACK_HELPER_AGENTS=refused has the
// stand-in refuse every agent a program registers for another process (the
// desktop's for each helper it starts), as an authority that cannot take it
// would, for tests of what the desktop then does; read and cleared the same
// way.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/random.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "core/account_service/client_discovery.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/custody/custody_policy.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/installation/broker_registration.hpp"
#include "core/installation/installation_record.hpp"
#include "core/installation/pipe_name.hpp"
#include "core/keystead/protected_helper.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "quillmarsh/platform/registry.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/desktop_installation.hpp"
#include "tests/support/installed_program.hpp"
#include "tests/support/key_guard_process.hpp"
#include "tests/support/secret_service_session.hpp"
#include "tests/support/stand_ins/stand_in_services.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;
namespace ts = quillmarsh::test_support;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_stop_signal = 0;

void remember_signal(int signal) { g_stop_signal = signal; }

// Whoever read this stack's output (a test run, a pipe the person set up) has
// gone without stopping it, for instance a test killed at its time limit. Nobody
// sees the window any more, so the stack ends rather than live on with it and
// with whatever it inherited (a lock a queue of runs waits on). A terminal or a
// file never reports this.
bool output_reader_gone() {
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

// A child of the stack: started with the stack's environment plus `extra`,
// this program's standard streams, and ended with the stack.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
    // `extra` takes the place of the stack's own entries of the same names,
    // so no program (nor a script it starts) sees two values of one name.
    std::vector<std::string> env_store(extra);
    const auto named_in_extra = [&extra](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      return std::any_of(extra.begin(), extra.end(), [name](const std::string& e) { return e.starts_with(name); });
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!named_in_extra(*e)) env_store.emplace_back(*e);
    }
    std::vector<std::string> arg_store(args);
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the stack even when the stack is killed outright.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit code once it has ended on its own; nothing while it runs.
  std::optional<int> finished() {
    if (pid_ <= 0) return code_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    return code_;
  }
  // The signal that ended it on its own, once it has ended so.
  std::optional<int> ended_by_signal() const { return signal_; }
  // Asks it to end, and after a grace period makes it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::optional<int> signal_;
};

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

int fail(const std::string& what) {
  std::fprintf(stderr, "quillmarsh-dev-stack: %s\n", what.c_str());
  return 1;
}

// The program installed into `folder` under its own name (or `name`): a
// hard link (the build replaces its output, so a link taken now never
// changes under the run), or a copy where the two folders are on different
// file systems.
fs::path install_program(const fs::path& program, const fs::path& folder, const fs::path& name = {}) {
  fs::create_directories(folder);
  const fs::path installed = folder / (name.empty() ? program.filename() : name);
  fs::remove(installed);
  std::error_code linked;
  fs::create_hard_link(program, installed, linked);
  if (linked) fs::copy_file(program, installed);
  return installed;
}

// The installed desktop's settings: the stack's TPM, and each stand-in
// origin pinned to the certificate it shows, written beside the services.
void write_desktop_settings(const fs::path& folder, const std::string& tcti,
                            const std::vector<std::pair<std::string, fs::path>>& origins,
                            const fs::path& key_guard_socket) {
  namespace json = quillmarsh::json;
  json::Value::Array pins;
  // Member by member: g++ 12 at -O2 warns falsely about braced lists of
  // string members.
  for (const auto& [origin, certificate] : origins) {
    json::Value::Object pin;
    pin.emplace("origin", json::Value(origin));
    pin.emplace("certificatePath", json::Value(certificate.string()));
    pin.emplace("certificateSha256", json::Value(qt::sha256_hex(qt::read_file_text(certificate))));
    pins.emplace_back(std::move(pin));
  }
  json::Value::Object settings;
  settings.emplace("contract", json::Value("quillmarsh.desktop.account-service.installation-settings.v1"));
  settings.emplace("tpmTcti", json::Value(tcti));
  settings.emplace("authorityPins", json::Value(std::move(pins)));
  settings.emplace("keyGuardSocket", json::Value(key_guard_socket.string()));
  // The stack's guard runs as the stack's own user.
  settings.emplace("keyGuardUser", json::Value(qt::KeyGuardProcess::user_name(::getuid())));
  qt::write_file(folder / "installation-settings.json", json::write_compact(json::Value(std::move(settings))));
}

// The helper the development installation's protected keys are used
// through: the custody helper, installed as the release installs it
// (stripped, its debug information beside it), as an installed product's
// is. The desktop runs a protected P-256 helper only up to the size the
// product allows; should a build's custody helper exceed it, the test
// protected P-256 helper stands in for it, which speaks only the P-256 mode,
// so portable keys stay unavailable in such a stack.
fs::path install_custody_helper(const fs::path& program_folder, const fs::path& bin) {
  const fs::path helper = program_folder / "quillmarsh-keystead-custody-helper";
  qt::install_program(bin / helper.filename(), helper);
  if (fs::file_size(helper) <= quillmarsh::keystead::kProtectedHelperMaxFileBytes) return helper;
  fs::remove(helper);
  fs::remove(fs::path(helper).concat(".debug"));
  std::fprintf(stderr,
               "quillmarsh-dev-stack: this build's custody helper is larger than a protected P-256 helper may be "
               "(a sanitizer build); the test protected P-256 helper stands in for it, and portable keys are "
               "unavailable\n");
  return install_program(bin / "quillmarsh-test-p256-helper", program_folder);
}

// The custody policy of the development installation: the installed desktop
// as the foreground program and the helper above as the custody helper. The
// policy holds only where the program folder is owned by root (as an
// installation is); elsewhere the desktop reports the policy's sentence and
// the host stays unavailable.
void write_custody_policy(const fs::path& program_folder, const fs::path& state_root, const fs::path& bin,
                          const fs::path& installed_desktop, const std::string& custody_nonce) {
  namespace custody = quillmarsh::custody;
  const fs::path helper = install_custody_helper(program_folder, bin);
  fs::create_directories(state_root);
  fs::permissions(state_root, fs::perms::owner_all, fs::perm_options::replace);
  // The container the installed programs run in: their files' group.
  auto identity = quillmarsh::platform::program_app_container_identity(installed_desktop.string());
  if (!identity) throw std::runtime_error("the programs' container cannot be named for the custody policy");
  auto container = custody::sid_from_string_sid(*identity);
  if (!container) throw std::runtime_error("the programs' container cannot be named for the custody policy");
  quillmarsh::installation::WindowsCustodyPolicy policy;
  policy.contract = std::string(custody::kCustodyPolicyContract);
  policy.version = custody::kCustodyPolicyVersion;
  policy.custodyMode = std::string(custody::kCustodyMode);
  policy.installationIdentity = "quillmarsh-development-stack";
  policy.installationNonce = custody_nonce;
  policy.appContainerSidSha256 = qt::sha256_hex(std::string(container->begin(), container->end()));
  policy.stateRoot = state_root.string();
  // Streamed: the programs are hundreds of megabytes in a sanitizer build.
  const auto digest = [](const fs::path& program) {
    auto hex = custody::file_sha256_hex(program.string());
    if (!hex) throw std::runtime_error("the installed program " + program.string() + " cannot be read");
    return *hex;
  };
  policy.components = {{std::string(custody::kForegroundRole), installed_desktop.string(), digest(installed_desktop)},
                       {std::string(custody::kCustodyHelperRole), helper.string(), digest(helper)}};
  qt::write_file(program_folder / custody::kCustodyPolicyFile,
                 quillmarsh::json::write_text(quillmarsh::installation::windows_custody_policy_desc(), policy));
}

// A nonce of the installation, drawn on the first run and kept in `name`
// under the installation folder ever after, as an installed product keeps
// its own across updates: the account service's vault is bound to its
// nonce, and the portable key vault and its TPM key to the custody policy's,
// so each run finds the vaults the runs before it left.
std::string kept_nonce(const fs::path& root, const char* name) {
  const fs::path file = root / name;
  if (fs::exists(file)) {
    std::string kept = qt::read_file_text(file);
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
    if (!kept.empty()) return kept;
  }
  std::array<std::uint8_t, 32> bytes{};
  quillmarsh::crypto::system_random(bytes);
  std::string fresh = quillmarsh::base64url_encode(std::span<const std::uint8_t>(bytes));
  qt::write_file(file, fresh + "\n");
  return fresh;
}

// A folder of this user's alone: made 0700 where it is missing, and refused
// when it is a link, another user's, or open to others.
bool private_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// The home and the runtime folder of the programs the stack starts, apart
// from the person's own: the desktop's single instance, the account
// service's and the broker helper's pipes listen in the runtime folder, so a
// link meant for an installed program (which listens in the person's own
// runtime folder) never lands in this window; and the backups and web
// engine data of a development run stay in its home, never beside the
// person's real ones. Both are under the installation, except a runtime
// folder whose socket paths would be longer than the system allows: that
// one is a private folder of its own in /tmp, named after the installation.
struct ProgramFolders {
  fs::path home;
  fs::path runtime;
  std::vector<std::string> environment() const {
    return {"HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_STATE_HOME=" + (home / ".local" / "state").string()};
  }
};

// A pipe's socket lies at "<runtime>/quillmarsh/pipes/<32 digits>.sock",
// within the 107 bytes of a socket address.
constexpr std::size_t kLongestRuntimeFolder = 107 - std::string_view("/quillmarsh/pipes/.sock").size() - 32;

std::optional<ProgramFolders> make_program_folders(const fs::path& root, std::string& why) {
  ProgramFolders folders{root / "home", root / "run"};
  if (folders.runtime.string().size() > kLongestRuntimeFolder) {
    const std::string digest = qt::sha256_hex(root.string()).substr(0, 16);
    folders.runtime = fs::path("/tmp") / ("quillmarsh-dev-stack-" + std::to_string(::geteuid()) + "-" + digest);
  }
  for (const fs::path& folder : {folders.home, folders.runtime}) {
    if (!private_folder(folder)) {
      why = "the programs' folder " + folder.string() + " is not a private folder of this user";
      return std::nullopt;
    }
  }
  for (const fs::path& inside : {fs::path(".config"), fs::path(".local") / "share", fs::path(".cache"),
                                 fs::path(".local") / "state"}) {
    fs::create_directories(folders.home / inside);
  }
  return folders;
}

std::string desktop_program(const fs::path& bin) {
  if (const char* other = std::getenv("QM_DEV_DESKTOP"); other != nullptr && *other != '\0') return other;
  return (bin / "quillmarsh-desktop").string();
}

// The broker helper as the installation's log-in start starts it: the
// command the installation's Run value names (the helper in its serving
// mode), in the programs' environment, ended with the stack. The stack says
// which socket it serves, for a person who hands it a request (docs/development-stack.md). A
// helper that cannot be started is said and the stack goes on without it,
// as a desktop session goes on past a failed log-in start.
std::unique_ptr<Child> start_broker_helper(const qt::DesktopInstallation& installation,
                                           const std::vector<std::string>& environment) {
  namespace inst = quillmarsh::installation;
  namespace pf = quillmarsh::platform;
  // The log-in start's command: the Exec line of the installation's
  // autostart entry, rendered as the registration checks read it.
  std::optional<std::string> value;
  if (std::ifstream entry(installation.autostart_entry); entry) {
    for (std::string line; std::getline(entry, line);) {
      if (!line.starts_with("Exec=")) continue;
      if (auto rendered = pf::render_exec_line(std::string_view(line).substr(5))) value = *rendered;
      break;
    }
  }
  // "<program>" and its arguments, as the log-in start reads the value.
  std::vector<std::string> args;
  if (value && value->starts_with('"') && value->find('"', 1) != std::string::npos) {
    const auto close = value->find('"', 1);
    args.push_back(value->substr(1, close - 1));
    std::istringstream rest(value->substr(close + 1));
    for (std::string word; rest >> word;) args.push_back(word);
  }
  if (args.empty()) {
    fail("the installation names no broker helper to start at log-in");
    return nullptr;
  }
  auto helper = std::make_unique<Child>(args, environment);
  if (!helper->started()) {
    fail("the broker helper could not be started");
    return nullptr;
  }
  // Its pipe is named from the installation's evidence, as the desktop and
  // the helper name it.
  if (auto evidence = inst::read_broker_installation_evidence(installation.broker_evidence.string(), "windows")) {
    if (auto pipe = inst::derive_custody_pipe_name(pf::current_user_identity(), evidence->installationIdentity,
                                                   evidence->installationNonce, inst::kBrokerPipePurpose)) {
      if (auto socket = pf::pipe_socket_path(*pipe)) {
        std::fprintf(stderr, "quillmarsh-dev-stack: the broker helper serves %s\n", socket->c_str());
      }
    }
  }
  return helper;
}

// At a first start the account service makes its TPM key before it listens,
// which on a busy machine took longer than the desktop's five seconds to
// connect: the desktop then stopped at "account-service named pipe is
// unavailable". So the desktop is started once the service's pipe is there,
// or the service has ended, or a minute has passed; whatever the desktop then
// finds is its own to say. The pipe is named from the installation record as
// the desktop names it.
void wait_for_account_service_pipe(const qt::DesktopInstallation& installation, Child& account_service) {
  namespace inst = quillmarsh::installation;
  namespace pf = quillmarsh::platform;
  const auto record = quillmarsh::account_service::check_installation_record(
      qt::read_file_text(installation.account_service_root / "installation-record.json"));
  if (!record) return;
  const auto pipe = inst::derive_custody_pipe_name(pf::current_user_identity(), record->installationIdentity,
                                                   record->installationNonce, inst::kAccountServicePipePurpose);
  if (!pipe) return;
  const auto socket = pf::pipe_socket_path(*pipe);
  if (!socket) return;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!account_service.finished() && std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (::lstat(socket->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
    std::this_thread::sleep_for(20ms);
  }
}

// A stack already runs on this installation: this start is the program's
// second start, which hands its command line to the running window and ends.
int second_start(const fs::path& root, const fs::path& bin, const std::vector<std::string>& desktop_args) {
  std::vector<std::string> environment;
  std::istringstream lines(qt::read_file_text(root / "dev-stack.environment"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) environment.push_back(line);
  }
  std::vector<std::string> args{desktop_program(bin)};
  args.insert(args.end(), desktop_args.begin(), desktop_args.end());
  Child desktop(args, environment);
  if (!desktop.started()) return fail("the desktop could not be started");
  std::optional<int> code;
  while (!(code = desktop.finished())) std::this_thread::sleep_for(20ms);
  return *code;
}

// What a real authentication agent shows for the check: the action's
// message from the polkit policy file (the one place its text lives), with
// the check's details in it: the operation the program named, the use
// ("sign", "decrypt", or "delete" for a removal) and the key.
std::string agent_message(const qt::TestPolkitAuthority::Check& check) {
  const std::string policy_file =
      std::string(QM_SOURCE_DIR) + "/platform/key_guard/com.tarnwick.desktop.quillmarsh.use-protected-key.policy";
  if (auto message = qt::polkit_action_message(policy_file, check.action_id, check.details)) {
    return *message;
  }
  auto detail = [&](const char* key) {
    auto it = check.details.find(key);
    return it == check.details.end() ? std::string() : it->second;
  };
  return "(the message of " + check.action_id + " is not in " + policy_file + ") " + detail("use") +
         " with the protected key " + detail("key");
}

// The stand-in authority's answers to key uses, asked of the person at this
// program's terminal one at a time, on a thread of their own: the authority
// goes on serving meanwhile (the desktop's agent leaving it, as the window
// closes, among its calls). Without a terminal nobody can be asked. When
// the run ends while a question waits, the question ends with it, without a
// word: the window closed, and the person has nothing to answer any more.
// It is answered as a dismissed prompt is, so that the key guard's request
// ends too, as any refused one does.
class TerminalApprovals {
 public:
  using Answer = qt::TestPolkitAuthority::Answer;
  using Check = qt::TestPolkitAuthority::Check;

  TerminalApprovals() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    worker_ = std::thread([this] { serve(); });
  }
  ~TerminalApprovals() {
    end();
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Stops asking: the question on the terminal and those after it are
  // dismissed, and nothing more is printed.
  void end() {
    {
      std::lock_guard hold(lock_);
      ending_ = true;
    }
    arrived_.notify_all();
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    if (worker_.joinable()) worker_.join();
    std::deque<Question> left;
    {
      std::lock_guard hold(lock_);
      if (asking_) left.push_back(std::move(*asking_));
      asking_.reset();
      for (auto& question : questions_) left.push_back(std::move(question));
      questions_.clear();
    }
    for (auto& question : left) question.reply(Answer::dismiss);
  }
  TerminalApprovals(const TerminalApprovals&) = delete;
  TerminalApprovals& operator=(const TerminalApprovals&) = delete;

  void ask(const Check& check, qt::TestPolkitAuthority::Reply reply) {
    {
      std::lock_guard hold(lock_);
      if (!ending_) {
        questions_.push_back({check, std::move(reply)});
        reply = nullptr;
      }
    }
    if (reply) {
      reply(Answer::dismiss);
      return;
    }
    arrived_.notify_one();
  }

 private:
  struct Question {
    Check check;
    qt::TestPolkitAuthority::Reply reply;
  };

  void serve() {
    for (;;) {
      Check check;
      {
        std::unique_lock hold(lock_);
        arrived_.wait(hold, [this] { return ending_ || !questions_.empty(); });
        if (ending_) return;
        asking_ = std::move(questions_.front());
        questions_.pop_front();
        check = asking_->check;
      }
      auto answer = ask_on_terminal(check);
      if (!answer) return;
      Question asked;
      {
        std::lock_guard hold(lock_);
        asked = std::move(*asking_);
        asking_.reset();
      }
      asked.reply(*answer);
    }
  }

  // One line from the terminal, read a byte at a time so that nothing is
  // read past it; nothing when the run ends first. An ended input is no.
  std::optional<std::string> read_line() {
    std::string line;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, stop_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if ((fds[1].revents & POLLIN) != 0) return std::nullopt;
      char c = 0;
      const ssize_t got = ::read(STDIN_FILENO, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || c == '\n') return line;
      if (line.size() < 16) line.push_back(c);
    }
  }

  std::optional<Answer> ask_on_terminal(const Check& check) {
    auto detail = [&](const char* key) {
      auto it = check.details.find(key);
      return it == check.details.end() ? std::string() : it->second;
    };
    if (::isatty(STDIN_FILENO) == 0) {
      std::fprintf(stderr, "quillmarsh-dev-stack: nobody can approve the use of key %s (no terminal): %s\n",
                   detail("key").c_str(), agent_message(check).c_str());
      return Answer::dismiss;
    }
    std::fprintf(stderr, "quillmarsh-dev-stack: process %u: %s Approve? [y/N] ", check.pid,
                 agent_message(check).c_str());
    std::fflush(stderr);
    auto line = read_line();
    if (!line) return std::nullopt;
    return (!line->empty() && (line->front() == 'y' || line->front() == 'Y')) ? Answer::authorize : Answer::refuse;
  }

  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Question> questions_;
  std::optional<Question> asking_;  // the one on the terminal
  bool ending_ = false;
  int stop_[2] = {-1, -1};
  std::thread worker_;
};

// How the stand-in authority answers key uses, from QM_DEV_STACK_APPROVALS.
struct Approvals {
  std::string word;  // "ask", "approve-all", "deny-all" or "script"
  std::vector<qt::TestPolkitAuthority::Answer> script;
};

std::optional<Approvals> read_approvals(std::string& why) {
  using Answer = qt::TestPolkitAuthority::Answer;
  const char* setting = std::getenv("QM_DEV_STACK_APPROVALS");
  const std::string text = setting == nullptr ? "ask" : setting;
  if (text.empty() || text == "ask") return Approvals{"ask", {}};
  if (text == "approve-all" || text == "deny-all") return Approvals{text, {}};
  constexpr std::string_view kScript = "script:";
  if (!text.starts_with(kScript)) {
    why = "QM_DEV_STACK_APPROVALS must be ask, approve-all, deny-all or script:<file>";
    return std::nullopt;
  }
  const fs::path file = text.substr(kScript.size());
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    why = "the approval script " + file.string() + " is not a file";
    return std::nullopt;
  }
  Approvals approvals{"script", {}};
  std::istringstream lines(qt::read_file_text(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line == "approve") approvals.script.push_back(Answer::authorize);
    else if (line == "deny") approvals.script.push_back(Answer::refuse);
    else if (line == "dismiss") approvals.script.push_back(Answer::dismiss);
    else {
      why = "the approval script " + file.string() + " has a line that is not approve, deny or dismiss: " + line;
      return std::nullopt;
    }
  }
  return approvals;
}

void answer_uses(qt::TestPolkitAuthority& authority, const Approvals& approvals, TerminalApprovals& terminal) {
  using Answer = qt::TestPolkitAuthority::Answer;
  // Each answer given for the person is said, so a run shows what it approved.
  const auto said = [](const char* answer) {
    return [answer](const qt::TestPolkitAuthority::Check& check) {
      auto key = check.details.find("key");
      std::fprintf(stderr, "quillmarsh-dev-stack: %s the use of key %s by process %u (QM_DEV_STACK_APPROVALS): %s\n",
                   answer, key == check.details.end() ? "" : key->second.c_str(), check.pid,
                   agent_message(check).c_str());
    };
  };
  if (approvals.word == "approve-all") {
    authority.answer_with([log = said("approved")](const auto& check) {
      log(check);
      return Answer::authorize;
    });
  } else if (approvals.word == "deny-all") {
    authority.answer_with([log = said("refused")](const auto& check) {
      log(check);
      return Answer::refuse;
    });
  } else if (approvals.word == "script") {
    authority.script(approvals.script);
  } else {
    authority.answer_later_with(
        [&terminal](const auto& check, qt::TestPolkitAuthority::Reply reply) { terminal.ask(check, std::move(reply)); });
  }
}

int run(const fs::path& root, const fs::path& bin, const std::vector<std::string>& desktop_args) {
  std::string why;
  const auto approvals = read_approvals(why);
  if (!approvals) return fail(why);
  // The setting is this program's alone: nothing it starts sees it.
  ::unsetenv("QM_DEV_STACK_APPROVALS");
  const char* helper_agents = std::getenv("QM_DEV_STACK_HELPER_AGENTS");
  const bool refuse_helper_agents = helper_agents != nullptr && std::string_view(helper_agents) == "refused";
  if (helper_agents != nullptr && *helper_agents != '\0' && !refuse_helper_agents)
    return fail("QM_DEV_STACK_HELPER_AGENTS must be refused or empty");
  ::unsetenv("QM_DEV_STACK_HELPER_AGENTS");
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  // One stack per installation, held for the stack's whole life.
  const int lock = ::open((root / "dev-stack.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return fail("the stack's lock file cannot be opened");
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return second_start(root, bin, desktop_args);

  // The keyrings live in the installation folder: the secrets stored in one
  // run (the account service's vault credential) are there in the next.
  auto secrets = qt::SecretServiceSession::start(root / "secret-service");
  if (!secrets) return fail("the session bus with the Secret Service could not be started (dbus-daemon, gnome-keyring)");
  auto tpm = qt::Swtpm::start(root / "tpm");
  if (!tpm) return fail("the software TPM could not be started (swtpm)");
  auto authority = qt::TestPolkitAuthority::start(root / "system-bus");
  if (!authority) return fail("the private system bus with the authorization stand-in could not be started (dbus-daemon)");
  // Ends before the authority: a question still waiting ends unanswered.
  TerminalApprovals terminal;
  answer_uses(*authority, *approvals, terminal);
  if (refuse_helper_agents) authority->refuse_agents_for_other_processes();
  const fs::path guard_socket = root / "key-guard" / "socket";
  Child key_guard({(bin / "quillmarsh-key-guard").string(), "--state", (root / "key-guard-state").string(), "--socket",
                   guard_socket.string(), "--tpm-tcti", tpm->tcti()},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + authority->bus_address()});
  if (!key_guard.started()) return fail("the key guard could not be started");
  for (int i = 0; i < 200 && !fs::exists(guard_socket) && !key_guard.finished(); ++i) std::this_thread::sleep_for(50ms);
  if (!fs::exists(guard_socket)) return fail("the key guard did not start serving");

  const fs::path service_folder = root / "stand-in-services";
  fs::create_directories(service_folder);
  ts::StandInServices services(service_folder / "state.json");
  const std::string certificate = services.certificate_pem();
  const fs::path certificate_file = service_folder / "development-certificate.pem";
  qt::write_file(certificate_file, certificate);
  qt::write_file(service_folder / "development-certificate.sha256", qt::sha256_hex(certificate) + "\n");
  // The second actor origin (the replacement Actor of an authority
  // transition) shows a certificate of its own, pinned on its own.
  const fs::path second_certificate_file = service_folder / "development-certificate-second-actor.pem";
  qt::write_file(second_certificate_file, services.second_actor_certificate_pem());
  const std::string userauth = services.userauth_origin();
  const std::string actor = services.actor_origin();
  const std::string second_actor = services.second_actor_origin();
  qt::write_file(service_folder / "origins.json",
                 quillmarsh::json::write_compact(quillmarsh::json::Value(quillmarsh::json::Value::Object{
                     {"actor", quillmarsh::json::Value(actor)},
                     {"secondActor", quillmarsh::json::Value(second_actor)},
                     {"userauth", quillmarsh::json::Value(userauth)}})));

  // Installed like a per-user program, with its settings beside it. A
  // test's build of the desktop (QM_DEV_DESKTOP) is installed under the
  // desktop's own name too, so that the installation a test runs against is
  // the one a person's `make run` makes, and a document's command that
  // starts the installed desktop runs there as written.
  const fs::path program_folder = root / "local" / "Programs" / "Quillmarsh";
  const fs::path installed_desktop = install_program(desktop_program(bin), program_folder, "quillmarsh-desktop");
  write_desktop_settings(program_folder, tpm->tcti(),
                         {{userauth, certificate_file}, {actor, certificate_file}, {second_actor, second_certificate_file}},
                         guard_socket);
  write_custody_policy(program_folder, root / "custody-state", bin, installed_desktop,
                       kept_nonce(root, "custody-installation-nonce"));
  // The installation's actor authority is the stand-in actor, its
  // attestation key the one trusted, so that the intents and account
  // records it signs verify as a real actor's do,
  // and the stand-in authentication service's receipt key, so that the
  // account service keeps the presence enrollments it confirms.
  std::vector<std::pair<std::string, std::string>> actor_keys;
  // Each key under its runtime name and its plain key id, as the account
  // service requires of an actor key map.
  constexpr std::string_view kRuntimePrefix = "actor-runtime:";
  for (const auto& [id, key] : services.actor_attestation_keys()) {
    const std::string text = quillmarsh::base64_encode(std::span<const std::uint8_t>(key));
    const std::string plain = id.starts_with(kRuntimePrefix) ? id.substr(kRuntimePrefix.size()) : id;
    actor_keys.emplace_back(plain, text);
    actor_keys.emplace_back(std::string(kRuntimePrefix) + plain, text);
  }
  // The sibling application, installed in a folder of its own as another
  // product is, and admitted by the account service as the sibling.
  const fs::path installed_sibling =
      install_program(bin / "quillmarsh-stand-in-chatterly", root / "local" / "Programs" / "Chatterly");
  const qt::DesktopInstallation installation =
      qt::write_desktop_installation(root, bin, unix_now(),
                                     {userauth, actor, tpm->tcti(), installed_desktop, "local", kept_nonce(root, "installation-nonce"),
                                      guard_socket.string(), actor_keys, actor_keys.front().first,
                                      services.userauth_receipt_key(), qt::KeyGuardProcess::user_name(::getuid()),
                                      installed_sibling});
  std::fprintf(stderr, "quillmarsh-dev-stack: the sibling application is %s\n", installed_sibling.c_str());
  services.publish_bootstrap(qt::read_file_text(installation.bootstrap_document));

  std::vector<std::string> environment = installation.environment();
  std::string why_not;
  const auto folders = make_program_folders(root, why_not);
  if (!folders) return fail(why_not);
  // A runtime folder of its own in /tmp goes with the run, once every
  // program that listens there has ended (they end before this does).
  struct RemovedAtEnd {
    fs::path folder;
    ~RemovedAtEnd() {
      std::error_code ignored;
      if (!folder.empty()) fs::remove_all(folder, ignored);
    }
  } runtime_outside{folders->runtime == root / "run" ? fs::path() : folders->runtime};
  for (auto& line : folders->environment()) environment.push_back(std::move(line));
  // The programs inherit the run's session bus with its Secret Service; it
  // is named among their lines too, so that a program started beside the
  // window with them (by a test, or a second start) reaches the same
  // credentials.
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + secrets->bus_address());
  // The sockets the stack names (the broker helper's) are the programs'.
  ::setenv("XDG_RUNTIME_DIR", folders->runtime.c_str(), 1);
  std::fprintf(stderr, "quillmarsh-dev-stack: the programs' home is %s, their runtime folder %s\n",
               folders->home.c_str(), folders->runtime.c_str());
  // The test protected helper keeps its host key in the stack's TPM, under
  // the installation folder, and answers every use as the person at this
  // stack would be asked to (QM_TEST_HELPER_PRESENCE: "approve" unless the
  // stack is started with another answer, "decline" when every use is
  // refused).
  const fs::path helper_keys = root / "test-helper-keys";
  fs::create_directories(helper_keys);
  fs::permissions(helper_keys, fs::perms::owner_all, fs::perm_options::replace);
  // The helper is started with an environment of the desktop's making, so
  // its settings are the file beside it.
  const char* presence = std::getenv("QM_TEST_HELPER_PRESENCE");
  const std::string helper_answer = presence != nullptr ? presence : approvals->word == "deny-all" ? "decline" : "approve";
  if (const fs::path test_helper = program_folder / "quillmarsh-test-p256-helper"; fs::exists(test_helper)) {
    qt::write_file(fs::path(test_helper).concat(".script"), "QM_TEST_HELPER_KEY_FOLDER=" + helper_keys.string() +
                                                                "\nQM_TEST_HELPER_TCTI=" + tpm->tcti() +
                                                                "\nQM_TEST_HELPER_PRESENCE=" + helper_answer + "\n");
  }
  // No accessibility bus is started for the window: nothing may outlive it.
  environment.push_back("NO_AT_BRIDGE=1");
  environment.push_back("GTK_A11Y=none");

  // The programs' keys are the key guard's, which asks the stack's
  // authority: the account service registers its own process's agent with
  // it before it serves, and the desktop its agent for each helper it
  // starts, before the helper begins.
  environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + authority->bus_address());
  Child account_service({installation.account_service.string(), "--serve-installed"}, environment);
  if (!account_service.started()) return fail("the account service could not be started");
  wait_for_account_service_pipe(installation, account_service);

  const auto broker_helper = start_broker_helper(installation, environment);

  std::string environment_lines;
  for (const auto& line : environment) environment_lines += line + "\n";
  qt::write_file(root / "dev-stack.environment", environment_lines);
  std::vector<std::string> args{installed_desktop.string()};
  args.insert(args.end(), desktop_args.begin(), desktop_args.end());
  std::fprintf(stderr, "quillmarsh-dev-stack: authentication service %s, actor service %s, TPM %s\n",
               userauth.c_str(), actor.c_str(), tpm->tcti().c_str());
  Child desktop(args, environment);
  if (!desktop.started()) return fail("the desktop could not be started");

  std::optional<int> code;
  while (!(code = desktop.finished()) && g_stop_signal == 0) {
    if (auto ended = account_service.finished()) {
      std::fprintf(stderr, "quillmarsh-dev-stack: the account service ended with %d\n", *ended);
      break;
    }
    if (output_reader_gone()) {
      std::fputs("quillmarsh-dev-stack: the reader of this stack's output is gone; ending\n", stderr);
      g_stop_signal = SIGPIPE;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // A desktop that a signal ended on its own (a crash: the engine's checks
  // end it with a trap, a bad access with a segmentation fault) leaves only
  // the shell's "Error 1xx" otherwise: the person is told what happened.
  // The terminal's own signals (Ctrl+C's interrupt, its hang-up) reach every
  // process of its foreground group, this stack with the desktop: a desktop
  // they ended was stopped with the stack, whether or not the stack's own
  // signal has arrived by the time its loop sees the desktop gone (another
  // thread of the stack may take it), and nothing crashed. The stack ends as
  // on its own signal.
  if (code && g_stop_signal == 0) {
    if (auto signal = desktop.ended_by_signal()) {
      if (*signal == SIGINT || *signal == SIGHUP) {
        g_stop_signal = *signal;
      } else {
        std::fprintf(stderr,
                     "quillmarsh-dev-stack: the desktop ended by signal %d (%s), not by closing its window: it "
                     "crashed, and what it wrote just before is above\n",
                     *signal, ::strsignal(*signal));
      }
    }
  }
  // A question still on the terminal has no one to answer for any more.
  terminal.end();
  // Everything ends in the reverse order of its start.
  desktop.stop();
  if (broker_helper) broker_helper->stop();
  account_service.stop();
  if (!code) code = desktop.finished();
  if (g_stop_signal != 0) return 128 + g_stop_signal;
  return code.value_or(1);
}

}  // namespace

// A normal user's stack runs in a user namespace of its own, in which that
// user is the administrator (uid and gid 0 stand for the user's own). There
// the stack's installation folder is owned by the administrator, as an
// installed program's folder is, so the custody policy the programs check
// holds for the stack's own installation, with the check itself unchanged.
// Nothing outside changes: the namespace's administrator holds no right on
// the system the user lacks. Called before any thread starts.
void enter_own_user_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) return;
  const auto write_text = [](const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  };
  if (::unshare(CLONE_NEWUSER) != 0 || !write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    std::fprintf(stderr,
                 "quillmarsh-dev-stack: this system gives no user namespace, so the installation folder is not owned "
                 "by an administrator and protected activation stays unavailable (the custody policy's sentence)\n");
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: quillmarsh-dev-stack <installation folder> <folder of the built programs> [desktop arguments...]\n",
               stderr);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = remember_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  enter_own_user_namespace();
  try {
    return run(fs::absolute(argv[1]), fs::canonical(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
