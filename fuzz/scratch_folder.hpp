#pragma once

// A private folder for targets whose readers take files: made once per run
// (in memory where the system offers it, so the many small writes stay
// cheap), emptied between inputs, and photographed whole so a target can
// check that reading a refused input changed nothing on disk.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace quillmarsh::fuzz {

class ScratchFolder {
 public:
  // The folder is made in QM_FUZZ_SCRATCH where that names a folder: the
  // fuzz scripts give each run one of its own and remove it when the run
  // ends, however it ends (a failed check or a crash ends the process
  // without this destructor).
  ScratchFolder() {
    std::error_code ec;
    const char* given = std::getenv("QM_FUZZ_SCRATCH");
    const std::filesystem::path base = given != nullptr && std::filesystem::is_directory(given, ec)
                                           ? std::filesystem::path(given)
                                       : std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "quillmarsh-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // Removes everything below the root, leaving the root itself.
  void clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) std::filesystem::remove_all(entry, ec);
  }

  // Removes every file below the root and leaves its folders standing: a
  // store flushes each folder it makes in its parent once and remembers it
  // for the process's life, so a target whose store makes folders keeps
  // them, and each input does not add a folder made anew to that memory.
  void clear_files() const {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(it->path());
    }
    for (const auto& file : files) std::filesystem::remove(file, ec);
  }

  // Writes a file below the root with the given mode.
  void write(const std::string& name, std::span<const std::uint8_t> bytes, std::filesystem::perms mode) const {
    const auto file = root_ / name;
    std::filesystem::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) std::abort();
    }
    std::filesystem::permissions(file, mode);
  }

  // Every file below the root with its bytes, by path relative to the root.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files.emplace(std::filesystem::relative(entry.path(), root_).string(),
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    return files;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quillmarsh::fuzz
