/*
 * Checks a portable key bundle by deriving each key's public key and address afresh from its WIF
 * and comparing them with what the record claims. validate_portable_key_bundle looks at the
 * bundle's form, the confirmation secret, duplicate references and the seed, then hands each key
 * to check_portable_key_record, which relies on derive_from_wif. Network texts are resolved by
 * find_network, whose table entry supplies the version bytes. The first failure ends the check.
 */
#include "core/custody/portable_bundle_check.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/crypto/base58.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/secp256k1.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/white_space.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::custody {

namespace {

// The spellings must stay in lower case: find_network lowers its input before comparing, so an
// entry with a capital letter would match nothing.
struct Network {
  std::string_view canonical;
  std::array<std::string_view, 4> spellings;
  std::uint8_t wif_version;
  std::uint8_t address_version;
};

// The test and local networks share both version bytes, so a WIF of one also passes for the other;
// only the network text tells them apart.
constexpr std::array<Network, 3> kNetworks{{
    {"mainnet", {"main", "mainnet", "chain-mainnet", "quillmarsh-mainnet"}, 0x80, 0x00},
    {"testnet", {"test", "testnet", "chain-testnet", "quillmarsh-testnet"}, 0xEF, 0x6F},
    {"local", {"local", "localpool", "chain-local", "quillmarsh-local"}, 0xEF, 0x6F},
}};

constexpr std::string_view kNetworkInvalid = "portable key network is invalid";
constexpr std::string_view kWifInvalid = "portable private key WIF is invalid";
constexpr std::string_view kWifWrongNetwork = "portable private key WIF is invalid for this network";
constexpr std::string_view kMetadataIncomplete = "portable key metadata is incomplete";

// Every accepted spelling is ASCII, and the only character whose Unicode
// lower case is an ASCII letter without being one (the Kelvin sign, "k")
// appears in none of them, so ASCII lowering decides the same matches.
Outcome<const Network*> find_network(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& n : kNetworks) {
    // The pointer leads into the constant table, so it stays valid after the call.
    if (std::find(n.spellings.begin(), n.spellings.end(), lower) != n.spellings.end()) return &n;
  }
  return fail(std::string(kNetworkInvalid));
}

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

bool is_token_tail(std::string_view tail) {
  return std::all_of(tail.begin(), tail.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The prefix and the token characters after it; only a lower bound.
bool is_prefixed_token(std::string_view text, std::string_view prefix, std::size_t min_size) {
  // The minimum counts the prefix: "kcp_" with 20 asks for at least 16 characters after it, "pkb_"
  // with 12 for at least 8. An empty tail passes is_token_tail, so the minimum is what refuses a
  // bare prefix.
  return text.size() >= min_size && text.starts_with(prefix) && is_token_tail(text.substr(prefix.size()));
}

bool is_key_ref(std::string_view ref) {
  // This runs before the messages that quote a reference, so what they quote is at most 128
  // characters of a narrow ASCII set.
  if (ref.empty() || ref.size() > 128) return false;
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

bool is_compressed_key_text(std::string_view text) {
  // 33 bytes as hex make 66 characters. This settles the form only; whether the text belongs to
  // the private key shows when it is compared with the derived one.
  if (text.size() != 66 || !(text.starts_with("02") || text.starts_with("03"))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The WIF steps: checksum, length, network, version and flag, scalar. The
// decoded payload lives in a SecretBytes and the key object clears its own
// secret, so nothing of the private key outlives this call.
struct DerivedKey {
  std::string publicKeyHex;
  std::string address;
};

Outcome<DerivedKey> derive_from_wif(std::string_view wif, std::string_view network) {
  auto payload = crypto::base58check_decode(wif);
  if (!payload) return fail(std::string(kWifInvalid));
  // 34 bytes are one version byte, 32 secret bytes and one compression flag. The WIF of an
  // uncompressed key has no flag, decodes to 33 bytes and stops here. The test must also come
  // before the reads at [0] and [33].
  if (payload->size() != 34) return fail(std::string(kWifWrongNetwork));
  auto n = find_network(network);
  if (!n) return unexpected(n.error());
  if ((*payload)[0] != (*n)->wif_version || (*payload)[33] != 0x01) return fail(std::string(kWifWrongNetwork));
  // The right length does not make a valid scalar: zero, for one, is no secp256k1 private key, so
  // this step can still fail.
  auto key = crypto::Secp256k1PrivateKey::from_secret(payload->span().subspan(1, 32));
  if (!key) return fail(std::string(kWifInvalid));
  const auto& compressed = key->public_key().compressed();
  auto address = derive_portable_key_address(compressed, network);
  if (!address) return unexpected(address.error());
  return DerivedKey{lower_hex_encode(compressed), std::move(*address)};
}

}  // namespace

Outcome<std::string> normalize_portable_network(std::string_view network) {
  auto n = find_network(network);
  if (!n) return unexpected(n.error());
  return std::string((*n)->canonical);
}

Outcome<std::uint8_t> portable_wif_version(std::string_view network) {
  auto n = find_network(network);
  if (!n) return unexpected(n.error());
  return (*n)->wif_version;
}

Outcome<std::string> derive_portable_key_address(std::span<const std::uint8_t> compressed_public_key,
                                                 std::string_view network) {
  auto n = find_network(network);
  if (!n) return unexpected(n.error());
  const auto h = crypto::hash160(compressed_public_key);
  // One version byte and the 20 bytes of the hash; the checksum is added by the encoder.
  std::array<std::uint8_t, 21> payload{};
  payload[0] = (*n)->address_version;
  std::copy(h.begin(), h.end(), payload.begin() + 1);
  return crypto::base58check_encode(payload);
}

bool is_destination_confirmation_secret(std::string_view text) { return is_prefixed_token(text, "kcp_", 20); }

Outcome<void> check_portable_key_record(const PortableKeyRecord& k) {
  if (!is_key_ref(k.keyRef)) return fail("portable key reference is invalid");
  if (!is_compressed_key_text(k.publicKeyCompressed)) return fail(std::string(kMetadataIncomplete));
  // The network is not in this list because a blank one matches no spelling and is refused in
  // find_network.
  for (const std::string* text : {&k.label, &k.keyType, &k.category, &k.role, &k.status, &k.source}) {
    if (blank(*text)) return fail(std::string(kMetadataIncomplete));
  }
  auto derived = derive_from_wif(k.privateKeyWif, k.network);
  if (!derived) return unexpected(derived.error());
  // Capital hex digits are accepted in the record, while the derived text is in lower case, so the
  // claimed one is lowered first.
  if (ascii_lower(k.publicKeyCompressed) != derived->publicKeyHex) {
    return fail("portable key " + k.keyRef + " does not match its public key");
  }
  // An absent address passes. A present one must match exactly, since letter case carries meaning
  // in Base58.
  if (k.address && *k.address != derived->address) {
    return fail("portable key " + k.keyRef + " does not match its address");
  }
  return {};
}

Outcome<void> validate_portable_key_bundle(const PortableKeyBundle& b) {
  // A bundle without keys is accepted if it carries a seed; one with neither is refused.
  const bool shape = b.format == kPortableBundleFormat && is_prefixed_token(b.bundleId, "pkb_", 12) &&
                     parse_rfc3339(b.createdAt).has_value() && !blank(b.sourceHostRef) &&
                     (!b.keys.empty() || b.seedMaterial.has_value());
  if (!shape) return fail("portable key bundle is invalid");
  if (b.destinationConfirmationSecret && !is_destination_confirmation_secret(*b.destinationConfirmationSecret)) {
    return fail("destination confirmation secret is invalid");
  }
  // The views point into the bundle's own strings, which outlive the set. References that differ
  // only in letter case count as different.
  std::set<std::string_view> refs;
  for (const auto& k : b.keys) {
    if (!refs.insert(k.keyRef).second) return fail("portable key bundle contains duplicate key references");
  }
  if (b.seedMaterial) {
    const auto& s = *b.seedMaterial;
    // Words are counted between runs of white space: 11 are refused, 12 or more pass.
    if (s.format != kPortableSeedFormat || split_unicode_white_space(s.value).size() < 12 ||
        s.nextDerivationIndex < 0) {
      return fail("portable recovery seed is invalid");
    }
  }
  for (const auto& k : b.keys) {
    if (auto checked = check_portable_key_record(k); !checked) return checked;
  }
  return {};
}

}  // namespace quillmarsh::custody
