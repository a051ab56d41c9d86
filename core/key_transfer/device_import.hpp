#pragma once

// Previewing and importing a device transfer on the target. The preview
// shows what the custody helper's comparison says the import would do; the
// import binds the one-use recipient to that very envelope (so an
// interrupted import resumes against what the person reviewed), imports
// through the helper and keeps the receipt for the source.
//
// A transfer whose keys or seed conflict with this vault is refused at the
// preview, before the person acknowledges anything: the target state may
// never hold a reviewed import with conflicts and the source refuses a
// receipt that preserved a different seed, so such an import could only
// fail later with a sentence that does not say why.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/random/random.hpp"
#include "base/time/utc_time.hpp"
#include "core/custody/portable_records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/key_transfer/device_transfer.hpp"

namespace quillmarsh::key_transfer {

inline constexpr std::string_view kTransferConflicts =
    "device transfer conflicts with keys or a recovery seed already on this device; nothing was imported";

// The three custody helper requests the import makes.
struct DeviceTransferCustody {
  std::function<Outcome<custody::KeyImportComparison>(const custody::PortableKeyBundle&)> compare;
  std::function<Outcome<void>(const custody::KeyImportComparison&, std::string_view expected_comparison_hash,
                              const std::vector<std::string>& acknowledgements, std::string_view confirmation_text)>
      validate_approval;
  std::function<Outcome<custody::KeyImportReceipt>(
      const custody::PortableKeyBundle&, const custody::KeyImportComparison& reviewed,
      const std::vector<std::string>& acknowledgements, std::string_view confirmation_text,
      std::string_view receipt_id, std::string_view imported_at)>
      import;
};

struct DeviceTransferArguments {
  std::vector<CarrierFrame> envelopeFrames;
  std::string comparisonCode;
  std::string transferCode;
};

struct DeviceImportApproval {
  std::string expectedReplicationId;
  std::string expectedEnvelopeSha256;
  custody::PortableKeyBundleDescriptor expectedDescriptor;
  std::string expectedComparisonHash;
  std::vector<std::string> acknowledgements;
  std::string confirmationText;
};

struct DeviceTransferImportView {
  KeyReplicationImportReceipt receipt;
  std::string receiptJson;
};
std::string serialize_device_transfer_import_view(const DeviceTransferImportView& view);

// Both take `target_state_lock()` over their whole run.
Outcome<DeviceImportPreview> preview_device_transfer_import(const custody::CredentialStore& store,
                                                            const DeviceTransferCustody& custody,
                                                            const DeviceTransferArguments& arguments,
                                                            const ActorTrustKeys& trust_keys, UtcTime now);
Outcome<DeviceTransferImportView> import_device_transfer(const custody::CredentialStore& store,
                                                         const DeviceTransferCustody& custody,
                                                         const DeviceTransferArguments& arguments,
                                                         const DeviceImportApproval& approval,
                                                         const ActorTrustKeys& trust_keys, UtcTime now,
                                                         Random& random);

}  // namespace quillmarsh::key_transfer
