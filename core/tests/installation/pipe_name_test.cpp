/*
 * Checks derive_custody_pipe_name, which hashes user, identity, nonce text and purpose into a
 * Windows pipe name. One test fixes the exact output for a known input set, the next varies the
 * inputs singly and expects a different name, and the last lists refused inputs with their
 * messages. The tests share kNonce, which is accepted as it stands, so a refusal in a row that
 * uses it unchanged comes from another field.
 */
#include "core/installation/pipe_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::installation {
namespace {

// base64url of the bytes 0..31.
constexpr const char* kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(PipeName, KnownAnswerUsesTheFirstSixteenDigestBytes) {
  // SHA-256 over the domain, user, identity, nonce text and purpose joined by
  // zero bytes, computed independently.
  auto name = derive_custody_pipe_name("S-1-22-1-1000", "inst-1", kNonce, kAccountServicePipePurpose);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "\\\\.\\pipe\\quillmarsh-device-account-v3-e7a7abd3d81434e2b6c639abb4a369bf");
  // The length adds up as 9 characters for the pipe prefix, 11 for "quillmarsh-", 18 for
  // "device-account-v3-" and 32 hex digits for 16 digest bytes.
  EXPECT_EQ(name->size(), 70u);
}

TEST(PipeName, EveryInputChangesTheName) {
  const auto base = *derive_custody_pipe_name("S-1-22-1-1000", "inst-1", kNonce, "device-account-v3");
  EXPECT_NE(base, *derive_custody_pipe_name("S-1-22-1-1001", "inst-1", kNonce, "device-account-v3"));
  EXPECT_NE(base, *derive_custody_pipe_name("S-1-22-1-1000", "inst-2", kNonce, "device-account-v3"));
  EXPECT_NE(base, *derive_custody_pipe_name("S-1-22-1-1000", "inst-1", kNonce, "keystead-broker-v3"));
  // Swapping user and identity moves the separators.
  EXPECT_NE(*derive_custody_pipe_name("abc", "def", kNonce, "p"), *derive_custody_pipe_name("def", "abc", kNonce, "p"));
}

TEST(PipeName, RefusedInputs) {
  constexpr const char* kNonceInvalid = "Windows pipe installation nonce is invalid";
  constexpr const char* kIdentityInvalid = "Windows custody pipe identity is invalid";
  // Both texts are well-formed base64url, of 42 and 44 characters, so they decode and fail on byte
  // count. That is why their rows expect the identity message, while text that does not decode
  // cleanly gets the nonce message.
  const std::string nonce31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg";      // 31 bytes
  const std::string nonce33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";   // 33 bytes
  struct Case {
    std::string user, identity, nonce, purpose;
    const char* message;
  } cases[] = {
      {"S-1", "inst", std::string(kNonce) + "=", "p", kNonceInvalid},
      {"S-1", "inst", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9", "p", kNonceInvalid},  // unused bits set
      {"S-1", "inst", "AAEC+wQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "p", kNonceInvalid},
      {"S-1", "inst", nonce31, "p", kIdentityInvalid},
      {"S-1", "inst", nonce33, "p", kIdentityInvalid},
      {"", "inst", kNonce, "p", kIdentityInvalid},
      {std::string(257, 'S'), "inst", kNonce, "p", kIdentityInvalid},
      {"S-1", std::string(129, 'a'), kNonce, "p", kIdentityInvalid},
      {"S-1", "in/st", kNonce, "p", kIdentityInvalid},
      {"S-1", "", kNonce, "p", kIdentityInvalid},
      {"S-1", "inst", kNonce, std::string(49, 'p'), kIdentityInvalid},
      {"S-1", "inst", kNonce, "", kIdentityInvalid},
  };
  for (const auto& c : cases) {
    auto name = derive_custody_pipe_name(c.user, c.identity, c.nonce, c.purpose);
    ASSERT_FALSE(name) << c.identity << " " << c.nonce;
    EXPECT_EQ(name.error().message, c.message) << c.identity << " " << c.nonce;
  }
  // Accepts 256, 128 and 48 characters at once; the rows above refuse 257, 129 and 49, so together
  // they fix the upper limits exactly.
  EXPECT_TRUE(derive_custody_pipe_name(std::string(256, 'S'), std::string(128, 'a'), kNonce, std::string(48, 'p')));
}

}  // namespace
}  // namespace quillmarsh::installation
