#pragma once

// The tables of the portable custody records the custody targets judge a
// record that reads against (fuzz/record_shape.hpp): a key record and the
// seed have fixed members; a key's public descriptor, a stored record of
// both and the vault state, strict unless read leniently.

#include "fuzz/record_shape.hpp"

namespace quillmarsh::fuzz::custody_shapes {

inline const RecordShape kKey{{"keyRef", "privateKeyWif", "publicKeyCompressed", "label", "keyType", "category",
                               "role", "status", "network", "source"},
                              {"address", "walletId", "derivationIndex", "derivationPath", "createdAt"}};
inline const RecordShape kSeed{{"format", "value", "nextDerivationIndex"}, {}};
inline const RecordShape kKeyDescriptor{
    {"keyRef", "publicKeyCompressed", "label", "keyClass", "network", "source", "status", "createdAt"}, {"address"}};
inline const RecordShape kStoredRecord{{"descriptor", "key"}, {}};
// The helper's answers: a bundle's descriptor, the comparison of an import
// with its entries and summary, the receipt of an import, an encrypted
// backup's export, a recovery phrase's preparation and a key's signature.
inline const RecordShape kBundleDescriptor{
    {"bundleId", "createdAt", "sourceHostRef", "includesSeed", "keyCount", "keyRefs"}, {}};
inline const RecordShape kImportEntry{{"keyRef", "publicKeyCompressed", "effect", "detail"}, {}, true};
inline const RecordShape kImportSummary{
    {"addCount", "alreadyPresentCount", "conflictCount", "seedEffect", "overwritesPrivateMaterial"}, {}, true};
inline const RecordShape kImportComparison{{"bundleId", "entries", "summary", "requiredAcknowledgements",
                                            "comparisonHash", "confirmationText", "descriptor"},
                                           {},
                                           true};
inline const RecordShape kImportReceipt{
    {"receiptId", "bundleId", "comparisonHash", "addedKeyRefs", "skippedKeyRefs", "seedEffect", "importedAt"},
    {"destinationConfirmationProof"},
    true};
inline const RecordShape kBackupExport{{"descriptor", "envelopeJson"}, {}};
inline const RecordShape kPhrasePreparation{{"phrase", "wordCount", "confirmationPositions"}, {}};
inline const RecordShape kKeySignature{{"keyRef", "algorithm", "compactSignature"}, {"recoveryId"}};
inline const RecordShape kVaultState{{"format", "records"}, {"seed"}};

// A nested member absent, null or of the table's form.
inline bool nested(const json::Value& v, std::string_view key, const RecordShape& shape) {
  const json::Value* m = shape_member(v, key);
  return m == nullptr || m->is_null() || has_shape(*m, shape);
}

// Every element of an array member of the table's form.
template <class Each>
bool each(const json::Value& v, std::string_view key, Each holds) {
  const json::Value* list = shape_member(v, key);
  if (list == nullptr) return true;
  if (!list->is_array()) return false;
  for (const auto& item : list->as_array()) {
    if (!holds(item)) return false;
  }
  return true;
}

// A comparison with its entries, summary and descriptor of their forms.
inline bool import_comparison(const json::Value& v) {
  const auto entry = [](const json::Value& e) { return has_shape(e, kImportEntry); };
  return has_shape(v, kImportComparison) && each(v, "entries", entry) &&
         nested(v, "summary", kImportSummary) && nested(v, "descriptor", kBundleDescriptor);
}

// The vault state, read strictly or leniently (its descriptors and stored
// records then pass over keys they do not know; its keys and seed never).
inline bool vault_state(const json::Value& v, bool lenient) {
  RecordShape state = kVaultState, stored = kStoredRecord, descriptor = kKeyDescriptor;
  state.skips_unknown = stored.skips_unknown = descriptor.skips_unknown = lenient;
  return has_shape(v, state) && nested(v, "seed", kSeed) && each(v, "records", [&](const json::Value& r) {
           return has_shape(r, stored) && nested(r, "descriptor", descriptor) && nested(r, "key", kKey);
         });
}

}  // namespace quillmarsh::fuzz::custody_shapes
