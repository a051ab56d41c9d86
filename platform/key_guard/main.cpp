// quillmarsh-key-guard: the system service that holds the machine's
// protected TPM keys (see quillmarsh/platform/key_guard.hpp).

#include <cstdio>

#include "quillmarsh/platform/key_guard.hpp"

// Turns the command line into one settings value, then hands it either to a single administrative
// task or to the service itself, and exits with the status that call returns.
int main(int argc, char** argv) {
  bool ok = false;
  const auto settings = quillmarsh::platform::parse_key_guard_arguments(argc, argv, ok);
  if (!ok) {
    // The settings are not looked at until ok is known to be true, so a command line that fails to
    // parse reaches neither branch below.
    std::fprintf(stderr,
                 "usage: quillmarsh-key-guard [--state DIR] [--socket PATH] [--tpm-tcti CONF] "
                 "[--approval-timeout SECONDS] [--max-keys COUNT] [--program-keys GROUP=PREFIX[,PREFIX...]]...\n"
                 "       quillmarsh-key-guard [--state DIR] --list-keys UID | --remove-keys UID | --remove-key UID NAME\n"
                 "       quillmarsh-key-guard [--state DIR] --same-account UID NAME [FOLDER]\n"
                 "       quillmarsh-key-guard --mark-custody-records FOLDER\n"
                 "       quillmarsh-key-guard [--state DIR] --untold-accounts FOLDER\n");
    return 2;
  }
  // Tested before serving, so a process given an administrative request returns here and never
  // goes on to run the service.
  if (settings.admin != quillmarsh::platform::KeyGuardSettings::Admin::none)
    return quillmarsh::platform::administer_key_guard(settings);
  return quillmarsh::platform::run_key_guard(settings);
}
