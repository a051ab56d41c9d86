// Reads arbitrary bytes as the command line of the broker helper and of the
// custody helper (arguments split at zero bytes), run through each helper's
// own entry, and as the key guard's command line. The command lines that start a service or provision an
// installation are left out: they serve a pipe or write the evidence file
// where their arguments say. Every other command line must fail with the
// helper's one failure line on standard error and nothing written to
// standard output. Both are caught in scratch files while a helper runs;
// the sanitizers' reports keep the real standard error, so a fault or a
// stall inside a helper is still reported where the run shows it.

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "broker-helper/src/entry.hpp"
#include "custody-helper/src/entry.hpp"
#include "fuzz/command_line.hpp"
#include "fuzz/record_roads.hpp"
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

// One line: the helper's failure prefix, a sentence, a line feed.
bool one_failure_line(const std::string& text, std::string_view prefix) {
  return text.size() > prefix.size() + 1 && text.starts_with(prefix) && text.find('\n') == text.size() - 1;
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
