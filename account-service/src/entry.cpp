/*
 * Picks one mode from the command line, runs it and turns the outcome into an exit code.
 * Authority-binding validation is tried first, then the continuity modes, then serving; a command
 * line that none of them takes is refused. Validation and continuity report and return on their
 * own, so only serving and refusal reach the shared tail, which writes the same message to the
 * start-up log and to standard error.
 */
#include "account-service/src/entry.hpp"

#include <filesystem>
#include <span>

#include "account-service/src/continuity.hpp"
#include "base/text/utf8.hpp"
#include "core/authority/authority_binding.hpp"
#include "core/installation/public_resources.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::account_service {

namespace {

constexpr std::string_view kServePrefix = "quillmarsh desktop account service failed: ";
constexpr std::string_view kValidationPrefix = "authority binding validation failed: ";
constexpr std::string_view kRefusal = "Windows maintenance must be performed through the installed supervised service";

// Joins prefix, message and newline first so that the whole line goes out in one write, then
// flushes it so that nothing waits in the buffer when the caller returns its exit code.
void line(std::FILE* f, std::string_view prefix, std::string_view message) {
  std::string text(prefix);
  text += message;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void write_startup_log(std::string_view message, const Clock& clock) {
  auto folder = startup_log_folder();
  if (!folder || !platform::create_directories(*folder)) return;
  const std::string path = platform::join_path(*folder, kStartupLogFile);
  const std::string text = startup_log_line(message, clock.now());

  // Bounded: a log that would grow past its cap is kept as ".1" and a new
  // one started. The log is opened once, never through a link, and only a
  // regular file of this user is written.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Only too_large leads to a new log; on any other append error the message is dropped silently.
  auto added = platform::append_to_file(path, bytes, kStartupLogMaxBytes);
  if (!added && added.error().code == platform::PlatformErrc::too_large) {
    std::error_code ec;
    // Replaces an older ".1", so one earlier log is kept at most. If the rename fails, the full
    // log is still in place and a second append would hit the cap again, hence the return.
    std::filesystem::rename(path, path + ".1", ec);
    if (ec) return;
    (void)platform::append_to_file(path, bytes, kStartupLogMaxBytes);
  }
}

int run_validate_authority_binding(const std::vector<std::string>& args, const EntryIo& io) {
  // The switch itself is args[0], so three pairs of path and pin make 1 + 6 = 7 entries.
  if (args.size() != 7) {
    line(io.err, kValidationPrefix, "expected binding, Actor and Userauth public paths, each followed by its SHA-256 pin");
    return 1;
  }
  auto binding = installation::read_pinned_release_resource(args[1], args[2]);
  if (!binding) return line(io.err, kValidationPrefix, binding.error().message), 1;
  auto actor = installation::read_pinned_release_resource(args[3], args[4]);
  if (!actor) return line(io.err, kValidationPrefix, actor.error().message), 1;
  auto userauth = installation::read_pinned_release_resource(args[5], args[6]);
  if (!userauth) return line(io.err, kValidationPrefix, userauth.error().message), 1;
  auto valid = authority::validate_authority_binding(installation::as_text(*binding), args[2],
                                                     installation::as_text(*actor), args[4],
                                                     installation::as_text(*userauth), args[6]);
  if (!valid) return line(io.err, kValidationPrefix, valid.error().message), 1;
  line(io.out, "", "authority-binding:valid");
  return 0;
}

int run_account_service(const std::vector<std::string>& args, const ServeSettings& settings, const EntryIo& io) {
  const Clock& clock = io.clock != nullptr ? *io.clock : system_clock();
  // An argument that is not text reaches no mode.
  bool text = true;
  for (const auto& a : args) text = text && is_valid_utf8(a);

  std::string message;
  if (text && !args.empty() && args[0] == "--validate-authority-binding") {
    return run_validate_authority_binding(args, io);
  }
  if (text) {
    // Is offered every textual command line, even an empty one; only when it does not report
    // handled does control go on to serving.
    auto continuity = run_installation_continuity_mode(args, io.out);
    if (!continuity) {
      line(io.err, "installation continuity preflight failed: ", continuity.error().message);
      return 1;
    }
    if (*continuity == ContinuityHandling::handled) return 0;
  }
  if (text && !args.empty() && args[0] == "--serve-installed") {
    // Any return from serve_installed counts as a failure: its message is reported and the exit
    // code is 1.
    message = serve_installed(args, settings);
  } else {
    message = std::string(kRefusal);
  }
  write_startup_log(message, clock);
  line(io.err, kServePrefix, message);
  return 1;
}

}  // namespace quillmarsh::account_service
