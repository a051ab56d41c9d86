#pragma once

// Injected randomness. Production code draws from the operating system's
// cryptographically secure source; tests inject a deterministic source so
// generated identifiers and nonces are reproducible.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillmarsh {

class Random {
 public:
  virtual ~Random() = default;
  // Fills the whole buffer. It cannot fail: a source that cannot deliver
  // ends the process rather than hand out predictable bytes.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's getrandom(2), looping over short reads and interruptions.
class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// The process-wide production source (stateless, safe from any thread).
Random& system_random();

// A reproducible stream from a 64-bit seed (SplitMix64). Not for secrets:
// tests only.
class DeterministicRandom final : public Random {
 public:
  explicit DeterministicRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

// n random bytes.
std::vector<std::uint8_t> random_bytes(Random& random, std::size_t n);

// n random bytes as 2n lowercase hex digits, high nibble first.
std::string random_hex_token(Random& random, std::size_t n);

}  // namespace quillmarsh
