// Reads arbitrary bytes as the command line of the broker helper and of the
// custody helper (arguments split at zero bytes), run through each helper's
// own entry. The command lines that start a service or provision an
// installation are left out: they serve a pipe or write the evidence file
// where their arguments say. Every other command line must fail with the
// helper's failure line and nothing written to standard output. Both write
// their failure line to standard error, which is silenced while they run.

#include <fcntl.h>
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

namespace {

using quillmarsh::fuzz::check;
using quillmarsh::fuzz::split_arguments;


// Standard error and standard output go to a scratch file while a helper
// runs; what reached standard output is given back.
class Captured {
 public:
  Captured() {
    std::fflush(stdout);
    std::fflush(stderr);
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    out_ = std::tmpfile();
    check(null_ >= 0 && out_ != nullptr);
    saved_err_ = ::dup(STDERR_FILENO);
    saved_out_ = ::dup(STDOUT_FILENO);
    check(saved_err_ >= 0 && saved_out_ >= 0);
    check(::dup2(null_, STDERR_FILENO) >= 0 && ::dup2(::fileno(out_), STDOUT_FILENO) >= 0);
  }
  ~Captured() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_err_, STDERR_FILENO);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::close(saved_err_);
    ::close(saved_out_);
    ::close(null_);
    std::fclose(out_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  off_t written() {
    std::fflush(stdout);
    return ::lseek(::fileno(out_), 0, SEEK_END);
  }

 private:
  int null_ = -1;
  int saved_err_ = -1;
  int saved_out_ = -1;
  std::FILE* out_ = nullptr;
};

bool starts_broker_service(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--provision") != args.end()) {
    return args.size() == 5 && args[1] == "--provision";
  }
  return args.size() == 2 && args[1] == "--serve";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::vector<std::string> args = split_arguments(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!starts_broker_service(args)) {
    Captured captured;
    check(quillmarsh::broker::broker_helper_main(args) != 0);
    check(captured.written() == 0);
  }
  // The one-use request mode reads its request from standard input.
  if (!(args.size() == 2 && args[1] == "--stdio-one-use")) {
    // No custody policy lies beside this program, so no command line gets
    // as far as a key.
    Captured captured;
    check(quillmarsh::custody_helper::run_custody_helper(args) != 0);
    check(captured.written() == 0);
  }
  return 0;
}
