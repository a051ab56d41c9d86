/*
 * Checks SHA-2, RIPEMD-160, HMAC and PBKDF2 against published values, with inputs and expected
 * results held in tables. Results pass through hex() and are compared as lower-case text, so a new
 * expected value must be lower case too. Several tests pick table rows by position (digest rows 0
 * and 3, HMAC row 1), so a new row belongs at the end of its table. Beside the vectors, the tests
 * hold the interface to its rules: input in pieces equals input in one go, finish() resets the
 * hasher, and bad key-derivation parameters come back as errors.
 */
#include "base/crypto/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/tests/crypto/test_util.hpp"

namespace quillmarsh::crypto {
namespace {

using test::hex;
using test::normalize_hex;
using test::unhex;

// One message with both of its digests. The lengths in the table probe the padding: 56 bytes plus
// the 0x80 byte and the 8-byte length make 65, one more than a SHA-256 block, and 112 + 1 + 16 =
// 129 does the same to SHA-512's 128-byte block. A million bytes are exactly 15625 SHA-256 blocks,
// so there the padding fills a block of its own.
struct DigestCase {
  std::string message;
  const char* sha256;
  const char* sha512;
};

// FIPS 180-2 examples and the NIST short-message values.
const DigestCase kDigestCases[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
     "63b931bd47417a81a538327af927da3e"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca0"
     "31ad85c7a71dd70354ec631238ca3445"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
     "opqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
     "eb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(Sha2, PublishedDigests) {
  for (const auto& c : kDigestCases) {
    // The cut keeps a failure in the million-letter case readable. On the empty message substr(0,
    // 20) is legal and gives an empty trace.
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(hex(sha256(c.message)), c.sha256);
    EXPECT_EQ(hex(sha512(c.message)), c.sha512);
  }
}

TEST(Sha2, PiecesAndIncrementalAgreeWithOneShot) {
  const std::string text = kDigestCases[3].message;
  const Bytes all = as_bytes(text);
  // The 112 bytes are cut into 10, 70 and 32. The middle piece runs from offset 10 to 80 and so
  // crosses the block boundary at 64, which a hasher that mishandles its partly filled buffer
  // would get wrong.
  EXPECT_EQ(hex(sha256({all.first(10), all.subspan(10, 70), all.subspan(80)})), kDigestCases[3].sha256);

  Sha256 h;
  // Since 7 does not divide 64, the tenth update covers offsets 63 to 69 and straddles a block.
  // The min() keeps subspan() inside the text for lengths that are no multiple of 7; here 16 steps
  // of 7 fit exactly.
  for (std::size_t i = 0; i < text.size(); i += 7) h.update(all.subspan(i, std::min<std::size_t>(7, text.size() - i)));
  EXPECT_EQ(hex(h.finish()), kDigestCases[3].sha256);
  // finish() starts over.
  h.update("abc");
  // Anything left over from the 112 bytes hashed before would change this digest.
  EXPECT_EQ(hex(h.finish()), kDigestCases[0].sha256);
}

TEST(Sha2, DoubleSha256) {
  // SHA-256 of the SHA-256 of "abc", from the FIPS digest above.
  auto once = unhex(kDigestCases[0].sha256);
  // The second hash runs over the 32 raw bytes that unhex() gives back, not over the 64 hex
  // characters, which would yield another digest.
  EXPECT_EQ(hex(double_sha256(as_bytes("abc"))), hex(sha256(Bytes(once))));
  // Bitcoin's genesis block header hashes to the published block id (byte-reversed on display).
  auto header = unhex(
      "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e6776"
      "8f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c");
  // The raw digest ends in 19 and five zero bytes. Reversed, those zeros lead, as in the published
  // id.
  auto id = double_sha256(Bytes(header));
  std::reverse(id.begin(), id.end());
  EXPECT_EQ(hex(id), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
}

// The 80-digit message needs a second 64-byte block, and the million letters keep the compression
// running over many blocks.
TEST(Ripemd160, PublishedDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
      {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(hex(ripemd160(as_bytes(message))), expected);
}

// Hash160 is RIPEMD-160 over the SHA-256 digest, so 33 key bytes (the prefix 02 for an even y,
// then x) become 32 and then 20. Hashing x without its prefix would not match.
TEST(Ripemd160, Hash160OfKnownPublicKey) {
  // The compressed public key of secret 1 (the generator) and its published key hash.
  auto key = unhex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_EQ(hex(hash160(Bytes(key))), "751e76e8199196d454941c45d1b3a323f1433bd6");
}

// Key and data are byte vectors because the cases mix ASCII text with raw bytes such as 0xaa. The
// same pair feeds both hash functions.
struct HmacCase {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  const char* sha256;
  const char* sha512;
};

// Copies the characters, without the literal's terminating zero, so that the table owns its bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (case 5 truncates the output).
const std::vector<HmacCase>& hmac_cases() {
  // Built on the first call and kept until the program ends, so references to its rows stay valid.
  // The 131-byte keys exceed the block of both hashes (64 and 128 bytes) and are therefore hashed
  // first; the shorter ones are padded with zeros.
  static const std::vector<HmacCase> cases = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
       "b946a337bee8942674278859e13292fb"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<std::uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063"
       "a5f19741120c4f2de2adebeb10a298dd"},
      {std::vector<std::uint8_t>(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
      {std::vector<std::uint8_t>(131, 0xaa),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key "
                "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15"
       "134676fb6de0446065c97440fa8c6a58"},
  };
  return cases;
}

TEST(Hmac, Rfc4231) {
  int n = 0;
  for (const auto& c : hmac_cases()) {
    // The trace shows the position in the table, counted from 1, not the RFC's case number:
    // positions 5 and 6 are the RFC's cases 6 and 7.
    SCOPED_TRACE(++n);
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.sha256);
    EXPECT_EQ(hex(hmac_sha512(c.key, c.data)), c.sha512);
    // The _secret forms hand the result over through span() and must agree byte for byte with the
    // plain ones.
    EXPECT_EQ(hex(hmac_sha256_secret(c.key, c.data).span()), c.sha256);
    EXPECT_EQ(hex(hmac_sha512_secret(c.key, c.data).span()), c.sha512);
  }
}

TEST(Hmac, PiecesEqualWholeAndEmptyKeyWorks) {
  const auto& c = hmac_cases()[1];
  Bytes data(c.data);
  // The 28 bytes of data are cut after "what ", and the MAC must not depend on where the cut
  // falls.
  EXPECT_EQ(hex(hmac_sha256(c.key, {data.first(5), data.subspan(5)})), c.sha256);
  // The empty key is legal (it is padded with zeros like any short key).
  EXPECT_EQ(hex(hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hmac, MacEqual) {
  auto a = hmac_sha256(as_bytes("k"), as_bytes("m"));
  auto b = a;
  EXPECT_TRUE(mac_equal(a, b));
  // The flipped bit sits in the last byte, so a comparison that stops short of the end would miss
  // it.
  b[31] ^= 1;
  EXPECT_FALSE(mac_equal(a, b));
  // first(31) drops the byte changed above, so the bytes left equal those of a and the length
  // alone must cause the refusal.
  EXPECT_FALSE(mac_equal(a, Bytes(b).first(31)));
}

// There is no field for the output length: it follows from the expected hex, at two digits a byte.
struct Pbkdf2Case {
  std::string password;
  std::string salt;
  std::uint32_t iterations;
  const char* sha256;  // empty when the source gives none
  const char* sha512;
};

TEST(Pbkdf2, PublishedVectors) {
  const Pbkdf2Case cases[] = {
      // RFC 7914 section 11.
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783",
       ""},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d",
       ""},
      // The RFC 6070 inputs with HMAC-SHA-256 and HMAC-SHA-512.
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af",
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69",
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43",
       "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988cb36b84376060ecd532e039b742a239434af2d5"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9",
       "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71115b59f9e60cd9532fa33e0f75aefe30225c583a186cd82bd4daea9724a3d3b8"},
  };
  for (const auto& c : cases) {
    // Three cases share password and salt, so the iteration count is needed to tell them apart.
    SCOPED_TRACE(c.password + "/" + std::to_string(c.iterations));
    // Without this check a case that has no SHA-256 value would ask for an output of zero bytes.
    if (*c.sha256 != 0) {
      // 128 digits ask for 64 bytes, two whole SHA-256 blocks. The 80 digits of the last case ask
      // for 40, one block and 8 bytes of the next, which covers a cut-off final block.
      auto out = pbkdf2_hmac_sha256(as_bytes(c.password), as_bytes(c.salt), c.iterations, std::string_view(c.sha256).size() / 2);
      // ASSERT leaves the test on failure, so the result is not dereferenced when it holds an
      // error.
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hex(out->span()), c.sha256);
    }
    if (*c.sha512 != 0) {
      auto out = pbkdf2_hmac_sha512(as_bytes(c.password), as_bytes(c.salt), c.iterations, std::string_view(c.sha512).size() / 2);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hex(out->span()), c.sha512);
    }
  }
}

TEST(Pbkdf2, RejectsBadParameters) {
  auto zero = pbkdf2_hmac_sha256(as_bytes("p"), as_bytes("s"), 0, 32);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), KdfError::zero_iterations);
  // Pins the exact wording, so a change to the sentence must be made here as well.
  EXPECT_EQ(sentence(zero.error()), "key derivation needs at least one iteration");
  auto empty = pbkdf2_hmac_sha512(as_bytes("p"), as_bytes("s"), 1, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), KdfError::bad_output_length);
  // One byte more than 1 MiB. The PBKDF2 standard itself allows far longer outputs, so this limit
  // is the library's own.
  auto huge = pbkdf2_hmac_sha512(as_bytes("p"), as_bytes("s"), 1, (1u << 20) + 1);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), KdfError::bad_output_length);
  // An empty password and an empty salt are legal inputs.
  EXPECT_TRUE(pbkdf2_hmac_sha256({}, {}, 1, 32).has_value());
}

}  // namespace
}  // namespace quillmarsh::crypto
