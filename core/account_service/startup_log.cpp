#include "core/account_service/startup_log.hpp"

#include "base/time/rfc3339.hpp"
#include "core/services/core_error.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/known_folders.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::account_service {

std::optional<std::string> startup_log_folder() {
  auto root = platform::local_app_data();
  if (!root) return std::nullopt;
  return platform::join_path(platform::join_path(*root, "Quillmarsh"), "InstallerLogs");
}

std::string startup_log_line(std::string_view message, UtcTime at) {
  std::string text = "[" + format_rfc3339_utc_offset(at) + "] ";
  for (char c : message) text += (c == '\r' || c == '\n') ? ' ' : c;
  text += '\n';
  return text;
}

std::optional<StartFailure> last_start_failure(std::string_view pipe_name) {
  auto folder = startup_log_folder();
  // Only a folder no one else may write holds lines the service wrote.
  if (!folder || !platform::check_private_folder(*folder)) return std::nullopt;
  auto bytes = platform::read_file(platform::join_path(*folder, kStartupLogFile), kStartupLogMaxBytes);
  if (!bytes || bytes->empty() || bytes->back() != '\n') return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size() - 1);
  const auto begin = text.rfind('\n');
  std::string_view line = begin == std::string_view::npos ? text : text.substr(begin + 1);
  const auto close = line.find("] ");
  if (!line.starts_with('[') || close == std::string_view::npos) return std::nullopt;
  auto at = parse_rfc3339(line.substr(1, close - 1));
  // A line from before this boot tells of a start that was followed by
  // others, each with a line of its own or a service that served.
  if (!at || *at < platform::system_boot_time()) return std::nullopt;
  // The service makes its pipe's socket anew each time it begins to serve:
  // one made after the line says a later start served, and what ended that
  // one wrote nothing here.
  if (auto socket = platform::pipe_socket_path(pipe_name)) {
    if (auto made = platform::file_status(*socket); made && !(made->modified < *at)) return std::nullopt;
  }
  return StartFailure{format_rfc3339_utc_offset(*at), services::bounded_error_detail(line.substr(close + 2))};
}

std::string stopped_at_start_sentence(const StartFailure& failure) {
  return "the account service stopped as it started, at " + failure.time + ": " + failure.message;
}

}  // namespace quillmarsh::account_service
