#pragma once

// Each fsync of a folder a test program makes, recorded by the folder it was
// made on while `recording` is set. Included in one source file of the test
// program: its fsync stands in for the C library's, which every caller in
// the program then reaches, the program's own libraries included.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace quillmarsh::testing::folder_flushes {

inline bool recording = false;
inline std::vector<std::string> flushed;
// Called at each folder's flush that is recorded, once it is noted.
inline void (*on_flush)() = nullptr;

}  // namespace quillmarsh::testing::folder_flushes

extern "C" int fsync(int fd) {
  namespace recorded = quillmarsh::testing::folder_flushes;
  struct stat st {};
  if (recorded::recording && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    recorded::flushed.emplace_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?"));
    if (recorded::on_flush != nullptr) recorded::on_flush();
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
