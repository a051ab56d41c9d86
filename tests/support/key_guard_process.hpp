#pragma once

// The key guard as tests run it: the built program as a real process with
// its state and socket in a folder of the test, in front of a test's TPM and
// asking the authority on the bus given. Started as its own user (uid 65534)
// when the test runs as root, as an installation runs it: its state and
// socket then lie in a short folder of their own under /tmp, which every user
// may pass through and read (the guard flushes its entries), removed with the
// object. The test's folder
// may lie in a private temporary folder (a person's TMPDIR of mode 0700) that
// no other uid can pass, and is never opened up for the guard.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::testing {

class SocketFolder;

class KeyGuardProcess {
 public:
  static constexpr uid_t kGuardUid = 65534;

  // `program` is the built quillmarsh-key-guard; `folder` is where the test
  // keeps the guard's state and socket when the guard runs as the test's own
  // uid. Null when it does not start serving.
  static std::unique_ptr<KeyGuardProcess> start(std::string program, std::filesystem::path folder, std::string tpm_tcti,
                                                std::string bus_address, int approval_timeout_seconds = 2,
                                                std::vector<std::string> extra_arguments = {});

  // The name of the account of `uid` (what an installation names as the
  // guard's user); empty when the system knows none.
  static std::string user_name(uid_t uid);
  // The user this guard runs as: kGuardUid under root, else the test's own.
  static uid_t guard_uid();
  ~KeyGuardProcess();
  KeyGuardProcess(const KeyGuardProcess&) = delete;
  KeyGuardProcess& operator=(const KeyGuardProcess&) = delete;

  std::string socket() const { return (folder_ / "run" / "socket").string(); }
  // The guard's process (its starter's, setpriv's, under root), or -1.
  pid_t pid() const { return pid_; }
  // Key storage settings that reach keys through this guard, as its user.
  platform::KeyStorageSettings storage_settings() const;
  std::filesystem::path state() const { return folder_ / "state"; }
  // The folder of one user's keys.
  std::filesystem::path user_folder(uid_t uid) const { return state() / "users" / std::to_string(uid) / "tpm"; }

  // Ends it with the signal (SIGKILL: as a crash would) and waits for it.
  void stop(int signal);
  // Signals it and waits up to `within` for it to end by itself: its wait
  // status, or nullopt when it had not ended by then (it is killed).
  std::optional<int> end_within(int signal, std::chrono::milliseconds within);
  // Starts it again on the same state; false when it does not serve.
  bool restart();
  // The same with these further arguments from now on.
  bool restart(std::vector<std::string> extra_arguments);

 private:
  KeyGuardProcess() = default;
  bool launch();

  std::string program_;
  std::filesystem::path folder_;
  // The folder of its own it was given under root (folder_), removed with it.
  std::unique_ptr<SocketFolder> own_folder_;
  std::string tpm_tcti_;
  std::string bus_address_;
  int approval_timeout_ = 2;
  std::vector<std::string> extra_arguments_;
  pid_t pid_ = -1;
};

}  // namespace quillmarsh::testing
