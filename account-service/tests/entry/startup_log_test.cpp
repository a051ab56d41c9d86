/*
 * Checks the startup log that write_startup_log keeps below the folder named by LOCALAPPDATA, and
 * which failures run_account_service records there. The fixture points that variable at a
 * temporary folder, so it must be set before a write and restored afterwards, as the environment
 * belongs to the whole process. Manual clocks make the time stamps exact. Further tests replace
 * the log with a link or a pipe while the writer is in use.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account-service/src/entry.hpp"
#include "base/time/rfc3339.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;

class StartupLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the pointer from getenv may not survive the setenv
    // that follows.
    if (const char* old = std::getenv("LOCALAPPDATA")) saved_ = old;
    ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
    // Only the path is built. The writer has to create the missing folders itself, as the first
    // test relies on.
    log_ = dir_.path() / "Quillmarsh" / "InstallerLogs" / "account-service-startup.log";
  }
  // An unset variable is removed again rather than set to an empty string, which later tests could
  // tell apart.
  void TearDown() override {
    if (saved_) {
      ::setenv("LOCALAPPDATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
  }
  // Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir dir_;
  std::optional<std::string> saved_;
  fs::path log_;
};

TEST_F(StartupLog, OneLinePerFailureWithItsTime) {
  ManualClock clock(*parse_rfc3339("2025-03-01T10:20:30Z"));
  // The carriage return and the line feed become one space each, hence the two spaces expected
  // below; a message can never spread over two lines.
  write_startup_log("first\r\nline", clock);
  clock.advance(std::chrono::milliseconds(250));
  write_startup_log("second", clock);
  // The fraction appears only when it is not zero: none at first, then .250 after the clock moves
  // on.
  EXPECT_EQ(read(log_), "[2025-03-01T10:20:30+00:00] first  line\n[2025-03-01T10:20:30.250+00:00] second\n");
}

TEST_F(StartupLog, StartsAFreshFileAtItsCap) {
  ManualClock clock(*parse_rfc3339("2025-03-01T10:20:30Z"));
  fs::create_directories(log_.parent_path());
  // Leaves room for 10 bytes. The next line takes 41: 28 for the bracketed time and its space, 12
  // for the text and 1 for the newline. So the full file moves to ".1" and the line starts a new
  // one.
  std::ofstream(log_, std::ios::binary) << std::string(kStartupLogMaxBytes - 10, 'x');
  write_startup_log("past the cap", clock);
  EXPECT_EQ(read(log_), "[2025-03-01T10:20:30+00:00] past the cap\n");
  EXPECT_EQ(fs::file_size(log_.string() + ".1"), kStartupLogMaxBytes - 10);
}

TEST_F(StartupLog, NeverWritesThroughALinkEvenWhenTheLogIsSwappedForOne) {
  // Another process of the user keeps swapping the log for a link to a file
  // of its choosing; no line may land in that file.
  ManualClock clock(*parse_rfc3339("2025-03-01T10:20:30Z"));
  fs::create_directories(log_.parent_path());
  const fs::path victim = dir_.path() / "victim";
  std::ofstream(victim, std::ios::binary) << "untouched";
  std::atomic<bool> done{false};
  // Renaming replaces the log in one step, so the writer may meet a link at any moment. Errors are
  // ignored because the two threads constantly remove each other's files. No ASSERT may stand
  // before the join: leaving the scope with a running thread would end the process.
  std::thread swapper([&] {
    const fs::path link = log_.string() + ".link";
    while (!done) {
      std::error_code ec;
      fs::create_symlink(victim, link, ec);
      fs::rename(link, log_, ec);
      std::this_thread::yield();
      fs::remove(log_, ec);
    }
  });
  for (int i = 0; i < 3000; ++i) write_startup_log("line", clock);
  done = true;
  // Joined before the victim is read and before the pipe is made, so nothing alters the log path
  // behind those checks.
  swapper.join();
  EXPECT_EQ(read(victim), "untouched");
  // A FIFO in its place neither blocks nor is written.
  std::error_code ec;
  // The writer may have left a regular file here, and mkfifo fails on an existing name.
  fs::remove(log_, ec);
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
  // An ordinary open for writing would wait for a reader, and this test has none, so it would hang
  // here.
  write_startup_log("not into a pipe", clock);
  EXPECT_EQ(fs::status(log_).type(), fs::file_type::fifo);
}

TEST_F(StartupLog, NothingWithoutTheFolderVariable) {
  ::unsetenv("LOCALAPPDATA");
  write_startup_log("lost", system_clock());
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(StartupLog, RefusedCommandLinesAreLoggedAndValidationIsNot) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ServeSettings none;
  EXPECT_EQ(run_account_service({}, none, {out, err, nullptr}), 1);
  EXPECT_EQ(run_account_service({"--serve-installed", "extra"}, none, {out, err, nullptr}), 1);
  EXPECT_EQ(run_account_service({"--validate-authority-binding"}, none, {out, err, nullptr}), 1);
  EXPECT_EQ(run_account_service({"--serve-installed\xff"}, none, {out, err, nullptr}), 1);
  const std::string log = read(log_);
  // Four runs fail but three lines are logged: the validation failure goes to the error stream
  // only.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_NE(log.find("Windows Account Service accepts only its sealed installed launch mode"), std::string::npos);
  // The stream was last written to, so it must be repositioned before it can be read.
  std::rewind(err);
  char buffer[2048] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, err);
  EXPECT_EQ(std::string(buffer, n),
            "quillmarsh desktop account service failed: Windows maintenance must be performed through the installed "
            "supervised service\n"
            "quillmarsh desktop account service failed: Windows Account Service accepts only its sealed installed "
            "launch mode\n"
            "authority binding validation failed: expected binding, Actor and Userauth public paths, each followed by "
            "its SHA-256 pin\n"
            "quillmarsh desktop account service failed: Windows maintenance must be performed through the installed "
            "supervised service\n");
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace quillmarsh::account_service
