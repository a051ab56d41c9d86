#pragma once

// Per-user registry values: the command of the URL-scheme handler and the
// logon Run value. Readers give a value's text or one of two failures that
// the callers turn into their sentences: unavailable (the key or value is
// missing, or the store cannot be read) and invalid (the value is there but
// is not a non-empty REG_SZ text).
//
// On this system the values are the desktop environment's own registrations:
// the URL scheme's command is the Exec line of the desktop entry the desktop
// environment names as the scheme's handler, and a Run value is the Exec
// line of an XDG autostart entry. Each is rendered as the registry would
// hold it and shown as the registry query tool prints it, then read back
// through that tool's parser, so every store answers alike. A small
// file-backed hive stands in for both in tests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "quillmarsh/platform/error.hpp"

namespace quillmarsh::platform {

enum class RegistryErrc { unavailable, invalid };

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // value_name none: the key's default value. Key paths and value names
  // compare without regard to ASCII letter case, as the registry does.
  virtual Result<std::string, RegistryErrc> query_value(std::string_view key_path,
                                                        std::optional<std::string_view> value_name) const = 0;
};

// Reads the standard output of "reg.exe query <key> /v <name>" (or /ve): it
// must be UTF-8; lines end at a line feed (a carriage return before it is
// dropped); the first line that contains "REG_SZ" gives the text after the
// first "REG_SZ", trimmed of white space at both ends, which must not be
// empty. No such line, or an empty value, is invalid.
Result<std::string, RegistryErrc> parse_reg_query_output(std::string_view output);

// The file-backed hive. One value per line: key, value name (empty for the
// default value), type and data, separated by tabs.
class FileRegistry final : public RegistryReader {
 public:
  explicit FileRegistry(std::string hive_path) : hive_path_(std::move(hive_path)) {}

  Result<std::string, RegistryErrc> query_value(std::string_view key_path,
                                                std::optional<std::string_view> value_name) const override;

  // Stores a REG_SZ value, replacing one of the same key and name; the hive
  // is rewritten durably. Tabs or line ends in the key or name, line ends in
  // the data, and an empty key are refused (invalid_argument).
  PlatformResult<void> set_string_value(std::string_view key_path, std::optional<std::string_view> value_name,
                                        std::string_view data) const;

  const std::string& hive_path() const noexcept { return hive_path_; }

 private:
  std::string hive_path_;
};

// <local application data>/Quillmarsh/Registry/current-user.hive; not_found
// when the local application data folder is not usable.
PlatformResult<std::string> current_user_hive_path();

// An Exec line of a desktop entry as the registry holds a command: the
// program between quotation marks, then each argument separated by one
// space, the URL field code "%u" (one link, one argument) as "%1" between
// quotation marks, and any other argument as it stands, between quotation
// marks when it holds white space or is empty. The line is split as the
// desktop environment splits it when it starts the entry. Invalid: a line
// that does not split, names no program, or holds a line end.
//
// The installation's session launcher (kSessionLauncherName) only gives the
// program it starts the local application data folder a session may lack
// and then becomes that program, so a line that starts a program through the
// launcher beside it is the program's command: "D/quillmarsh-launch D/P %u"
// is rendered as "D/P %u" would be. A launcher anywhere else, or one that
// starts a program of another folder, is a program of its own and stays.
inline constexpr std::string_view kSessionLauncherName = "quillmarsh-launch";
Result<std::string, RegistryErrc> render_exec_line(std::string_view exec);

// The autostart entry that stands for a Run value: its name in lower case
// with spaces as "-", and ".desktop" ("Example Helper" is
// "example-helper.desktop"). None for a name of other characters than
// ASCII letters, digits, space, "-", "_" and ".", or one that starts with ".".
std::optional<std::string> autostart_entry_name(std::string_view run_value_name);

// The desktop environment's registrations of the current user, read as
// above. It answers two keys:
//  - "HKCU\Software\Classes\<scheme>\shell\open\command", default value:
//    the Exec line of the default handler of "x-scheme-handler/<scheme>", as
//    the desktop environment's application database resolves it (the
//    mimeapps.list files in their order, then the installed entries that
//    declare the type);
//  - "HKCU\Software\Microsoft\Windows\CurrentVersion\Run", a named value:
//    the Exec line of the autostart entry of that name, the first found in
//    $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) and then in each
//    folder of $XDG_CONFIG_DIRS (else /etc/xdg) as "autostart/". An entry
//    that is hidden or turned off ("Hidden=true",
//    "X-GNOME-Autostart-enabled=false") hides those behind it and is
//    unavailable, as the desktop environment then starts nothing.
// Anything else, and a handler or entry that is not there, is unavailable;
// an entry that cannot be read as a desktop entry, or has no Exec line, is
// invalid.
class DesktopEnvironmentRegistry final : public RegistryReader {
 public:
  Result<std::string, RegistryErrc> query_value(std::string_view key_path,
                                                std::optional<std::string_view> value_name) const override;
};

// The registry of the current user: the desktop environment's registrations.
PlatformResult<std::unique_ptr<RegistryReader>> current_user_registry();

}  // namespace quillmarsh::platform
