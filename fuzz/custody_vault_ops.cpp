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
// that reads gives the address of its own public key.

#include <cstddef>
#include <cstdint>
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
  (void)passed(wif_version_for_network(text));
  if (auto label = checked_portable_label(text); passed(label)) {
    auto again = checked_portable_label(*label);
    check(again && *again == *label);
  }
  (void)is_prefixed_token(text, "pk_", 8);
  (void)is_rfc3339_date_time(text);
  (void)is_high_risk_key_class(derive_key_class(text, text));
}

void create_request(std::string_view text) {
  const auto& desc = portable_key_create_request_desc();
  fuzz::check_record_roads(desc, text, [&](std::string_view t) { return json::read_text(desc, t); });
  if (auto request = json::read_text(desc, text)) (void)passed(check_portable_key_create_request(*request));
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
