#pragma once

// Small rules over the closed word lists and name lists these records carry.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::security_inventory {

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

inline bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Repeats are found on a sorted copy; the record keeps its order.
inline bool has_no_repeats(std::vector<std::string> copy) {
  std::sort(copy.begin(), copy.end());
  return std::adjacent_find(copy.begin(), copy.end()) == copy.end();
}

}  // namespace quillmarsh::security_inventory
