// The registry values of the URL-scheme handler and the logon Run value, read
// from where this desktop stands them: the scheme's default handler in the
// desktop environment's application database, and the XDG autostart entries.

#include <gio/gio.h>

#include <memory>
#include <vector>

#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/known_folders.hpp"
#include "quillmarsh/platform/registry.hpp"

namespace quillmarsh::platform {
namespace {

constexpr std::string_view kClassesPrefix = "HKCU\\Software\\Classes\\";
constexpr std::string_view kCommandSuffix = "\\shell\\open\\command";
constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// A desktop entry is a few lines; anything past this is not one.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lowered(text.substr(0, prefix.size())) == ascii_lowered(prefix);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a shorter text the subtraction would wrap and substr would
  // throw.
  return text.size() >= suffix.size() &&
         ascii_lowered(text.substr(text.size() - suffix.size())) == ascii_lowered(suffix);
}

// The scheme of a URL-scheme command key, lower case; none for another key
// or a name that is no URL scheme.
std::optional<std::string> scheme_of_command_key(std::string_view key) {
  if (!starts_with_ignoring_case(key, kClassesPrefix) || !ends_with_ignoring_case(key, kCommandSuffix)) {
    return std::nullopt;
  }
  // The prefix ends with a backslash and the suffix begins with one, so
  // HKCU\Software\Classes\shell\open\command passes both tests by sharing it. The length check
  // stops the subtraction below from wrapping on such a key, and by refusing equality too it
  // ensures scheme[0] is a real character.
  if (key.size() <= kClassesPrefix.size() + kCommandSuffix.size()) return std::nullopt;
  std::string scheme =
      ascii_lowered(key.substr(kClassesPrefix.size(), key.size() - kClassesPrefix.size() - kCommandSuffix.size()));
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return std::nullopt;
  // A backslash is not in the allowed set, so a deeper key such as Classes\a\b\shell\open\command
  // is refused here too.
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return scheme;
}

// A value shown as the registry query tool prints it and read back by the
// same parser as the tool's output.
Result<std::string, RegistryErrc> as_registry_prints(std::string_view key, std::string_view name,
                                                     std::string_view command) {
  return parse_reg_query_output("\r\n" + std::string(key) + "\r\n    " + std::string(name) + "    REG_SZ    " +
                                std::string(command) + "\r\n\r\n");
}

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};

Result<std::string, RegistryErrc> scheme_handler_command(const std::string& scheme) {
  const std::string type = "x-scheme-handler/" + scheme;
  // FALSE accepts a default handler even if it does not declare that it takes URIs. The call hands
  // over a reference, which the unique_ptr drops.
  std::unique_ptr<GAppInfo, GObjectUnref> handler(g_app_info_get_default_for_type(type.c_str(), FALSE));
  if (!handler) return unexpected(RegistryErrc::unavailable);
  // The string belongs to handler, so handler must stay alive until render_exec_line has made its
  // own copy.
  const char* exec = g_app_info_get_commandline(handler.get());
  if (exec == nullptr) return unexpected(RegistryErrc::invalid);
  return render_exec_line(exec);
}

// $XDG_CONFIG_HOME, else ~/.config, then each absolute folder of
// $XDG_CONFIG_DIRS, else /etc/xdg; relative entries are ignored, as the
// base-directory rules ask.
std::vector<std::string> config_folders() {
  std::vector<std::string> folders;
  auto home_config = environment_variable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME counts as unset and falls through to the home folder. If that is
  // unknown too, only the system folders are searched.
  if (home_config && is_absolute_path(*home_config)) {
    folders.push_back(*home_config);
  } else if (auto home = home_folder()) {
    folders.push_back(join_path(*home, ".config"));
  }
  std::vector<std::string> system;
  const std::string listed = environment_variable("XDG_CONFIG_DIRS").value_or("");
  // dirs only points into listed, which therefore has to be a named string that outlives the loop.
  std::string_view dirs = listed;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // With no colon left, substr above took the whole rest, and emptying dirs ends the loop.
    // "/a:b:/c" yields /a and /c, as b is relative.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (is_absolute_path(dir)) system.emplace_back(dir);
  }
  // The fallback also applies when the variable is set but holds no absolute folder.
  if (system.empty()) system.emplace_back("/etc/xdg");
  folders.insert(folders.end(), system.begin(), system.end());
  return folders;
}

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// The command of one autostart entry's bytes; unavailable when the entry
// is hidden or turned off.
Result<std::string, RegistryErrc> autostart_command(std::string_view bytes) {
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr)) {
    return unexpected(RegistryErrc::invalid);
  }
  constexpr const char* kGroup = "Desktop Entry";
  // Reads a boolean key, giving absent when the key is missing or its value is no boolean, such as
  // "yes". GLib returns FALSE in those cases as well, so only the error tells them from a real
  // false.
  auto flag = [&](const char* key, bool absent) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file.get(), kGroup, key, &error);
    if (error != nullptr) {
      g_error_free(error);
      return absent;
    }
    return value != FALSE;
  };
  // The defaults mean that an entry with neither key is active.
  if (flag("Hidden", false) || !flag("X-GNOME-Autostart-enabled", true)) return unexpected(RegistryErrc::unavailable);
  char* exec = g_key_file_get_string(file.get(), kGroup, "Exec", nullptr);
  if (exec == nullptr) return unexpected(RegistryErrc::invalid);
  auto rendered = render_exec_line(exec);
  // rendered owns its text, so the GLib string can go before the return.
  g_free(exec);
  return rendered;
}

// Turns the value name into a file name and looks for it under autostart in each config folder, in
// order of precedence. Only a file that is not found lets the search go on.
Result<std::string, RegistryErrc> run_value_command(std::string_view value_name) {
  auto entry = autostart_entry_name(value_name);
  if (!entry) return unexpected(RegistryErrc::unavailable);
  for (const std::string& folder : config_folders()) {
    const std::string path = join_path(join_path(folder, "autostart"), *entry);
    auto bytes = read_file(path, kMaxEntryBytes);
    if (!bytes) {
      if (bytes.error().code == PlatformErrc::not_found) continue;
      // There, but not an entry this reader will take (a link, a folder,
      // too large): the first entry of the name decides, so nothing behind
      // it may stand in.
      return unexpected(RegistryErrc::invalid);
    }
    // Returned whatever the outcome: a user's entry with Hidden=true gives unavailable and so
    // masks an active entry of the same name in /etc/xdg.
    return autostart_command(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return unexpected(RegistryErrc::unavailable);
}

}  // namespace

// Splits the line by shell quoting rules and rebuilds it in the form of a registry command, with
// the program always in quotes: /opt/q/app --open %u becomes "/opt/q/app" --open "%1".
Result<std::string, RegistryErrc> render_exec_line(std::string_view exec) {
  // A line break would split the value line that as_registry_prints builds, and a NUL would cut
  // the text short at c_str().
  if (exec.find_first_of("\r\n") != std::string_view::npos || exec.find('\0') != std::string_view::npos) {
    return unexpected(RegistryErrc::invalid);
  }
  const std::string line(exec);
  gchar** argv = nullptr;
  gint argc = 0;
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) return unexpected(RegistryErrc::invalid);
  std::unique_ptr<gchar*, decltype(&g_strfreev)> owned(argv, &g_strfreev);
  // A quoted empty word, as in '' --open, parses as an argument but names no program.
  if (argc < 1 || argv[0][0] == '\0') return unexpected(RegistryErrc::invalid);
  gint program = 0;
  // When the first word is the session launcher and the second is another program in the same
  // folder, the launcher is left out and the second word becomes the program. Both paths must be
  // absolute; otherwise the first word stays the program.
  if (argc >= 2 && is_absolute_path(argv[0]) && path_file_name(argv[0]) == kSessionLauncherName &&
      is_absolute_path(argv[1]) && path_parent(argv[1]) == path_parent(argv[0]) &&
      path_file_name(argv[1]) != kSessionLauncherName) {
    program = 1;
  }
  std::string command = "\"" + std::string(argv[program]) + "\"";
  for (gint i = program + 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    command += ' ';
    // Only a whole argument is translated; --url=%u or %U is copied as it stands.
    if (argument == "%u") {
      // An empty argument needs the quotes too, or it would vanish from the command and shift
      // those after it.
      command += "\"%1\"";
    } else if (argument.empty() || argument.find_first_of(" \t") != std::string_view::npos) {
      command += "\"" + std::string(argument) + "\"";
    } else {
      command += argument;
    }
  }
  return command;
}

// Maps a Run value name to its entry's file name: "My App" gives my-app.desktop, and so does
// "my-app". Refusing a slash and a leading dot keeps the name a plain file directly inside the
// autostart folder.
std::optional<std::string> autostart_entry_name(std::string_view run_value_name) {
  if (run_value_name.empty() || run_value_name.front() == '.') return std::nullopt;
  std::string name;
  for (char c : run_value_name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ' ';
    if (!ok) return std::nullopt;
    name += c == ' ' ? '-' : ascii_lower(c);
  }
  return name + ".desktop";
}

Result<std::string, RegistryErrc> DesktopEnvironmentRegistry::query_value(
    std::string_view key_path, std::optional<std::string_view> value_name) const {
  // No value name asks for a key's default value, which is answered only for scheme command keys;
  // a named value is answered only under the Run key. Other combinations are unavailable.
  if (!value_name) {
    auto scheme = scheme_of_command_key(key_path);
    if (!scheme) return unexpected(RegistryErrc::unavailable);
    auto command = scheme_handler_command(*scheme);
    if (!command) return unexpected(command.error());
    return as_registry_prints(key_path, "(Default)", *command);
  }
  // Apart from letter case the path must match exactly, so a trailing backslash or a subkey is not
  // recognised.
  if (ascii_lowered(key_path) != ascii_lowered(kRunKey)) return unexpected(RegistryErrc::unavailable);
  auto command = run_value_command(*value_name);
  if (!command) return unexpected(command.error());
  return as_registry_prints(key_path, *value_name, *command);
}

// Has no error path of its own: lookups happen in query_value, which reports their failures call
// by call.
PlatformResult<std::unique_ptr<RegistryReader>> current_user_registry() {
  return std::unique_ptr<RegistryReader>(std::make_unique<DesktopEnvironmentRegistry>());
}

}  // namespace quillmarsh::platform
