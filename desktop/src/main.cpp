// quillmarsh-desktop: the command line is settled first (manual-update
// verification, activation links, carrier files), then the application runs.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "desktop/src/application.hpp"
#include "desktop/src/entry.hpp"
#include "desktop/src/manual_update.hpp"
#include "desktop/src/start_failure_notice.hpp"
#include "quillmarsh/platform/process.hpp"
#include "quillmarsh/platform/tpm_library_log.hpp"

namespace {

// A fault nobody handled ends the process like a runtime failure, not with a
// core dump that might hold secrets.
[[noreturn]] void end_on_fault() {
  std::fputs("Quillmarsh desktop runtime failed: unexpected internal fault\n", stderr);
  std::_Exit(quillmarsh::desktop::kExitRuntimeFailure);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(end_on_fault);
  // Sign-in tokens and keys pass through this process: no core file.
  (void)quillmarsh::platform::disable_core_dumps();
  quillmarsh::platform::silence_tpm_library_log();
  std::vector<std::string> args(argv, argv + argc);
  auto decision = quillmarsh::desktop::settle_command_line(args, quillmarsh::desktop::verify_manual_update_receipt);
  if (decision.exit_code) {
    std::fwrite(decision.standard_output.data(), 1, decision.standard_output.size(), stdout);
    std::fwrite(decision.standard_error.data(), 1, decision.standard_error.size(), stderr);
    std::fflush(stdout);
    if (*decision.exit_code != 0 && !decision.standard_error.empty()) {
      std::string sentence = decision.standard_error;
      if (sentence.ends_with('\n')) sentence.pop_back();
      quillmarsh::desktop::tell_person_of_start_failure(sentence);
    }
    return *decision.exit_code;
  }
  const int code = quillmarsh::desktop::run_desktop_application(args, std::move(decision.activations), {});
  // Command tasks may still run on their workers when the window has closed;
  // the process ends without destroying the statics they use.
  std::fflush(nullptr);
  std::_Exit(code);
}
