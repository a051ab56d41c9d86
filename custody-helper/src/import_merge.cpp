// A bundle from outside meets the vault: the bundle check, the comparison
// the person reviews, the approval check and the merge that adds only what
// is missing and never replaces a stored key or seed.

#include <algorithm>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "custody-helper/src/vault.hpp"

namespace quillmarsh::custody_helper {

namespace {

// These effect words do more than inform: merge_reviewed_bundle adds a key only when its entry
// says add_missing, and comparison_already_applied counts entries by them. They are also hashed,
// so rewording one makes earlier comparisons stale.
constexpr std::string_view kAddMissing = "add_missing";
constexpr std::string_view kAlreadyPresent = "already_present";
constexpr std::string_view kConflictSkipped = "conflict_skipped";
constexpr std::string_view kAddDetail = "This missing key will be added to the encrypted desktop vault.";
constexpr std::string_view kPresentDetail =
    "The same public key is already present; no private material will be overwritten.";
constexpr std::string_view kConflictDetail = "The target already uses this key reference for different key material.";

// The four possible outcomes for the seed, kept apart from the key effects although
// "already_present" is spelled the same in both sets.
constexpr std::string_view kSeedNotIncluded = "not_included";
constexpr std::string_view kSeedInstall = "install_missing";
constexpr std::string_view kSeedPresent = "already_present";
constexpr std::string_view kSeedConflict = "conflict_preserve_target";

// The caller must send these back word for word; check_import_approval compares them as plain
// strings.
constexpr std::string_view kAckConflicts = "conflicts_will_be_skipped";
constexpr std::string_view kAckKeys = "private_keys_will_be_added";
constexpr std::string_view kAckSeed = "recovery_seed_will_be_installed";

constexpr std::string_view kReplicaRefused =
    "device transfer conflicts cannot prove an exact replica; resolve the target inventory first";

// Sorted so that the order of keys inside a bundle does not affect its descriptor.
std::vector<std::string> sorted_key_refs(const PortableKeyBundle& bundle) {
  std::vector<std::string> refs;
  refs.reserve(bundle.keys.size());
  for (const auto& k : bundle.keys) refs.push_back(k.keyRef);
  sort_key_refs(refs);
  return refs;
}

// The bundle is asked first: without a seed in it, the vault's own seed does not matter. When both
// have one, equal values count as present and different ones as a conflict, in which the vault
// keeps its own.
std::string seed_effect(const PortableKeyBundle& bundle, const PortableVaultState& state) {
  if (!bundle.seedMaterial) return std::string(kSeedNotIncluded);
  if (!state.seed) return std::string(kSeedInstall);
  return std::string(bundle.seedMaterial->value == state.seed->value ? kSeedPresent : kSeedConflict);
}

// The order is fixed as conflicts, keys, seed, because the list is hashed and
// comparison_already_applied compares it position by position. Two additions with a seed to
// install need the last two; a bundle already wholly present needs none.
std::vector<std::string> required_acknowledgements(const KeyImportSummary& s) {
  std::vector<std::string> out;
  if (s.conflictCount > 0 || s.seedEffect == kSeedConflict) out.emplace_back(kAckConflicts);
  if (s.addCount > 0) out.emplace_back(kAckKeys);
  if (s.seedEffect == kSeedInstall) out.emplace_back(kAckSeed);
  return out;
}

// Ties an approval to both the bundle and the vault as it stood. The vault's public keys are
// included, so a key added or removed after the comparison changes the hash even when no entry
// changes. The summary and acknowledgements must be filled in before the call.
std::string comparison_hash(const KeyImportComparison& c, const PortableVaultState& state) {
  json::Value::Array entries;
  for (const auto& e : c.entries) entries.push_back(json::to_value(key_import_entry_desc(), e));
  json::Value::Array acks;
  for (const auto& a : c.requiredAcknowledgements) acks.emplace_back(a);
  // Sorted so that the hash depends on which keys the vault holds and not on the order of its
  // records.
  std::vector<std::string> targets;
  for (const auto& r : state.records) targets.push_back(r.descriptor.publicKeyCompressed);
  std::sort(targets.begin(), targets.end());
  json::Value::Array target_values;
  for (auto& t : targets) target_values.emplace_back(std::move(t));
  json::Value::Object o;
  o.insert_or_assign("bundleId", json::Value(c.bundleId));
  o.insert_or_assign("entries", json::Value(std::move(entries)));
  o.insert_or_assign("requiredAcknowledgements", json::Value(std::move(acks)));
  o.insert_or_assign("summary", json::to_value(key_import_summary_desc(), c.summary));
  o.insert_or_assign("targetPublicKeys", json::Value(std::move(target_values)));
  const std::string text = json::write_compact(json::Value(std::move(o)));
  return "sha256:" + lower_hex_encode(crypto::sha256(text));
}

// For the bundle "pkb_abcdef123456", sixteen characters long, the tail starts at offset 8 and the
// result is "IMPORT EF123456".
std::string confirmation_text(std::string_view bundle_id) {
  // The last eight characters (scalar values) in upper case.
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < bundle_id.size()) {
    starts.push_back(pos);
    // Moves pos past one character. On malformed text the loop stops, but the start just recorded
    // stays, so the tail still runs to the end of the string.
    if (!next_utf8_scalar(bundle_id, pos)) break;
  }
  // Cutting at a recorded start never splits a multi-byte character. With eight characters or
  // fewer the whole text is used.
  const std::size_t from = starts.size() > 8 ? starts[starts.size() - 8] : 0;
  std::string tail(bundle_id.substr(from));
  // Changes ASCII letters only, so the result does not depend on the locale and other characters
  // stay as they are.
  for (char& ch : tail) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return "IMPORT " + tail;
}

std::size_t count_effect(const KeyImportComparison& c, std::string_view effect) {
  return static_cast<std::size_t>(
      std::count_if(c.entries.begin(), c.entries.end(), [&](const KeyImportEntry& e) { return e.effect == effect; }));
}

// What a bundle key must meet to be added, as a key the vault creates must:
// a label by the label rule and the three purpose words from their sets.
Outcome<void> check_imported_key_rules(const PortableKeyRecord& key) {
  auto label = checked_portable_label(key.label);
  if (!label) return unexpected(label.error());
  PortableKeyCreateRequest as_request{key.label, key.network, key.keyType, key.category, key.role};
  return check_portable_key_create_request(as_request);
}

}  // namespace

// A key conflict or a differing seed means the vault would still differ from the bundle after the
// merge, since neither is ever replaced.
bool proves_exact_replica(const KeyImportComparison& c) {
  return c.summary.conflictCount == 0 && c.summary.seedEffect != kSeedConflict;
}

PortableKeyBundleDescriptor describe_portable_key_bundle(const PortableKeyBundle& b) {
  return PortableKeyBundleDescriptor{b.bundleId,         b.createdAt,       b.sourceHostRef, b.seedMaterial.has_value(),
                                     b.keys.size(),      sorted_key_refs(b)};
}

// The bundle's references are sorted before the comparison, the descriptor's are not: a descriptor
// listing them in another order is refused.
Outcome<void> check_bundle_descriptor(const PortableKeyBundleDescriptor& d, const PortableKeyBundle& b) {
  if (d.bundleId != b.bundleId || d.createdAt != b.createdAt || d.sourceHostRef != b.sourceHostRef ||
      d.includesSeed != b.seedMaterial.has_value() || d.keyCount != b.keys.size() || d.keyRefs != sorted_key_refs(b)) {
    return fail("portable key bundle descriptor does not match plaintext");
  }
  return {};
}

// Classifies each bundle key against the vault. Suppose the vault holds reference A with public
// key 02aa. A bundle key A with 02bb is a conflict, B with 02aa is already present under another
// reference, and C with 02cc is to be added. The conflict test comes first, so a reference in use
// for other material is never reported as present.
Outcome<KeyImportComparison> compare_bundle_with_vault(const PortableKeyBundle& bundle,
                                                       const PortableVaultState& state) {
  if (auto ok = validate_portable_key_bundle(bundle); !ok) return unexpected(ok.error());
  // The map holds views and pointers into the state's records, so the records must not be changed
  // or moved while it is in use.
  std::map<std::string_view, const PortableKeyDescriptor*> by_ref;
  std::set<std::string> public_keys;
  for (const auto& r : state.records) {
    by_ref.emplace(r.descriptor.keyRef, &r.descriptor);
    // Public keys are hex text, so both sides are lower-cased; otherwise the same key in another
    // letter case would look missing and be added twice.
    public_keys.insert(ascii_lower(r.descriptor.publicKeyCompressed));
  }
  KeyImportComparison c;
  c.bundleId = bundle.bundleId;
  for (const auto& k : bundle.keys) {
    const std::string pub = ascii_lower(k.publicKeyCompressed);
    auto it = by_ref.find(k.keyRef);
    KeyImportEntry e{k.keyRef, k.publicKeyCompressed, "", ""};
    if (it != by_ref.end() && ascii_lower(it->second->publicKeyCompressed) != pub) {
      e.effect = kConflictSkipped;
      e.detail = kConflictDetail;
      ++c.summary.conflictCount;
    } else if (public_keys.contains(pub)) {
      e.effect = kAlreadyPresent;
      e.detail = kPresentDetail;
      ++c.summary.alreadyPresentCount;
    } else {
      e.effect = kAddMissing;
      e.detail = kAddDetail;
      ++c.summary.addCount;
    }
    // One entry per bundle key, in bundle order: merge_reviewed_bundle pairs entries and keys by
    // index.
    c.entries.push_back(std::move(e));
  }
  // The order of these steps matters. The acknowledgements depend on the seed effect, and the hash
  // covers both, so it is computed after them.
  c.summary.seedEffect = seed_effect(bundle, state);
  c.summary.overwritesPrivateMaterial = false;
  c.requiredAcknowledgements = required_acknowledgements(c.summary);
  c.comparisonHash = comparison_hash(c, state);
  c.confirmationText = confirmation_text(bundle.bundleId);
  c.descriptor = describe_portable_key_bundle(bundle);
  return c;
}

// The hash is tested first, so an outdated preview is reported as such and not as a wrong
// acknowledgement.
Outcome<void> check_import_approval(const KeyImportComparison& c, std::string_view expected_hash,
                                    const std::vector<std::string>& acknowledgements,
                                    std::string_view confirmation) {
  if (expected_hash != c.comparisonHash) return fail("portable key import preview is stale; review the backup again");
  // Acknowledgements may come in any order, but repeats are refused: the same word given twice
  // leaves a set of one against a list of two. Missing and surplus words fail the set comparison.
  std::set<std::string> given(acknowledgements.begin(), acknowledgements.end());
  std::set<std::string> required(c.requiredAcknowledgements.begin(), c.requiredAcknowledgements.end());
  if (given.size() != acknowledgements.size() || given != required) {
    return fail("portable key import acknowledgements did not match the reviewed effects");
  }
  if (confirmation != c.confirmationText) return fail("portable key import confirmation text did not match");
  return {};
}

// All changes are made to the loaded copy of the vault and written by one store at the end. A
// refusal at any earlier point, even for the last key of the bundle, therefore leaves the stored
// vault as it was.
Outcome<KeyImportReceipt> merge_reviewed_bundle(const PortableKeyBundle& bundle,
                                                const PortableKeyBundleDescriptor& expected_descriptor,
                                                std::string_view expected_hash,
                                                const std::vector<std::string>& acknowledgements,
                                                std::string_view confirmation, bool exact_replica) {
  if (auto ok = check_bundle_descriptor(expected_descriptor, bundle); !ok) return unexpected(ok.error());
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  // Clears the loaded vault on each return below, including the private keys the loop has appended
  // by then.
  struct Clear {
    PortableVaultState& s;
    ~Clear() { clear_portable_vault_state(s); }
  } clear{*state};
  // The comparison is made again from the vault as it is now, not taken from the caller, so the
  // expected hash matches only if nothing relevant has changed since the review.
  auto fresh = compare_bundle_with_vault(bundle, *state);
  if (!fresh) return unexpected(fresh.error());
  if (auto ok = check_import_approval(*fresh, expected_hash, acknowledgements, confirmation); !ok) {
    return unexpected(ok.error());
  }
  if (exact_replica && !proves_exact_replica(*fresh)) return fail(std::string(kReplicaRefused));
  std::vector<std::string> added;
  std::vector<std::string> skipped;
  for (std::size_t i = 0; i < bundle.keys.size(); ++i) {
    const auto& key = bundle.keys[i];
    // Conflicts and keys already present are both reported as skipped; the receipt does not tell
    // them apart.
    if (fresh->entries[i].effect != kAddMissing) {
      skipped.push_back(key.keyRef);
      continue;
    }
    if (auto ok = check_imported_key_rules(key); !ok) return unexpected(ok.error());
    auto parsed = parse_portable_wif(key.privateKeyWif, key.network);
    if (!parsed) return unexpected(parsed.error());
    // The descriptor is partly rebuilt rather than copied: the network comes from the parsed
    // private key, the class is derived from category and type, and the public key is stored in
    // lower case. A missing creation time becomes the time of import.
    PortableKeyDescriptor d{key.keyRef,
                            ascii_lower(key.publicKeyCompressed),
                            key.address,
                            key.label,
                            derive_key_class(key.category, key.keyType),
                            parsed->network,
                            key.source,
                            key.status,
                            key.createdAt ? *key.createdAt : current_time_millis()};
    state->records.push_back(StoredPortableKeyRecord{std::move(d), key});
    added.push_back(key.keyRef);
  }
  // The same cap as for keys the vault makes itself: an import may fill the
  // vault up to it, never past it.
  if (!added.empty() && state->records.size() > kMaxVaultKeys) return fail("portable key vault limit is 512 keys");
  // The install effect arises only when the bundle has a seed and the vault has none, so the
  // dereference has a value and no stored seed is replaced.
  if (fresh->summary.seedEffect == kSeedInstall) state->seed = *bundle.seedMaterial;
  // New records were appended at the end; sorting restores the order by key reference before the
  // vault is stored.
  std::stable_sort(state->records.begin(), state->records.end(),
                   [](const StoredPortableKeyRecord& a, const StoredPortableKeyRecord& b) {
                     return a.descriptor.keyRef < b.descriptor.keyRef;
                   });
  // Runs even when every key was skipped, so an import without additions still rewrites the vault.
  if (auto stored = store_portable_vault(*state); !stored) return unexpected(stored.error());
  sort_key_refs(added);
  sort_key_refs(skipped);
  return KeyImportReceipt{random_prefixed_token("kir_", 16), bundle.bundleId, fresh->comparisonHash,
                          std::move(added), std::move(skipped), fresh->summary.seedEffect,
                          bundle.destinationConfirmationSecret, current_time_millis()};
}

// Tells whether the import described by r has already taken place, given f, a fresh comparison of
// the bundle with the vault. First r must be consistent in itself, then f must show everything r
// meant to add as present. Any doubt gives false.
bool comparison_already_applied(const KeyImportComparison& r, const KeyImportComparison& f) {
  const std::string& effect = r.summary.seedEffect;
  if (effect != kSeedNotIncluded && effect != kSeedInstall && effect != kSeedPresent) return false;
  // A seed that was to be installed must now be present, one that was present must still be, and a
  // bundle without a seed stays without. A seed conflict was ruled out above.
  const std::string_view expected_fresh_seed = effect == kSeedNotIncluded ? kSeedNotIncluded : kSeedPresent;
  // Only the form of the hash is checked. It cannot be compared with the fresh one, because the
  // import itself changes the effects and the vault's public keys that go into it.
  if (!r.comparisonHash.starts_with("sha256:") || !is_lowercase_hex(std::string_view(r.comparisonHash).substr(7), 64)) {
    return false;
  }
  if (r.bundleId != r.descriptor.bundleId || !(r.descriptor == f.descriptor) ||
      r.confirmationText != f.confirmationText) {
    return false;
  }
  // The totals in r are counted again from its entries instead of being believed. With two
  // additions and one key present among three entries, the summary must say 2, 1 and 0 conflicts,
  // and f must then show 0, 3 and 0.
  const std::size_t adds = count_effect(r, kAddMissing);
  const std::size_t present = count_effect(r, kAlreadyPresent);
  if (r.summary.overwritesPrivateMaterial || r.summary.addCount != adds || r.summary.alreadyPresentCount != present ||
      r.summary.conflictCount != 0 || adds + present != r.entries.size()) {
    return false;
  }
  // Rebuilds the list in the order required_acknowledgements uses. The word for conflicts cannot
  // occur, since any conflict has been refused by now.
  std::vector<std::string> implied;
  if (adds > 0) implied.emplace_back(kAckKeys);
  if (effect == kSeedInstall) implied.emplace_back(kAckSeed);
  if (r.requiredAcknowledgements != implied) return false;
  if (f.summary.addCount != 0 || f.summary.alreadyPresentCount != r.entries.size() || f.summary.conflictCount != 0 ||
      f.summary.seedEffect != expected_fresh_seed || f.summary.overwritesPrivateMaterial) {
    return false;
  }
  if (f.entries.size() != r.entries.size()) return false;
  // Entries are matched by position, which works because both lists follow the order of the
  // bundle's keys.
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    const auto& re = r.entries[i];
    const auto& fe = f.entries[i];
    if (re.keyRef != fe.keyRef || ascii_lower(re.publicKeyCompressed) != ascii_lower(fe.publicKeyCompressed) ||
        (re.effect != kAddMissing && re.effect != kAlreadyPresent) || fe.effect != kAlreadyPresent) {
      return false;
    }
  }
  return true;
}

}  // namespace quillmarsh::custody_helper
