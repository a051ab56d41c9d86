#pragma once

// The account service's start-up log: one line for each start that ended
// before the service served, and for each command line it refused, in the
// person's local application data folder. The service writes it; the
// desktop reads its last line where no service serves the pipe, so that the
// person reads why the service stopped rather than only that its pipe is
// not there.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/utc_time.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kStartupLogFile = "account-service-startup.log";
// The log is started afresh (the previous one kept as ".1") once a line
// would take it past this size.
inline constexpr std::size_t kStartupLogMaxBytes = 1048576;

// $LOCALAPPDATA/Quillmarsh/InstallerLogs; none where LOCALAPPDATA is not set.
std::optional<std::string> startup_log_folder();

// "[time] message" and a line feed, each carriage return and line feed of
// the message a blank.
std::string startup_log_line(std::string_view message, UtcTime at);

struct StartFailure {
  std::string time;     // in UTC, as the service writes it
  std::string message;  // bounded, without control characters
};

// The start the log's last line tells of, where it came after the service
// last began to serve `pipe_name` (a socket of that pipe made later says it
// served since) and after the computer started; none otherwise, and none
// where the log is not a file of this user's that reads.
std::optional<StartFailure> last_start_failure(std::string_view pipe_name);

// What the person reads in place of "account-service named pipe is
// unavailable" for such a start.
std::string stopped_at_start_sentence(const StartFailure& failure);

}  // namespace quillmarsh::account_service
