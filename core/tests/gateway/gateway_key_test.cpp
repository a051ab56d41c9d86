// The gateway key in its store entry: created once, read back, damaged
// entries refused and left alone; its public key text and DER signatures.

#include "core/gateway/gateway_key.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"

namespace quillmarsh::gateway {
namespace {

using services::CoreErrorKind;

constexpr std::string_view kApp = "com.tarnwick.desktop.quillmarsh";
constexpr std::string_view kInstance = "inst-0001";

// Each call wraps a new map, so no test sees an entry written through another store. The map sits
// behind a shared pointer, which is why a const store can still be written by put.
custody::CredentialStore memory_store() {
  return custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
}

std::string stored_text(const custody::CredentialStore& store, std::string_view instance = kInstance) {
  auto read = custody::read_stored_credential(store, kApp, gateway_key_entry_name(instance));
  if (!read.found()) return "<none>";
  return {reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size()};
}

// ASSERT_TRUE returns from this helper only. After a failed write the calling test is marked as
// failed but goes on running.
void put(const custody::CredentialStore& store, std::string_view text) {
  SecretBytes value(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(custody::write_stored_credential(store, kApp, gateway_key_entry_name(kInstance), std::move(value)));
}

TEST(GatewayKey, IsCreatedOnceAndThenReadBack) {
  const auto store = memory_store();
  auto first = open_gateway_client(store, kApp, kInstance);
  ASSERT_TRUE(first) << first.error().sentence();
  const std::string entry = stored_text(store);
  // The entry is a 32-byte scalar, 256 bits. At 6 bits a character, 42 characters hold 252 bits
  // and the 43rd holds the last 4, with no padding.
  EXPECT_EQ(entry.size(), 43U);
  EXPECT_EQ(entry.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The load-only path is used here, so an equal public key can come only from the stored entry
  // and not from a newly made key.
  auto second = open_existing_gateway_client(store, kApp, kInstance);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->public_key_text(), second->public_key_text());
  EXPECT_EQ(stored_text(store), entry);

  // Another app instance has a key of its own.
  auto other = open_gateway_client(store, kApp, "inst-0002");
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_key_text(), first->public_key_text());
}

TEST(GatewayKey, PublicKeyTextHasTheUncompressedPointForm) {
  const auto store = memory_store();
  auto client = open_gateway_client(store, kApp, kInstance);
  ASSERT_TRUE(client);
  const auto& text = client->public_key_text();
  // The point is 65 bytes, one form byte and two 32-byte coordinates. Base64 turns them into 22
  // groups of 4, 88 characters, and the prefix adds 10.
  EXPECT_EQ(text.size(), 98U);
  EXPECT_TRUE(text.starts_with("p256:x963:"));
  // The form byte of an uncompressed point is 0x04. Its top six bits are 000001, which base64
  // writes as 'B'.
  EXPECT_EQ(text[10], 'B');
  // 65 bytes are 21 groups of three and two bytes over, so the last group ends in one '='.
  EXPECT_EQ(text.back(), '=');
  EXPECT_TRUE(crypto::is_valid_p256_key_text(text));
}

TEST(GatewayKey, DamagedEntriesAreRefusedAndKept) {
  // 32 bytes of 0x01 in canonical unpadded URL-safe base64.
  const std::string good = base64url_encode(std::string(32, '\x01'));
  ASSERT_EQ(good.size(), 43U);
  // The length is passed explicitly because the bytes contain zeros; without it the string would
  // end after the fourth byte. A P-256 private scalar must be below the group order, so the order
  // itself is the smallest value that is too large.
  const std::string group_order =
      base64url_encode(std::string("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
                                   "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51",
                                   32));
  // Most rows alter one thing about a good entry. Replacing the first character keeps the length
  // at 43, so only the alphabet is wrong. The good text ends in 'E' (000100), whose low two bits
  // are unused; 'B' (000001) sets one of them.
  const struct {
    const char* what;
    std::string stored;
  } cases[] = {
      {"a trailing '='", good + "="},
      {"a '+' in place of '-'", "+" + good.substr(1)},
      {"a '/'", "/" + good.substr(1)},
      {"44 characters", good + "A"},
      {"non-zero unused bits", good.substr(0, 42) + "B"},
      {"zero", base64url_encode(std::string(32, '\0'))},
      {"the group order", group_order},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const auto store = memory_store();
    put(store, c.stored);
    // Both results are made before the loop body runs, the load first. The creating call must
    // refuse too: putting a new key over a damaged entry would change the identity of the
    // instance.
    for (auto result : {load_gateway_key(store, kApp, kInstance), load_or_create_gateway_key(store, kApp, kInstance)}) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().kind(), CoreErrorKind::GatewayProofUnavailable) << c.what;
    }
    EXPECT_EQ(stored_text(store), c.stored) << c.what;
  }
  // The unaltered text loads, so the refusals above come from the alterations and not from the way
  // put writes.
  const auto store = memory_store();
  put(store, good);
  EXPECT_TRUE(load_gateway_key(store, kApp, kInstance));
}

TEST(GatewayKey, IdsAreCheckedBeforeTheStore) {
  const auto store = memory_store();
  // The same short instance id gives different kinds: the creating open reports a bootstrap error,
  // while the load-only open reports that the proof is unavailable.
  auto opened = open_gateway_client(store, kApp, "ab");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  auto existing = open_existing_gateway_client(store, kApp, "ab");
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().kind(), CoreErrorKind::GatewayProofUnavailable);
  EXPECT_EQ(load_or_create_gateway_key(store, "-app", kInstance).error().kind(),
            CoreErrorKind::GatewayProofUnavailable);

  // Loading only never creates.
  auto missing = open_existing_gateway_client(store, kApp, kInstance);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreErrorKind::GatewayProofUnavailable);
  EXPECT_EQ(stored_text(store), "<none>");
}

TEST(GatewayKey, SignsDeterministicallyWithDerSignatures) {
  // RFC 6979 A.2.5: P-256, SHA-256, message "sample".
  const auto scalar_hex = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
  std::vector<std::uint8_t> scalar;
  for (std::size_t i = 0; i < 64; i += 2) {
    // Two hex digits make one byte, so "c9" becomes 201, and 64 digits give the 32 bytes of the
    // scalar.
    scalar.push_back(static_cast<std::uint8_t>(std::stoi(std::string(scalar_hex + i, 2), nullptr, 16)));
  }
  auto key = crypto::P256PrivateKey::from_scalar(scalar);
  ASSERT_TRUE(key);
  const std::string signature = sign_p256_der_base64(*key, "sample");
  EXPECT_EQ(signature, sign_p256_der_base64(*key, "sample"));
  auto der = base64_decode(signature);
  ASSERT_TRUE(der);
  // In DER, 30 46 opens a sequence of 70 bytes holding two integers of 35 bytes each: tag, length
  // and 33 bytes of value. Both values begin with their top bit set (ef and f7), so each needs a
  // leading 00 to stay positive. The second value is above half the group order, so a signer that
  // reduced it to the lower half would fail here.
  EXPECT_EQ(crypto::to_hex(*der),
            "3046"
            "022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  // Verification takes the digest while signing took the message, so this also shows that the
  // signer applies SHA-256 exactly once.
  EXPECT_TRUE(key->public_key().verify_digest_der(crypto::sha256(std::string_view("sample")), *der));
}

}  // namespace
}  // namespace quillmarsh::gateway
