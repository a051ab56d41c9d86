#include "core/key_transfer/device_import.hpp"

#include <algorithm>

#include "base/json/writer.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer {

namespace {

constexpr std::string_view kChangedAfterReview = "device transfer changed after review; review it again";

struct BundleWipe {
  custody::PortableKeyBundle& bundle;
  ~BundleWipe() { custody::zeroize_portable_key_bundle(bundle); }
};
struct StateWipe {
  TargetRecipientState& state;
  ~StateWipe() { wipe_target_state(state); }
};

Outcome<TargetRecipientState> load_target_state_for_import(const custody::CredentialStore& store, UtcTime now) {
  if (auto d = discard_expired_target_state(store, now); !d) return std::unexpected(d.error());
  auto loaded = load_target_state(store);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return fail("one-use recipient is unavailable");
  TargetRecipientState state = std::move(**loaded);
  if (!is_valid_target_state(state)) {
    wipe_target_state(state);
    return fail("stored one-use recipient is invalid");
  }
  if (auto v = validate_key_replication_invitation(state.invitation, now); !v) {
    wipe_target_state(state);
    return std::unexpected(v.error());
  }
  return state;
}

Outcome<void> check_recipient_binding(const TargetRecipientState& state, std::string_view digest) {
  if (state.state == "active") return {};
  if (state.state == "consuming" || state.state == "completed") {
    if (state.consumingEnvelopeSha256 && *state.consumingEnvelopeSha256 == digest) return {};
    return fail("the one-use recipient is already bound to another envelope");
  }
  return fail("the one-use recipient is unavailable");
}

Outcome<DeviceImportPreview> stored_review_for_envelope(const TargetRecipientState& state,
                                                        const KeyReplicationEnvelope& envelope,
                                                        std::string_view digest) {
  if (!state.reviewedImport) return fail("stored device transfer review is unavailable");
  const auto& review = *state.reviewedImport;
  if (review.replicationId == envelope.replicationId && review.envelopeSha256 == digest &&
      review.comparison.descriptor == envelope.bundleDescriptor) {
    return review;
  }
  return fail("stored device transfer review does not match the bound envelope");
}

// The mend: a comparison that would skip a conflicting key or keep a
// different seed is refused here, before any acknowledgement.
Outcome<DeviceImportPreview> fresh_preview(const DeviceTransferCustody& custody, const OpenedTransfer& opened) {
  auto comparison = custody.compare(opened.bundle);
  if (!comparison) return std::unexpected(comparison.error());
  if (comparison->summary.conflictCount > 0 || comparison->summary.seedEffect == "conflict_preserve_target") {
    return fail(std::string(kTransferConflicts));
  }
  return DeviceImportPreview{opened.envelope.replicationId, opened.envelopeSha256, std::move(*comparison)};
}

Outcome<void> check_device_transfer_approval(const DeviceTransferCustody& custody, const DeviceImportPreview& preview,
                                             const DeviceImportApproval& approval) {
  if (preview.comparison.descriptor != approval.expectedDescriptor ||
      preview.comparison.comparisonHash != approval.expectedComparisonHash) {
    return fail(std::string(kChangedAfterReview));
  }
  return custody.validate_approval(preview.comparison, approval.expectedComparisonHash, approval.acknowledgements,
                                   approval.confirmationText);
}

std::vector<std::string> refs_with_effect(const custody::KeyImportComparison& c, std::string_view effect) {
  std::vector<std::string> refs;
  for (const auto& e : c.entries) {
    if (e.effect == effect) refs.push_back(e.keyRef);
  }
  std::sort(refs.begin(), refs.end());
  return refs;
}

Outcome<KeyReplicationImportReceipt> check_completed_import_receipt(const TargetRecipientState& state,
                                                                    const DeviceImportPreview& preview, UtcTime now) {
  if (!state.completedReceipt) return fail("completed target import receipt is unavailable");
  const auto& r = *state.completedReceipt;
  if (auto v = validate_key_replication_import_receipt(r, now); !v) return std::unexpected(v.error());
  const auto& c = preview.comparison;
  const bool ok = state.pendingReceiptId == r.receiptId && state.pendingImportedAt == r.importedAt &&
                  r.bundleId == c.bundleId && r.comparisonHash == c.comparisonHash &&
                  r.addedKeyRefs == refs_with_effect(c, "add_missing") &&
                  r.skippedKeyRefs == refs_with_effect(c, "already_present") &&
                  r.seedEffect == c.summary.seedEffect && !r.overwrotePrivateMaterial;
  if (!ok) return fail("completed target import receipt does not match its reviewed effects");
  return r;
}

Outcome<DeviceTransferImportView> view_of(const KeyReplicationImportReceipt& receipt) {
  auto text = canonical_receipt_bytes(receipt);
  if (!text) return fail(std::string(kMetadataNotEncoded));
  return DeviceTransferImportView{receipt, std::move(*text)};
}

}  // namespace

std::string serialize_device_transfer_import_view(const DeviceTransferImportView& view) {
  std::string out = "{\"receipt\":" + json::write_text(key_replication_import_receipt_desc(), view.receipt) + ",\"receiptJson\":";
  json::write_string(out, view.receiptJson);
  out += "}";
  return out;
}

Outcome<DeviceImportPreview> preview_device_transfer_import(const custody::CredentialStore& store,
                                                            const DeviceTransferCustody& custody,
                                                            const DeviceTransferArguments& a,
                                                            const ActorTrustKeys& trust_keys, UtcTime now) {
  std::lock_guard guard(target_state_lock());
  auto state = load_target_state_for_import(store, now);
  if (!state) return std::unexpected(state.error());
  StateWipe state_wipe{*state};
  if (state->state == "completed") {
    auto read = read_envelope_frames(a.envelopeFrames, a.comparisonCode, a.transferCode, state->invitation,
                                     trust_keys, now);
    if (!read) return std::unexpected(read.error());
    if (auto b = check_recipient_binding(*state, read->envelopeSha256); !b) return std::unexpected(b.error());
    return stored_review_for_envelope(*state, read->envelope, read->envelopeSha256);
  }
  auto opened = open_device_transfer(a.envelopeFrames, a.comparisonCode, a.transferCode, *state, trust_keys, now);
  if (!opened) return std::unexpected(opened.error());
  BundleWipe bundle_wipe{opened->bundle};
  if (auto b = check_recipient_binding(*state, opened->envelopeSha256); !b) return std::unexpected(b.error());
  if (state->state == "consuming") return stored_review_for_envelope(*state, opened->envelope, opened->envelopeSha256);
  return fresh_preview(custody, *opened);
}

Outcome<DeviceTransferImportView> import_device_transfer(const custody::CredentialStore& store,
                                                         const DeviceTransferCustody& custody,
                                                         const DeviceTransferArguments& a,
                                                         const DeviceImportApproval& approval,
                                                         const ActorTrustKeys& trust_keys, UtcTime now,
                                                         Random& random) {
  std::lock_guard guard(target_state_lock());
  auto loaded = load_target_state_for_import(store, now);
  if (!loaded) return std::unexpected(loaded.error());
  TargetRecipientState& state = *loaded;
  StateWipe state_wipe{state};
  if (state.state == "completed") {
    auto read = read_envelope_frames(a.envelopeFrames, a.comparisonCode, a.transferCode, state.invitation,
                                     trust_keys, now);
    if (!read) return std::unexpected(read.error());
    if (read->envelope.replicationId != approval.expectedReplicationId ||
        read->envelopeSha256 != approval.expectedEnvelopeSha256) {
      return fail(std::string(kChangedAfterReview));
    }
    if (auto b = check_recipient_binding(state, read->envelopeSha256); !b) return std::unexpected(b.error());
    auto preview = stored_review_for_envelope(state, read->envelope, read->envelopeSha256);
    if (!preview) return std::unexpected(preview.error());
    if (auto c = check_device_transfer_approval(custody, *preview, approval); !c) return std::unexpected(c.error());
    auto receipt = check_completed_import_receipt(state, *preview, now);
    if (!receipt) return std::unexpected(receipt.error());
    return view_of(*receipt);
  }

  auto opened = open_device_transfer(a.envelopeFrames, a.comparisonCode, a.transferCode, state, trust_keys, now);
  if (!opened) return std::unexpected(opened.error());
  BundleWipe bundle_wipe{opened->bundle};
  if (opened->envelope.replicationId != approval.expectedReplicationId ||
      opened->envelopeSha256 != approval.expectedEnvelopeSha256) {
    return fail(std::string(kChangedAfterReview));
  }
  // An active recipient is bound to nothing yet; a consuming one is held to
  // its bound envelope through the review stored with it, whose sentence
  // names what the person must review again.
  auto preview = state.state == "active" ? fresh_preview(custody, *opened)
                                         : stored_review_for_envelope(state, opened->envelope, opened->envelopeSha256);
  if (!preview) return std::unexpected(preview.error());
  if (auto c = check_device_transfer_approval(custody, *preview, approval); !c) return std::unexpected(c.error());
  if (state.state == "active") {
    state.state = "consuming";
    state.consumingEnvelopeSha256 = opened->envelopeSha256;
    state.reviewedImport = *preview;
    state.pendingReceiptId = "kir_" + generate_random_hex_id(random);
    state.pendingImportedAt = transfer_time_text(now);
    if (auto s = store_target_state(store, state); !s) return std::unexpected(s.error());
  }
  if (!state.pendingReceiptId) return fail("pending target receipt is unavailable");
  if (!state.pendingImportedAt) return fail("pending target import time is unavailable");
  auto imported = custody.import(opened->bundle, preview->comparison, approval.acknowledgements,
                                 approval.confirmationText, *state.pendingReceiptId, *state.pendingImportedAt);
  if (!imported) return std::unexpected(imported.error());
  const auto& proof = imported->destinationConfirmationProof;
  if (!proof || !is_prefixed_identifier(*proof, "kcp_", 16)) {
    return fail("target import receipt is missing its confirmation proof");
  }
  KeyReplicationImportReceipt receipt{std::string(kImportReceiptFormat),
                                      imported->receiptId,
                                      imported->bundleId,
                                      imported->comparisonHash,
                                      imported->addedKeyRefs,
                                      imported->skippedKeyRefs,
                                      imported->seedEffect,
                                      false,
                                      *proof,
                                      imported->importedAt};
  custody::zeroize_text(*imported->destinationConfirmationProof);
  auto view = view_of(receipt);
  if (!view) return std::unexpected(view.error());
  custody::zeroize_text(state.privateKeyPkcs8Base64);
  state.state = "completed";
  state.completedReceipt = receipt;
  if (auto s = store_target_state(store, state); !s) return std::unexpected(s.error());
  return view;
}

}  // namespace quillmarsh::key_transfer
