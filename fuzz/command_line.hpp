#pragma once

// A command line from fuzz bytes: the arguments split at zero bytes, as the
// system hands a program its arguments; and the parts of an input that names
// several files, split the same way.

#include <array>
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

// The first N parts of bytes split at zero bytes, each up to the next zero
// byte; a part the bytes do not reach is empty, and what follows the Nth is
// not read.
template <std::size_t N>
std::array<std::string, N> split_parts(std::string_view bytes) {
  std::array<std::string, N> parts;
  for (std::size_t i = 0, start = 0; i < N && start <= bytes.size(); ++i) {
    const auto end = bytes.find('\0', start);
    parts[i] = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? bytes.size() + 1 : end + 1;
  }
  return parts;
}

}  // namespace quillmarsh::fuzz
