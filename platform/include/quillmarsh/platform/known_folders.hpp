#pragma once

// The user's folders and the environment as the programs read them. The
// local application data folder comes from LOCALAPPDATA and the user's home
// from HOME, else USERPROFILE; where the desktop needs a default while
// LOCALAPPDATA is unset, it follows the XDG base directories.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace quillmarsh::platform {

enum class FolderVariableErrc {
  unset,         // the variable is not set
  empty,         // set to nothing
  not_text,      // not valid UTF-8
  not_absolute,  // not an absolute path
};

// The variable's bytes as the environment holds them, or none when unset.
std::optional<std::string> environment_variable(std::string_view name);

// LOCALAPPDATA, required to be set, text, not empty and absolute (checked in
// that order).
Result<std::string, FolderVariableErrc> local_app_data();

// HOME, else USERPROFILE: the first of them that is set and not empty, which
// must be text and absolute.
Result<std::string, FolderVariableErrc> home_folder();

// LOCALAPPDATA when it is usable; otherwise $XDG_DATA_HOME when absolute;
// otherwise the home folder's ".local/share".
Result<std::string, FolderVariableErrc> local_app_data_or_default();

}  // namespace quillmarsh::platform
