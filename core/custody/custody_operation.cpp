/*
 * Turns custody requests into JSON text and back, and overwrites their contents on request. One
 * record descriptor for each operation with data sits in a shared static, and a tagged descriptor
 * joins these with the wire names. Writing, reading and the list of names all go through that
 * tagged descriptor, so they cannot disagree about a name or a field. Clearing is separate: a
 * visitor over the variant names its members by hand, so a new secret field needs an entry in the
 * descriptor and another in the visitor.
 */
#include "core/custody/custody_operation.hpp"

#include "base/json/tagged.hpp"

namespace quillmarsh::custody {

namespace {

using json::field;
using Op = PortableCustodyOperation;

// Payloads are objects only, of exactly their fields.
constexpr json::Flags kPayload = json::object_only;

// ListKeyDescriptors and PrepareRecoveryPhrase carry no data, so they have no descriptor here and
// enter operation_desc as unit variants. Each field entry ties a quoted wire key to a struct
// member: changing the quoted key changes the format between desktop and helper, while renaming
// the C++ member does not.
struct Payloads {
  // The nested request goes through the shared create-request descriptor, as in the three other
  // operations that create or import a single key, so a change to that record reaches all four
  // payloads.
  json::RecordDesc<op::GenerateKey> generate_key = json::record<op::GenerateKey>(
      "GenerateKey", kPayload, field("request", &op::GenerateKey::request, portable_key_create_request_desc()));
  json::RecordDesc<op::ImportWif> import_wif = json::record<op::ImportWif>(
      "ImportWif", kPayload, field("request", &op::ImportWif::request, portable_key_create_request_desc()),
      field("private_key_wif", &op::ImportWif::private_key_wif));
  json::RecordDesc<op::ImportRecoveryPhrase> import_recovery_phrase = json::record<op::ImportRecoveryPhrase>(
      "ImportRecoveryPhrase", kPayload,
      field("request", &op::ImportRecoveryPhrase::request, portable_key_create_request_desc()),
      field("phrase", &op::ImportRecoveryPhrase::phrase),
      field("expected_words", &op::ImportRecoveryPhrase::expected_words));
  json::RecordDesc<op::GenerateFromRecoveryPhrase> generate_from_recovery_phrase =
      json::record<op::GenerateFromRecoveryPhrase>(
          "GenerateFromRecoveryPhrase", kPayload,
          field("request", &op::GenerateFromRecoveryPhrase::request, portable_key_create_request_desc()));
  // All three texts travel together, so a sender that changes only the label still has to send the
  // status. The status is an ordinary string at this level; no set of permitted values is applied
  // here.
  json::RecordDesc<op::UpdateKey> update_key =
      json::record<op::UpdateKey>("UpdateKey", kPayload, field("key_ref", &op::UpdateKey::key_ref),
                                  field("label", &op::UpdateKey::label), field("status", &op::UpdateKey::status));
  json::RecordDesc<op::RemoveKey> remove_key =
      json::record<op::RemoveKey>("RemoveKey", kPayload, field("key_ref", &op::RemoveKey::key_ref),
                                  field("confirmation_text", &op::RemoveKey::confirmation_text));
  json::RecordDesc<op::CompareEncryptedBackup> compare_encrypted_backup = json::record<op::CompareEncryptedBackup>(
      "CompareEncryptedBackup", kPayload, field("envelope_json", &op::CompareEncryptedBackup::envelope_json),
      field("passphrase", &op::CompareEncryptedBackup::passphrase));
  // Unlike the comparison above, this payload has no passphrase, so its handler has only the
  // envelope text to work from.
  json::RecordDesc<op::DescribeEncryptedBackup> describe_encrypted_backup =
      json::record<op::DescribeEncryptedBackup>(
          "DescribeEncryptedBackup", kPayload, field("envelope_json", &op::DescribeEncryptedBackup::envelope_json));
  // Besides the envelope and passphrase, the request repeats what was seen earlier, the descriptor
  // and the comparison hash, so the receiver has something to hold the opened backup against.
  // Decoding does not compare them.
  json::RecordDesc<op::ImportEncryptedBackup> import_encrypted_backup = json::record<op::ImportEncryptedBackup>(
      "ImportEncryptedBackup", kPayload, field("envelope_json", &op::ImportEncryptedBackup::envelope_json),
      field("passphrase", &op::ImportEncryptedBackup::passphrase),
      field("expected_descriptor", &op::ImportEncryptedBackup::expected_descriptor,
            portable_key_bundle_descriptor_desc()),
      field("expected_comparison_hash", &op::ImportEncryptedBackup::expected_comparison_hash),
      field("acknowledgements", &op::ImportEncryptedBackup::acknowledgements),
      field("confirmation_text", &op::ImportEncryptedBackup::confirmation_text));
  json::RecordDesc<op::CompareDeviceTransfer> compare_device_transfer = json::record<op::CompareDeviceTransfer>(
      "CompareDeviceTransfer", kPayload,
      field("bundle", &op::CompareDeviceTransfer::bundle, portable_key_bundle_desc()));
  json::RecordDesc<op::ValidateDeviceTransferApproval> validate_device_transfer_approval =
      json::record<op::ValidateDeviceTransferApproval>(
          "ValidateDeviceTransferApproval", kPayload,
          field("comparison", &op::ValidateDeviceTransferApproval::comparison, key_import_comparison_desc()),
          field("expected_comparison_hash", &op::ValidateDeviceTransferApproval::expected_comparison_hash),
          field("acknowledgements", &op::ValidateDeviceTransferApproval::acknowledgements),
          field("confirmation_text", &op::ValidateDeviceTransferApproval::confirmation_text));
  // Carries the whole reviewed comparison, where the approval check above carries a comparison and
  // its expected hash side by side. The bundle travels as a nested record, not as text inside a
  // string like envelope_json.
  json::RecordDesc<op::ImportDeviceTransfer> import_device_transfer = json::record<op::ImportDeviceTransfer>(
      "ImportDeviceTransfer", kPayload,
      field("bundle", &op::ImportDeviceTransfer::bundle, portable_key_bundle_desc()),
      field("reviewed_comparison", &op::ImportDeviceTransfer::reviewed_comparison, key_import_comparison_desc()),
      field("acknowledgements", &op::ImportDeviceTransfer::acknowledgements),
      field("confirmation_text", &op::ImportDeviceTransfer::confirmation_text),
      field("receipt_id", &op::ImportDeviceTransfer::receipt_id),
      field("imported_at", &op::ImportDeviceTransfer::imported_at));
  json::RecordDesc<op::ExportEncryptedBackup> export_encrypted_backup = json::record<op::ExportEncryptedBackup>(
      "ExportEncryptedBackup", kPayload, field("key_refs", &op::ExportEncryptedBackup::key_refs),
      field("include_seed", &op::ExportEncryptedBackup::include_seed),
      field("source_host_ref", &op::ExportEncryptedBackup::source_host_ref),
      field("high_risk_confirmed", &op::ExportEncryptedBackup::high_risk_confirmed),
      field("passphrase", &op::ExportEncryptedBackup::passphrase));
  // Same fields as the encrypted export except the passphrase, which this form has no place for.
  json::RecordDesc<op::ExportDeviceTransfer> export_device_transfer = json::record<op::ExportDeviceTransfer>(
      "ExportDeviceTransfer", kPayload, field("key_refs", &op::ExportDeviceTransfer::key_refs),
      field("include_seed", &op::ExportDeviceTransfer::include_seed),
      field("source_host_ref", &op::ExportDeviceTransfer::source_host_ref),
      field("high_risk_confirmed", &op::ExportDeviceTransfer::high_risk_confirmed));
  json::RecordDesc<op::SignDigest> sign_digest = json::record<op::SignDigest>(
      "SignDigest", kPayload, field("key_ref", &op::SignDigest::key_ref),
      field("digest_base64", &op::SignDigest::digest_base64),
      field("high_risk_confirmed", &op::SignDigest::high_risk_confirmed));
};

// A function-local static is built on first call, once even when threads race for it, and does not
// depend on the initialization order of other source files.
const Payloads& payloads() {
  static const Payloads p;
  return p;
}

// Calling payloads() first completes that static before `d` is built, so it is also destroyed
// after `d`. The entries follow the order of the alternatives in PortableCustodyOperation, which
// is the order portable_custody_operation_names promises. As an example, a SignDigest is written
// as
// {"operation":"sign_digest","payload":{"key_ref":...,"digest_base64":...,"high_risk_confirmed":true}},
// while a ListKeyDescriptors is just {"operation":"list_key_descriptors"}.
const json::TaggedDesc<Op>& operation_desc() {
  const Payloads& p = payloads();
  static const auto d = json::tagged<Op>(
      "PortableCustodyOperation", "operation", "payload",
      json::unit_variant<Op, op::ListKeyDescriptors>("list_key_descriptors"),
      json::payload_variant<Op>("generate_key", p.generate_key),
      json::payload_variant<Op>("import_wif", p.import_wif),
      json::unit_variant<Op, op::PrepareRecoveryPhrase>("prepare_recovery_phrase"),
      json::payload_variant<Op>("import_recovery_phrase", p.import_recovery_phrase),
      json::payload_variant<Op>("generate_from_recovery_phrase", p.generate_from_recovery_phrase),
      json::payload_variant<Op>("update_key", p.update_key), json::payload_variant<Op>("remove_key", p.remove_key),
      json::payload_variant<Op>("compare_encrypted_backup", p.compare_encrypted_backup),
      json::payload_variant<Op>("describe_encrypted_backup", p.describe_encrypted_backup),
      json::payload_variant<Op>("import_encrypted_backup", p.import_encrypted_backup),
      json::payload_variant<Op>("compare_device_transfer", p.compare_device_transfer),
      json::payload_variant<Op>("validate_device_transfer_approval", p.validate_device_transfer_approval),
      json::payload_variant<Op>("import_device_transfer", p.import_device_transfer),
      json::payload_variant<Op>("export_encrypted_backup", p.export_encrypted_backup),
      json::payload_variant<Op>("export_device_transfer", p.export_device_transfer),
      json::payload_variant<Op>("sign_digest", p.sign_digest))
                            .tag_string_only();
  return d;
}

// std::visit needs an overload for each alternative, so an operation added to the variant without
// one here does not compile. A field added to an existing operation gives no such error and has to
// be added by hand. The flags are left as they are, and the variant keeps its alternative.
struct Wiper {
  void operator()(op::ListKeyDescriptors&) const {}
  void operator()(op::GenerateKey&) const {}
  void operator()(op::PrepareRecoveryPhrase&) const {}
  void operator()(op::GenerateFromRecoveryPhrase&) const {}
  void operator()(op::ImportWif& o) const { zeroize_text(o.private_key_wif); }
  // The word list repeats the secret in pieces, so clearing the phrase alone would leave it
  // readable in expected_words.
  void operator()(op::ImportRecoveryPhrase& o) const {
    zeroize_text(o.phrase);
    zeroize_texts(o.expected_words);
  }
  void operator()(op::UpdateKey& o) const {
    zeroize_text(o.key_ref);
    zeroize_text(o.label);
    zeroize_text(o.status);
  }
  void operator()(op::RemoveKey& o) const {
    zeroize_text(o.key_ref);
    zeroize_text(o.confirmation_text);
  }
  void operator()(op::CompareEncryptedBackup& o) const {
    zeroize_text(o.envelope_json);
    zeroize_text(o.passphrase);
  }
  void operator()(op::DescribeEncryptedBackup& o) const { zeroize_text(o.envelope_json); }
  void operator()(op::ImportEncryptedBackup& o) const {
    zeroize_text(o.envelope_json);
    zeroize_text(o.passphrase);
    zeroize_text(o.expected_comparison_hash);
    zeroize_texts(o.acknowledgements);
    zeroize_text(o.confirmation_text);
  }
  // A bundle is a nested record, so its own helper clears it rather than zeroize_text.
  void operator()(op::CompareDeviceTransfer& o) const { zeroize_portable_key_bundle(o.bundle); }
  void operator()(op::ValidateDeviceTransferApproval& o) const {
    zeroize_text(o.expected_comparison_hash);
    zeroize_texts(o.acknowledgements);
    zeroize_text(o.confirmation_text);
  }
  void operator()(op::ImportDeviceTransfer& o) const {
    zeroize_portable_key_bundle(o.bundle);
    zeroize_texts(o.acknowledgements);
    zeroize_text(o.confirmation_text);
    zeroize_text(o.receipt_id);
    zeroize_text(o.imported_at);
  }
  void operator()(op::ExportEncryptedBackup& o) const {
    zeroize_texts(o.key_refs);
    zeroize_text(o.source_host_ref);
    zeroize_text(o.passphrase);
  }
  void operator()(op::ExportDeviceTransfer& o) const {
    zeroize_texts(o.key_refs);
    zeroize_text(o.source_host_ref);
  }
  void operator()(op::SignDigest& o) const {
    zeroize_text(o.key_ref);
    zeroize_text(o.digest_base64);
  }
};

}  // namespace

const std::vector<std::string>& portable_custody_operation_names() { return operation_desc().shape().names; }

// Uses the same descriptor as decoding, so text written here has the names and fields the decoder
// expects.
std::string serialize_portable_custody_operation(const PortableCustodyOperation& operation) {
  return json::write_tagged_text(operation_desc(), operation);
}

// Reads from the cursor instead of from a whole text, so the request can stand inside a larger
// message; anything after the value is left to the caller. The result may hold secrets, and the
// caller clears it with zeroize_portable_custody_operation.
json::Read<PortableCustodyOperation> decode_portable_custody_operation(json::TextReader& r) {
  return json::read_tagged_at(operation_desc(), r);
}

// Works in place on the caller's object; copies made earlier are not reached. Because of noexcept,
// a variant left valueless by a failed assignment would end the program, since std::visit throws
// for it.
void zeroize_portable_custody_operation(PortableCustodyOperation& operation) noexcept {
  std::visit(Wiper{}, operation);
}

}  // namespace quillmarsh::custody
