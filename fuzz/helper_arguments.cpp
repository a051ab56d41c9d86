// Reads arbitrary bytes as the command line of the broker helper, of the
// custody helper and of the account service (arguments split at zero
// bytes), run through each program's own entry, and as the key guard's
// command line. The command lines that start a service or provision an
// installation are left out: they serve a pipe or write the evidence file
// where their arguments say. Every other command line must fail with the
// helper's one failure line on standard error and nothing written to
// standard output. Both are caught in scratch files while a helper runs;
// the sanitizers' reports keep the real standard error, so a fault or a
// stall inside a helper is still reported where the run shows it.
//
// The account service is judged by its entry's rules, written here: no
// installation lies beside this program, so nothing serves; a command line
// ends with exit code 1, nothing on standard output and one line on standard
// error, its mode's prefix and a reason; a command line that names no mode
// it has (or that is not text) is refused in the service's own sentence,
// which also lands as the last line of its start-up log under the local
// application data. Whether an argument is text is judged by the target's
// own UTF-8 decoder (fuzz/text_rules.hpp), with seeds on each bound of a
// scalar's forms and one past it. The continuity modes are the
// installation-continuity target's.
//
// The same bytes are then the start-up log as the desktop reads it where no
// service serves its pipe, by the reading's rules written here: a start that
// ended before it served is told only from a log that ends with a line feed,
// its last line "[", a time, "] " and the service's message; the time is
// given back in UTC with its offset written "+00:00"; the message as a
// person may read it (UTF-8, no control character, at most 512 bytes and an
// ellipsis), the line's own where that is printable ASCII of at most 512
// bytes. The refusal the service's entry logged a moment ago is told so.

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/entry.hpp"
#include "core/account_service/startup_log.hpp"
#include "base/time/clock.hpp"
#include "broker-helper/src/entry.hpp"
#include "custody-helper/src/entry.hpp"
#include "fuzz/command_line.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"
#include "quillmarsh/platform/key_guard.hpp"

namespace {

using quillmarsh::fuzz::check;
using quillmarsh::fuzz::split_arguments;


// Standard output and standard error go to scratch files while a helper
// runs; what reached each is given back.
class Captured {
 public:
  Captured() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    check(out_ != nullptr && err_ != nullptr);
    saved_err_ = ::dup(STDERR_FILENO);
    saved_out_ = ::dup(STDOUT_FILENO);
    check(saved_err_ >= 0 && saved_out_ >= 0);
    check(::dup2(::fileno(err_), STDERR_FILENO) >= 0 && ::dup2(::fileno(out_), STDOUT_FILENO) >= 0);
  }
  ~Captured() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_err_, STDERR_FILENO);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::close(saved_err_);
    ::close(saved_out_);
    std::fclose(out_);
    std::fclose(err_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::string out() { return text_of(stdout, out_); }
  std::string err() { return text_of(stderr, err_); }

 private:
  static std::string text_of(std::FILE* stream, std::FILE* file) {
    std::fflush(stream);
    std::string text;
    const off_t size = ::lseek(::fileno(file), 0, SEEK_END);
    check(size >= 0);
    text.resize(static_cast<std::size_t>(size));
    check(::pread(::fileno(file), text.data(), text.size(), 0) == size);
    return text;
  }

  int saved_err_ = -1;
  int saved_out_ = -1;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

// A pipe no service serves.
constexpr std::string_view kNoService = "quillmarsh-fuzz-no-service-serves-this-pipe";

// One line: the helper's failure prefix, a sentence, a line feed.
bool one_failure_line(const std::string& text, std::string_view prefix) {
  return text.size() > prefix.size() + 1 && text.starts_with(prefix) && text.find('\n') == text.size() - 1;
}

// The account service's local application data: a folder of the run's own,
// whose folders stay between inputs (only its files go).
const quillmarsh::fuzz::ScratchFolder& local_app_data() {
  static const quillmarsh::fuzz::ScratchFolder folder;
  return folder;
}

std::string read_log() {
  std::ifstream in(local_app_data().path("Quillmarsh/InstallerLogs/account-service-startup.log"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void account_service(const std::vector<std::string>& command_line) {
  constexpr std::string_view kServePrefix = "quillmarsh desktop account service failed: ";
  constexpr std::string_view kValidationPrefix = "authority binding validation failed: ";
  constexpr std::string_view kRefusal =
      "Windows maintenance must be performed through the installed supervised service";
  // The program's own name is not one of its arguments.
  const std::vector<std::string> args(command_line.empty() ? command_line.begin() : command_line.begin() + 1,
                                      command_line.end());
  if (!args.empty() && args[0].starts_with("--") && args[0].find("installation-continuity") != std::string::npos) return;
  local_app_data().clear_files();
  Captured captured;
  // Now, as a start logs it: the desktop takes no line from before the
  // computer started.
  const quillmarsh::ManualClock clock(quillmarsh::system_clock().now());
  const quillmarsh::account_service::EntryIo io{stdout, stderr, &clock};
  const int code = quillmarsh::account_service::run_account_service(args, {}, io);
  const std::string out = captured.out();
  const std::string err = captured.err();
  bool text = true;
  for (const auto& a : args) text = text && quillmarsh::fuzz::is_utf8(a);
  if (code == 0) {
    check(text && args.size() == 7 && args[0] == "--validate-authority-binding" && out == "authority-binding:valid\n" &&
          err.empty());
    return;
  }
  check(code == 1 && out.empty());
  const bool validating = text && !args.empty() && args[0] == "--validate-authority-binding";
  check(one_failure_line(err, validating ? kValidationPrefix : kServePrefix));
  if (!text || args.empty() || (args[0] != "--validate-authority-binding" && args[0] != "--serve-installed")) {
    check(err == std::string(kServePrefix) + std::string(kRefusal) + "\n");
    const std::string log = read_log();
    check(log.ends_with("] " + std::string(kRefusal) + "\n"));
    // No service serves the pipe: the desktop reads why the last start ended.
    auto stopped = quillmarsh::account_service::last_start_failure(kNoService);
    check(stopped && stopped->message == kRefusal && log.starts_with("[" + stopped->time + "] "));
  }
}

// The input as the start-up log, read as the desktop reads it.
void startup_log_reading(std::string_view bytes) {
  local_app_data().clear_files();
  {
    std::ofstream out(local_app_data().path("Quillmarsh/InstallerLogs/account-service-startup.log"),
                      std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto stopped = quillmarsh::account_service::last_start_failure(kNoService);
  if (!stopped) return;
  check(bytes.ends_with('\n'));
  std::string_view body = bytes.substr(0, bytes.size() - 1);
  const std::string_view line = body.substr(body.rfind('\n') == std::string_view::npos ? 0 : body.rfind('\n') + 1);
  const auto close = line.find("] ");
  check(line.starts_with('[') && close != std::string_view::npos);
  const std::string& time = stopped->time;
  check(time.size() >= 25 && time.size() <= 35 && time[4] == '-' && time[7] == '-' && time[10] == 'T' &&
        time.ends_with("+00:00"));
  const std::string& message = stopped->message;
  check(quillmarsh::fuzz::is_utf8(message) && message.size() <= 512 + 3);
  check(std::none_of(message.begin(), message.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20) || c == 0x7f;
  }));
  const std::string_view said = line.substr(close + 2);
  if (quillmarsh::fuzz::is_printable_ascii(said, 512)) check(message == said);
}

bool starts_broker_service(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--provision") != args.end()) {
    return args.size() == 5 && args[1] == "--provision";
  }
  return args.size() == 2 && args[1] == "--serve";
}

}  // namespace

// The sanitizers report on a copy of the real standard error, which the
// scratch files never replace.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("LOCALAPPDATA", local_app_data().root().c_str(), 1);
  static const int reports = ::dup(STDERR_FILENO);
  if (reports >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reports)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::vector<std::string> args = split_arguments(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!starts_broker_service(args)) {
    Captured captured;
    check(quillmarsh::broker::broker_helper_main(args) != 0);
    check(captured.out().empty());
    check(one_failure_line(captured.err(), "Quillmarsh broker helper failed: "));
  }
  // The one-use request mode reads its request from standard input.
  if (!(args.size() == 2 && args[1] == "--stdio-one-use")) {
    // No custody policy lies beside this program, so no command line gets
    // as far as a key.
    Captured captured;
    check(quillmarsh::custody_helper::run_custody_helper(args) != 0);
    check(captured.out().empty());
    check(one_failure_line(captured.err(), quillmarsh::custody_helper::kFailurePrefix));
  }
  account_service(args);
  startup_log_reading(std::string_view(reinterpret_cast<const char*>(data), size));
  // The key guard's own command line: what parses names only the options it
  // knows, each with a value.
  std::vector<char*> argv;
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  bool ok = false;
  (void)quillmarsh::platform::parse_key_guard_arguments(static_cast<int>(copies.size()), argv.data(), ok);
  if (ok) check(copies.size() % 2 == 1);
  return 0;
}
