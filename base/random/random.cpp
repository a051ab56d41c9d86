/*
 * Fills byte buffers from the kernel or from a seeded SplitMix64 stream, and builds byte vectors
 * and hex tokens on whichever source the caller passes in.
 */
#include "base/random/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/encoding/hex.hpp"

namespace quillmarsh {

void SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Without flags getrandom blocks until the pool is initialised and then
    // never fails for lack of entropy; requests above 32 MiB return short.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
  }
}

Random& system_random() {
  static SystemRandom random;
  return random;
}

void DeterministicRandom::fill(std::span<std::uint8_t> out) {
  // Each step yields one 64-bit word, least significant byte first, and drops what a short tail
  // leaves over. A fill of 10 bytes advances the state twice and discards 6 bytes, so two fills of
  // 5 give different bytes from one fill of 10.
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

std::vector<std::uint8_t> random_bytes(Random& random, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  random.fill(out);
  return out;
}

std::string random_hex_token(Random& random, std::size_t n) { return lower_hex_encode(random_bytes(random, n)); }

}  // namespace quillmarsh
