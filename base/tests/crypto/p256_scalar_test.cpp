/*
 * Checks the inverse modulo the P-256 group order for correct results and for control flow that
 * does not depend on the input. Results are compared with fixed values and with
 * reference_inverse(), which takes OpenSSL's route to the same answer. Scalars are 32 big-endian
 * bytes, read by scalar() and printed by hex_of(). The last test has two roles, a parent that
 * launches valgrind and a child that does the inversion, and the child's exit status carries the
 * verdict back.
 */
#include "base/crypto/p256_scalar.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/core/sanitized_build.hpp"
#include "base/tests/crypto/test_util.hpp"

namespace quillmarsh::crypto::detail {
namespace {

using test::unhex;

// The group order n. It exceeds 2^255, so a 32-byte value is below 2n and one subtraction at most
// reduces it.
constexpr const char* kOrder = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// The text must hold exactly 64 digits: the copy is bounded by the decoded length, not by the
// array.
P256Scalar scalar(const std::string& hex_text) {
  const auto bytes = unhex(hex_text.c_str());
  P256Scalar out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Writes upper case, high half first (0xA6 gives "A6"), which the expected values below must
// match.
std::string hex_of(const P256Scalar& s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : s) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The inverse by OpenSSL's own (variable-time) extended Euclid, to compare.
P256Scalar reference_inverse(const P256Scalar& a) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = BN_bin2bn(unhex(kOrder).data(), 32, nullptr);
  BIGNUM* x = BN_bin2bn(a.data(), 32, nullptr);
  // Brings inputs of n or more into 0 .. n-1; all ones is one of them.
  BN_nnmod(x, x, n, ctx);
  P256Scalar out{};
  // Zero has no inverse and BN_mod_inverse would fail, so the array stays all zeros, the answer
  // the tested function must give too.
  if (!BN_is_zero(x)) {
    BIGNUM* inv = BN_mod_inverse(nullptr, x, n, ctx);
    // Pads on the left: an inverse of 1 becomes 31 zero bytes and then 01.
    BN_bn2binpad(inv, out.data(), 32);
    BN_free(inv);
  }
  BN_free(x);
  BN_free(n);
  BN_CTX_free(ctx);
  return out;
}

TEST(P256Scalar, KnownInverses) {
  // The values can be checked by hand: 2 · (n + 1) / 2 = n + 1, which is 1 modulo n, and (n - 1)²
  // = n² - 2n + 1 is 1 as well.
  const struct {
    const char* name;
    const char* value;
    const char* inverse;
  } cases[] = {
      {"zero has none and gives zero", "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"one", "0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000000000000000001"},
      {"two: (n + 1) / 2", "0000000000000000000000000000000000000000000000000000000000000002",
       "7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A9"},
      {"n - 1 is its own inverse", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550",
       "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"},
      {"n reduces to zero", kOrder, "0000000000000000000000000000000000000000000000000000000000000000"},
      {"n + 1 reduces to one", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552",
       "0000000000000000000000000000000000000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(p256_scalar_inverse(scalar(c.value))), c.inverse) << c.name;
  }
}

// The nonces of RFC 6979 appendix A.2.5 (SHA-256), beside values whose limbs
// sit at the edges of the 62-bit representation.
TEST(P256Scalar, InversesAgreeWithOpenSsl) {
  std::vector<P256Scalar> values = {
      scalar("A6E426888E30BA31A2B5E7CDB4A6381A5768649603C7EC9549E9F402424FDD55"),
      scalar("D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0"),
      scalar("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
      scalar("3FFFFFFFFFFFFFFF3FFFFFFFFFFFFFFF3FFFFFFFFFFFFFFF3FFFFFFFFFFFFFFF"),
      scalar("4000000000000000000000000000000000000000000000000000000000000000"),
      scalar("00000000000000000000000000000000000000000000000000000000FFFFFFFF"),
      scalar("C000000000000000000000000000000000000000000000000000000000000001"),
  };
  // The fixed seed makes each run draw the same values, so a failure can be repeated.
  std::mt19937_64 draw(6979);
  for (int i = 0; i < 4000; ++i) {
    P256Scalar v;
    for (auto& b : v) b = static_cast<std::uint8_t>(draw());
    // Some with long runs of zero or one bits, which make the longest
    // chains of division steps.
    if (i % 4 == 1) std::fill(v.begin() + 1, v.begin() + 1 + static_cast<long>(draw() % 30), 0);
    // The run starts at byte 1 and is 0 to 29 bytes long, so bytes 0, 30 and 31 stay random.
    if (i % 4 == 2) std::fill(v.begin() + 1, v.begin() + 1 + static_cast<long>(draw() % 30), 0xFF);
    values.push_back(v);
  }
  for (const auto& v : values) {
    const P256Scalar got = p256_scalar_inverse(v);
    ASSERT_EQ(hex_of(got), hex_of(reference_inverse(v))) << hex_of(v);
  }
}

// Under memcheck with the input marked undefined, any branch or memory
// index that depends on it is reported: the inversion has none. The outer
// run starts this test program again under valgrind for this one test.
TEST(P256Scalar, InversionBranchesOnNothingSecret) {
  // True in the child. The return at the end of this block keeps the child from launching valgrind
  // again.
  if (RUNNING_ON_VALGRIND) {
    P256Scalar secret = scalar("A6E426888E30BA31A2B5E7CDB4A6381A5768649603C7EC9549E9F402424FDD55");
    VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
    P256Scalar inverse = p256_scalar_inverse(secret);
    // The result inherits the undefined mark from the input. Unless it is cleared, hex_of(), which
    // indexes a table by these bytes, would be reported in place of the inversion; the same goes
    // for the secret in reference_inverse().
    VALGRIND_MAKE_MEM_DEFINED(inverse.data(), inverse.size());
    VALGRIND_MAKE_MEM_DEFINED(secret.data(), secret.size());
    EXPECT_EQ(hex_of(inverse), hex_of(reference_inverse(secret)));
    return;
  }
  const char* valgrind = "/usr/bin/valgrind";
  if (::access(valgrind, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  if (QM_SANITIZED_BUILD) GTEST_SKIP() << "memcheck cannot run a program built with the address sanitizer";
  // Resolved here because the link names whichever process reads it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Exit code 3 makes a memcheck report visible even if the test's own checks pass. The filter
  // repeats this test's name, so the two must be renamed together.
  std::vector<std::string> args = {valgrind, "--quiet", "--error-exitcode=3", "--track-origins=yes",
                                   self, "--gtest_filter=P256Scalar.InversionBranchesOnNothingSecret"};
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, valgrind, nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit status is defined only after a normal exit, so a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "memcheck saw the inversion depend on its secret input";
}

}  // namespace
}  // namespace quillmarsh::crypto::detail
