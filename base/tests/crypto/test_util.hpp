/*
 * Converts between hex text and bytes for the crypto tests. Malformed hex throws
 * std::invalid_argument, so a mistyped vector fails its test and is not read as other bytes.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.hpp"

namespace quillmarsh::crypto::test {

// Hex as the standards print it (spaces and line breaks allowed).
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs: "4a" stores 4, then pushes 4 << 4 | 10,
  // which is 0x4a.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    int v = nibble(c);
    if (v < 0) throw std::invalid_argument("bad hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline std::string hex(Bytes data) { return to_hex(data); }

inline std::string normalize_hex(std::string_view text) { return to_hex(unhex(text)); }

}  // namespace quillmarsh::crypto::test
