/*
 * Exercises the reading and checking of release trust data: the file reader with its path, type
 * and size rules, the digest pin, the parser for maps from key ID to 32-byte key, and the pairing
 * rule for Actor keys. File tests build their inputs in a temporary directory, while map tests
 * pass text directly. Expected messages are compared in full, so they also show which check runs
 * first when an input could fail several. The helpers pin_of and key_text produce matching pins
 * and well-formed keys, which lets a test spoil one property at a time.
 */
#include "core/installation/public_resources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::installation {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// is complete before the path is returned. Binary mode keeps the byte count exact, which the size
// limit cases depend on.
std::string write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// Gives 64 lowercase hex digits, the one spelling of the digest that the pin checks accept.
std::string pin_of(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

std::string upper(std::string s) {
  // The cast to unsigned char comes first because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PublicTrustResource, ReaderRefusals) {
  testing::TempDir dir;
  // 16384 bytes is the largest accepted size and 16385 is refused. An empty file gets the same
  // size message, so the bound has a lower end too.
  const auto ok = write(dir.path() / "ok.json", std::string(16384, 'x'));
  const auto empty = write(dir.path() / "empty.json", "");
  const auto big = write(dir.path() / "big.json", std::string(16385, 'x'));
  // The link points at the acceptable file, so its refusal is about the link itself and not about
  // what it leads to.
  fs::create_symlink(ok, dir.path() / "link.json");
  fs::create_directory(dir.path() / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has no writer.
  // A reader that opened it in blocking mode before checking its type would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"relative/file.json", "receipt trust path must be absolute"},
      {(dir.path() / "missing.json").string(), "receipt trust resource is unavailable"},
      {empty, "public trust resource exceeds its size bound"},
      {big, "public trust resource exceeds its size bound"},
      {(dir.path() / "link.json").string(), "public trust resource is not a regular file"},
      {(dir.path() / "folder").string(), "public trust resource is not a regular file"},
      {(dir.path() / "fifo").string(), "public trust resource is a reparse point"},
  };
  for (const auto& c : cases) {
    auto bytes = read_public_trust_resource(c.path);
    ASSERT_FALSE(bytes) << c.path;
    EXPECT_EQ(bytes.error().message, c.message) << c.path;
  }
  auto whole = read_public_trust_resource(ok);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 16384u);
}

TEST(PublicTrustResource, PinnedReaderComparesTheLowercaseDigest) {
  testing::TempDir dir;
  const std::string content = "{\"k\":1}";
  const auto path = write(dir.path() / "r.json", content);
  EXPECT_TRUE(read_pinned_release_resource(path, pin_of(content)));
  // The pins are the right digest in upper case, the digest of other content, the right digest cut
  // to 63 digits, and an empty pin. The upper-case one shows that the pin is compared as text, not
  // as decoded bytes.
  for (const std::string& pin : {upper(pin_of(content)), pin_of("other"), pin_of(content).substr(1), std::string()}) {
    auto r = read_pinned_release_resource(path, pin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "public release resource does not match its installed pin");
  }
  // The reader's own failures come first.
  auto missing = read_pinned_release_resource((dir.path() / "none").string(), pin_of(content));
  EXPECT_EQ(missing.error().message, "receipt trust resource is unavailable");
}

// With the default size the result is 43 digits and one "=". With n = 31 it is also 44 characters
// long but ends in "==", so the text length alone does not reveal a key of the wrong size.
std::string key_text(std::uint8_t fill, std::size_t n = 32) {
  return base64_encode(std::vector<std::uint8_t>(n, fill));
}

TEST(ReceiptTrustMap, Table) {
  std::string seventeen = "{";
  // The IDs k0 to k16 and their key bytes all differ, so the number of entries is what gets this
  // map refused, not a duplicate.
  for (int i = 0; i < 17; ++i) {
    seventeen += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + key_text(static_cast<std::uint8_t>(i)) + "\"";
  }
  seventeen += "}";
  // Drops the single "=" at the end; the map needs padded base64, unlike the pipe nonce, which is
  // refused with padding.
  const std::string unpadded = key_text(1).substr(0, 43);
  // Index 42 is the last digit before the "=". It carries four data bits and two spare ones, and
  // 'B' (value 1) sets the lowest spare bit. Accepting it would give one key two spellings.
  std::string bits = key_text(0);
  bits[42] = 'B';  // a set bit the 32 bytes do not use
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"{}", "Userauth receipt trust is empty"},
      {seventeen, "invalid Userauth receipt trust map"},
      {"{\"a\":\"" + key_text(1) + "\",\"a\":\"" + key_text(2) + "\"}", "invalid Userauth receipt trust map"},
      {"[]", "invalid Userauth receipt trust map"},
      {"{\"a\":1}", "invalid Userauth receipt trust map"},
      {"{\"a\":\"" + key_text(1) + "\"} x", "invalid Userauth receipt trust map"},
      {"{\"a b\":\"" + key_text(1) + "\"}", "invalid Userauth receipt trust key ID"},
      {"{\"" + std::string(129, 'a') + "\":\"" + key_text(1) + "\"}", "invalid Userauth receipt trust key ID"},
      {"{\"a\":\"" + key_text(1, 31) + "\"}", "Userauth receipt trust key must be 32 bytes"},
      {"{\"a\":\"" + unpadded + "\"}", "invalid Userauth receipt trust key"},
      {"{\"a\":\"" + bits + "\"}", "invalid Userauth receipt trust key"},
      {"", "Userauth receipt trust exceeds its size bound"},
  };
  // The messages separate three layers: the shape of the map, including duplicates and trailing
  // text, then the key ID, then the key. Empty text is refused by size before any parsing, unlike
  // "{}", which parses and is refused for having no entries.
  for (const auto& c : cases) {
    auto map = parse_receipt_trust_map(c.text);
    ASSERT_FALSE(map) << c.text;
    EXPECT_EQ(map.error().message, c.message) << c.text;
  }
  // The second ID shows that a digit, a hyphen and a colon are allowed, where the space in "a b"
  // above is not.
  auto good = parse_receipt_trust_map("{\"a\":\"" + key_text(7) + "\",\"b-1:x\":\"" + key_text(8) + "\"}");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 2u);
  // Reads a decoded byte, so the map holds raw key bytes and not their base64 text.
  EXPECT_EQ(good->at("a")[0], 7);
}

TEST(ReceiptTrustMap, UserauthLoaderChecksThePinThenPrefixesMapFailures) {
  const std::string text = "{}";
  // The text is an empty map, which would fail parsing as well. Getting the pin message here
  // proves that the pin is checked before the content is looked at.
  auto wrong = load_userauth_receipt_trust(text, upper(pin_of(text)));
  EXPECT_EQ(wrong.error().message, "Userauth receipt trust does not match the installed release");
  auto empty = load_userauth_receipt_trust(text, pin_of(text));
  EXPECT_EQ(empty.error().message, "Userauth receipt trust: Userauth receipt trust is empty");
}

TEST(ActorVerificationKeys, RequireRuntimeAndKeyIdPairs) {
  const std::string k1 = key_text(1), k2 = key_text(2);
  // Pins each text to its own digest, so the failures below come from the map's content and not
  // from the pin.
  auto check = [](const std::string& text) { return verify_actor_verification_keys(text, pin_of(text)); };
  const char* kPairs = "Actor verification keys require exact runtime/key-ID pairs";
  // Key "a1" has no "actor-runtime:a1" partner. The next line adds it with the same key and
  // passes; the one after gives the partner another key and fails.
  EXPECT_EQ(check("{\"a1\":\"" + k1 + "\"}").error().message, kPairs);
  EXPECT_TRUE(check("{\"a1\":\"" + k1 + "\",\"actor-runtime:a1\":\"" + k1 + "\"}"));
  EXPECT_EQ(check("{\"a1\":\"" + k1 + "\",\"actor-runtime:a1\":\"" + k2 + "\"}").error().message, kPairs);
  // Here the part after the prefix is empty, so there is no key ID to pair with.
  EXPECT_EQ(check("{\"actor-runtime:\":\"" + k1 + "\"}").error().message, kPairs);
  // The pair is complete and its keys agree, yet it is refused: a key ID may not begin with a
  // hyphen.
  EXPECT_EQ(check("{\"-a\":\"" + k1 + "\",\"actor-runtime:-a\":\"" + k1 + "\"}").error().message, kPairs);
  // By name alone "a" pairs with "actor-runtime:a", which in turn pairs with the doubled prefix.
  // One entry would then serve as both a key ID and a runtime name, and the map is refused.
  EXPECT_EQ(check("{\"actor-runtime:actor-runtime:a\":\"" + k1 + "\",\"actor-runtime:a\":\"" + k1 + "\",\"a\":\"" + k1 +
                  "\"}")
                .error()
                .message,
            kPairs);
  const std::string text = "{\"a1\":\"" + k1 + "\"}";
  // A trailing space leaves the JSON meaning the same but changes the digest, so the pin covers
  // the exact bytes.
  EXPECT_EQ(verify_actor_verification_keys(text + " ", pin_of(text)).error().message,
            "Actor verification keys do not match the installed release");
  EXPECT_EQ(verify_actor_verification_keys(text, pin_of(text).substr(1)).error().message,
            "Actor verification keys do not match the installed release");
  // The pin matches here, but the value is a number. A malformed map has its own message, distinct
  // from the pairing one.
  EXPECT_EQ(check("{\"a1\":1}").error().message, "invalid bounded Actor verification-key map");
}

}  // namespace
}  // namespace quillmarsh::installation
