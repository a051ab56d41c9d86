#pragma once

// An installed desktop whose foreground program is the command runner: it
// runs one portable-key command per start, as the installed desktop would,
// and starts the real custody helper beside it (vault keys in the suite's
// swtpm). The portable key commands' tests install one; the two-profile
// transfer installs two side by side.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/custody/custody_policy.hpp"
#include "core/installation/helper_response.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/custody_installation.hpp"
#include "tests/support/installed_digest.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::desktop::runner_fixture {

namespace fs = std::filesystem;

inline std::string sha256_file(const fs::path& p) {
  return quillmarsh::testing::installed_sha256(p.string());
}

inline void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// What one command printed: "ok" or not on the first line, then its JSON.
struct Answer {
  bool ok = false;
  std::string text;  // JSON text: the result, or the error string
  // The error sentence (the JSON string's content).
  std::string sentence() const {
    auto v = json::parse(text);
    return v && v->is_string() ? v->as_string() : "<not a sentence: " + text + ">";
  }
  json::Value value() const {
    auto v = json::parse(text);
    return v ? *v : json::Value();
  }
};

// The arguments of a device transfer's import: the frames and codes given
// to its preview (`transfer`), and what the person accepts of the preview
// (`preview`, the preview command's answer) as it showed it, every
// acknowledgement it asked for and its confirmation text typed exactly.
inline json::Value import_arguments(json::Value::Object transfer, const json::Value& preview) {
  const json::Value& comparison = *preview.find("comparison");
  transfer.insert_or_assign("expectedReplicationId", *preview.find("replicationId"));
  transfer.insert_or_assign("expectedEnvelopeSha256", *preview.find("envelopeSha256"));
  transfer.insert_or_assign("expectedDescriptor", *comparison.find("descriptor"));
  transfer.insert_or_assign("expectedComparisonHash", *comparison.find("comparisonHash"));
  transfer.insert_or_assign("acknowledgements", *comparison.find("requiredAcknowledgements"));
  transfer.insert_or_assign("confirmationText", *comparison.find("confirmationText"));
  return json::Value(std::move(transfer));
}

class InstalledCommandRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new quillmarsh::testing::TempDir();
    tpm_ = quillmarsh::testing::Swtpm::start(suite_dir_->path() / "tpm").release();
  }
  static void TearDownTestSuite() {
    delete tpm_;
    delete suite_dir_;
  }

  // Lays out `dir` as tests/support/custody_installation.hpp says, on the
  // suite's TPM; `desktop` is set to the installed runner.
  static void install_runner(const fs::path& dir, std::string_view identity, fs::path& desktop) {
    auto installed = quillmarsh::testing::install_custody_runner(dir, QM_BIN_DIR, identity, tpm_->tcti());
    ASSERT_TRUE(installed);
    desktop = *installed;
  }

  // One command through the installed runner, in this process's environment.
  static Answer run_runner(const fs::path& desktop, std::string_view command, std::string_view args) {
    using namespace std::chrono_literals;
    auto captured = platform::run_and_capture(desktop.string(), {std::string(command), std::string(args)},
                                              std::size_t{1} << 24, 300s);
    EXPECT_TRUE(captured);
    if (!captured) return {};
    EXPECT_EQ(captured->status.code, 0) << captured->error_output;
    const auto& out = captured->output;
    const auto newline = out.find('\n');
    Answer a;
    a.ok = out.substr(0, newline) == "ok";
    a.text = newline == std::string::npos ? "" : out.substr(newline + 1);
    while (!a.text.empty() && a.text.back() == '\n') a.text.pop_back();
    return a;
  }

  // The installed runner kept running, taking one command after another in
  // the same process (its --each-line mode), as the desktop keeps what a
  // command leaves in memory for the next. Started in this process's
  // environment; its input is closed and the program waited for when the
  // session goes.
  class RunnerSession {
   public:
    explicit RunnerSession(const fs::path& desktop) {
      using namespace std::chrono_literals;
      platform::SpawnRequest request(desktop.string(), {"--each-line"});
      request.stdin_mode = platform::ChildStdio::pipe;
      request.stdout_mode = platform::ChildStdio::pipe;
      request.stderr_mode = platform::ChildStdio::inherit;
      // A step with a sanitized helper on a loaded machine may be slow; a
      // runner that answers nothing at all still ends the test.
      request.timeouts = {300s, 30s};
      auto started = platform::spawn_process(request);
      EXPECT_TRUE(started);
      if (started) child_.emplace(std::move(*started));
    }
    RunnerSession(const RunnerSession&) = delete;
    RunnerSession& operator=(const RunnerSession&) = delete;
    ~RunnerSession() {
      using namespace std::chrono_literals;
      if (!child_) return;
      child_->input().close();
      auto ended = child_->wait(60s);
      if (!ended) {
        (void)child_->kill();
        (void)child_->wait();
      }
      EXPECT_TRUE(ended && ended->success());
    }

    Answer run(std::string_view command, std::string_view args) {
      Answer a;
      if (!child_) return a;
      std::string line = std::string(command) + " " + std::string(args) + "\n";
      if (!child_->input().write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) {
        ADD_FAILURE() << "the runner took no command";
        return a;
      }
      std::string status;
      if (!read_line(status) || !read_line(a.text)) {
        ADD_FAILURE() << "the runner gave no answer to " << command;
        return a;
      }
      a.ok = status == "ok";
      return a;
    }

   private:
    bool read_line(std::string& line) {
      for (;;) {
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
          line = buffered_.substr(0, end);
          buffered_.erase(0, end + 1);
          return true;
        }
        std::uint8_t chunk[4096];
        auto got = child_->output().read_some(chunk);
        if (!got || *got == 0) return false;
        buffered_.append(reinterpret_cast<const char*>(chunk), *got);
      }
    }

    std::optional<platform::ChildProcess> child_;
    std::string buffered_;
  };

  static inline quillmarsh::testing::TempDir* suite_dir_ = nullptr;
  static inline quillmarsh::testing::Swtpm* tpm_ = nullptr;
};

}  // namespace quillmarsh::desktop::runner_fixture
