#pragma once

// The program's entry: one mode per start, chosen by the first argument.
//
//   --validate-authority-binding BINDING PIN ACTOR PIN USERAUTH PIN
//   --serve-installed
//   --prepare-installation-continuity / --merge-installation-continuity
//       (see continuity.hpp)
//
// Every failure is one standard-error line and exit code 1; serving failures
// and a refused command line also append one line to the start-up log.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/serve.hpp"
#include "base/time/clock.hpp"
#include "core/account_service/startup_log.hpp"

namespace quillmarsh::account_service {

struct EntryIo {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  const Clock* clock = nullptr;
};

// Appends "[time] message" (line breaks made spaces) to the start-up log in
// $LOCALAPPDATA/Quillmarsh/InstallerLogs; best effort, reports nothing.
void write_startup_log(std::string_view message, const Clock& clock);

// The authority-binding validation mode; the six values after the switch.
int run_validate_authority_binding(const std::vector<std::string>& args, const EntryIo& io);

int run_account_service(const std::vector<std::string>& args, const ServeSettings& settings, const EntryIo& io);

}  // namespace quillmarsh::account_service
