// Runs the real stub as a process: whatever it is given, one line on standard
// error, nothing on standard output, exit code 1.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "p256-helper/src/report.hpp"
#include "tests/support/build_paths.hpp"

namespace {

struct StubRun {
  int exit_code;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty, just as an empty one does.
std::string slurp(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::array<char, 512> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    std::fclose(f);
  }
  return text;
}

// The shell splits `args`, so 'arbitrary text' in single quotes reaches the stub as one argument.
// Each run truncates both capture files.
StubRun run_stub(const std::string& args) {
  const std::string dir = ::testing::TempDir();
  const std::string out = dir + "/p256_out", err = dir + "/p256_err";
  const std::string cmd = std::string(QM_BIN_DIR) + "/quillmarsh-linux-protected-p256-helper " + args +
                          " </dev/null >" + out + " 2>" + err;
  const int status = std::system(cmd.c_str());
  // std::system returns a wait status, not the exit code: on Linux exit 1 arrives as 256 until
  // WEXITSTATUS extracts it. -1 marks a shell that did not exit normally.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST(ProtectedP256HelperStub, ReportsUnavailableWhateverItIsGiven) {
  for (const char* args : {"", "--protected-p256 --key-name k --digest 00", "'arbitrary text' 1 2 3"}) {
    SCOPED_TRACE(args);
    const StubRun r = run_stub(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Equality includes the final newline, so one extra byte on standard error fails.
    EXPECT_EQ(r.err, quillmarsh::p256_helper::kUnavailableLine);
  }
}

}  // namespace
