/*
 * Runs a key guard daemon as a child process for a test and gives clients the settings to reach
 * it. `start` fixes the configuration, `launch` turns it into a command line and waits until a
 * provider opens, and a restart launches again over the same folder. The process id is the state
 * they share: positive while there is a child to signal and reap, -1 once it is gone. Run as root,
 * the daemon gets a uid of its own; otherwise it keeps the caller's.
 */
#include "tests/support/key_guard_process.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "quillmarsh/platform/key_storage.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::testing {

// Returns nullptr when the launch fails; the destructor then ends a child that was spawned but
// never served. As root, the `folder` argument is not used.
std::unique_ptr<KeyGuardProcess> KeyGuardProcess::start(std::string program, std::filesystem::path folder,
                                                        std::string tpm_tcti, std::string bus_address,
                                                        int approval_timeout_seconds,
                                                        std::vector<std::string> extra_arguments) {
  std::unique_ptr<KeyGuardProcess> guard(new KeyGuardProcess());
  guard->program_ = std::move(program);
  if (::getuid() == 0) {
    // Readable as well: the guard flushes the folders it keeps in it, the
    // folder's own entries among them.
    guard->own_folder_ = std::make_unique<SocketFolder>("qm-guard-", 0755);
    guard->folder_ = guard->own_folder_->path();
  } else {
    guard->folder_ = std::move(folder);
  }
  guard->tpm_tcti_ = std::move(tpm_tcti);
  guard->bus_address_ = std::move(bus_address);
  guard->approval_timeout_ = approval_timeout_seconds;
  guard->extra_arguments_ = std::move(extra_arguments);
  if (!guard->launch()) return nullptr;
  return guard;
}

KeyGuardProcess::~KeyGuardProcess() { stop(SIGTERM); }

// Empty when the lookup fails or the uid has no entry. The entry's strings live in `buffer`, so
// the name is copied out before it goes.
std::string KeyGuardProcess::user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

uid_t KeyGuardProcess::guard_uid() { return ::getuid() == 0 ? kGuardUid : ::getuid(); }

bool KeyGuardProcess::launch() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  std::vector<std::string> args{program_,
                                "--state",
                                state().string(),
                                "--socket",
                                socket(),
                                "--tpm-tcti",
                                tpm_tcti_,
                                "--approval-timeout",
                                std::to_string(approval_timeout_)};
  args.insert(args.end(), extra_arguments_.begin(), extra_arguments_.end());
  if (::getuid() == 0) {
    // The guard and callers of other uids reach its state and socket
    // folders through the folder of its own.
    for (const auto& own : {state(), std::filesystem::path(socket()).parent_path()}) {
      std::filesystem::create_directories(own, ec);
      if (::chown(own.c_str(), kGuardUid, kGuardUid) != 0) return false;
    }
    std::filesystem::permissions(state(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    // A change of uid clears the parent-death signal the daemon was started
    // with: kept, a test that crashes takes its guard with it.
    args.insert(args.begin(), {"setpriv", "--reuid=" + std::to_string(kGuardUid),
                               "--regid=" + std::to_string(kGuardUid), "--clear-groups", "--pdeathsig=keep"});
  }
  // setpriv replaces itself with the guard, so this pid is the guard's own and signals reach it
  // directly.
  pid_ = spawn_test_daemon(args, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_});
  if (pid_ < 0) return false;
  // Serving once a caller's provider opens.
  auto storage = platform::make_key_storage(storage_settings());
  // 400 tries with 25 ms between them: about 10 seconds, plus the time the attempts take. On
  // giving up, `pid_` stays set so that the child can still be stopped.
  for (int i = 0; i < 400; ++i) {
    if (storage->open_provider(platform::kPlatformCryptoProvider)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Waits without a limit for the child to end. A repeated call does nothing, as `pid_` is -1 by
// then.
void KeyGuardProcess::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Gives the raw wait status, not the exit code: an exit with 3 comes back as 768, to be read with
// WIFEXITED and WEXITSTATUS. Nothing when there is no child, the wait fails or the time runs out.
std::optional<int> KeyGuardProcess::end_within(int signal, std::chrono::milliseconds within) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs.
  for (pid_t got; (got = ::waitpid(pid_, &status, WNOHANG)) != pid_;) {
    if (got < 0) {
      pid_ = -1;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // `pid_` must still be set here, or `stop` would neither kill nor reap.
      stop(SIGKILL);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return status;
}

// The old process is reaped before the new one starts, so the two never share the state folder and
// socket.
bool KeyGuardProcess::restart() {
  stop(SIGTERM);
  return launch();
}

// The new arguments replace the earlier ones and stay for later restarts.
bool KeyGuardProcess::restart(std::vector<std::string> extra_arguments) {
  extra_arguments_ = std::move(extra_arguments);
  return restart();
}

platform::KeyStorageSettings KeyGuardProcess::storage_settings() const {
  platform::KeyStorageSettings settings;
  settings.key_guard_socket = socket();
  settings.key_guard_user = user_name(guard_uid());
  return settings;
}

}  // namespace quillmarsh::testing
