/*
 * Finds per-user folders from environment variables, accepting a value only when it is set, not
 * empty, valid UTF-8 and absolute, and reporting the first of these tests that fails.
 */
#include "quillmarsh/platform/known_folders.hpp"

#include <cstdlib>

#include "base/text/utf8.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::platform {

namespace {

Result<std::string, FolderVariableErrc> folder_from(std::optional<std::string> value) {
  if (!value) return unexpected(FolderVariableErrc::unset);
  if (value->empty()) return unexpected(FolderVariableErrc::empty);
  if (!is_valid_utf8(*value)) return unexpected(FolderVariableErrc::not_text);
  if (!is_absolute_path(*value)) return unexpected(FolderVariableErrc::not_absolute);
  return std::move(*value);
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string, FolderVariableErrc> local_app_data() { return folder_from(environment_variable("LOCALAPPDATA")); }

Result<std::string, FolderVariableErrc> home_folder() {
  auto home = environment_variable("HOME");
  // Only an unset or empty HOME falls back; a relative one is reported as not_absolute.
  if (!home || home->empty()) home = environment_variable("USERPROFILE");
  return folder_from(std::move(home));
}

// A source that fails for whatever reason is passed over for the next, so only the home folder's
// error reaches the caller. With the first two unusable, /home/u gives /home/u/.local/share.
Result<std::string, FolderVariableErrc> local_app_data_or_default() {
  if (auto local = local_app_data()) return local;
  if (auto data_home = folder_from(environment_variable("XDG_DATA_HOME"))) return data_home;
  auto home = home_folder();
  if (!home) return home;
  return join_path(join_path(*home, ".local"), "share");
}

}  // namespace quillmarsh::platform
