// What a desktop requires of a portable key bundle, private keys included:
// hostile and borderline bundles against the sentence the first broken rule
// gives, and the addresses and networks the rules derive.

#include <gtest/gtest.h>

#include <functional>

#include "core/custody/portable_bundle_check.hpp"
#include "core/tests/key_transfer/transfer_fixture.hpp"

namespace quillmarsh::custody {
namespace {

using key_transfer::testdata::bundle;
using key_transfer::testdata::portable_key;
using key_transfer::testdata::small_secret;
using key_transfer::testdata::wif_of;

constexpr std::string_view kTwelveWords = "one two three four five six seven eight nine ten eleven twelve";

PortableSeedMaterial seed(std::string value = std::string(kTwelveWords)) {
  return PortableSeedMaterial{std::string(kPortableSeedFormat), std::move(value), 0};
}

// The same key on the test network: test WIF version, test address.
PortableKeyRecord test_network_key(std::string key_ref, std::uint8_t n, std::string network) {
  auto k = portable_key(std::move(key_ref), n);
  k.privateKeyWif = wif_of(small_secret(n), 0xEF);
  k.network = std::move(network);
  k.address.reset();
  return k;
}

TEST(PortableBundleCheck, HostileAndBorderlineBundles) {
  const std::string wrong_checksum = [] {
    auto w = bundle().keys[0].privateKeyWif;
    w.back() = w.back() == 'a' ? 'b' : 'a';
    return w;
  }();
  const std::string group_order_wif = [] {
    return wif_of(*hex_decode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"));
  }();
  const struct {
    const char* name;
    std::function<void(PortableKeyBundle&)> change;
    std::string expected;  // empty: the bundle passes
  } cases[] = {
      {"as made", [](PortableKeyBundle&) {}, ""},
      {"format in capitals", [](PortableKeyBundle& b) { b.format = "QUILLMARSH-KEYSTEAD-PORTABLE-KEY-BUNDLE-V1"; },
       "portable key bundle is invalid"},
      {"bundle id of 11 bytes", [](PortableKeyBundle& b) { b.bundleId = "pkb_1234567"; },
       "portable key bundle is invalid"},
      {"bundle id of 12 bytes", [](PortableKeyBundle& b) { b.bundleId = "pkb_12345678"; }, ""},
      {"bundle id of 300 bytes", [](PortableKeyBundle& b) { b.bundleId = "pkb_" + std::string(296, 'x'); }, ""},
      {"bundle id with a dot", [](PortableKeyBundle& b) { b.bundleId = "pkb_1234.5678"; },
       "portable key bundle is invalid"},
      {"creation time not RFC 3339", [](PortableKeyBundle& b) { b.createdAt = "2026-05-01"; },
       "portable key bundle is invalid"},
      {"creation time with a space", [](PortableKeyBundle& b) { b.createdAt = "2026-05-01 10:00:00+01:00"; }, ""},
      {"blank source", [](PortableKeyBundle& b) { b.sourceHostRef = " \t\u3000"; }, "portable key bundle is invalid"},
      {"no keys and no seed", [](PortableKeyBundle& b) { b.keys.clear(); }, "portable key bundle is invalid"},
      {"no keys with a seed",
       [](PortableKeyBundle& b) {
         b.keys.clear();
         b.seedMaterial = seed();
       },
       ""},
      {"confirmation secret of 19 bytes",
       [](PortableKeyBundle& b) { b.destinationConfirmationSecret = "kcp_" + std::string(15, 'a'); },
       "destination confirmation secret is invalid"},
      {"confirmation secret of 20 bytes",
       [](PortableKeyBundle& b) { b.destinationConfirmationSecret = "kcp_" + std::string(16, 'a'); }, ""},
      {"confirmation secret with a dot",
       [](PortableKeyBundle& b) { b.destinationConfirmationSecret = "kcp_0123456789.abcdef"; },
       "destination confirmation secret is invalid"},
      {"no confirmation secret", [](PortableKeyBundle& b) { b.destinationConfirmationSecret.reset(); }, ""},
      {"duplicate references before a bad WIF",
       [](PortableKeyBundle& b) {
         b.keys[1].keyRef = b.keys[0].keyRef;
         b.keys[1].privateKeyWif = "not a wif";
       },
       "portable key bundle contains duplicate key references"},
      {"seed of 11 words", [](PortableKeyBundle& b) { b.seedMaterial = seed("a b c d e f g h i j k"); },
       "portable recovery seed is invalid"},
      {"seed of 12 words across blanks",
       [](PortableKeyBundle& b) { b.seedMaterial = seed("a  b\tc\nd\r\ne f g h i j k\u00a0l"); }, ""},
      {"seed index -1",
       [](PortableKeyBundle& b) {
         b.seedMaterial = seed();
         b.seedMaterial->nextDerivationIndex = -1;
       },
       "portable recovery seed is invalid"},
      {"seed format in capitals",
       [](PortableKeyBundle& b) {
         b.seedMaterial = seed();
         b.seedMaterial->format = "QUILLMARSH-MNEMONIC-V1";
       },
       "portable recovery seed is invalid"},
      {"reference of 129 bytes", [](PortableKeyBundle& b) { b.keys[0].keyRef = std::string(129, 'k'); },
       "portable key reference is invalid"},
      {"empty reference", [](PortableKeyBundle& b) { b.keys[0].keyRef = ""; }, "portable key reference is invalid"},
      {"reference with a slash", [](PortableKeyBundle& b) { b.keys[0].keyRef = "keys/a"; },
       "portable key reference is invalid"},
      {"reference of every allowed kind", [](PortableKeyBundle& b) { b.keys[0].keyRef = "Ab.c:d-e_9"; }, ""},
      {"uncompressed public key",
       [](PortableKeyBundle& b) { b.keys[0].publicKeyCompressed.replace(0, 2, "04"); },
       "portable key metadata is incomplete"},
      {"public key of 65 characters", [](PortableKeyBundle& b) { b.keys[0].publicKeyCompressed.pop_back(); },
       "portable key metadata is incomplete"},
      {"public key of 67 characters", [](PortableKeyBundle& b) { b.keys[0].publicKeyCompressed += "0"; },
       "portable key metadata is incomplete"},
      {"public key in upper case",
       [](PortableKeyBundle& b) {
         for (char& c : b.keys[0].publicKeyCompressed) c = static_cast<char>(std::toupper(c));
       },
       ""},
      {"label of three spaces", [](PortableKeyBundle& b) { b.keys[0].label = "   "; },
       "portable key metadata is incomplete"},
      {"blank source of a key", [](PortableKeyBundle& b) { b.keys[0].source = "\n"; },
       "portable key metadata is incomplete"},
      {"WIF checksum changed", [&](PortableKeyBundle& b) { b.keys[0].privateKeyWif = wrong_checksum; },
       "portable private key WIF is invalid"},
      {"WIF that is no Base58", [](PortableKeyBundle& b) { b.keys[0].privateKeyWif = "0OIl"; },
       "portable private key WIF is invalid"},
      {"WIF of an uncompressed key",
       [](PortableKeyBundle& b) { b.keys[0].privateKeyWif = wif_of(small_secret(1), 0x80, false); },
       "portable private key WIF is invalid for this network"},
      {"network with a leading space", [](PortableKeyBundle& b) { b.keys[0].network = " mainnet"; },
       "portable key network is invalid"},
      {"network in capitals", [](PortableKeyBundle& b) { b.keys[0].network = "MAINNET"; }, ""},
      {"test WIF on mainnet", [](PortableKeyBundle& b) { b.keys[0].privateKeyWif = wif_of(small_secret(1), 0xEF); },
       "portable private key WIF is invalid for this network"},
      {"test WIF on testnet", [](PortableKeyBundle& b) { b.keys[0] = test_network_key("key_b", 1, "testnet"); }, ""},
      {"test WIF on the local network",
       [](PortableKeyBundle& b) { b.keys[0] = test_network_key("key_b", 1, "quillmarsh-local"); }, ""},
      {"zero secret", [](PortableKeyBundle& b) { b.keys[0].privateKeyWif = wif_of(small_secret(0)); },
       "portable private key WIF is invalid"},
      {"secret of the group order", [&](PortableKeyBundle& b) { b.keys[0].privateKeyWif = group_order_wif; },
       "portable private key WIF is invalid"},
      {"WIF of another key", [](PortableKeyBundle& b) { b.keys[0].privateKeyWif = wif_of(small_secret(3)); },
       "portable key key_b does not match its public key"},
      {"address of the test network for a main key",
       [](PortableKeyBundle& b) {
         b.keys[0].address = derive_portable_key_address(*hex_decode(b.keys[0].publicKeyCompressed), "testnet").value();
       },
       "portable key key_b does not match its address"},
      {"address in lower case",
       [](PortableKeyBundle& b) {
         for (char& c : *b.keys[0].address) c = static_cast<char>(std::tolower(c));
       },
       "portable key key_b does not match its address"},
      {"no address", [](PortableKeyBundle& b) { b.keys[0].address.reset(); }, ""},
      {"first bad key decides",
       [](PortableKeyBundle& b) {
         b.keys[0].privateKeyWif = wif_of(small_secret(3));
         b.keys[1].keyRef = "bad/ref";
       },
       "portable key key_b does not match its public key"},
  };
  for (const auto& c : cases) {
    auto b = bundle();
    c.change(b);
    auto checked = validate_portable_key_bundle(b);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, c.expected) << c.name;
    }
  }
}

TEST(PortableBundleCheck, NetworksAndAddresses) {
  const struct {
    std::string_view text;
    std::string_view network;  // empty: refused
  } spellings[] = {{"main", "mainnet"},         {"Chain-Mainnet", "mainnet"},      {"quillmarsh-mainnet", "mainnet"},
                   {"TEST", "testnet"},         {"quillmarsh-testnet", "testnet"}, {"localpool", "local"},
                   {"quillmarsh-local", "local"}, {"mainnet ", ""},                {"regtest", ""},
                   {"", ""}};
  for (const auto& s : spellings) {
    auto n = normalize_portable_network(s.text);
    if (s.network.empty()) {
      ASSERT_FALSE(n) << s.text;
      EXPECT_EQ(n.error().message, "portable key network is invalid");
    } else {
      EXPECT_EQ(n.value_or("<refused>"), s.network) << s.text;
    }
  }
  // The key of secret 1: its well-known addresses on both networks, and
  // the same one for the local network as for the test network.
  const auto key = crypto::Secp256k1PrivateKey::from_secret(small_secret(1)).value();
  const auto& pub = key.public_key().compressed();
  EXPECT_EQ(derive_portable_key_address(pub, "mainnet").value(), "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
  EXPECT_EQ(derive_portable_key_address(pub, "testnet").value(), "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r");
  EXPECT_EQ(derive_portable_key_address(pub, "local").value(), "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r");
  EXPECT_EQ(portable_key("k", 1).privateKeyWif, "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn");
  EXPECT_FALSE(derive_portable_key_address(pub, "bitcoin"));
}

}  // namespace
}  // namespace quillmarsh::custody
