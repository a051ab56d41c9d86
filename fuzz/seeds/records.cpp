// Records whose checks run only on a record that reads: each as its own
// writer writes an empty one, so the record reads and its check runs, and a
// target's fuzzing starts from a record of the right shape instead of having
// to find every key first.

#include <string>

#include "base/json/record.hpp"
#include "core/host/first_native_host.hpp"
#include "core/host/presence_enrollment.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/key_transfer/transfer_records.hpp"
#include "core/security_inventory/device_access_closure.hpp"
#include "core/security_inventory/protected_credential_status.hpp"
#include "core/security_inventory/security_dependency_inventory.hpp"
#include "core/session/transition_response.hpp"
#include "core/signing/signing_records.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

template <class T>
void empty_record(SeedWriter& out, std::string_view target, std::string_view name, const json::RecordDesc<T>& desc) {
  out.write(target, "made-empty-" + std::string(name), json::write_text(desc, T{}));
}

void make(SeedWriter& out) {
  empty_record(out, "signing", "home-native-request", signing::kHomeNativeKeysteadRequest);
  empty_record(out, "transition_response", "transition-response", session::kTransitionResponse);
  empty_record(out, "first_native_host", "challenge", host::kFirstNativeKeysteadHostChallenge);
  empty_record(out, "first_native_host", "pending-activation", host::kPendingFirstNativeKeysteadHostActivation);
  empty_record(out, "first_native_host", "activation-receipt", host::kFirstNativeKeysteadHostActivationReceipt);
  empty_record(out, "service_answers", "presence-challenge", host::kPresenceEnrollmentChallenge);
  empty_record(out, "service_answers", "credential-status", security_inventory::kProtectedNativeCredentialStatus);
  empty_record(out, "service_answers", "closure-inventory", security_inventory::kDeviceAccessClosureInventory);
  empty_record(out, "service_answers", "closure-summary", security_inventory::kDeviceAccessClosureSummary);
  empty_record(out, "service_answers", "owner-closure", security_inventory::kSecuritySeparationOwnerClosure);
  empty_record(out, "service_answers", "dependency-inventory", security_inventory::kSecurityDependencyInventory);
  empty_record(out, "service_answers", "dependency-owner", security_inventory::kSecurityDependencyOwnerSummary);
  empty_record(out, "key_transfer", "invitation", key_transfer::key_replication_invitation_desc());
  empty_record(out, "key_transfer", "import-receipt", key_transfer::key_replication_import_receipt_desc());
  empty_record(out, "key_transfer", "envelope", key_transfer::key_replication_envelope_desc());
}

const SeedMaker registered(make);

}  // namespace
}  // namespace quillmarsh::fuzz
