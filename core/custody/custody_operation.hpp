#pragma once

// Shared by the desktop, which writes these, and the custody helper, which
// reads them.
//
// One custody request names one of seventeen operations on the portable
// key vault, with that operation's payload. On the wire:
//   {"operation":"<wire name>","payload":{...}}
// with the two keys in either order, or ["<wire name>", payload]. Payloads
// are objects of exactly their fields (snake_case), every field required and
// never null; the records nested in them keep their own forms.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "core/custody/portable_records.hpp"

namespace quillmarsh::custody {

namespace op {

struct ListKeyDescriptors {};
struct GenerateKey {
  PortableKeyCreateRequest request;
};
struct ImportWif {
  PortableKeyCreateRequest request;
  std::string private_key_wif;
};
struct PrepareRecoveryPhrase {};
struct ImportRecoveryPhrase {
  PortableKeyCreateRequest request;
  std::string phrase;
  std::vector<std::string> expected_words;
};
struct GenerateFromRecoveryPhrase {
  PortableKeyCreateRequest request;
};
struct UpdateKey {
  std::string key_ref;
  std::string label;
  std::string status;
};
struct RemoveKey {
  std::string key_ref;
  std::string confirmation_text;
};
struct CompareEncryptedBackup {
  std::string envelope_json;
  std::string passphrase;
};
struct DescribeEncryptedBackup {
  std::string envelope_json;
};
struct ImportEncryptedBackup {
  std::string envelope_json;
  std::string passphrase;
  PortableKeyBundleDescriptor expected_descriptor;
  std::string expected_comparison_hash;
  std::vector<std::string> acknowledgements;
  std::string confirmation_text;
};
struct CompareDeviceTransfer {
  PortableKeyBundle bundle;
};
struct ValidateDeviceTransferApproval {
  KeyImportComparison comparison;
  std::string expected_comparison_hash;
  std::vector<std::string> acknowledgements;
  std::string confirmation_text;
};
struct ImportDeviceTransfer {
  PortableKeyBundle bundle;
  KeyImportComparison reviewed_comparison;
  std::vector<std::string> acknowledgements;
  std::string confirmation_text;
  std::string receipt_id;
  std::string imported_at;
};
struct ExportEncryptedBackup {
  std::vector<std::string> key_refs;
  bool include_seed = false;
  std::string source_host_ref;
  bool high_risk_confirmed = false;
  std::string passphrase;
};
struct ExportDeviceTransfer {
  std::vector<std::string> key_refs;
  bool include_seed = false;
  std::string source_host_ref;
  bool high_risk_confirmed = false;
};
struct SignDigest {
  std::string key_ref;
  std::string digest_base64;
  bool high_risk_confirmed = false;
};

}  // namespace op

// The alternatives in wire order.
using PortableCustodyOperation =
    std::variant<op::ListKeyDescriptors, op::GenerateKey, op::ImportWif, op::PrepareRecoveryPhrase,
                 op::ImportRecoveryPhrase, op::GenerateFromRecoveryPhrase, op::UpdateKey, op::RemoveKey,
                 op::CompareEncryptedBackup, op::DescribeEncryptedBackup, op::ImportEncryptedBackup,
                 op::CompareDeviceTransfer, op::ValidateDeviceTransferApproval, op::ImportDeviceTransfer,
                 op::ExportEncryptedBackup, op::ExportDeviceTransfer, op::SignDigest>;

// The 17 wire names in alternative order.
const std::vector<std::string>& portable_custody_operation_names();

// The value at the reader's cursor; consumes it whole on success.
json::Read<PortableCustodyOperation> decode_portable_custody_operation(json::TextReader& r);

// The operation as the helper reads it: {"operation":"<wire name>"} for an
// operation without data, else with its "payload" after the name. The text
// carries the operation's secrets: the caller clears it.
std::string serialize_portable_custody_operation(const PortableCustodyOperation& operation);

// Overwrites the operation's secret-bearing texts, lists and bundles.
void zeroize_portable_custody_operation(PortableCustodyOperation& operation) noexcept;

}  // namespace quillmarsh::custody
