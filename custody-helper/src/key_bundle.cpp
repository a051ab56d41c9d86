// Bundles of vault keys, and the device transfer that carries one to a
// vault on another computer.

#include <algorithm>
#include <set>

#include "base/text/white_space.hpp"
#include "custody-helper/src/vault.hpp"

namespace quillmarsh::custody_helper {

namespace {
constexpr std::string_view kMissingProof = "device transfer is missing its destination confirmation proof";
}  // namespace

// Exports the named keys, the seed, or both, from the vault into a bundle held in memory. A blank
// source host or an empty selection fails before the vault is opened. with_destination_secret
// picks the purpose put to approval and whether the bundle carries a destination secret; without
// that secret compare_device_transfer and import_device_transfer refuse the bundle.
Outcome<PortableKeyBundle> build_portable_key_bundle(std::vector<std::string> key_refs, bool include_seed,
                                                     std::string source_host_ref, bool high_risk_confirmed,
                                                     bool with_destination_secret) {
  if (trim_unicode_white_space(source_host_ref).empty() || (key_refs.empty() && !include_seed)) {
    return fail("portable key export selection is empty");
  }
  // The set folds repeated references, so a request for A, A and B wants two keys and the size
  // check below counts distinct references.
  const std::set<std::string> wanted(key_refs.begin(), key_refs.end());
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  // Clears the loaded state on every return from here on, refusals included. The pointers in
  // selected lead into that state, so the bundle must take copies of the keys before this scope
  // ends.
  struct Clear {
    PortableVaultState& s;
    ~Clear() { clear_portable_vault_state(s); }
  } clear{*state};
  std::vector<const StoredPortableKeyRecord*> selected;
  for (const auto& entry : state->records) {
    if (wanted.contains(entry.descriptor.keyRef)) selected.push_back(&entry);
  }
  // One unknown reference refuses the whole export instead of shortening it: with A and B wanted
  // and only A stored, 1 is less than 2.
  if (selected.size() < wanted.size()) return fail("portable key was not found");
  // Stands before the approval, so a high-risk selection without its flag fails without the person
  // being asked.
  if (!high_risk_confirmed && std::any_of(selected.begin(), selected.end(), [](const StoredPortableKeyRecord* e) {
        return is_high_risk_key_class(e->descriptor.keyClass);
      })) {
    return fail("payment and on-chain export requires separate high-risk confirmation");
  }
  // The request's own flag is checked above; the person approves the export
  // itself, named as such.
  if (auto approved = approve_vault_operation(with_destination_secret ? kPurposeExportTransfer : kPurposeExportBackup);
      !approved) {
    return unexpected(approved.error());
  }
  PortableKeyBundle bundle;
  if (include_seed) {
    if (!state->seed) return fail("portable recovery seed is unavailable");
    bundle.seedMaterial = *state->seed;
  }
  if (with_destination_secret) bundle.destinationConfirmationSecret = random_prefixed_token("kcp_", 24);
  bundle.format = kPortableBundleFormat;
  bundle.bundleId = random_prefixed_token("pkb_", 16);
  bundle.createdAt = current_time_millis();
  bundle.sourceHostRef = std::move(source_host_ref);
  // Keys are copied in the vault's record order, not in the order the caller named them.
  for (const auto* entry : selected) bundle.keys.push_back(entry->key);
  return bundle;
}

// Stores nothing. The comparison it returns, with its hash, is what import_device_transfer later
// takes as reviewed and measures against the vault as it then stands.
Outcome<KeyImportComparison> compare_device_transfer(const PortableKeyBundle& bundle) {
  if (!bundle.destinationConfirmationSecret) return fail(std::string(kMissingProof));
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  auto comparison = compare_bundle_with_vault(bundle, *state);
  clear_portable_vault_state(*state);
  return comparison;
}

Outcome<void> validate_device_transfer_approval(const KeyImportComparison& comparison,
                                                std::string_view expected_hash,
                                                const std::vector<std::string>& acknowledgements,
                                                std::string_view confirmation_text) {
  return check_import_approval(comparison, expected_hash, acknowledgements, confirmation_text);
}

// Can be repeated after an import whose answer was lost. If the vault still compares as it did at
// review, the bundle is merged; if the reviewed changes are already in place, a receipt is rebuilt
// without writing; anything else fails. The receipt id and time come from the caller, so a repeat
// with the same values carries the same ones.
Outcome<KeyImportReceipt> import_device_transfer(const PortableKeyBundle& bundle,
                                                 const KeyImportComparison& reviewed,
                                                 const std::vector<std::string>& acknowledgements,
                                                 std::string_view confirmation_text, std::string_view receipt_id,
                                                 std::string_view imported_at) {
  if (!bundle.destinationConfirmationSecret) return fail(std::string(kMissingProof));
  if (!is_prefixed_token(receipt_id, "kir_", 12) || !is_rfc3339_date_time(imported_at)) {
    return fail("device transfer pending receipt is invalid");
  }
  if (auto ok = check_bundle_descriptor(reviewed.descriptor, bundle); !ok) return unexpected(ok.error());
  if (auto ok = check_import_approval(reviewed, reviewed.comparisonHash, acknowledgements, confirmation_text); !ok) {
    return unexpected(ok.error());
  }
  if (!proves_exact_replica(reviewed)) {
    return fail("device transfer conflicts cannot prove an exact replica; resolve the target inventory first");
  }
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  // The review may be older than the vault's present content, so the bundle is compared again here
  // and the result decides between merging, answering again and refusing.
  auto fresh = compare_bundle_with_vault(bundle, *state);
  clear_portable_vault_state(*state);
  if (!fresh) return unexpected(fresh.error());
  if (fresh->comparisonHash == reviewed.comparisonHash) {
    auto receipt = merge_reviewed_bundle(bundle, reviewed.descriptor, reviewed.comparisonHash, acknowledgements,
                                         confirmation_text, true);
    if (!receipt) return unexpected(receipt.error());
    // The caller's id and time replace those the merge gave, so both paths answer with the values
    // the caller holds as pending.
    receipt->receiptId = std::string(receipt_id);
    receipt->importedAt = std::string(imported_at);
    return receipt;
  }
  if (!comparison_already_applied(reviewed, *fresh)) return fail("device transfer target changed after import began");
  // The same import already went through: answer its receipt again.
  KeyImportReceipt receipt{std::string(receipt_id), bundle.bundleId, reviewed.comparisonHash, {}, {},
                           reviewed.summary.seedEffect, bundle.destinationConfirmationSecret,
                           std::string(imported_at)};
  // Rebuilt from the reviewed entries, not the fresh ones: after the import a key that was added
  // would compare as present and land in the wrong list.
  for (const auto& e : reviewed.entries) {
    if (e.effect == "add_missing") receipt.addedKeyRefs.push_back(e.keyRef);
    if (e.effect == "already_present") receipt.skippedKeyRefs.push_back(e.keyRef);
  }
  sort_key_refs(receipt.addedKeyRefs);
  sort_key_refs(receipt.skippedKeyRefs);
  return receipt;
}

}  // namespace quillmarsh::custody_helper
