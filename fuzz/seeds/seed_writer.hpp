#pragma once

// Where the seed makers of fuzz/seeds/ write, and how each registers
// itself: a maker is a function of one SeedWriter, listed by a static
// SeedMaker object in its own file.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::fuzz {

class SeedWriter {
 public:
  explicit SeedWriter(std::filesystem::path root) : root_(std::move(root)) {}

  // One seed of a target; a name already written is replaced.
  void write(std::string_view target, std::string_view name, std::string_view bytes) {
    const auto folder = root_ / target;
    std::filesystem::create_directories(folder);
    std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      std::cerr << "make_fuzz_seeds: cannot write " << (folder / name) << "\n";
      std::exit(1);
    }
    ++count_;
  }
  // A seed of a target that reads its first byte as the pick of a reader.
  void write_picked(std::string_view target, std::string_view name, std::uint8_t pick, std::string_view bytes) {
    std::string text(1, static_cast<char>(pick));
    text.append(bytes);
    write(target, name, text);
  }

  std::size_t count() const { return count_; }

 private:
  std::filesystem::path root_;
  std::size_t count_ = 0;
};

using SeedMakerFunction = void (*)(SeedWriter&);

inline std::vector<SeedMakerFunction>& seed_makers() {
  static std::vector<SeedMakerFunction> makers;
  return makers;
}

struct SeedMaker {
  explicit SeedMaker(SeedMakerFunction f) { seed_makers().push_back(f); }
};

// A maker made to stop: a seed that cannot be made is a fault of the maker.
inline void require(bool ok, std::string_view what) {
  if (!ok) {
    std::cerr << "make_fuzz_seeds: " << what << "\n";
    std::exit(1);
  }
}

}  // namespace quillmarsh::fuzz
