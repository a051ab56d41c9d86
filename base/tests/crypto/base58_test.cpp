/*
 * Checks Base58 and Base58Check in both directions against published values, then the errors for
 * bad text. Base58Check appends a four-byte checksum to the payload before encoding, so its
 * decoder first meets the plain Base58 errors and then its own for length and checksum. The
 * address and key tests assemble their payloads by hand, version byte first.
 */
#include "base/crypto/base58.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/tests/crypto/test_util.hpp"

namespace quillmarsh::crypto {
namespace {

using test::hex;
using test::unhex;

// Bitcoin Core's published Base58 encode/decode table.
const std::pair<const char*, const char*> kBase58Cases[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
};

// The value is one big number in base 58, so 0x61 = 97 = 1 * 58 + 39 gives the digits "2" and "g".
// Leading zero bytes would vanish in a number and are written as one "1" each, as the ten-zero row
// shows.
TEST(Base58, PublishedTable) {
  for (const auto& [bytes, text] : kBase58Cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base58_encode(unhex(bytes)), text);
    auto decoded = base58_decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(hex(decoded->span()), bytes);
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (const char* text : {"0", "O", "I", "l", "2g ", " 2g", "2g\n", "a3g+", "\xc3\xa9"}) {
    auto decoded = base58_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), Base58Error::invalid_character);
  }
  // Each character here is valid, so the length alone causes the refusal. The next line takes text
  // of exactly the limit.
  EXPECT_EQ(base58_decode(std::string(base58_max_text + 1, '2')).error(), Base58Error::too_long);
  EXPECT_TRUE(base58_decode(std::string(base58_max_text, '1')).has_value());
}

TEST(Base58Check, AddressOfPublishedKey) {
  // The worked example of a pay-to-public-key-hash address: the key's
  // HASH160, version 0, checksum, Base58.
  const auto key = unhex("0250863ad64a87ae8a2fe83c1af1a8403cb53f53e486d8511dad8a04887e5b2352");
  const auto h = hash160(key);
  EXPECT_EQ(hex(h), "f54a5851e9372b87810a8e60cdd2e7cfd80b6e31");
  std::vector<std::uint8_t> payload{0x00};
  payload.insert(payload.end(), h.begin(), h.end());
  EXPECT_EQ(base58check_encode(payload), "1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs");
  auto decoded = base58check_decode("1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(hex(decoded->span()), hex(payload));
}

TEST(Base58Check, WifOfPublishedKey) {
  // The private key of the WIF worked example, uncompressed (version 0x80)
  // and compressed (with the trailing 0x01).
  const auto secret = unhex("0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611");
  std::vector<std::uint8_t> payload{0x80};
  payload.insert(payload.end(), secret.begin(), secret.end());
  EXPECT_EQ(base58check_encode(payload), "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ");
  // The payload grows from 33 to 34 bytes, and the extra byte changes the text from its first
  // character on.
  payload.push_back(0x01);
  EXPECT_EQ(base58check_encode_secret(payload).view(), "KwnSJtJeulXnusagc4VWT9GvgaBwYdbHoJ8JEUU3HzWbCfC23573");
  auto decoded = base58check_decode("KwnSJtJeulXnusagc4VWT9GvgaBwYdbHoJ8JEUU3HzWbCfC23573");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(hex(decoded->span()), hex(payload));
}

TEST(Base58Check, Refusals) {
  std::string wif = "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ";
  // "K" is in the alphabet, so the text still decodes and fails at the checksum. The "0" used
  // further down is not, and is refused before any checksum is compared.
  wif.back() = 'K';
  EXPECT_EQ(base58check_decode(wif).error(), Base58Error::checksum_mismatch);
  EXPECT_EQ(sentence(Base58Error::checksum_mismatch), "the Base58Check checksum does not match");
  EXPECT_EQ(base58check_decode("").error(), Base58Error::too_short);
  // "2g" decodes to one byte, too few to hold the four checksum bytes.
  EXPECT_EQ(base58check_decode("2g").error(), Base58Error::too_short);
  EXPECT_EQ(base58check_decode("5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyT0").error(),
            Base58Error::invalid_character);
  // An empty payload has a checksum too, and round-trips.
  auto empty = base58check_decode(base58check_encode({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quillmarsh::crypto
