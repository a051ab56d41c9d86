// The session launcher every installed desktop entry and user unit starts
// its program through: the local application data folder it gives a
// program started without one, run as the package installs it (a shell
// script) with nothing in the environment but each row's variables.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/build_paths.hpp"

namespace quillmarsh::platform {
namespace {

// What LOCALAPPDATA the program started through the launcher sees, "(unset)"
// when it has none.
std::string launched_value(const std::vector<std::pair<std::string, std::string>>& variables) {
  std::string command = "env -i";
  for (const auto& [name, value] : variables) command += " " + name + "='" + value + "'";
  command += " /bin/sh '" + std::string(QM_SOURCE_DIR) + "/packaging/quillmarsh-launch'" +
             " /bin/sh -c 'printf %s \"${LOCALAPPDATA-(unset)}\"'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(not started)";
  std::string out;
  char buffer[256];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(failed)";
  return out;
}

TEST(SessionLauncher, GivesTheXdgDataFolderOnlyFromAbsolutePaths) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> variables;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"a value already there stays", {{"LOCALAPPDATA", "/lad"}, {"XDG_DATA_HOME", "/xdg"}}, "/lad"},
      {"a relative value already there stays, for the program to judge", {{"LOCALAPPDATA", "rel"}}, "rel"},
      {"an empty value is absent", {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg"},
      {"an absolute data home", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg"},
      {"a relative data home is ignored", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"an empty data home is ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"no data home: the home's", {{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"a home ending in a slash", {{"HOME", "/home/u/"}}, "/home/u/.local/share"},
      {"a home of the root folder", {{"HOME", "/"}}, "/.local/share"},
      {"a relative home is ignored", {{"HOME", "rel"}}, "(unset)"},
      {"a relative home beside a relative data home", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "rel"}}, "(unset)"},
      {"an empty home", {{"HOME", ""}}, "(unset)"},
      {"nothing at all", {}, "(unset)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(launched_value(row.variables), row.expected);
  }
}

}  // namespace
}  // namespace quillmarsh::platform
