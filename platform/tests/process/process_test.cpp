#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/tests/test_support.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// When started with QM_STDIO_HELPER set, this binary answers one frame over
// its standard streams, like a one-request helper program does.
int stdio_helper_main() {
  auto input = standard_input_stream(StreamTimeouts{5s, 5s});
  auto output = standard_output_stream(StreamTimeouts{5s, 5s});
  if (!input || !output) return 10;
  auto request = read_frame(*input, 1 << 20);
  if (!request) return 11;
  if (!expect_stream_end(*input)) return 12;
  // The shared descriptors keep their blocking mode.
  if ((::fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) != 0 || (::fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) != 0)
    return 13;
  std::vector<std::uint8_t> answer(request->begin(), request->end());
  std::reverse(answer.begin(), answer.end());
  return write_frame(*output, answer, 1 << 20) ? 0 : 14;
}

// With QM_ENDING_HELPER set: answers a frame, ends its standard output, and
// writes once more (which must reach nobody); then it stays until its input
// ends, so its reader meets the output's end while it still runs.
int ending_helper_main() {
  auto input = standard_input_stream(StreamTimeouts{30s, 30s});
  auto output = standard_output_stream(StreamTimeouts{5s, 5s});
  if (!input || !output) return 10;
  const std::vector<std::uint8_t> answer(70000, 'e');
  if (!write_frame(*output, answer, 1 << 20)) return 11;
  output->close();
  if (!end_standard_output()) return 12;
  if (::write(STDOUT_FILENO, "late", 4) != 4) return 13;
  return expect_stream_end(*input) ? 0 : 14;
}

// With QM_PROGRAM_FILE_HELPER set: notes the file it runs, says "noted",
// and once a line comes on its input says whether that file is still the
// one at its path ("kept") or not ("replaced").
int program_file_helper_main() {
  auto noted = running_program_file();
  if (!noted) return 10;
  if (::write(STDOUT_FILENO, "noted\n", 6) != 6) return 11;
  char line[16];
  if (::read(STDIN_FILENO, line, sizeof line) <= 0) return 12;
  const char* said = program_file_replaced(*noted) ? "replaced\n" : "kept\n";
  return ::write(STDOUT_FILENO, said, std::strlen(said)) > 0 ? 0 : 13;
}

[[maybe_unused]] const int stdio_helper_mode = [] {
  if (std::getenv("QM_STDIO_HELPER") != nullptr) ::_exit(stdio_helper_main());
  if (std::getenv("QM_ENDING_HELPER") != nullptr) ::_exit(ending_helper_main());
  if (std::getenv("QM_PROGRAM_FILE_HELPER") != nullptr) ::_exit(program_file_helper_main());
  return 0;
}();

// This test program started again with `variable` set, as the helper that
// variable names, its standard input and output piped (or on sockets).
PlatformResult<ChildProcess> start_this_program_as(const char* variable, ChildStdio streams = ChildStdio::pipe) {
  ::setenv(variable, "1", 1);
  SpawnRequest request(current_executable_path().value());
  request.stdin_mode = streams;
  request.stdout_mode = streams;
  request.timeouts = StreamTimeouts{5s, 5s};
  auto child = spawn_process(request);
  ::unsetenv(variable);
  return child;
}

// True once the child is gone from /proc: an unreaped child stays there as
// a zombie. The test itself never waits for it.
bool reaped_eventually(pid_t pid) {
  const std::string entry = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0 && errno == ENOENT) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(Process, FramesTravelThroughTheChildsStandardStreams) {
  // cat echoes the request frame; the end of its input ends it.
  SpawnRequest request("/bin/cat");
  request.stdin_mode = ChildStdio::pipe;
  request.stdout_mode = ChildStdio::pipe;
  request.timeouts = StreamTimeouts{5s, 5s};
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value()) << child.error().sentence();
  const std::vector<std::uint8_t> body(100000, 'r');
  ASSERT_TRUE(write_frame(child->input(), body, 1 << 25));
  child->input().close();
  auto answer = read_frame(child->output(), 1 << 25);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), body.size());
  EXPECT_TRUE(expect_stream_end(child->output()).has_value());
  EXPECT_EQ(child->wait(5s).value(), (ExitStatus{true, 0, 0}));
}

// The stdio helper, sent one frame of several buffers, answers it over its
// own standard streams (the frame turned round, so its first byte comes
// last), ends its output and exits well.
void expect_one_frame_answered(ChildProcess& child) {
  std::vector<std::uint8_t> marked(70000, 'q');  // several buffers
  marked.front() = 'a';
  ASSERT_TRUE(write_frame(child.input(), marked, 1 << 20));
  child.input().close();
  auto answer = read_frame(child.output(), 1 << 20);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), marked.size());
  EXPECT_EQ((*answer)[answer->size() - 1], 'a');
  EXPECT_TRUE(expect_stream_end(child.output()).has_value());
  EXPECT_EQ(child.wait(5s).value(), (ExitStatus{true, 0, 0}));
}

TEST(Process, AHelperAnswersOneFrameOverItsOwnStandardStreams) {
  auto child = start_this_program_as("QM_STDIO_HELPER");
  ASSERT_TRUE(child.has_value());
  expect_one_frame_answered(*child);
}

// A child's streams on sockets carry what pipes carry, both ways, ends
// included; but where any process of the user that may read this one's
// /proc entry opens a pipe's end anew there (and could write a child's
// input or read its output), a socket's end opens for nobody.
TEST(Process, AChildsSocketStreamsCarryWhatPipesDoAndOpenForNoOtherProcess) {
  for (const ChildStdio streams : {ChildStdio::pipe, ChildStdio::socket}) {
    const bool socket = streams == ChildStdio::socket;
    SCOPED_TRACE(socket ? "sockets" : "pipes");
    auto child = start_this_program_as("QM_STDIO_HELPER", streams);
    ASSERT_TRUE(child.has_value());
    for (ByteStream* end : {&child->input(), &child->output()}) {
      const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(end->native_handle());
      const int reopened = ::open(path.c_str(), (end == &child->input() ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      const int err = errno;
      if (reopened >= 0) ::close(reopened);
      EXPECT_EQ(reopened >= 0, !socket) << path;
      if (socket) {
        EXPECT_EQ(err, ENXIO);
      }
    }
    expect_one_frame_answered(*child);
  }
}

TEST(Process, AHelperEndsItsOutputBeforeItsOwnEnd) {
  auto child = start_this_program_as("QM_ENDING_HELPER");
  ASSERT_TRUE(child.has_value());
  auto answer = read_frame(child->output(), 1 << 20);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 70000u);
  // The child waits for its input to end, which has not: the end read here
  // is the one it made, and what it wrote after it went nowhere.
  EXPECT_TRUE(expect_stream_end(child->output()).has_value());
  EXPECT_FALSE(child->wait(0ms).has_value());
  child->input().close();
  EXPECT_EQ(child->wait(10s).value(), (ExitStatus{true, 0, 0}));
}

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  auto run = run_and_capture("/usr/bin/printf", {"%s|", "a b", "$HOME", ";ls", "`id`", "*"}, 1024, 5s);
  ASSERT_TRUE(run.has_value()) << run.error().sentence();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->output, "a b|$HOME|;ls|`id`|*|");
}

TEST(Process, CapturedRunGivesBothStreamsAndTheExitCode) {
  auto run = run_and_capture("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, 1024, 5s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, (ExitStatus{true, 3, 0}));
  EXPECT_EQ(run->output, "out");
  EXPECT_EQ(run->error_output, "err");

  // Standard input is the null device: cat ends at once with nothing.
  auto empty = run_and_capture("/bin/cat", {}, 1024, 5s);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->output, "");
}

TEST(Process, ChildrenGetOnlyTheirStandardStreams) {
  // A descriptor without close-on-exec, as one inherited from our own parent
  // would be (a lock file a script holds, say).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(fds[0]) + " ] || [ -e /proc/self/fd/" +
                            std::to_string(fds[1]) + " ]";
  auto run = run_and_capture("/bin/sh", {"-c", probe}, 1024, 5s);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, (ExitStatus{true, 1, 0})) << "an inherited descriptor reached the child";
}

TEST(Process, CapturedRunIsBoundedInTimeAndOutput) {
  auto start = std::chrono::steady_clock::now();
  auto slow = run_and_capture("/bin/sleep", {"10"}, 1024, 200ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().code, PlatformErrc::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto chatty = run_and_capture("/usr/bin/yes", {}, 4096, 5s);
  ASSERT_FALSE(chatty.has_value());
  EXPECT_EQ(chatty.error().code, PlatformErrc::too_large);
}

TEST(Process, ProgramsAreRefusedUnlessGivenByAbsolutePath) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    PlatformErrc code;
  };
  const Case cases[] = {
      {"cat", {}, PlatformErrc::invalid_argument},
      {"./cat", {}, PlatformErrc::invalid_argument},
      {"/nonexistent/program", {}, PlatformErrc::not_found},
      {"/bin/echo", {std::string("a\0b", 3)}, PlatformErrc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto child = spawn_process(SpawnRequest(c.program, c.args));
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, c.code);
  }
}

TEST(Process, WaitHasADeadlineAndKillEndsTheChild) {
  auto child = spawn_process(SpawnRequest("/bin/sleep", {"10"}));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait(100ms).error().code, PlatformErrc::timed_out);
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait(5s).value(), (ExitStatus{false, 0, SIGKILL}));
}

TEST(Process, ChildrenNobodyWaitsForAreStillReaped) {
  pid_t dropped = 0;
  {
    auto child = spawn_process(SpawnRequest("/bin/true"));
    ASSERT_TRUE(child.has_value());
    dropped = child->pid();
  }
  EXPECT_TRUE(reaped_eventually(dropped));

  // A child whose input is closed by dropping its handle ends on its own.
  pid_t reader = 0;
  {
    SpawnRequest request("/bin/cat");
    request.stdin_mode = ChildStdio::pipe;
    auto child = spawn_process(request);
    ASSERT_TRUE(child.has_value());
    reader = child->pid();
  }
  EXPECT_TRUE(reaped_eventually(reader));
}

TEST(Process, ExecutablePathIsTheCanonicalImage) {
  EXPECT_EQ(current_executable_path().value(), canonical_path("/proc/self/exe").value());
}

// A program tells the file it runs from another put at its path while it
// runs (as an upgrade renames its new file over the old) or from none there;
// the file left as it was is its own. Each run is a link to this test
// program in a folder beside it, so the program file itself stays.
TEST(Process, AProgramTellsTheFileItRunsFromOneReplacedOrTakenAway) {
  const std::string self = current_executable_path().value();
  const struct {
    const char* what;
    bool replace;
    bool take_away;
    std::string said;
  } cases[] = {
      {"left as it was", false, false, "noted\nkept\n"},
      {"another file renamed over it", true, false, "noted\nreplaced\n"},
      {"taken away", false, true, "noted\nreplaced\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir(std::filesystem::path(self).parent_path());
    const std::string program = dir / "program";
    ASSERT_EQ(::link(self.c_str(), program.c_str()), 0) << std::strerror(errno);
    ::setenv("QM_PROGRAM_FILE_HELPER", "1", 1);
    SpawnRequest request(program);
    request.stdin_mode = ChildStdio::pipe;
    request.stdout_mode = ChildStdio::pipe;
    request.timeouts = StreamTimeouts{30s, 5s};
    auto child = spawn_process(request);
    ::unsetenv("QM_PROGRAM_FILE_HELPER");
    ASSERT_TRUE(child);
    std::string said;
    std::array<std::uint8_t, 64> chunk{};
    while (!said.ends_with("noted\n")) {
      auto got = child->output().read_some(chunk);
      ASSERT_TRUE(got && *got > 0);
      said.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
    if (c.replace) {
      testing::write_plain(dir / "new", "another program");
      ASSERT_EQ(::rename((dir / "new").c_str(), program.c_str()), 0);
    }
    if (c.take_away) {
      ASSERT_EQ(::unlink(program.c_str()), 0);
    }
    ASSERT_TRUE(child->input().write_all(std::span<const std::uint8_t>(chunk.data(), 1)));
    child->input().close();
    for (;;) {
      auto got = child->output().read_some(chunk);
      ASSERT_TRUE(got);
      if (*got == 0) break;
      said.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
    auto status = child->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ(said, c.said);
  }
}

class WebPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in opener on PATH records what it was handed.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (bin / "opened") + "\n";
    testing::write_plain(bin / "xdg-open", script);
    ::chmod((bin / "xdg-open").c_str(), 0755);
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", ("relative:" + bin.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  std::string opened() {
    for (int i = 0; i < 500; ++i) {
      std::string text = testing::read_plain(bin / "opened");
      if (!text.empty()) return text;
      std::this_thread::sleep_for(2ms);
    }
    return {};
  }
  TempDir bin;

 private:
  std::string saved_;
};

TEST_F(WebPage, OnlyWebAddressesAreHandedToTheBrowser) {
  const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "http://", "https://a b",
                           "http://a\nb", "-h", "", "ftp://example.org/"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    EXPECT_EQ(open_web_page(url).error().code, PlatformErrc::invalid_argument);
  }
  ASSERT_TRUE(open_web_page("HTTPS://example.org/path?q=1&x=$(id)").has_value());
  EXPECT_EQ(opened(), "HTTPS://example.org/path?q=1&x=$(id)\n");
}

// The opener gets the session's variables a browser needs and nothing else
// of the program's own environment.
TEST_F(WebPage, TheOpenerGetsOnlyWhatFindsAndShowsABrowser) {
  testing::write_plain(bin / "xdg-open", "#!/bin/sh\nenv | sort > " + (bin / "opened") + "\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  ::setenv("DISPLAY", ":42", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "Test", 1);
  ::setenv("QUILLMARSH_PROGRAM_OWN", "not for the browser", 1);
  ::setenv("GIO_EXTRA_MODULES", "/somewhere", 1);
  ASSERT_TRUE(open_web_page("https://example.org/").has_value());
  const std::string seen = opened();
  ::unsetenv("QUILLMARSH_PROGRAM_OWN");
  ::unsetenv("GIO_EXTRA_MODULES");
  EXPECT_NE(seen.find("DISPLAY=:42\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("XDG_CURRENT_DESKTOP=Test\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("QUILLMARSH_PROGRAM_OWN"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("GIO_EXTRA_MODULES"), std::string::npos) << seen;
}

// The person's browser cannot start (the opener ends with a failure): the
// page is not open, and the caller is told so at once. A browser that keeps
// the opener running is a browser that opened.
TEST_F(WebPage, AnOpenerThatFailsIsAFailureAndOneStillRunningIsNot) {
  const struct {
    const char* how;
    const char* script;
    bool opened;
  } cases[] = {
      {"no browser could be started", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n", false},
      {"the browser refused to start", "#!/bin/sh\nexit 4\n", false},
      {"the browser took the page and returned", "#!/bin/sh\nexit 0\n", true},
      {"the browser runs on with the page", "#!/bin/sh\nexec sleep 30\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    testing::write_plain(bin / "xdg-open", c.script);
    ::chmod((bin / "xdg-open").c_str(), 0755);
    auto result = open_web_page("https://example.org/sign-in");
    EXPECT_EQ(result.has_value(), c.opened);
    if (!c.opened) {
      EXPECT_EQ(result.error().code, PlatformErrc::os_error);
    }
  }
}

TEST(CoreDumps, OffForTheProcessAndWhatItStarts) {
  // In a child, so the test program keeps its own limits.
  EXPECT_EQ(testing::run_in_child([] {
              if (!disable_core_dumps()) return 1;
              struct rlimit now {};
              if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) return 2;
              // A started program inherits it.
              auto run = run_and_capture("/bin/sh", {"-c", "ulimit -c; ulimit -H -c"}, 4096, std::chrono::seconds(30));
              if (!run || run->output != "0\n0\n") return 3;
              return 0;
            }),
            0);
}

TEST(Process, AChildGetsTheEnvironmentItIsGivenAndNothingElse) {
  ::setenv("QM_PARENT_ONLY", "1", 1);
  SpawnRequest request("/usr/bin/env");
  request.stdout_mode = ChildStdio::pipe;
  request.environment = std::vector<std::string>{"A=1", "B=two words"};
  auto child = spawn_process(request);
  ::unsetenv("QM_PARENT_ONLY");
  ASSERT_TRUE(child);
  std::string out;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = child->output().read_some(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(child->wait(5s)->success());
  EXPECT_EQ(out, "A=1\nB=two words\n");

  // An entry that is not NAME=value starts nothing.
  request.environment = std::vector<std::string>{"A"};
  EXPECT_EQ(spawn_process(request).error().code, PlatformErrc::invalid_argument);
}

TEST(Process, LoaderVariablesAreSeenAndANonDumpableProcessIsSealed) {
  EXPECT_EQ(testing::run_in_child([] {
              for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "GCONV_PATH"}) ::unsetenv(name);
              ::setenv("LDX", "not a loader variable", 1);
              if (environment_has_loader_variable()) return 1;
              for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "GCONV_PATH"}) {
                ::setenv(name, "", 1);
                if (!environment_has_loader_variable()) return 2;
                ::unsetenv(name);
              }
              if (::prctl(PR_GET_DUMPABLE) != 1) return 3;
              if (!make_process_non_dumpable() || ::prctl(PR_GET_DUMPABLE) != 0) return 4;
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace quillmarsh::platform
