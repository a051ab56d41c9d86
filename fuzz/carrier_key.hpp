#pragma once

// The content key the private-object target's seeds seal their chunks
// under, which the target wraps anew for the recipient key of its run.

#include <array>
#include <cstdint>

namespace quillmarsh::fuzz {

inline std::array<std::uint8_t, 32> carrier_content_key() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  return key;
}

}  // namespace quillmarsh::fuzz
