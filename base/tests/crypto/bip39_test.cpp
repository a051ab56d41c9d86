/*
 * Checks the BIP-39 word list, the conversion between entropy and phrase, and the derivation of
 * seeds. The list comes first because the rest depends on it: a word's position is its 11-bit
 * value, so one moved word would change phrases. Entropy to phrase and back must be exact
 * inverses, while the seed is derived from the phrase's text and a passphrase. The refusal tests
 * fix which error a bad phrase gets, and that the plain validity check agrees.
 */
#include "base/crypto/bip39.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/crypto/test_util.hpp"
#include "tests/support/build_paths.hpp"

namespace quillmarsh::crypto {
namespace {

using test::hex;
using test::unhex;

// SHA-256 of the published english.txt (one word per line, final line feed).
constexpr const char* kPublishedListDigest = "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";

TEST(Bip39WordList, DataFileIsThePublishedList) {
  // Opened in binary mode so that line endings reach the hash unchanged; the digest covers the
  // exact bytes of the file.
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/base/crypto/data/bip39-english.txt", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(hex(sha256(text.str())), kPublishedListDigest);
}

TEST(Bip39WordList, EmbeddedListEqualsTheDataFile) {
  // Rebuilds the file's text from the embedded words, each followed by a line feed, so that one
  // digest covers both. A missing, altered or reordered word changes it.
  std::string joined;
  for (std::string_view word : bip39_english_word_list()) {
    joined.append(word);
    joined.push_back('\n');
  }
  EXPECT_EQ(hex(sha256(joined)), kPublishedListDigest);
  EXPECT_TRUE(std::is_sorted(bip39_english_word_list().begin(), bip39_english_word_list().end()));
  EXPECT_EQ(bip39_word_index("abandon"), 0u);
  // The list has 2048 words, so the last index is 2047, the largest 11-bit value.
  EXPECT_EQ(bip39_word_index("zoo"), 2047u);
  // Lookup is exact: it neither trims spaces nor folds case.
  EXPECT_EQ(bip39_word_index("zoo "), std::nullopt);
  EXPECT_EQ(bip39_word_index("Zoo"), std::nullopt);
  EXPECT_EQ(bip39_word_index(""), std::nullopt);
}

// One known answer: entropy and seed in hex, with the phrase between them as words separated by
// single spaces.
struct Vector {
  const char* entropy;
  const char* phrase;
  const char* seed;
};

// The published BIP-39 test vectors (English, passphrase "TREZOR").
const Vector kVectors[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd381ee6260e8d9739fce1f607"},
    {"80808080808080808080808080808080", "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
     "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a0358d18d69fe4f985ec81778c1b370b652a8"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b11c61dee327651a14c34e18231052e48c069"},
    {"000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon agent",
     "035895f2f481b1b0f01fcf8c289c794660b289981a78f8106447707fdd9666ca06da5a9a565181599b79f53b844d8a71dd9f439c52a3d7b3e8a79c906ac845fa"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
     "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a7c3de6f5d4a10be8ed2a5e608d68f92fcc8"},
    {"9e885d952ad362caeb4efe34a8e91bd2", "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
     "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6a8595ad213d4c9c9f9aca3fb217069a41028"},
    {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
     "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group "
     "space point ten exist slush involve unfold",
     "01f5bced59dec48e362f2c45b5de68b9fd6c92c6634f44d6d40aab69056506f0e35524a518034ddc1192e1dacd32c1ed3eaa3c3b131c88ed8e7e54c49a5d0998"},
};

TEST(Bip39, PublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.phrase);
    auto phrase = bip39_phrase_from_entropy(unhex(v.entropy));
    ASSERT_TRUE(phrase.has_value());
    EXPECT_EQ(phrase->view(), v.phrase);
    auto entropy = bip39_entropy_from_phrase(v.phrase);
    ASSERT_TRUE(entropy.has_value());
    EXPECT_EQ(hex(entropy->span()), v.entropy);
    // The seed is stretched from the words themselves, not from the entropy, so it needs a check
    // of its own.
    auto seed = bip39_seed(v.phrase, "TREZOR");
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(hex(seed->span()), v.seed);
  }
}

TEST(Bip39, EveryLengthRoundTrips) {
  for (std::size_t n : {16u, 20u, 24u, 28u, 32u}) {
    std::vector<std::uint8_t> entropy(n);
    // Mixing the length into the bytes gives each size different entropy.
    for (std::size_t i = 0; i < n; ++i) entropy[i] = static_cast<std::uint8_t>(i * 37 + n);
    auto phrase = bip39_phrase_from_entropy(entropy);
    ASSERT_TRUE(phrase.has_value());
    const auto words = std::count(phrase->view().begin(), phrase->view().end(), ' ') + 1;
    // One checksum bit is added per 32 bits of entropy, and each word holds 11 bits. For 16 bytes
    // that is 128 + 4 = 132 bits, or 12 words; for 32 bytes, 256 + 8 = 264 bits, or 24 words.
    EXPECT_EQ(static_cast<std::size_t>(words), n * 3 / 4);
    auto back = bip39_entropy_from_phrase(phrase->view());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(hex(back->span()), hex(entropy));
  }
}

TEST(Bip39, Refusals) {
  // Valid lengths are multiples of 4 from 16 to 32. Here 12 and 64 are multiples outside that
  // range, 15, 17 and 33 are not multiples, and 0 is empty.
  for (std::size_t n : {0u, 12u, 15u, 17u, 33u, 64u})
    EXPECT_EQ(bip39_phrase_from_entropy(std::vector<std::uint8_t>(n, 1)).error(), Bip39Error::invalid_entropy_length)
        << n;

  const std::string good = kVectors[0].phrase;
  // In a 12-word phrase the last word holds 7 bits of entropy and 4 of checksum. For zero entropy
  // the checksum is 3, which makes the word "about", index 3; "abandon" is index 0 and so claims a
  // checksum of 0. A space at either end or a doubled one spoils the word count instead of being
  // skipped. A tab does not separate words, so it ends up inside a word that the list lacks.
  const std::pair<std::string, Bip39Error> cases[] = {
      // The last word carries the checksum: "abandon" in place of "about".
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       Bip39Error::checksum_mismatch},
      {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", Bip39Error::checksum_mismatch},
      {good.substr(0, good.rfind(' ')), Bip39Error::invalid_word_count},  // 11 words
      {good + " about", Bip39Error::invalid_word_count},                   // 13 words
      {std::string(kVectors[5].phrase) + " abandon", Bip39Error::invalid_word_count},  // 25 words
      {"", Bip39Error::invalid_word_count},
      {good + " ", Bip39Error::invalid_word_count},
      {" " + good, Bip39Error::invalid_word_count},
      {"abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       Bip39Error::invalid_word_count},
      {"Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       Bip39Error::unknown_word},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abou",
       Bip39Error::unknown_word},
      {"abandon\tabandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       Bip39Error::unknown_word},
  };
  for (const auto& [phrase, error] : cases) {
    auto r = bip39_entropy_from_phrase(phrase);
    ASSERT_FALSE(r.has_value()) << phrase;
    EXPECT_EQ(r.error(), error) << phrase;
    // The yes-or-no check must refuse whatever the decoder refuses, whichever error that was.
    EXPECT_FALSE(is_valid_bip39_phrase(phrase));
  }
  EXPECT_EQ(sentence(Bip39Error::checksum_mismatch), "recovery phrase checksum does not match");
}

// BIP-39 derives the seed from text in Unicode NFKD form. ASCII is unchanged by that
// normalisation, so it can be hashed as it stands; other text is refused, in the phrase as well as
// in the passphrase, rather than hashed unnormalised into a different seed.
TEST(Bip39, SeedTakesAsciiOnly) {
  EXPECT_EQ(bip39_seed(kVectors[0].phrase, "p\xc3\xa4ss").error(), Bip39Error::not_ascii);
  EXPECT_EQ(bip39_seed("caf\xc3\xa9", "").error(), Bip39Error::not_ascii);
  // The empty passphrase is the salt "mnemonic" alone.
  auto plain = bip39_seed(kVectors[0].phrase, "");
  // Derives the same seed directly, with the phrase as the password, 2048 rounds and 64 bytes of
  // output. With a passphrase the salt would be "mnemonic" followed by it, as in "mnemonicTREZOR"
  // for the vectors above.
  auto salted = pbkdf2_hmac_sha512(as_bytes(kVectors[0].phrase), as_bytes("mnemonic"), 2048, 64);
  ASSERT_TRUE(plain.has_value() && salted.has_value());
  EXPECT_EQ(hex(plain->span()), hex(salted->span()));
}

}  // namespace
}  // namespace quillmarsh::crypto
