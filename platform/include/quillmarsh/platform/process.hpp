#pragma once

// Starting other programs. A program is started directly from its absolute
// path with the given arguments: never through a shell and never looked up
// on PATH, so no argument can change what runs. Its standard streams are
// the null device, pipes or sockets to this process, or this process's own. Every child
// is reaped: one that is neither waited for nor killed is reaped in the
// background when its ChildProcess goes, so no zombie stays behind.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/time/utc_time.hpp"
#include "quillmarsh/platform/byte_stream.hpp"
#include "quillmarsh/platform/error.hpp"

namespace quillmarsh::platform {

enum class ChildStdio {
  null_device,
  pipe,
  inherit,
  // One way, as a pipe, but a connected socket of its own: a pipe's end can
  // be opened anew through /proc/<pid>/fd by any process of the same user
  // that may read this process's entries there, a socket's cannot, so what
  // passes (a start, a request, an answer) is this process's and the
  // child's alone.
  socket,
};

struct SpawnRequest {
  explicit SpawnRequest(std::string program_path, std::vector<std::string> args = {})
      : program(std::move(program_path)), arguments(std::move(args)) {}

  std::string program;                 // absolute path
  std::vector<std::string> arguments;  // after the program's own name
  ChildStdio stdin_mode = ChildStdio::null_device;
  ChildStdio stdout_mode = ChildStdio::null_device;
  ChildStdio stderr_mode = ChildStdio::null_device;
  StreamTimeouts timeouts;  // for the pipes' reads and writes
  // The child's whole environment ("NAME=value" each) when set; this
  // process's own otherwise.
  std::optional<std::vector<std::string>> environment;
};

// "NAME=value" for each of the names that is set in this process's own
// environment, in the order given: the environment of a child that is to
// carry over only what it needs.
std::vector<std::string> environment_subset(std::initializer_list<std::string_view> names);

// Whether this process's environment names a dynamic loader variable (any
// "LD_" variable: LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...), or another
// variable the C library reads to load code (GCONV_PATH).
bool environment_has_loader_variable();

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit code when exited
  int signal = 0;       // the signal otherwise
  bool success() const noexcept { return exited && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes; a child not yet reaped is left running and reaped in
  // the background when it ends.
  ~ChildProcess();

  int pid() const noexcept { return pid_; }
  // Open only for the streams started as pipes. Closing the input (close())
  // lets the child read the end of its input.
  ByteStream& input() noexcept { return input_; }
  ByteStream& output() noexcept { return output_; }
  ByteStream& error_output() noexcept { return error_; }

  // Waits for the child to end and reaps it; timed_out (child left running)
  // when timeout passes first.
  PlatformResult<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Ends the child at once (SIGKILL); wait() then reaps it.
  PlatformResult<void> kill();

  struct Parts {
    int pid;
    int pidfd;
    ByteStream input, output, error;
  };
  explicit ChildProcess(Parts parts) noexcept;

 private:
  void abandon() noexcept;
  int pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = true;
  ByteStream input_, output_, error_;
};

// invalid_argument for a relative program or an argument holding a NUL byte;
// not_found / access_denied when the program cannot be executed.
PlatformResult<ChildProcess> spawn_process(const SpawnRequest& request);

// A program file opened once, so that the bytes a caller checks and the
// program it then starts are one and the same file, whatever is put at its
// path in between.
class ProgramFile {
 public:
  ProgramFile(ProgramFile&& other) noexcept;
  ProgramFile& operator=(ProgramFile&& other) noexcept;
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
  ~ProgramFile();

  std::uint64_t size() const noexcept { return size_; }
  // SHA-256 of the whole file, read through the open descriptor from its
  // start in pieces (no copy of the file is held), or remembered from an
  // earlier reading of this very file unchanged; too_large when it holds
  // more than max_bytes.
  PlatformResult<crypto::Sha256Digest> sha256(std::size_t max_bytes) const;

  explicit ProgramFile(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
  int descriptor() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens a program file for reading without following a link at its path:
// is_link for a symbolic link, not_regular_file for a folder or anything
// else that is not a plain file, not_found or access_denied otherwise.
PlatformResult<ProgramFile> open_program_file(std::string_view path);

// Starts the opened file itself, not whatever its path names by now;
// request.program is only the name the child is given for itself.
PlatformResult<ChildProcess> spawn_program_file(const ProgramFile& file, const SpawnRequest& request);

// Starts a program and lets it run on its own: its status is never read,
// and it is reaped in the background when it ends.
PlatformResult<void> spawn_detached(const SpawnRequest& request);

struct CapturedRun {
  ExitStatus status;
  std::string output;
  std::string error_output;
};

// Runs a program with no input, collecting its standard output and error
// (each at most max_output bytes: too_large, the child killed). A child
// still running at the deadline is killed and reaped: timed_out.
PlatformResult<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& arguments,
                                            std::size_t max_output, std::chrono::milliseconds timeout);

// This process's own standard input and output as streams, for a program
// that answers one request over them. Each stream holds a duplicate of the
// descriptor: closing it leaves fd 0 or 1 in place, and the descriptor's
// blocking mode, shared with whoever else holds it, is left unchanged.
PlatformResult<ByteStream> standard_input_stream(StreamTimeouts timeouts = {});
PlatformResult<ByteStream> standard_output_stream(StreamTimeouts timeouts = {});
// Ends this process's standard output for whoever reads it, while the process
// goes on: fd 1 then names the null device, so nothing written later reaches
// the reader and the reader sees the stream's end once every other
// descriptor of it (such as a stream above) is closed.
PlatformResult<void> end_standard_output();

// Turns core dumps off for this process and what it starts (soft and hard
// limit zero), so a crash never writes the secrets in its memory to a file.
// The process stays dumpable in the kernel's other sense: a non-dumpable
// process hides its running image from peers of its own user, and the
// account service and the desktop identify each other by that image.
PlatformResult<void> disable_core_dumps();

// Makes this process non-dumpable in the kernel's sense as well: no core
// file, no debugger and no reading of its memory or its /proc entries by
// other processes of its user. Its peers can then no longer identify it by
// its running image; only a process that has nobody to be identified by
// (the custody helper, known to its caller by the file it started) does this.
PlatformResult<void> make_process_non_dumpable();

// A program installed set-group-ID to a system group of its own runs with
// that group as its effective gid, and the key guard serves the keys it
// makes to that gid alone. `bound`: this process's image is set-group-ID and
// the process runs with the image's group as effective gid, apart from its
// real gid. `not_set_group_id`: the image carries no such bit.
// `bit_ignored`: the bit is there but the kernel did not apply it (a nosuid
// mount, no-new-privileges, a group outside the user namespace, a tracer),
// or the caller's own gid is the group, which would make the binding no one's.
enum class GroupBinding { bound, not_set_group_id, bit_ignored };
GroupBinding set_group_id_binding();

// Makes the real gid this thread's (and the threads it starts') file-system
// gid: the files the process makes belong to its user's own group, and the
// kernel lets it read its same-uid caller's /proc entry, which it refuses a
// process whose file-system gid differs from the caller's. The effective gid,
// which the key guard sees, stays.
PlatformResult<void> use_real_gid_for_files();

// The canonical path of this process's executable.
PlatformResult<std::string> current_executable_path();

// The file this process was started from: its path, and which file it was
// (device and inode). An upgrade puts another file at the path (a package
// manager renames its new file over the old one, which the process keeps
// running) or takes the file away.
struct ProgramFileIdentity {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
PlatformResult<ProgramFileIdentity> running_program_file();
// Whether the path now names another file than the one identified, or none.
bool program_file_replaced(const ProgramFileIdentity& identity);

// When the computer started, on the wall clock: what a record of an
// earlier boot is told apart by (the time asleep counts as time since).
UtcTime system_boot_time();

// Hands an http or https address to the desktop's browser (xdg-open, found
// on PATH). Any other address, or one holding spaces or control characters,
// is refused with invalid_argument and nothing is started. An opener that
// fails within kOpenerFailureGrace (no browser could be started) gives
// os_error; one still running then is taken as a browser that opened. The
// opener gets only the variables of the person's session that find and show
// a browser (PATH, HOME, the locale, the display, the XDG and desktop
// session variables, the session bus, BROWSER), none of this program's own.
inline constexpr std::chrono::milliseconds kOpenerFailureGrace{2000};
PlatformResult<void> open_web_page(std::string_view url);

}  // namespace quillmarsh::platform
