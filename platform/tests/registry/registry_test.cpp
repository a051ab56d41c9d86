#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/tests/test_support.hpp"
#include "quillmarsh/platform/registry.hpp"

namespace quillmarsh::platform {
namespace {

using testing::TempDir;

constexpr const char* kCommandKey = "HKCU\\Software\\Classes\\quillmarsh\\shell\\open\\command";
constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunName = "Quillmarsh Keystead Broker";

TEST(RegQueryOutput, ReadsTheFirstStringValueOfTheToolsOutput) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::string> value;  // none: invalid
  };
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
    SCOPED_TRACE(c.what);
    auto got = parse_reg_query_output(c.output);
    if (c.value) {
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
  EXPECT_EQ(hive.query_value(kCommandKey, std::nullopt).error(), RegistryErrc::unavailable);

  ASSERT_TRUE(hive.set_string_value(kCommandKey, std::nullopt, "\"/opt/quillmarsh/bin/quillmarsh-desktop\" \"%1\""));
  ASSERT_TRUE(hive.set_string_value(kRunKey, kRunName, "\"/opt/quillmarsh/bin/broker\" --serve"));
  EXPECT_EQ(hive.query_value(kCommandKey, std::nullopt).value(), "\"/opt/quillmarsh/bin/quillmarsh-desktop\" \"%1\"");
  EXPECT_EQ(hive.query_value(kRunKey, kRunName).value(), "\"/opt/quillmarsh/bin/broker\" --serve");
  // Keys and names ignore letter case; the default value is not a named one.
  EXPECT_TRUE(hive.query_value("hkcu\\SOFTWARE\\classes\\Quillmarsh\\Shell\\Open\\Command", std::nullopt));
  EXPECT_TRUE(hive.query_value(kRunKey, "quillmarsh keystead broker"));
  EXPECT_EQ(hive.query_value(kRunKey, std::nullopt).error(), RegistryErrc::unavailable);
  EXPECT_EQ(hive.query_value(kRunKey, "Other").error(), RegistryErrc::unavailable);

  // Writing again replaces the value instead of adding a second one.
  ASSERT_TRUE(hive.set_string_value(kRunKey, kRunName, "\"/opt/other\" --serve"));
  EXPECT_EQ(hive.query_value(kRunKey, kRunName).value(), "\"/opt/other\" --serve");
  EXPECT_EQ(testing::read_plain(hive.hive_path()).find("/opt/quillmarsh/bin/broker"), std::string::npos);
}

TEST(FileRegistryHive, StoredValuesGoThroughTheSameChecksAsTheTool) {
  TempDir dir;
  testing::write_plain(dir / "hive",
                       "HKCU\\Expand\t\tREG_EXPAND_SZ\t%LOCALAPPDATA%\\x\n"
                       "HKCU\\Blank\t\tREG_SZ\t   \n"
                       "HKCU\\Bad\t\tREG_SZ\t\xff\n"
                       "HKCU\\Tabbed\tv\tREG_SZ\ta\tb\n");
  FileRegistry hive(dir / "hive");
  EXPECT_EQ(hive.query_value("HKCU\\Expand", std::nullopt).error(), RegistryErrc::invalid);
  EXPECT_EQ(hive.query_value("HKCU\\Blank", std::nullopt).error(), RegistryErrc::invalid);
  EXPECT_EQ(hive.query_value("HKCU\\Bad", std::nullopt).error(), RegistryErrc::invalid);
  EXPECT_EQ(hive.query_value("HKCU\\Tabbed", "v").value(), "a\tb");

  testing::write_plain(dir / "broken", "HKCU\\NoFields\n");
  EXPECT_EQ(FileRegistry(dir / "broken").query_value("HKCU\\NoFields", std::nullopt).error(), RegistryErrc::unavailable);
  ::symlink((dir / "hive").c_str(), (dir / "linked").c_str());
  EXPECT_EQ(FileRegistry(dir / "linked").query_value("HKCU\\Tabbed", "v").error(), RegistryErrc::unavailable);
}

TEST(FileRegistryHive, ValuesThatWouldBreakTheHiveAreRefused) {
  TempDir dir;
  FileRegistry hive(dir / "hive");
  EXPECT_EQ(hive.set_string_value(kRunKey, kRunName, "line\nbreak").error().code, PlatformErrc::invalid_argument);
  EXPECT_EQ(hive.set_string_value("HKCU\\a\tb", std::nullopt, "x").error().code, PlatformErrc::invalid_argument);
  EXPECT_EQ(hive.set_string_value(kRunKey, "a\nb", "x").error().code, PlatformErrc::invalid_argument);
  EXPECT_EQ(hive.set_string_value("", std::nullopt, "x").error().code, PlatformErrc::invalid_argument);
}

TEST(FileRegistryHive, TheUsersHiveLivesUnderTheLocalApplicationDataFolder) {
  const char* old = std::getenv("LOCALAPPDATA");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("LOCALAPPDATA", "/home/u/.local/share", 1);
  EXPECT_EQ(current_user_hive_path().value(), "/home/u/.local/share/Quillmarsh/Registry/current-user.hive");
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(current_user_hive_path().error().code, PlatformErrc::not_found);
  if (saved) ::setenv("LOCALAPPDATA", saved->c_str(), 1);
}

}  // namespace
}  // namespace quillmarsh::platform
