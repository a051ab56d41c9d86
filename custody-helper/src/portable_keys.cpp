// Portable keys: the create-request rules, networks, addresses, WIF text,
// new key entries, the record check and the room check, and the two
// operations that make a key from nothing or from WIF text.

#include <algorithm>
#include <array>

#include "base/crypto/base58.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/secp256k1.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/time/rfc3339.hpp"
#include "custody-helper/src/vault.hpp"

namespace quillmarsh::custody_helper {

namespace {

constexpr std::array<std::string_view, 3> kKeyTypes{"signin", "payment", "transaction"};
constexpr std::array<std::string_view, 3> kCategories{"signin", "onchain", "payments"};
constexpr std::array<std::string_view, 3> kRoles{"identity", "payment", "transactional"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}


std::string public_key_text(const crypto::Secp256k1PublicKey& key) { return lower_hex_encode(key.compressed()); }

SecretString encode_wif(std::uint8_t version, std::span<const std::uint8_t> secret) {
  SecretBytes payload(34);
  payload[0] = version;
  std::copy(secret.begin(), secret.end(), payload.data() + 1);
  payload[33] = 0x01;
  return crypto::base58check_encode_secret(payload.span());
}

Outcome<PortableKeyDescriptor> add_portable_key_to_vault(std::span<const std::uint8_t> secret,
                                                         const PortableKeyCreateRequest& request,
                                                         std::string_view source) {
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  auto entry = build_portable_key_entry(secret, request, source, std::nullopt, std::nullopt);
  if (!entry) return unexpected(entry.error());
  if (auto ok = check_vault_room_for_key(state->records, entry->descriptor.publicKeyCompressed); !ok) {
    zeroize_portable_key_record(entry->record);
    clear_portable_vault_state(*state);
    return unexpected(ok.error());
  }
  state->records.push_back(StoredPortableKeyRecord{entry->descriptor, entry->record});
  zeroize_portable_key_record(entry->record);
  auto stored = store_portable_vault(*state);
  clear_portable_vault_state(*state);
  if (!stored) return unexpected(stored.error());
  return entry->descriptor;
}

}  // namespace

// ---- shared small rules ----------------------------------------------------------

std::string random_prefixed_token(std::string_view prefix, std::size_t n) {
  return std::string(prefix) + random_hex_token(*vault_services().random, n);
}

std::string current_time_seconds() { return format_rfc3339_seconds(vault_services().clock->now()); }
std::string current_time_millis() { return format_rfc3339_millis(vault_services().clock->now()); }

bool is_prefixed_token(std::string_view text, std::string_view prefix, std::size_t min) {
  if (text.size() < min || !text.starts_with(prefix)) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_rfc3339_date_time(std::string_view text) { return parse_rfc3339(text).has_value(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower_case_text(std::string_view text) {
  // Only ASCII letters and the Kelvin sign (U+212A, lower case "k") lower to
  // ASCII; every other character stays outside the ASCII words compared.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
      continue;
    }
    const char c = text[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// ---- keys ------------------------------------------------------------------

Outcome<std::string> checked_portable_label(std::string_view label) {
  const auto failure = [] { return fail("portable key label must contain between 1 and 80 visible characters"); };
  const std::string_view trimmed = trim_unicode_white_space(label);
  auto count = utf8_scalar_count(trimmed);
  if (!count || *count < 1 || *count > 80) return failure();
  std::size_t pos = 0;
  while (pos < label.size()) {
    auto c = next_utf8_scalar(label, pos);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return failure();
  }
  return std::string(trimmed);
}

Outcome<void> check_portable_key_create_request(const PortableKeyCreateRequest& request) {
  if (auto label = checked_portable_label(request.label); !label) return unexpected(label.error());
  if (auto network = custody::normalize_portable_network(request.network); !network) {
    return unexpected(network.error());
  }
  if (!one_of(kKeyTypes, request.keyType) || !one_of(kCategories, request.category) || !one_of(kRoles, request.role)) {
    return fail("portable key purpose is invalid");
  }
  return {};
}

Outcome<std::uint8_t> wif_version_for_network(std::string_view network) {
  return custody::portable_wif_version(network);
}

Outcome<std::string> portable_key_address(std::span<const std::uint8_t> public_key, std::string_view network) {
  return custody::derive_portable_key_address(public_key, network);
}

std::string derive_key_class(std::string_view category, std::string_view key_type) {
  if (category == "payments") return "payment_hot";
  if (category == "onchain") return "onchain_application";
  if (key_type == "transaction") return "onchain_application";
  return "principal_authority";
}

bool is_high_risk_key_class(std::string_view key_class) {
  return key_class == "onchain_application" || key_class == "payment_cold" || key_class == "payment_hot";
}

Outcome<ParsedPortableWif> parse_portable_wif(std::string_view wif, std::string_view network) {
  auto payload = crypto::base58check_decode(wif);
  if (!payload) return fail("portable private key WIF is invalid");
  if (payload->size() != 34) return fail("portable private key WIF is invalid for this network");
  auto version = custody::portable_wif_version(network);
  if (!version) return unexpected(version.error());
  auto canonical = custody::normalize_portable_network(network);
  if (!canonical) return unexpected(canonical.error());
  if ((*payload)[0] != *version || (*payload)[33] != 0x01) {
    return fail("portable private key WIF is invalid for this network");
  }
  SecretBytes secret(payload->span().subspan(1, 32));
  auto key = crypto::Secp256k1PrivateKey::from_secret(secret.span());
  if (!key) return fail("portable private key WIF is invalid");
  const std::string pub = public_key_text(key->public_key());
  auto address = portable_key_address(key->public_key().compressed(), network);
  if (!address) return unexpected(address.error());
  return ParsedPortableWif{std::move(secret), pub, std::move(*address), std::move(*canonical)};
}

Outcome<PortableKeyEntry> build_portable_key_entry(std::span<const std::uint8_t> secret,
                                                   const PortableKeyCreateRequest& request, std::string_view source,
                                                   std::optional<std::int64_t> derivation_index,
                                                   std::optional<std::string> derivation_path) {
  auto key = crypto::Secp256k1PrivateKey::from_secret(secret);
  if (!key) return fail("portable private key is invalid");
  const std::string pub = public_key_text(key->public_key());
  auto version = custody::portable_wif_version(request.network);
  if (!version) return unexpected(version.error());
  auto network = custody::normalize_portable_network(request.network);
  if (!network) return unexpected(network.error());
  SecretString wif = encode_wif(*version, secret);
  const std::string created = current_time_seconds();
  const std::string key_ref = random_prefixed_token("key_", 16);
  auto address = portable_key_address(key->public_key().compressed(), request.network);
  if (!address) return unexpected(address.error());
  auto label = checked_portable_label(request.label);
  if (!label) return unexpected(label.error());
  PortableKeyEntry entry;
  auto& r = entry.record;
  r.keyRef = key_ref;
  r.privateKeyWif = std::string(wif.view());
  r.publicKeyCompressed = pub;
  r.address = *address;
  r.label = *label;
  r.keyType = request.keyType;
  r.category = request.category;
  r.role = request.role;
  r.status = "active";
  r.network = *network;
  r.source = std::string(source);
  r.derivationIndex = derivation_index;
  r.derivationPath = std::move(derivation_path);
  r.createdAt = created;
  entry.descriptor = PortableKeyDescriptor{key_ref,     pub,       *address, *label, derive_key_class(r.category, r.keyType),
                                           r.network,   r.source,  r.status, created};
  if (auto ok = check_portable_key_record(r); !ok) {
    zeroize_portable_key_record(r);
    return unexpected(ok.error());
  }
  return entry;
}

Outcome<void> check_vault_room_for_key(const std::vector<StoredPortableKeyRecord>& entries,
                                       std::string_view public_key) {
  if (entries.size() >= kMaxVaultKeys) return fail("portable key vault limit is 512 keys");
  const std::string wanted = ascii_lower(public_key);
  for (const auto& e : entries) {
    if (ascii_lower(e.descriptor.publicKeyCompressed) == wanted) {
      return fail("this private key is already present in the Keystead vault");
    }
  }
  return {};
}

Outcome<PortableKeyDescriptor> generate_portable_key(const PortableKeyCreateRequest& request) {
  if (auto ok = check_portable_key_create_request(request); !ok) return unexpected(ok.error());
  SecretBytes secret(32);
  do {
    vault_services().random->fill(secret.span());
  } while (!crypto::is_valid_secp256k1_secret(secret.span()));
  return add_portable_key_to_vault(secret.span(), request, "generated");
}

Outcome<PortableKeyDescriptor> import_portable_wif(const PortableKeyCreateRequest& request, std::string_view wif) {
  if (auto ok = check_portable_key_create_request(request); !ok) return unexpected(ok.error());
  auto parsed = parse_portable_wif(wif, request.network);
  if (!parsed) return unexpected(parsed.error());
  return add_portable_key_to_vault(parsed->secret.span(), request, "wif_import");
}

}  // namespace quillmarsh::custody_helper
