#include "tests/support/installed_program.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmarsh/platform/process.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::testing {
namespace fs = std::filesystem;

namespace {

void objcopy(const std::vector<std::string>& arguments) {
  auto run = platform::run_and_capture("/usr/bin/objcopy", arguments, 1 << 16, std::chrono::minutes(5));
  if (!run || run->status.code != 0) {
    throw std::runtime_error("objcopy failed: " + (run ? run->error_output : std::string("could not start")));
  }
}

void split(const fs::path& built, const fs::path& installed) {
  const fs::path debug = fs::path(installed).concat(".debug");
  fs::remove(installed);
  fs::remove(debug);
  objcopy({"--only-keep-debug", built.string(), debug.string()});
  // The link records the debug file's name and checksum; a debugger looks
  // for that name beside the program.
  objcopy({"--strip-unneeded", "--add-gnu-debuglink=" + debug.string(), built.string(), installed.string()});
}

// Splitting a sanitizer build's program takes seconds, and a test may lay
// out many installations: each built file is split once per process and
// copied after that.
struct SplitCache {
  std::mutex mutex;
  TempDir folder;
  std::map<std::string, fs::path> split;  // built file and its state -> the split copy
};

SplitCache& split_cache() {
  static SplitCache cache;
  return cache;
}

}  // namespace

void install_program(const fs::path& built, const fs::path& installed) {
  const fs::path debug = fs::path(installed).concat(".debug");
  if (built.filename() != installed.filename()) {
    // The debug link names the file; a copy under another name needs its own.
    split(built, installed);
  } else {
    SplitCache& cache = split_cache();
    const std::lock_guard lock(cache.mutex);
    const std::string key = fs::absolute(built).string() + "|" + std::to_string(fs::file_size(built)) + "|" +
                            std::to_string(fs::last_write_time(built).time_since_epoch().count());
    auto it = cache.split.find(key);
    if (it == cache.split.end()) {
      const fs::path folder = cache.folder.path() / std::to_string(cache.split.size());
      fs::create_directories(folder);
      split(built, folder / built.filename());
      it = cache.split.emplace(key, folder / built.filename()).first;
    }
    fs::copy_file(it->second, installed, fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(it->second).concat(".debug"), debug, fs::copy_options::overwrite_existing);
  }
  fs::permissions(installed, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(debug, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace quillmarsh::testing
