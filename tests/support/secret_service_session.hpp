#pragma once

// A private Secret Service for tests: a D-Bus session bus of our own (no
// service activation) with gnome-keyring-daemon on it, its login keyring made
// and unlocked with a throwaway password, HOME and runtime folder in a temp
// folder. Starting it points this process's session bus address at it, so it
// must be started before anything in the process touches the session bus.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::testing {

class SecretServiceSession {
 public:
  // Null when the bus or the keyring daemon cannot be started.
  static std::unique_ptr<SecretServiceSession> start();
  // The same, with the keyrings kept under `keyring_home` (made when absent)
  // instead of the temporary folder, so that what was stored outlasts the
  // session: the development stack's secrets survive a restart.
  static std::unique_ptr<SecretServiceSession> start(const std::filesystem::path& keyring_home);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  const std::string& bus_address() const { return address_; }
  // Stops the keyring daemon (the bus stays): the store becomes unreachable.
  void stop_keyring();

 private:
  SecretServiceSession() = default;
  TempDir dir_;
  // The bus's socket and the keyring daemon's runtime folder.
  SocketFolder run_{"qm-secrets-", 0700};
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace quillmarsh::testing
