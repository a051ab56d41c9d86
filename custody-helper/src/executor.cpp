/*
 * Turns one decoded operation into a vault call and the vault's answer into JSON text. The
 * operation is a variant visited twice: first for the fixed words that approvals show, then to do
 * the work. Results pass through a common size check, except the bare "null" of an approval check.
 * Results that carry secrets are wiped here once written out, and the operation itself is wiped
 * last, because the routines read their arguments from it in place.
 */
#include "custody-helper/src/executor.hpp"

#include "base/json/record.hpp"
#include "custody-helper/src/secret_text.hpp"
#include "custody-helper/src/vault.hpp"

namespace quillmarsh::custody_helper {

namespace {

// The common ending for a vault call: a failure passes through unchanged, a success is written as
// JSON and checked for size. It cannot wipe the result, which it holds as const, so the operations
// that return a phrase or a whole bundle do these steps themselves.
template <class T>
Outcome<std::string> encode(const json::RecordDesc<T>& desc, const Outcome<T>& result) {
  if (!result) return unexpected(result.error());
  return encode_custody_result(write_secret_text(desc, *result));
}

// One overload per operation. std::visit needs a match for each alternative of the variant, so an
// operation added there does not compile until both this type and Purpose handle it. Arguments are
// taken by reference and stay in the operation, where the final wipe finds them.
struct Run {
  Outcome<std::string> operator()(op::ListKeyDescriptors&) const {
    auto list = list_key_descriptors();
    if (!list) return unexpected(list.error());
    return encode_custody_result(serialize_portable_key_descriptor_list(*list));
  }
  Outcome<std::string> operator()(op::GenerateKey& o) const {
    return encode(portable_key_descriptor_desc(), generate_portable_key(PortableKeyCreateRequest(o.request)));
  }
  Outcome<std::string> operator()(op::ImportWif& o) const {
    return encode(portable_key_descriptor_desc(),
                  import_portable_wif(PortableKeyCreateRequest(o.request), o.private_key_wif));
  }
  // Written out rather than passed to encode, because the phrase has to be wiped from the record
  // after it has been copied into the text. The wipe also runs when the text is refused for its
  // size.
  Outcome<std::string> operator()(op::PrepareRecoveryPhrase&) const {
    auto prepared = prepare_recovery_phrase();
    if (!prepared) return unexpected(prepared.error());
    auto text = encode_custody_result(write_secret_text(portable_recovery_phrase_preparation_desc(), *prepared));
    zeroize_text(prepared->phrase);
    return text;
  }
  Outcome<std::string> operator()(op::ImportRecoveryPhrase& o) const {
    return encode(portable_key_descriptor_desc(),
                  import_recovery_phrase(PortableKeyCreateRequest(o.request), o.phrase, o.expected_words));
  }
  Outcome<std::string> operator()(op::GenerateFromRecoveryPhrase& o) const {
    return encode(portable_key_descriptor_desc(), generate_from_recovery_phrase(PortableKeyCreateRequest(o.request)));
  }
  Outcome<std::string> operator()(op::UpdateKey& o) const {
    return encode(portable_key_descriptor_desc(), update_key(o.key_ref, o.label, o.status));
  }
  Outcome<std::string> operator()(op::RemoveKey& o) const {
    return encode(portable_key_descriptor_desc(), remove_key(o.key_ref, o.confirmation_text));
  }
  Outcome<std::string> operator()(op::CompareEncryptedBackup& o) const {
    return encode(key_import_comparison_desc(), compare_encrypted_backup(o.envelope_json, o.passphrase));
  }
  Outcome<std::string> operator()(op::DescribeEncryptedBackup& o) const {
    return encode(portable_key_bundle_descriptor_desc(), describe_encrypted_backup(o.envelope_json));
  }
  Outcome<std::string> operator()(op::ImportEncryptedBackup& o) const {
    return encode(key_import_receipt_desc(),
                  import_encrypted_backup(o.envelope_json, o.passphrase, o.expected_descriptor,
                                          o.expected_comparison_hash, o.acknowledgements, o.confirmation_text));
  }
  Outcome<std::string> operator()(op::CompareDeviceTransfer& o) const {
    return encode(key_import_comparison_desc(), compare_device_transfer(o.bundle));
  }
  // Checks the approval only and does not touch the bundle. With nothing to report on success, it
  // answers with the JSON literal null, which needs no size check.
  Outcome<std::string> operator()(op::ValidateDeviceTransferApproval& o) const {
    auto ok = validate_device_transfer_approval(o.comparison, o.expected_comparison_hash, o.acknowledgements,
                                                o.confirmation_text);
    if (!ok) return unexpected(ok.error());
    return std::string("null");
  }
  Outcome<std::string> operator()(op::ImportDeviceTransfer& o) const {
    return encode(key_import_receipt_desc(),
                  import_device_transfer(o.bundle, o.reviewed_comparison, o.acknowledgements, o.confirmation_text,
                                         o.receipt_id, o.imported_at));
  }
  Outcome<std::string> operator()(op::ExportEncryptedBackup& o) const {
    return encode(encrypted_backup_export_desc(),
                  export_encrypted_backup(o.key_refs, o.include_seed, o.source_host_ref, o.high_risk_confirmed,
                                          o.passphrase));
  }
  // The final true asks for a device-transfer bundle; the encrypted file backup passes false there
  // and refuses a confirmation secret. The result holds private keys, so the bundle is wiped once
  // its text exists, whether or not the size check accepted it.
  Outcome<std::string> operator()(op::ExportDeviceTransfer& o) const {
    auto bundle = build_portable_key_bundle(o.key_refs, o.include_seed, o.source_host_ref, o.high_risk_confirmed,
                                            true);
    if (!bundle) return unexpected(bundle.error());
    auto text = encode_custody_result(write_secret_text(portable_key_bundle_desc(), *bundle));
    zeroize_portable_key_bundle(*bundle);
    return text;
  }
  Outcome<std::string> operator()(op::SignDigest& o) const {
    return encode(portable_key_signature_desc(), sign_digest(o.key_ref, o.digest_base64, o.high_risk_confirmed));
  }
};

// The helper's own words for each operation, never the caller's: the
// approval the vault key asks for shows them.
struct Purpose {
  // These words depend on the type of the operation alone. Nothing from its fields, such as a
  // label or a key reference, can reach the approval text.
  std::string_view operator()(const op::ListKeyDescriptors&) const { return "list the portable keys"; }
  std::string_view operator()(const op::GenerateKey&) const { return "create a portable key"; }
  std::string_view operator()(const op::ImportWif&) const { return "import a private key"; }
  std::string_view operator()(const op::PrepareRecoveryPhrase&) const { return "prepare a recovery phrase"; }
  std::string_view operator()(const op::ImportRecoveryPhrase&) const { return "import a recovery phrase"; }
  std::string_view operator()(const op::GenerateFromRecoveryPhrase&) const {
    return "create a key from the recovery phrase";
  }
  std::string_view operator()(const op::UpdateKey&) const { return "change a portable key's label or status"; }
  std::string_view operator()(const op::RemoveKey&) const { return kPurposeRemoveKey; }
  std::string_view operator()(const op::CompareEncryptedBackup&) const {
    return "compare an encrypted backup with the vault";
  }
  std::string_view operator()(const op::DescribeEncryptedBackup&) const { return "describe an encrypted backup"; }
  std::string_view operator()(const op::ImportEncryptedBackup&) const { return "import keys from an encrypted backup"; }
  std::string_view operator()(const op::CompareDeviceTransfer&) const {
    return "compare a device transfer with the vault";
  }
  std::string_view operator()(const op::ValidateDeviceTransferApproval&) const { return "check a device transfer"; }
  std::string_view operator()(const op::ImportDeviceTransfer&) const { return "import keys from another device"; }
  std::string_view operator()(const op::ExportEncryptedBackup&) const { return kPurposeExportBackup; }
  std::string_view operator()(const op::ExportDeviceTransfer&) const { return kPurposeExportTransfer; }
  std::string_view operator()(const op::SignDigest&) const { return "sign with a portable key"; }
};

}  // namespace

std::string_view operation_purpose(const PortableCustodyOperation& operation) {
  return std::visit(Purpose{}, operation);
}

// The limit is inclusive: 33554432 bytes pass, one more is wiped and refused. The text is taken by
// value, so callers should hand over a temporary, as those here do; a copy left with the caller
// would escape the wipe.
Outcome<std::string> encode_custody_result(std::string text) {
  if (text.size() > kMaxCustodyResult) {
    zeroize_text(text);
    return fail("Windows custody result exceeds the size limit");
  }
  return text;
}

// Takes the operation by value, making the copy wiped here its own. A caller that passes an lvalue
// keeps another copy, which it must wipe itself.
Outcome<std::string> execute_portable_custody_operation(PortableCustodyOperation operation) {
  // Set before the visit, because the vault may ask for approval while the operation runs and
  // shows this purpose then.
  set_vault_purpose(operation_purpose(operation));
  auto result = std::visit(Run{}, operation);
  // Must follow the visit, whose routines read keys, phrases and passphrases straight from these
  // fields. The result is kept in a variable so that failures are wiped after as well.
  zeroize_portable_custody_operation(operation);
  return result;
}

}  // namespace quillmarsh::custody_helper
