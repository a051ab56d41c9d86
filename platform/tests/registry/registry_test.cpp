/*
 * Checks that one kind of question, a registry key plus an optional value name, is answered
 * consistently from three sources: the text output of a query tool, a hive file, and desktop
 * entries on an XDG desktop. Failures fall into two groups throughout: unavailable when there is
 * no value to give, invalid when something was found but can't be used as a plain string. The pure
 * text functions are tested with tables of cases, while the hive and desktop tests build real
 * files in a temporary folder. The desktop tests also redirect the process environment into that
 * folder and put it back afterwards. Scheme lookups there run in a child process per query,
 * whereas Run lookups are made directly in the test process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/tests/test_support.hpp"
#include "quillmarsh/platform/registry.hpp"

namespace quillmarsh::platform {
namespace {

using testing::TempDir;

// Queried with no value name, which asks for the key's default value.
constexpr const char* kCommandKey = "HKCU\\Software\\Classes\\quillmarsh\\shell\\open\\command";
// Holds named values, so queries pair it with kRunName. Asking for its default value finds nothing
// even after the named one is stored.
constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Its spaces and capitals matter: the autostart lookup turns this text into the file name
// quillmarsh-keystead-broker.desktop.
constexpr const char* kRunName = "Quillmarsh Keystead Broker";

TEST(RegQueryOutput, ReadsTheFirstStringValueOfTheToolsOutput) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::string> value;  // none: invalid
  };
  // The rows fix where a value starts and ends: blanks around the data are dropped, but spaces and
  // quotes inside it stay, so a command with arguments comes back whole. The type must be exactly
  // REG_SZ. Data that is empty after trimming counts as invalid rather than as an empty string,
  // and the byte 0xff can't occur in UTF-8.
  const Case cases[] = {
      {"default value of the URL-scheme command",
       "\r\nHKEY_CURRENT_USER\\Software\\Classes\\quillmarsh\\shell\\open\\command\r\n"
       "    (Default)    REG_SZ    \"C:\\Program Files\\Quillmarsh\\quillmarsh-desktop.exe\" \"%1\"\r\n\r\n",
       "\"C:\\Program Files\\Quillmarsh\\quillmarsh-desktop.exe\" \"%1\""},
      {"named Run value",
       "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
       "    Quillmarsh Keystead Broker    REG_SZ    \"C:\\Q\\quillmarsh-keystead-broker-helper.exe\" --serve\r\n\r\n",
       "\"C:\\Q\\quillmarsh-keystead-broker-helper.exe\" --serve"},
      {"line feeds only, extra spaces trimmed", "KEY\n    (Default)    REG_SZ      spaced value   \t\n", "spaced value"},
      {"the first REG_SZ line wins", "k\n  a  REG_SZ  first\n  b  REG_SZ  second\n", "first"},
      {"an expandable string is not a plain string",
       "\r\nHKEY_CURRENT_USER\\x\r\n    (Default)    REG_EXPAND_SZ    %LOCALAPPDATA%\\q.exe\r\n\r\n", std::nullopt},
      {"an empty value", "k\r\n    (Default)    REG_SZ    \r\n", std::nullopt},
      {"no value line at all", "\r\nHKEY_CURRENT_USER\\x\r\n\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"not UTF-8", "k\r\n    (Default)    REG_SZ    \xff\xfe\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.what);
    auto got = parse_reg_query_output(c.output);
    if (c.value) {
      // Must be fatal, because the next line dereferences the result. A failure here ends the
      // test, so later rows are not run.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), RegistryErrc::invalid);
    }
  }
}

TEST(FileRegistryHive, ProvisionedValuesReadBackAsTheRegistryWouldGiveThem) {
  TempDir dir;
  FileRegistry hive(dir / "Quillmarsh/Registry/current-user.hive");
  // Neither the hive file nor its two parent folders have been created yet. A query reports that
  // as unavailable, and the first write below has to succeed from this state.
  EXPECT_EQ(hive.query_value(kCommandKey, std::nullopt).error(), RegistryErrc::unavailable);

  ASSERT_TRUE(hive.set_string_value(kCommandKey, std::nullopt, "\"/opt/quillmarsh/bin/quillmarsh-desktop\" \"%1\""));
  ASSERT_TRUE(hive.set_string_value(kRunKey, kRunName, "\"/opt/quillmarsh/bin/broker\" --serve"));
  // Both values are read only after both writes, which shows that the second write kept the first
  // value.
  EXPECT_EQ(hive.query_value(kCommandKey, std::nullopt).value(), "\"/opt/quillmarsh/bin/quillmarsh-desktop\" \"%1\"");
  EXPECT_EQ(hive.query_value(kRunKey, kRunName).value(), "\"/opt/quillmarsh/bin/broker\" --serve");
  // Keys and names ignore letter case; the default value is not a named one.
  EXPECT_TRUE(hive.query_value("hkcu\\SOFTWARE\\classes\\Quillmarsh\\Shell\\Open\\Command", std::nullopt));
  EXPECT_TRUE(hive.query_value(kRunKey, "quillmarsh keystead broker"));
  EXPECT_EQ(hive.query_value(kRunKey, std::nullopt).error(), RegistryErrc::unavailable);
  // A missing name under an existing key gives the same error as a missing hive.
  EXPECT_EQ(hive.query_value(kRunKey, "Other").error(), RegistryErrc::unavailable);

  // Writing again replaces the value instead of adding a second one.
  ASSERT_TRUE(hive.set_string_value(kRunKey, kRunName, "\"/opt/other\" --serve"));
  EXPECT_EQ(hive.query_value(kRunKey, kRunName).value(), "\"/opt/other\" --serve");
  // Looks at the raw file because a query returning the new value would not reveal an old line
  // left behind. The search text ends in bin/broker, so the scheme command, which ends in
  // bin/quillmarsh-desktop, can't match it.
  EXPECT_EQ(testing::read_plain(hive.hive_path()).find("/opt/quillmarsh/bin/broker"), std::string::npos);
}

TEST(FileRegistryHive, StoredValuesGoThroughTheSameChecksAsTheTool) {
  TempDir dir;
  // A hive line holds four fields separated by tabs: key, value name, type and data. An empty
  // name, seen as two tabs in a row, marks the default value. The data runs to the end of the
  // line, so the last record yields a, tab, b rather than being cut at the fifth column.
  testing::write_plain(dir / "hive",
                       "HKCU\\Expand\t\tREG_EXPAND_SZ\t%LOCALAPPDATA%\\x\n"
                       "HKCU\\Blank\t\tREG_SZ\t   \n"
                       "HKCU\\Bad\t\tREG_SZ\t\xff\n"
                       "HKCU\\Tabbed\tv\tREG_SZ\ta\tb\n");
  FileRegistry hive(dir / "hive");
  // The record exists under this key, so the answer is invalid, not unavailable: its type is not a
  // plain string.
  EXPECT_EQ(hive.query_value("HKCU\\Expand", std::nullopt).error(), RegistryErrc::invalid);
  EXPECT_EQ(hive.query_value("HKCU\\Blank", std::nullopt).error(), RegistryErrc::invalid);
  EXPECT_EQ(hive.query_value("HKCU\\Bad", std::nullopt).error(), RegistryErrc::invalid);
  EXPECT_EQ(hive.query_value("HKCU\\Tabbed", "v").value(), "a\tb");

  // A line without the tab-separated fields is not a value, so the key it seems to name is
  // reported as absent.
  testing::write_plain(dir / "broken", "HKCU\\NoFields\n");
  EXPECT_EQ(FileRegistry(dir / "broken").query_value("HKCU\\NoFields", std::nullopt).error(), RegistryErrc::unavailable);
  ::symlink((dir / "hive").c_str(), (dir / "linked").c_str());
  // The link's target holds the very value that was read successfully above, so the error comes
  // from the hive path being a symbolic link.
  EXPECT_EQ(FileRegistry(dir / "linked").query_value("HKCU\\Tabbed", "v").error(), RegistryErrc::unavailable);
}

TEST(FileRegistryHive, ValuesThatWouldBreakTheHiveAreRefused) {
  TempDir dir;
  FileRegistry hive(dir / "hive");
  // A line feed would end the record early and turn the rest of the data into a line of its own.
  EXPECT_EQ(hive.set_string_value(kRunKey, kRunName, "line\nbreak").error().code, PlatformErrc::invalid_argument);
  // A tab inside the key would shift the fields after it, so the name, type and data would be read
  // from the wrong columns.
  EXPECT_EQ(hive.set_string_value("HKCU\\a\tb", std::nullopt, "x").error().code, PlatformErrc::invalid_argument);
  EXPECT_EQ(hive.set_string_value(kRunKey, "a\nb", "x").error().code, PlatformErrc::invalid_argument);
  EXPECT_EQ(hive.set_string_value("", std::nullopt, "x").error().code, PlatformErrc::invalid_argument);
}

TEST(FileRegistryHive, TheUsersHiveLivesUnderTheLocalApplicationDataFolder) {
  const char* old = std::getenv("LOCALAPPDATA");
  // Copies the text before the variable is changed, because the pointer from getenv may not
  // survive a later setenv or unsetenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("LOCALAPPDATA", "/home/u/.local/share", 1);
  EXPECT_EQ(current_user_hive_path().value(), "/home/u/.local/share/Quillmarsh/Registry/current-user.hive");
  ::unsetenv("LOCALAPPDATA");
  // With the variable unset there is no fallback folder; the caller gets an error instead of a
  // path.
  EXPECT_EQ(current_user_hive_path().error().code, PlatformErrc::not_found);
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("LOCALAPPDATA", saved->c_str(), 1);
}

TEST(DesktopEntryExecLines, RenderAsTheRegistryHoldsACommand) {
  struct Case {
    const char* what;
    const char* exec;
    std::optional<std::string> command;  // none: invalid
  };
  // The program comes out quoted in each accepted row, while an argument is quoted only when it is
  // empty or holds a space. The one-link code %u becomes "%1", but %U stays as written, so the two
  // remain distinguishable. A leading quillmarsh-launch is dropped only if it has a folder and
  // starts a different program directly in that same folder. The row with /usr/lib/q/../x/p shows
  // that sharing the text /usr/lib/q/ is not enough, since that path leads elsewhere.
  const Case cases[] = {
      {"a link handler", "/usr/bin/quillmarsh-desktop %u", "\"/usr/bin/quillmarsh-desktop\" \"%1\""},
      {"a quoted program with a space", "\"/opt/Q M/desktop\" %u", "\"/opt/Q M/desktop\" \"%1\""},
      {"a serving helper", "/usr/libexec/q/broker --serve", "\"/usr/libexec/q/broker\" --serve"},
      {"the program alone", "/usr/bin/q", "\"/usr/bin/q\""},
      {"several links are not one", "/usr/bin/q %U", "\"/usr/bin/q\" %U"},
      {"a further argument stays", "/usr/bin/q --serve --debug", "\"/usr/bin/q\" --serve --debug"},
      {"an argument with a space", "/usr/bin/q 'a b' \"\"", "\"/usr/bin/q\" \"a b\" \"\""},
      {"a program found on the path stays a bare name", "q %u", "\"q\" \"%1\""},
      {"the session launcher beside the link handler is the handler's command",
       "/usr/lib/q/quillmarsh-launch /usr/lib/q/quillmarsh-desktop %u", "\"/usr/lib/q/quillmarsh-desktop\" \"%1\""},
      {"the session launcher beside the serving helper is the helper's command",
       "/usr/lib/q/quillmarsh-launch /usr/lib/q/broker --serve", "\"/usr/lib/q/broker\" --serve"},
      {"a launcher of that name elsewhere is a program of its own",
       "/tmp/quillmarsh-launch /usr/lib/q/quillmarsh-desktop %u",
       "\"/tmp/quillmarsh-launch\" /usr/lib/q/quillmarsh-desktop \"%1\""},
      {"the launcher starting a program of another folder stays",
       "/usr/lib/q/quillmarsh-launch /tmp/quillmarsh-desktop %u",
       "\"/usr/lib/q/quillmarsh-launch\" /tmp/quillmarsh-desktop \"%1\""},
      {"the launcher starting a program by a path through another folder stays",
       "/usr/lib/q/quillmarsh-launch /usr/lib/q/../x/p", "\"/usr/lib/q/quillmarsh-launch\" /usr/lib/q/../x/p"},
      {"the launcher found on the path stays", "quillmarsh-launch quillmarsh-desktop %u",
       "\"quillmarsh-launch\" quillmarsh-desktop \"%1\""},
      {"the launcher alone stays", "/usr/lib/q/quillmarsh-launch", "\"/usr/lib/q/quillmarsh-launch\""},
      {"the launcher starting itself stays", "/usr/lib/q/quillmarsh-launch /usr/lib/q/quillmarsh-launch /usr/lib/q/p",
       "\"/usr/lib/q/quillmarsh-launch\" /usr/lib/q/quillmarsh-launch /usr/lib/q/p"},
      {"an unclosed quotation", "\"/usr/bin/q %u", std::nullopt},
      {"nothing", "", std::nullopt},
      {"only blanks", "   ", std::nullopt},
      {"a line end", "/usr/bin/q\n--serve", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = render_exec_line(c.exec);
    if (c.command) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.command);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), RegistryErrc::invalid);
    }
  }
}

TEST(DesktopEntryExecLines, ARunValueNamesItsAutostartEntry) {
  // Letters are lowered, spaces become hyphens and .desktop is appended; the next check shows that
  // underscores and dots are kept.
  EXPECT_EQ(autostart_entry_name(kRunName).value(), "quillmarsh-keystead-broker.desktop");
  EXPECT_EQ(autostart_entry_name("A_b.c").value(), "a_b.c.desktop");
  // The result is used as a file name inside an autostart folder, so names that are empty, start
  // with a dot or contain a slash are refused, as are control characters and non-ASCII bytes such
  // as the two that encode an accented e.
  for (const char* name : {"", ".hidden", "../escape", "a/b", "tab\there", "caf\xc3\xa9"}) {
    EXPECT_FALSE(autostart_entry_name(name)) << name;
  }
}

// A user whose XDG folders all lie in a temporary folder: HOME, the config
// and data homes, one system config folder and one system data folder.
class DesktopEnvironmentRegistrations : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "config", "data/applications", "sys-config", "sys-data/applications", "bin"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    // Saves the old settings before the changes below overwrite them. The folder list set there
    // starts with a relative element, which must not keep the absolute folder after it from being
    // searched. Clearing XDG_CURRENT_DESKTOP keeps default lists specific to one desktop out of
    // the lookup.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS",
                             "XDG_CURRENT_DESKTOP"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", ("relative:" + (dir_ / "sys-config")).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_ / "sys-data").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // An unset variable must be removed again rather than set to an empty string, which other
      // code could tell apart.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // An executable the desktop environment accepts as an entry's program.
  std::string program(const std::string& name) {
    const std::string path = dir_ / ("bin/" + name);
    testing::write_plain(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Creates missing parent folders, such as the autostart ones that SetUp leaves out, and replaces
  // the text when the same path is written again. Tests rely on that to change an entry between
  // queries.
  void write(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ / relative).parent_path());
    testing::write_plain(dir_ / relative, text);
  }

  // The MimeType line is what declares the program as able to open the scheme's links.
  static std::string handler_entry(const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + exec +
           "\nMimeType=x-scheme-handler/quillmarsh;\n";
  }

  // The scheme command as a fresh process reads it: the desktop
  // environment's application database is read once per process.
  Result<std::string, RegistryErrc> scheme_command_in_fresh_process() {
    // The child's memory is lost when it ends, so the answer travels two ways: the text through
    // this file, the outcome through the exit code. Code 0 means a value, 1 unavailable and 2
    // invalid.
    const std::string out = dir_ / "answer";
    const int code = testing::run_in_child([&] {
      auto got = DesktopEnvironmentRegistry().query_value(kCommandKey, std::nullopt);
      testing::write_plain(out, got ? *got : "");
      return got ? 0 : got.error() == RegistryErrc::unavailable ? 1 : 2;
    });
    if (code == 0) return testing::read_plain(out);
    // Another code means the child did not finish normally, which fails the test. The check is
    // non-fatal because fatal gtest assertions can't be used in a function that returns a value.
    EXPECT_TRUE(code == 1 || code == 2) << code;
    return unexpected(code == 1 ? RegistryErrc::unavailable : RegistryErrc::invalid);
  }

  TempDir dir_;
  // An empty optional records that the variable was not set at all.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DesktopEnvironmentRegistrations, TheSchemeCommandIsTheDefaultHandlersExecLine) {
  EXPECT_EQ(scheme_command_in_fresh_process().error(), RegistryErrc::unavailable);

  // Installed by a package: the only entry that declares the scheme. The
  // desktop environment finds it through the folder's cache, which the
  // system's trigger writes after the package's entry lands.
  const std::string desktop = program("quillmarsh-desktop");
  write("sys-data/applications/quillmarsh-desktop.desktop", handler_entry(desktop + " %u"));
  // The entry alone is not enough while the folder has no cache naming it.
  EXPECT_EQ(scheme_command_in_fresh_process().error(), RegistryErrc::unavailable);
  write("sys-data/applications/mimeinfo.cache", "[MIME Cache]\nx-scheme-handler/quillmarsh=quillmarsh-desktop.desktop;\n");
  EXPECT_EQ(scheme_command_in_fresh_process().value(), "\"" + desktop + "\" \"%1\"");

  // Another program that also declares the scheme, chosen by the person as
  // the default, is what a link now starts: the check sees it.
  const std::string other = program("other");
  write("data/applications/other.desktop", handler_entry(other + " %u"));
  // The person's default list names other.desktop directly, so this entry is found although its
  // folder has no cache file.
  write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/quillmarsh=other.desktop;\n");
  EXPECT_EQ(scheme_command_in_fresh_process().value(), "\"" + other + "\" \"%1\"");

  // Chosen back, and with several links per start (not the one link).
  write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/quillmarsh=quillmarsh-desktop.desktop;\n");
  EXPECT_EQ(scheme_command_in_fresh_process().value(), "\"" + desktop + "\" \"%1\"");
  // Only the Exec line changes. The cache maps the scheme to a file name, so it needs no rewrite.
  write("sys-data/applications/quillmarsh-desktop.desktop", handler_entry(desktop + " %U"));
  EXPECT_EQ(scheme_command_in_fresh_process().value(), "\"" + desktop + "\" %U");

  // Only the scheme's own command key is answered.
  EXPECT_EQ(DesktopEnvironmentRegistry().query_value("HKCU\\Software\\Classes\\a/b\\shell\\open\\command",
                                                     std::nullopt).error(),
            RegistryErrc::unavailable);
  EXPECT_EQ(DesktopEnvironmentRegistry().query_value("HKCU\\Software\\Other", std::nullopt).error(),
            RegistryErrc::unavailable);
}

TEST_F(DesktopEnvironmentRegistrations, TheRunValueIsTheAutostartEntrysExecLine) {
  // One object serves the whole test while files and variables change around it, so each query has
  // to read the current state instead of remembering an earlier one.
  const DesktopEnvironmentRegistry registry;
  // The system and user entries share one file name, which is what lets the user's entry take the
  // place of the system's.
  const std::string system_entry = "sys-config/autostart/quillmarsh-keystead-broker.desktop";
  const std::string user_entry = "config/autostart/quillmarsh-keystead-broker.desktop";
  auto entry = [](const std::string& lines) { return "[Desktop Entry]\nType=Application\nName=Broker\n" + lines; };
  EXPECT_EQ(registry.query_value(kRunKey, kRunName).error(), RegistryErrc::unavailable);

  write(system_entry, entry("Exec=/usr/libexec/q/broker --serve\n"));
  EXPECT_EQ(registry.query_value(kRunKey, kRunName).value(), "\"/usr/libexec/q/broker\" --serve");
  EXPECT_EQ(registry.query_value("hkcu\\software\\microsoft\\windows\\currentversion\\run", kRunName).value(),
            "\"/usr/libexec/q/broker\" --serve");
  // This name leads to a different entry file, and none exists, although the Run key itself is
  // recognised.
  EXPECT_EQ(registry.query_value(kRunKey, "Another Value").error(), RegistryErrc::unavailable);

  struct Case {
    const char* what;
    std::string user_entry;                // empty: none
    std::optional<std::string> value;      // none: the error below
    // Rows that leave this out expect unavailable; those with an unusable entry state invalid
    // explicitly.
    RegistryErrc error = RegistryErrc::unavailable;
  };
  // The working system entry stays in place for each row, so an error shows that a user entry that
  // is hidden, turned off or unusable blocks it rather than falling back to it. In the last row
  // the file holds a backslash followed by n, which the desktop entry format decodes to a line
  // feed, and a command may not contain one.
  const Case cases[] = {
      {"the user's own entry comes first", entry("Exec=/home/u/other --serve\n"), "\"/home/u/other\" --serve"},
      {"a hidden entry of the user hides the system's", entry("Exec=/usr/libexec/q/broker --serve\nHidden=true\n"),
       std::nullopt},
      {"an entry turned off", entry("Exec=/usr/libexec/q/broker --serve\nX-GNOME-Autostart-enabled=false\n"),
       std::nullopt},
      {"turned on again", entry("Exec=/usr/libexec/q/broker --serve\nX-GNOME-Autostart-enabled=true\n"),
       "\"/usr/libexec/q/broker\" --serve"},
      {"no Exec line", entry(""), std::nullopt, RegistryErrc::invalid},
      {"not a desktop entry", "Exec=/x --serve\n\x01\x02", std::nullopt, RegistryErrc::invalid},
      {"an escaped line end in the Exec line", entry("Exec=/x\\n--serve\n"), std::nullopt, RegistryErrc::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(user_entry, c.user_entry);
    auto got = registry.query_value(kRunKey, kRunName);
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }

  // A link in the user's autostart folder is not followed, and nothing
  // behind it stands in.
  std::filesystem::remove(dir_ / user_entry);
  ::symlink((dir_ / system_entry).c_str(), (dir_ / user_entry).c_str());
  // The link points to the system entry, which was readable on its own earlier. The answer is
  // invalid rather than unavailable because something does occupy the user's place.
  EXPECT_EQ(registry.query_value(kRunKey, kRunName).error(), RegistryErrc::invalid);

  // Without XDG_CONFIG_HOME the user's folder is ~/.config; without
  // XDG_CONFIG_DIRS the system's is /etc/xdg, where this machine has none.
  std::filesystem::remove(dir_ / user_entry);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_CONFIG_DIRS");
  // The system entry still exists in the temporary folder, so finding nothing shows that the
  // folder is no longer searched once its variable is gone.
  EXPECT_EQ(registry.query_value(kRunKey, kRunName).error(), RegistryErrc::unavailable);
  // HOME still points into the temporary folder, so this lands in the test's own ~/.config and not
  // in that of the person running it.
  write("home/.config/autostart/quillmarsh-keystead-broker.desktop", entry("Exec=/h/broker --serve\n"));
  EXPECT_EQ(registry.query_value(kRunKey, kRunName).value(), "\"/h/broker\" --serve");
}

}  // namespace
}  // namespace quillmarsh::platform
