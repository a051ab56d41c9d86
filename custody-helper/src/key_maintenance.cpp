// Keys already in the vault: listing, relabelling, archiving, removal and
// digest signing.

#include <algorithm>

#include "base/crypto/secp256k1.hpp"
#include "base/encoding/base64.hpp"
#include "custody-helper/src/vault.hpp"

namespace quillmarsh::custody_helper {

namespace {

// Returns a pointer into state.records, or null when no record matches. It holds only until the
// records are erased from, added to or cleared, so callers copy what they return before clearing
// the state.
StoredPortableKeyRecord* find_key(PortableVaultState& state, std::string_view key_ref) {
  for (auto& entry : state.records) {
    if (entry.descriptor.keyRef == key_ref) return &entry;
  }
  return nullptr;
}

}  // namespace

Outcome<std::vector<PortableKeyDescriptor>> list_key_descriptors() {
  auto state = load_portable_vault_listing();
  if (!state) return unexpected(state.error());
  // Ordered by key reference through their positions, and each descriptor
  // then moved out once: sorting the descriptors themselves moved every one
  // of their texts at each step of the sort. A descriptor holds nothing
  // secret, and the listing holds no key's text.
  auto& records = state->records;
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions only: records C, A, B at 0, 1, 2 give the order 1, 2, 0. The comparison reads
  // the descriptors' references, so the sort must be finished before the loop below moves them
  // out.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].descriptor.keyRef < records[b].descriptor.keyRef;
  });
  std::vector<PortableKeyDescriptor> out;
  out.reserve(records.size());
  for (const std::size_t i : order) out.push_back(std::move(records[i].descriptor));
  clear_portable_vault_state(*state);
  return out;
}

// Sets label and status together, so a caller changing one must pass the present value of the
// other. Both are checked before the vault is opened, and an invalid one leaves it unread.
Outcome<PortableKeyDescriptor> update_key(std::string_view key_ref, std::string_view label, std::string_view status) {
  auto trimmed = checked_portable_label(label);
  if (!trimmed) return unexpected(trimmed.error());
  if (status != "active" && status != "archived") return fail("portable key status must be active or archived");
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  StoredPortableKeyRecord* entry = find_key(*state, key_ref);
  if (entry == nullptr) {
    clear_portable_vault_state(*state);
    return fail("portable key was not found");
  }
  // Label and status are held twice in a record, and both copies must change together. Listing and
  // signing read the descriptor, while an export copies the key, so a change to one alone would
  // make a bundle disagree with the list.
  entry->descriptor.label = *trimmed;
  entry->key.label = *trimmed;
  entry->descriptor.status = std::string(status);
  entry->key.status = std::string(status);
  // Copied while the state is still whole, since entry points into it, but returned only once the
  // store has succeeded.
  PortableKeyDescriptor updated = entry->descriptor;
  auto stored = store_portable_vault(*state);
  clear_portable_vault_state(*state);
  if (!stored) return unexpected(stored.error());
  return updated;
}

// The confirmation must match exactly, case and spacing included: removing key k1 takes the text
// REMOVE k1. It is checked before the vault is opened.
Outcome<PortableKeyDescriptor> remove_key(std::string_view key_ref, std::string_view confirmation_text) {
  if (confirmation_text != "REMOVE " + std::string(key_ref)) {
    return fail("portable key removal confirmation is invalid");
  }
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  auto it = std::find_if(state->records.begin(), state->records.end(),
                         [&](const StoredPortableKeyRecord& e) { return e.descriptor.keyRef == key_ref; });
  if (it == state->records.end()) {
    clear_portable_vault_state(*state);
    return fail("portable key was not found");
  }
  // Asked after the lookup, so an unknown key fails without an approval, and before any change, so
  // a refusal leaves the stored vault as it was.
  if (auto approved = approve_vault_operation(kPurposeRemoveKey); !approved) {
    clear_portable_vault_state(*state);
    return unexpected(approved.error());
  }
  // The order matters here: the descriptor is copied while the iterator is valid, the key's secret
  // is wiped while the record still exists, and only then is the record erased, since erasing by
  // itself wipes nothing.
  PortableKeyDescriptor removed = it->descriptor;
  zeroize_portable_key_record(it->key);
  state->records.erase(it);
  auto stored = store_portable_vault(*state);
  clear_portable_vault_state(*state);
  if (!stored) return unexpected(stored.error());
  return removed;
}

// Signs the given 32 bytes as they are and hashes nothing, so the caller must pass a finished
// digest. In padded base64 that is 44 characters. Encoding and length are checked before the vault
// is opened.
Outcome<PortableKeySignature> sign_digest(std::string_view key_ref, std::string_view digest_base64,
                                          bool high_risk_confirmed) {
  auto digest = base64_decode(digest_base64);
  if (!digest) return fail("signing digest is not valid base64");
  if (digest->size() != 32) return fail("signing digest must contain 32 bytes");
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  // The record found below, with its private key text, lives in this state. The guard clears it on
  // each of the many returns that follow, after the answer has been built.
  struct Clear {
    PortableVaultState& s;
    ~Clear() { clear_portable_vault_state(s); }
  } clear{*state};
  StoredPortableKeyRecord* entry = find_key(*state, key_ref);
  if (entry == nullptr) return fail("portable key was not found");
  // The high-risk flag and the active status are separate conditions: a confirmed request for an
  // archived key still fails below.
  if (is_high_risk_key_class(entry->descriptor.keyClass) && !high_risk_confirmed) {
    return fail("payment and on-chain signing requires separate high-risk confirmation");
  }
  // An archived key is kept for the record, not for use: it signs nothing
  // until the person makes it active again.
  if (entry->descriptor.status != "active") return fail("portable key is archived and cannot sign");
  // The key text is read against the network stored in its own record, so a mismatch between the
  // two ends the request before a signing key is made.
  auto parsed = parse_portable_wif(entry->key.privateKeyWif, entry->key.network);
  if (!parsed) return unexpected(parsed.error());
  auto key = crypto::Secp256k1PrivateKey::from_secret(parsed->secret.span());
  if (!key) return fail("portable key could not be used for signing");
  auto signature = key->sign_digest(*digest);
  if (!signature) return fail("portable key signing failed");
  return PortableKeySignature{std::string(key_ref), std::string(kSignatureAlgorithm), base64_encode(*signature),
                              std::nullopt};
}

}  // namespace quillmarsh::custody_helper
