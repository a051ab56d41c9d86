// Reads arbitrary bytes the way a desktop meets a key transfer from another
// device: as a list of carrier frames (then reassembled), as an invitation,
// an envelope and an import receipt. Whatever reads must write back to text
// that reads as the same record; reassembly either fails with its sentence
// or returns a payload whose length and digest the frames declared, and
// splitting that payload again and reassembling gives it back. An envelope
// is also opened by a desktop waiting for a transfer (the fixed recipient of
// fuzz/transfer_shapes.hpp, trusting the tests' Actor key) with the codes a
// person would type, so an envelope sealed to it is searched through the
// whole opening; an opened bundle must describe as the envelope said, and
// its import is previewed by that desktop with its recipient waiting or
// already bound to an envelope (see previewed). An envelope of no
// invitation, opened with no codes and no trusted key, is never taken.
//
// A JSON object with "sealedBundle" is the inner record of an envelope: the
// bundle's text (a string as it is, any other value as its compact text),
// which the target seals to the waiting recipient and signs with a source
// key the tests' Actor key authorizes, as a source does, so that every
// refusal after the envelope's signature and codes (the recipient's key, the
// wrapped key, the IV, the ciphertext, the bundle's reading and checks, its
// descriptor) is searched. Beside it, optional: "bundleDescriptor" (the
// descriptor the envelope declares; by default the bundle's own, or the
// tests' bundle's when the text does not read), "dataKey" (base64, the key
// wrapped; 32 fixed bytes by default), "wrappedDataKey", "iv" and
// "ciphertext" (put in the envelope as given instead of made) and
// "recipientKey" (the waiting desktop's key as its state holds it). With
// none of those, a bundle that reads and passes its checks is opened, and
// opens as it was sealed. With "approval" (an object) beside them, the
// import the person then approves is made as well (see imported): each of
// its members "expectedReplicationId", "expectedEnvelopeSha256",
// "expectedDescriptor", "expectedComparisonHash", "acknowledgements" and
// "confirmationText" that the object names replaces the one the preview
// showed, and "helperRefusal" (a text) is the custody helper's refusal of
// the approval, which it otherwise validates.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/aead.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/custody/portable_records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/key_transfer/device_import.hpp"
#include "core/key_transfer/device_transfer.hpp"
#include "core/key_transfer/target_state.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/key_transfer/transfer_records.hpp"
#include "core/tests/key_transfer/transfer_fixture.hpp"
#include "fuzz/transfer_shapes.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::key_transfer;

void check(bool ok) {
  if (!ok) std::abort();
}

const UtcTime kNow = UtcTime::from_unix_seconds(1'772'359'200);  // 2026-03-01T10:00:00Z

template <class Outcome>
void said(const Outcome& outcome) {
  if (!outcome) check(!outcome.error().message.empty());
}

// Whether the outcome passed; a refusal has its sentence.
template <class Outcome>
bool passed(const Outcome& outcome) {
  said(outcome);
  return outcome.has_value();
}

// When the waiting desktop opens: half a minute after the tests' source
// sealed its envelope, within the invitation's window.
const UtcTime kOpenAt = key_transfer::testdata::kNow + std::chrono::seconds(30);

// The stand-in helper's comparison of a bundle with the vault: its id, its
// descriptor, its keys added and already present by turns, and a fixed
// comparison hash.
Outcome<custody::KeyImportComparison> compared(const custody::PortableKeyBundle& bundle) {
  custody::KeyImportComparison comparison;
  comparison.bundleId = bundle.bundleId;
  comparison.descriptor = describe_portable_key_bundle(bundle);
  for (std::size_t i = 0; i < comparison.descriptor.keyRefs.size(); ++i) {
    const char* effect = i % 2 == 0 ? "add_missing" : "already_present";
    comparison.entries.push_back({comparison.descriptor.keyRefs[i], "", effect, ""});
  }
  comparison.comparisonHash = "sha256:" + std::string(64, 'd');
  return comparison;
}

// The key references of the comparison's entries of that effect, in order.
std::vector<std::string> refs_of(const custody::KeyImportComparison& comparison, std::string_view effect) {
  std::vector<std::string> refs;
  for (const auto& entry : comparison.entries) {
    if (entry.effect == effect) refs.push_back(entry.keyRef);
  }
  std::sort(refs.begin(), refs.end());
  return refs;
}

// The recipient's state as the credential store holds it, or nothing.
std::optional<std::string> stored_state(const custody::CredentialStore& store) {
  auto read = custody::read_stored_credential(store, kDesktopApplicationId, kTargetStateAccount);
  if (!read.found()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
}

std::string written(const custody::PortableKeyBundleDescriptor& descriptor) {
  return json::write_compact(json::to_value(custody::portable_key_bundle_descriptor_desc(), descriptor));
}

std::string written(const custody::KeyImportComparison& comparison) {
  return json::write_compact(json::to_value(custody::key_import_comparison_desc(), comparison));
}

// What the stand-in custody helper was asked in one import.
struct HelperAsked {
  int validations = 0;
  int imports = 0;
  std::string validated;  // the comparison shown, written
  std::string hash;
  std::vector<std::string> acknowledgements;
  std::string confirmation;
  std::string imported;  // the comparison the import was made against, written
};

// The approval of the import the preview showed, each member the input
// names in place of the preview's; none where a member it names does not
// read.
std::optional<DeviceImportApproval> approval_of(const DeviceImportPreview& shown, const json::Value& given) {
  DeviceImportApproval approval{shown.replicationId, shown.envelopeSha256, shown.comparison.descriptor,
                                shown.comparison.comparisonHash, shown.comparison.requiredAcknowledgements,
                                shown.comparison.confirmationText};
  if (!given.is_object()) return approval;
  for (auto [name, field] : {std::pair{"expectedReplicationId", &approval.expectedReplicationId},
                             std::pair{"expectedEnvelopeSha256", &approval.expectedEnvelopeSha256},
                             std::pair{"expectedComparisonHash", &approval.expectedComparisonHash},
                             std::pair{"confirmationText", &approval.confirmationText}}) {
    if (const json::Value* v = given.find(name)) {
      if (!v->is_string()) return std::nullopt;
      *field = std::string(v->as_string().view());
    }
  }
  if (const json::Value* v = given.find("expectedDescriptor")) {
    auto descriptor = json::read_value(custody::portable_key_bundle_descriptor_desc(), *v);
    if (!descriptor) return std::nullopt;
    approval.expectedDescriptor = std::move(*descriptor);
  }
  if (const json::Value* v = given.find("acknowledgements")) {
    if (!v->is_array()) return std::nullopt;
    approval.acknowledgements.clear();
    for (const auto& item : v->as_array()) {
      if (!item.is_string()) return std::nullopt;
      approval.acknowledgements.emplace_back(item.as_string().view());
    }
  }
  return approval;
}

// The import the person approves once the preview showed `shown` (none where
// the preview refused), with the recipient's state as `store` holds it. By
// the import's rules, written here: the custody helper is asked to validate
// the approval exactly when the recipient previewed (waiting, or bound to
// this envelope) and the approval names the preview's replication, envelope
// digest, descriptor (as its record is written) and comparison hash; a
// mismatch of any is refused as a change after review, with nothing stored.
// The helper is shown the preview's comparison with the approval's hash,
// acknowledgements and confirmation text, and its refusal is the import's,
// word for word, with nothing stored. A validated approval is imported once,
// against that same comparison, and the recipient completes with the
// receipt of that import, which the same approval then gives back.
void imported(const custody::CredentialStore& store, const DeviceTransferArguments& arguments,
              const ActorTrustKeys& trust, const std::optional<DeviceImportPreview>& shown,
              const DeviceImportPreview& fresh, const json::Value& given) {
  auto approval = approval_of(shown ? *shown : fresh, given);
  if (!approval) return;
  std::optional<std::string> refusal;
  if (const json::Value* r = given.is_object() ? given.find("helperRefusal") : nullptr; r && r->is_string()) {
    const std::string_view text = r->as_string().view();
    refusal = text.empty() ? std::string("the custody helper refused") : std::string(text);
  }
  HelperAsked asked;
  const DeviceTransferCustody custody{
      .compare = compared,
      .validate_approval = [&](const custody::KeyImportComparison& comparison, std::string_view hash,
                               const std::vector<std::string>& acknowledgements,
                               std::string_view text) -> Outcome<void> {
        ++asked.validations;
        asked.validated = written(comparison);
        asked.hash = hash;
        asked.acknowledgements = acknowledgements;
        asked.confirmation = text;
        if (refusal) return fail(*refusal);
        return {};
      },
      .import = [&](const custody::PortableKeyBundle&, const custody::KeyImportComparison& reviewed,
                    const std::vector<std::string>&, std::string_view, std::string_view receipt_id,
                    std::string_view imported_at) -> Outcome<custody::KeyImportReceipt> {
        ++asked.imports;
        asked.imported = written(reviewed);
        return custody::KeyImportReceipt{std::string(receipt_id), reviewed.bundleId, reviewed.comparisonHash,
                                         refs_of(reviewed, "add_missing"), refs_of(reviewed, "already_present"),
                                         reviewed.summary.seedEffect, "kcp_0123456789abcdef", std::string(imported_at)};
      }};
  const auto before = stored_state(store);
  DeterministicRandom random(7);
  auto view = import_device_transfer(store, custody, arguments, *approval, trust, kOpenAt, random);
  said(view);
  const bool fits = shown && approval->expectedReplicationId == shown->replicationId &&
                    approval->expectedEnvelopeSha256 == shown->envelopeSha256 &&
                    written(approval->expectedDescriptor) == written(shown->comparison.descriptor) &&
                    approval->expectedComparisonHash == shown->comparison.comparisonHash;
  check(asked.validations == (fits ? 1 : 0));
  if (!fits) {
    check(!view && asked.imports == 0 && stored_state(store) == before);
    if (shown) check(view.error().message == "device transfer changed after review; review it again");
    return;
  }
  check(asked.validated == written(shown->comparison) && asked.hash == approval->expectedComparisonHash &&
        asked.acknowledgements == approval->acknowledgements && asked.confirmation == approval->confirmationText);
  if (refusal) {
    check(!view && view.error().message == *refusal && asked.imports == 0 && stored_state(store) == before);
    return;
  }
  check(asked.imports == 1 && asked.imported == written(shown->comparison));
  if (!view) return;
  auto state = load_target_state(store);
  check(state && *state && (*state)->state == "completed" && (*state)->completedReceipt &&
        *(*state)->completedReceipt == view->receipt &&
        view->receipt.comparisonHash == shown->comparison.comparisonHash);
  // Imported again, as by a person whose first answer was lost: the
  // recipient that completed validates the same approval once more and
  // gives back the receipt it kept, importing nothing.
  auto again = import_device_transfer(store, custody, arguments, *approval, trust, kOpenAt, random);
  said(again);
  check(again && again->receipt == view->receipt && again->receiptJson == view->receiptJson &&
        asked.validations == 2 && asked.imports == 1);
  // A kept receipt is given back only while it is the one made for the
  // reviewed import: its receipt id and time the ones the recipient set
  // aside for it, the reviewed bundle and comparison hash, the keys added and
  // skipped the review's, sorted, its seed effect, and no private material
  // overwritten. Each changed alone (in the form the receipt's own rules
  // take, but for the last) is refused.
  using Receipt = KeyReplicationImportReceipt;
  const std::vector<void (*)(Receipt&)> changes{
      [](Receipt& r) { r.receiptId = "kir_fedcba9876543210"; },
      [](Receipt& r) { r.importedAt = transfer_time_text(kOpenAt - std::chrono::seconds(1)); },
      [](Receipt& r) { r.bundleId = "pkb_fedcba9876543210"; },
      [](Receipt& r) { r.comparisonHash = "sha256:" + std::string(64, 'f'); },
      [](Receipt& r) { std::swap(r.addedKeyRefs, r.skippedKeyRefs); },
      [](Receipt& r) { r.skippedKeyRefs.push_back("key_not_reviewed"); },
      [](Receipt& r) { r.seedEffect += "_other"; },
      [](Receipt& r) { r.overwrotePrivateMaterial = true; }};
  for (const auto change : changes) {
    TargetRecipientState changed = **state;
    change(*changed.completedReceipt);
    if (*changed.completedReceipt == view->receipt) continue;
    const auto kept = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
    if (!store_target_state(kept, changed)) continue;
    auto refused = import_device_transfer(kept, custody, arguments, *approval, trust, kOpenAt, random);
    said(refused);
    check(!refused && asked.imports == 1);
  }
}

// The frames previewed as the waiting desktop previews their import, its
// one-use recipient kept in its credential store as waiting, as bound to
// this very envelope (its review kept) and as bound to another one, and its
// vault's comparison a stand-in's. By the recipient's rule, written here: a
// waiting recipient previews the envelope afresh, naming its replication
// and digest; one bound to this envelope gives the review it kept; one
// bound to another envelope refuses it. With an approval given, the import
// follows each preview.
void previewed(const std::vector<CarrierFrame>& frames, std::string_view transfer_code,
               const TargetRecipientState& waiting, const ActorTrustKeys& trust, const OpenedTransfer& opened,
               const json::Value* approval) {
  const DeviceTransferCustody custody{.compare = compared, .validate_approval = {}, .import = {}};
  const DeviceTransferArguments arguments{frames, waiting.invitation.comparisonCode, std::string(transfer_code)};
  const std::string other = "sha256:" + std::string(64, opened.envelopeSha256.ends_with('0') ? '1' : '0');
  for (const std::optional<std::string>& bound : {std::optional<std::string>(), std::optional(opened.envelopeSha256),
                                                  std::optional(other)}) {
    TargetRecipientState state = waiting;
    if (bound) {
      // Bound as an earlier preview left it: the review it kept, a receipt
      // id and the time of the import it began.
      custody::KeyImportComparison kept;
      kept.bundleId = opened.envelope.bundleDescriptor.bundleId;
      kept.descriptor = opened.envelope.bundleDescriptor;
      kept.comparisonHash = "sha256:" + std::string(64, 'e');
      state.state = "consuming";
      state.consumingEnvelopeSha256 = bound;
      state.reviewedImport = DeviceImportPreview{opened.envelope.replicationId, *bound, kept};
      state.pendingReceiptId = "kir_0123456789abcdef";
      state.pendingImportedAt = waiting.invitation.createdAt;
    }
    const auto store = custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
    if (!store_target_state(store, state)) continue;
    const DeviceImportPreview fresh{opened.envelope.replicationId, opened.envelopeSha256, *compared(opened.bundle)};
    if (approval) {
      // The import approved after the preview this rule gives (each opening
      // is a decryption under the recipient's key: the inputs without an
      // approval search the previews themselves).
      const std::optional<DeviceImportPreview> shown =
          bound == other ? std::nullopt : bound ? state.reviewedImport : std::optional(fresh);
      imported(store, arguments, trust, shown, fresh, *approval);
      continue;
    }
    auto preview = preview_device_transfer_import(store, custody, arguments, trust, kOpenAt);
    said(preview);
    if (bound == other) {
      check(!preview.has_value());
    } else if (bound) {
      check(preview && *preview == *state.reviewedImport);
    } else if (preview) {
      check(*preview == fresh);
    }
  }
}

// The desktop waiting for a transfer opens the frames with the comparison
// code it showed and the transfer code the envelope carries (what the
// source's screen shows).
void opened_by_waiting_target(const std::vector<CarrierFrame>& frames) {
  static const TargetRecipientState state = fuzz::transfer_shapes::target_state(key_transfer::testdata::kNow);
  static const ActorTrustKeys trust = key_transfer::testdata::trust_keys();
  auto carrier = reassemble_carrier_frames(frames);
  if (!carrier) return;
  auto envelope = deserialize_key_replication_envelope(carrier->payload);
  if (!envelope) return;
  auto opened = open_device_transfer(frames, state.invitation.comparisonCode, envelope->transferCode, state, trust,
                                     kOpenAt);
  said(opened);
  if (!opened) return;
  check(describe_portable_key_bundle(opened->bundle) == opened->envelope.bundleDescriptor);
  previewed(frames, envelope->transferCode, state, trust, *opened, nullptr);
  custody::zeroize_portable_key_bundle(opened->bundle);
}

const json::Value* member(const json::Value& value, std::string_view name) {
  return value.is_object() ? value.find(name) : nullptr;
}

std::optional<std::string> text_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string().view());
}

// The envelope a source seals around the input's bundle for the waiting
// recipient, signed and authorized as the tests' source's is, opened by the
// waiting desktop with the codes it shows.
void sealed_for_waiting_target(const json::Value& input) {
  const json::Value* sealed = member(input, "sealedBundle");
  if (sealed == nullptr) return;
  namespace td = key_transfer::testdata;
  static const TargetRecipientState waiting = fuzz::transfer_shapes::target_state(td::kNow);
  static const ActorTrustKeys trust = td::trust_keys();
  static const PortableSourceKey source = [] {
    auto key = generate_portable_source_key();
    check(key.has_value());
    return std::move(*key);
  }();
  static const admission::PortableSourceAuthorization authorization =
      td::authorize(waiting.invitation.invitationId, source.publicKey);
  static const auto recipient = validate_key_replication_recipient(waiting.invitation.recipient);
  check(recipient.has_value());

  const std::string plaintext = sealed->is_string() ? std::string(sealed->as_string().view()) : json::write_compact(*sealed);
  auto bundle = json::read_text(custody::portable_key_bundle_desc(), plaintext);
  bool made = true;
  KeyReplicationEnvelope e{};
  if (const json::Value* given = member(input, "bundleDescriptor")) {
    auto descriptor = json::read_value(custody::portable_key_bundle_descriptor_desc(), *given);
    if (!descriptor) return;
    e.bundleDescriptor = std::move(*descriptor);
    made = false;
  } else {
    e.bundleDescriptor = describe_portable_key_bundle(bundle ? *bundle : td::bundle());
  }
  // Whether the desktop must take what a source would make of this text.
  const bool openable = bundle && validate_portable_key_bundle(*bundle) &&
                        bundle->sourceHostRef == authorization.sourceHostRef;
  if (bundle) custody::zeroize_portable_key_bundle(*bundle);
  const KeyReplicationInvitation& invitation = waiting.invitation;
  e.format = std::string(kEnvelopeFormat);
  e.replicationId = "krt_0123456789abcdef";
  e.createdAt = transfer_time_text(td::kNow + std::chrono::seconds(20));
  e.protection = {std::string(kProtectionKind), std::string(kProtectionAlgorithm), invitation.recipient.recipientId};
  auto ad = transfer_associated_data(e.replicationId, invitation.invitationId, e.bundleDescriptor, kProtectionKind);
  if (!ad) return;
  e.associatedData = std::move(*ad);

  std::vector<std::uint8_t> data_key(crypto::aes256_gcm_key_size, 0x5a);
  if (const auto given = text_member(input, "dataKey")) {
    auto decoded = base64_decode(*given);
    if (!decoded) return;
    data_key = std::move(*decoded);
    made = false;
  }
  const std::vector<std::uint8_t> nonce(crypto::aes256_gcm_nonce_size, 0x17);
  // A data key of another length is still wrapped as it is; the bundle is
  // then sealed under the fixed one.
  const std::vector<std::uint8_t> sealing = data_key.size() == crypto::aes256_gcm_key_size
                                                ? data_key
                                                : std::vector<std::uint8_t>(crypto::aes256_gcm_key_size, 0x5a);
  auto ciphertext = crypto::aes256_gcm_seal(sealing, nonce, crypto::as_bytes(e.associatedData),
                                            crypto::as_bytes(plaintext));
  check(ciphertext.has_value());
  auto wrapped = recipient->oaep_sha256_encrypt(data_key);
  e.wrappedDataKey = wrapped ? base64_encode(*wrapped) : std::string();
  e.iv = base64_encode(nonce);
  e.ciphertext = base64_encode(*ciphertext);
  for (auto [name, field] : {std::pair{"wrappedDataKey", &e.wrappedDataKey}, std::pair{"iv", &e.iv},
                             std::pair{"ciphertext", &e.ciphertext}}) {
    if (const auto given = text_member(input, name)) {
      *field = *given;
      made = false;
    }
  }
  e.invitationId = invitation.invitationId;
  e.targetHostRef = invitation.targetHostRef;
  e.comparisonCode = invitation.comparisonCode;
  e.expiresAt = invitation.expiresAt;
  e.sourceAuthorizationKey = source.publicKey;
  e.sourceHostAuthorization = authorization;
  auto signature = sign_envelope_material(source, envelope_transfer_material(e));
  check(signature.has_value());
  e.sourceSignature = std::move(*signature);
  auto code = envelope_transfer_code(e);
  check(code.has_value());
  e.transferCode = std::move(*code);
  auto payload = canonical_json_bytes(json::to_value(key_replication_envelope_desc(), e));
  check(payload.has_value());
  auto frames = split_into_carrier_frames(*payload, e.replicationId, "envelope");
  if (!frames) return;  // a bundle past what one transfer carries

  TargetRecipientState state = waiting;
  if (const auto given = text_member(input, "recipientKey")) {
    state.privateKeyPkcs8Base64 = *given;
    made = false;
  }
  auto opened = open_device_transfer(*frames, state.invitation.comparisonCode, e.transferCode, state, trust, kOpenAt);
  said(opened);
  if (opened) {
    check(describe_portable_key_bundle(opened->bundle) == e.bundleDescriptor);
    check(opened->envelope == e);
    previewed(*frames, e.transferCode, state, trust, *opened, member(input, "approval"));
    custody::zeroize_portable_key_bundle(opened->bundle);
  } else {
    // All of the envelope as a source makes it, around a bundle that passes
    // its checks: the waiting desktop opens it.
    check(!(made && openable));
  }
}

// The checks a record that reads must pass before the transfer goes on.
void checked_records(std::string_view text) {
  if (auto invitation = deserialize_key_replication_invitation(text)) {
    said(validate_key_replication_invitation(*invitation, kNow));
    said(validate_key_replication_recipient(invitation->recipient));
    // Its canonical bytes, which its comparison code covers, read as itself.
    if (auto bytes = canonical_invitation_bytes(*invitation); passed(bytes)) {
      auto again = deserialize_key_replication_invitation(*bytes);
      check(again.has_value() && *again == *invitation);
    }
  }
  if (auto receipt = deserialize_key_replication_import_receipt(text)) {
    said(validate_key_replication_import_receipt(*receipt, kNow));
    if (auto bytes = canonical_receipt_bytes(*receipt); passed(bytes)) {
      auto again = deserialize_key_replication_import_receipt(*bytes);
      check(again.has_value() && *again == *receipt);
    }
    // A receipt let go keeps nothing of what it said.
    wipe_key_replication_import_receipt(*receipt);
    check(receipt->receiptId.empty() && receipt->destinationConfirmationProof.empty() &&
          receipt->addedKeyRefs.empty() && !receipt->overwrotePrivateMaterial);
  }
  if (auto envelope = deserialize_key_replication_envelope(text)) {
    said(verify_envelope_source_signature(*envelope));
    // The same envelope as it arrives in frames, at a target that has no
    // invitation of its own.
    auto frames = split_into_carrier_frames(std::string(text), envelope->replicationId, "envelope");
    if (frames) {
      // No typed code is six digits and no key is trusted: nothing passes.
      check(!passed(read_envelope_frames(*frames, "", "", KeyReplicationInvitation{}, {}, kNow)));
      check(!passed(open_device_transfer(*frames, "", "", TargetRecipientState{}, {}, kNow)));
      opened_by_waiting_target(*frames);
    }
  }
}

template <class T>
void round_trip(const json::RecordDesc<T>& desc, std::string_view text) {
  auto read = json::read_text(desc, text);
  if (!read) return;
  auto again = json::read_text(desc, json::write_text(desc, *read));
  check(again.has_value() && *again == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(key_replication_invitation_desc(), text);
  round_trip(key_replication_import_receipt_desc(), text);
  round_trip(key_replication_envelope_desc(), text);
  checked_records(text);
  if (auto value = json::parse(text)) sealed_for_waiting_target(*value);

  auto frames = json::read_list_text(carrier_frame_desc(), text);
  if (!frames) return 0;
  check(!passed(read_envelope_frames(*frames, "", "", KeyReplicationInvitation{}, {}, kNow)));
  opened_by_waiting_target(*frames);
  auto carrier = reassemble_carrier_frames(*frames);
  if (!carrier) {
    check(!carrier.error().message.empty());
    return 0;
  }
  const auto& first = frames->front();
  check(carrier->payload.size() == first.payloadByteLength);
  check(installation::sha256_bytes(crypto::as_bytes(carrier->payload)) == first.payloadSha256);
  auto split = split_into_carrier_frames(carrier->payload, carrier->transferId, carrier->payloadKind);
  if (!split) return 0;  // a payload past what this side cuts (chunks above 800 bytes)
  auto back = reassemble_carrier_frames(*split);
  check(back.has_value() && back->payload == carrier->payload);
  return 0;
}
