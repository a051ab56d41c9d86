#pragma once

// A private software TPM for tests: swtpm with its state in a folder the
// test owns, reached over Unix sockets (never loopback ports, which a busy
// machine can run out of). Started by the test, stopped when the object
// goes; restart() keeps the state, as a reboot keeps a real TPM's seeds.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::testing {

class Swtpm {
 public:
  // Starts swtpm with its state in `state_dir` (created when missing); null
  // when swtpm cannot be started.
  static std::unique_ptr<Swtpm> start(std::filesystem::path state_dir);
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI configuration that reaches this TPM ("swtpm:path=…").
  std::string tcti() const;
  // The TPM's command socket; its control socket is the same path with
  // ".ctrl" after it, as the swtpm TCTI expects. Both lie in a folder of
  // their own under /tmp (short enough for a socket's address), which every
  // user may pass through, and anyone may connect to them, as to a loopback
  // port: the key guard the tests start runs as a user of its own.
  const std::filesystem::path& socket() const { return socket_; }
  // How the TPM ends before a restart: after TPM2_Shutdown, as an operating
  // system shuts down, or without it, as in a power cut (which the TPM
  // counts against its dictionary-attack lockout).
  enum class End { orderly, power_cut };
  // Stops the TPM (its state stays) and starts it again on the same sockets.
  bool restart(End end = End::orderly);
  void stop();

 private:
  explicit Swtpm(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}
  bool launch();

  std::filesystem::path state_dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// Starts a program (looked up on PATH) with extra environment entries and
// the given descriptors as its standard input and output (-1: /dev/null;
// standard error always goes to /dev/null). The child is killed when this
// process ends, even when a failing test ends it abruptly, so no daemon
// outlives its test. -1 when it cannot be started.
pid_t spawn_test_daemon(std::vector<std::string> args, const std::vector<std::string>& extra_env = {},
                        int stdin_fd = -1, int stdout_fd = -1);

// A daemon started as spawn_test_daemon starts it, and the first line it
// prints on its standard output (dbus-daemon's --print-address=1 prints the
// bus's address once it listens): its pid (-1 when it did not start) and that
// line without its newline, or what came before it ended. Waits as long as
// the daemon neither prints a whole line nor ends.
struct PrintingDaemon {
  pid_t pid = -1;
  std::string line;
};
PrintingDaemon spawn_printing_daemon(std::vector<std::string> args);

// A fresh folder /tmp/<prefix>XXXXXX for sockets that other users' processes
// reach (mode 0711: they pass through, they cannot list it); empty when it
// cannot be made. A socket's address holds about a hundred bytes, so these
// stay short wherever the test's own folders lie.
std::filesystem::path make_socket_folder(const std::string& prefix);
// A connection to the Unix stream socket at `path`, reached whatever its
// length, or -1.
int connect_unix(const std::filesystem::path& path);
// Such a folder with `mode`, removed with everything in it when the object
// goes: for the sockets of programs that take only a path (a bus, a keyring
// daemon), which a long temporary folder would put past that bound.
class SocketFolder {
 public:
  explicit SocketFolder(const std::string& prefix, unsigned mode = 0711);
  ~SocketFolder();
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
// Whether a Unix stream socket at `path` takes a connection.
bool unix_socket_answers(const std::filesystem::path& path);

// A fresh private folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmarsh::testing
