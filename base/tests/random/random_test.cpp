#include <gtest/gtest.h>

#include <set>

#include "base/random/random.hpp"

namespace quillmarsh {
namespace {

TEST(Random, SystemSourceFillsWholeBuffersOfAnySize) {
  // Sizes around the kernel's short-read limit would take too long; these
  // cover empty, odd and multi-page buffers.
  for (std::size_t n : {0u, 1u, 7u, 33u, 4096u, 70000u}) {
    std::vector<std::uint8_t> a(n, 0), b(n, 0);
    system_random().fill(a);
    system_random().fill(b);
    if (n >= 16) {
      EXPECT_NE(a, b);
      // A buffer left partly unfilled would keep a long run of zeros at its end.
      std::size_t zeros_at_end = 0;
      for (auto it = a.rbegin(); it != a.rend() && *it == 0; ++it) ++zeros_at_end;
      EXPECT_LT(zeros_at_end, 8u);
    }
  }
}

TEST(Random, HexTokensHaveTwoLowercaseDigitsPerByte) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = random_hex_token(system_random(), 16);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(random_hex_token(system_random(), 0), "");
}

TEST(Random, DeterministicSourceRepeatsPerSeed) {
  DeterministicRandom a(42), b(42), c(43);
  auto x = random_bytes(a, 37), y = random_bytes(b, 37), z = random_bytes(c, 37);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  EXPECT_NE(random_bytes(a, 37), x);  // the stream moves on
  // SplitMix64's first output for seed 0 is 0xe220a8397b1dcdaf (little-endian here).
  DeterministicRandom zero(0);
  EXPECT_EQ(random_hex_token(zero, 8), "afcd1d7b39a820e2");
}

}  // namespace
}  // namespace quillmarsh
