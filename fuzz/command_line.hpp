#pragma once

// A command line from fuzz bytes: the arguments split at zero bytes, as the
// system hands a program its arguments.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::fuzz {

inline std::vector<std::string> split_arguments(std::string_view bytes) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = bytes.find('\0', start);
    args.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return args;
    start = end + 1;
  }
}

}  // namespace quillmarsh::fuzz
