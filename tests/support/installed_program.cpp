#include "tests/support/installed_program.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::testing {
namespace fs = std::filesystem;

namespace {

void objcopy(const std::vector<std::string>& arguments) {
  auto run = platform::run_and_capture("/usr/bin/objcopy", arguments, 1 << 16, std::chrono::minutes(2));
  if (!run || run->status.code != 0) {
    throw std::runtime_error("objcopy failed: " + (run ? run->error_output : std::string("could not start")));
  }
}

}  // namespace

void install_program(const fs::path& built, const fs::path& installed) {
  const fs::path debug = fs::path(installed).concat(".debug");
  fs::remove(installed);
  fs::remove(debug);
  objcopy({"--only-keep-debug", built.string(), debug.string()});
  // The link records the debug file's name and checksum; a debugger looks
  // for that name beside the program.
  objcopy({"--strip-unneeded", "--add-gnu-debuglink=" + debug.string(), built.string(), installed.string()});
  fs::permissions(installed, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(debug, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace quillmarsh::testing
