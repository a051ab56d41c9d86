#pragma once

// The settings of a test program that is started with an environment of its
// caller's making (as the sealed helpers are): `KEY=value` lines in the file
// beside the program, `<program>.script`, read once.

#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

namespace quillmarsh::test_programs {

inline std::map<std::string, std::string> read_program_script() {
  std::map<std::string, std::string> script;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return script;
  std::ifstream in(std::string(self, static_cast<std::size_t>(n)) + ".script");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) script[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return script;
}

// The value the script gives `name`; empty when it gives none.
inline std::string script_value(const char* name) {
  static const std::map<std::string, std::string> script = read_program_script();
  const auto it = script.find(name);
  return it == script.end() ? std::string() : it->second;
}

}  // namespace quillmarsh::test_programs
