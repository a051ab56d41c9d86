// Reads arbitrary bytes as what the custody helper's vault operations are
// given from outside: the vault state as it lands, a key bundle to compare
// and merge (from a backup or another device), the key material and labels
// of an import, a key creation request. The first byte picks the reader, the
// rest is the text. What must hold: a vault state that passes its check,
// written and read back, passes again; a bundle that passes its check is
// described so that its own description checks against it; a bundle compared
// with a vault gives a comparison whose approval is refused for any hash but
// its own; a bundle from another device, compared with this device's vault
// while no custody context is installed, is refused with a sentence; a WIF
// that reads gives the address of its own public key. What the vault's
// small rules take is judged by the rules themselves, written here: a
// network is one of twelve spellings (any ASCII letter case) with its WIF
// version, a token is its prefix and then ASCII letters, digits, "-" and
// "_", and a key creation request names a known key type, category, role
// and network.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/encoding/hex.hpp"
#include "core/custody/portable_records.hpp"
#include "custody-helper/src/vault.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::custody_helper;
using fuzz::check;

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct NetworkSpelling {
  std::string_view spelling;
  std::uint8_t wif_version;
};
constexpr NetworkSpelling kNetworkSpellings[] = {
    {"main", 0x80},  {"mainnet", 0x80},   {"chain-mainnet", 0x80}, {"quillmarsh-mainnet", 0x80},
    {"test", 0xEF},  {"testnet", 0xEF},   {"chain-testnet", 0xEF}, {"quillmarsh-testnet", 0xEF},
    {"local", 0xEF}, {"localpool", 0xEF}, {"chain-local", 0xEF},   {"quillmarsh-local", 0xEF},
};

// The WIF version of a network text, or nothing for a text that names none.
std::optional<std::uint8_t> own_wif_version(std::string_view network) {
  const std::string lower = lowered(network);
  for (const auto& n : kNetworkSpellings) {
    if (n.spelling == lower) return n.wif_version;
  }
  return std::nullopt;
}

bool own_prefixed_token(std::string_view text, std::string_view prefix, std::size_t min) {
  if (text.size() < min || !text.starts_with(prefix)) return false;
  for (const char c : text.substr(prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

template <class T>
bool passed(const Outcome<T>& result) {
  if (!result) check(!result.error().message.empty());
  return result.has_value();
}

void vault_state(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  auto state = json::read_value(portable_vault_state_desc(), *value);
  if (!state) return;
  if (passed(validate_portable_vault_state(*state))) {
    auto again = json::read_text(portable_vault_state_desc(), json::write_text(portable_vault_state_desc(), *state));
    check(again && validate_portable_vault_state(*again).has_value());
    clear_portable_vault_state(*again);
  }
  clear_portable_vault_state(*state);
}

void compared(const PortableKeyBundle& bundle, const PortableVaultState& state) {
  auto comparison = compare_bundle_with_vault(bundle, state);
  if (!passed(comparison)) return;
  check(comparison->bundleId == bundle.bundleId);
  (void)proves_exact_replica(*comparison);
  (void)comparison_already_applied(*comparison, *comparison);
  // An approval for some other comparison is refused.
  check(!check_import_approval(*comparison, std::string(64, '0'), comparison->requiredAcknowledgements,
                               "not the confirmation")
             .has_value());
}

void bundle(std::string_view text) {
  auto read = json::read_text(portable_key_bundle_desc(), text);
  if (!read) return;
  if (passed(validate_portable_key_bundle(*read))) {
    const PortableKeyBundleDescriptor described = describe_portable_key_bundle(*read);
    check(check_bundle_descriptor(described, *read).has_value());
  }
  PortableVaultState empty;
  compared(*read, empty);
  auto transfer = compare_device_transfer(*read);
  check(!transfer && !transfer.error().message.empty());
}

void bundle_and_vault(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return;
  const json::Value* b = value->find("bundle");
  const json::Value* s = value->find("state");
  if (!b || !s) return;
  auto read = json::read_value(portable_key_bundle_desc(), *b);
  auto state = json::read_value(portable_vault_state_desc(), *s);
  if (!read || !state) return;
  if (validate_portable_vault_state(*state)) compared(*read, *state);
  clear_portable_vault_state(*state);
}

void key_texts(std::string_view text) {
  for (std::string_view network : {"mainnet", "testnet"}) {
    auto wif = parse_portable_wif(text, network);
    if (!passed(wif)) continue;
    check(wif->network == network);
    auto public_key = hex_decode(wif->publicKeyCompressed);
    check(public_key.has_value());
    auto address = portable_key_address(*public_key, network);
    check(address && *address == wif->address);
  }
  auto version = wif_version_for_network(text);
  if (passed(version)) {
    check(own_wif_version(text) == *version);
  } else {
    check(!own_wif_version(text));
  }
  if (auto label = checked_portable_label(text); passed(label)) {
    auto again = checked_portable_label(*label);
    check(again && *again == *label);
  }
  check(is_prefixed_token(text, "pk_", 8) == own_prefixed_token(text, "pk_", 8));
  (void)is_rfc3339_date_time(text);
  (void)is_high_risk_key_class(derive_key_class(text, text));
}

void create_request(std::string_view text) {
  const auto& desc = portable_key_create_request_desc();
  fuzz::check_record_roads(desc, text, [&](std::string_view t) { return json::read_text(desc, t); });
  if (auto request = json::read_text(desc, text); request && passed(check_portable_key_create_request(*request))) {
    check(one_of(request->keyType, {"signin", "payment", "transaction"}) &&
          one_of(request->category, {"signin", "onchain", "payments"}) &&
          one_of(request->role, {"identity", "payment", "transactional"}) && own_wif_version(request->network));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: vault_state(text); break;
    case 1: bundle(text); break;
    case 2: bundle_and_vault(text); break;
    case 3: key_texts(text); break;
    default: create_request(text); break;
  }
  return 0;
}
