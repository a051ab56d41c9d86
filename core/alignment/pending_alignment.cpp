/*
 * Keeps one alignment record per app instance in the gateway's credential store, as JSON text
 * under an account name built from the instance id. Store, load and delete each derive the sealed
 * identity first and go no further if that is refused, then address the entry by application id
 * and account name. Loading parses the bytes and applies the usability checks before handing out a
 * record, and it also cleans up, since a record that fails either step is deleted.
 */
#include "core/alignment/pending_alignment.hpp"

#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/alignment/alignment_rules.hpp"
#include "core/custody/sealed_credential_identity.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::alignment {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto fail(CoreErrorKind kind) { return unexpected(CoreError(kind)); }

// The checks a read record must pass before it is used, in their order.
bool is_usable(const DesktopPendingAlignment& record, UtcTime now) {
  // Parsed first because the time test below needs the value; an expiry that cannot be parsed
  // makes the record unusable.
  auto expires = parse_rfc3339(record.expiresAt);
  if (!expires) return false;
  if (record.contract != kPendingAlignmentContract) return false;
  if (!is_valid_opaque_id(record.alignmentSessionId)) return false;
  if (!is_valid_opaque_id(record.rendezvousNonce)) return false;
  if (!are_valid_runtime_families(record.runtimeFamilies)) return false;
  // The bound is strict: a record expiring at 12:00:00 is still usable at 11:59:59 but no longer
  // at 12:00:00 exactly.
  if (!(now < *expires)) return false;
  return record.deepLink.starts_with(kAlignmentDeepLinkPrefix);
}

}  // namespace

json::Read<DesktopPendingAlignment> read_pending_alignment_json(std::string_view bytes) {
  return json::read_text(kDesktopPendingAlignment, bytes);
}

json::Read<DesktopPendingAlignment> deserialize_pending_alignment(json::TextReader& reader) {
  return json::read_at(kDesktopPendingAlignment, reader);
}

std::string write_pending_alignment_json(const DesktopPendingAlignment& record) {
  return json::write_text(kDesktopPendingAlignment, record);
}

// Store, load and delete all take the name from here, so they reach the same entry. Changing the
// prefix would leave entries stored under the old name out of their reach.
std::string pending_alignment_account_name(std::string_view app_instance_id) {
  return std::string(kPendingAlignmentAccountPrefix) + std::string(app_instance_id);
}

Result<custody::SealedCredentialIdentity, CoreError> pending_alignment_credential_identity(const gateway::GatewayClient& gateway) {
  auto identity = custody::derive_cng_credential_name(gateway.application_id(),
                                                      pending_alignment_account_name(gateway.app_instance_id()));
  if (!identity) return fail(CoreErrorKind::GatewayProofUnavailable);
  return std::move(*identity);
}

Result<void, CoreError> store_pending_alignment(const gateway::GatewayClient& gateway,
                                                const DesktopPendingAlignment& record) {
  // The derived identity is not used further; the call serves as a gate, so a refused id pair ends
  // before the record is serialized or written.
  if (!pending_alignment_credential_identity(gateway)) return fail(CoreErrorKind::GatewayProofUnavailable);
  std::string text = write_pending_alignment_json(record);
  SecretBytes bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!custody::write_stored_credential(gateway.credential_store(), gateway.application_id(),
                                        pending_alignment_account_name(gateway.app_instance_id()), std::move(bytes))) {
    return fail(CoreErrorKind::GatewayProofUnavailable);
  }
  return {};
}

Result<DesktopPendingAlignment, CoreError> load_pending_alignment(const gateway::GatewayClient& gateway,
                                                                  const Clock& clock) {
  if (!pending_alignment_credential_identity(gateway)) return fail(CoreErrorKind::GatewayProofUnavailable);
  const std::string account = pending_alignment_account_name(gateway.app_instance_id());
  auto read = custody::read_stored_credential(gateway.credential_store(), gateway.application_id(), account);
  // This return comes before the delete below, so an entry that could not be read stays in place.
  if (!read.found()) return fail(CoreErrorKind::AlignmentBootstrapInvalid);
  const auto& bytes = read.bytes();
  // The view borrows the bytes held by the read result, which must stay alive until parsing ends.
  // The parsed record owns its strings.
  auto record = read_pending_alignment_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The order matters: is_usable runs only once parsing has succeeded, because it dereferences the
  // record.
  if (!record || !is_usable(*record, clock.now())) {
    // A record that can never be used again goes now, so the next start
    // begins clean; the removal's own failure changes nothing here.
    (void)custody::delete_stored_credential(gateway.credential_store(), gateway.application_id(), account);
    return fail(CoreErrorKind::AlignmentBootstrapInvalid);
  }
  return std::move(*record);
}

void delete_pending_alignment(const gateway::GatewayClient& gateway) {
  // With no identity there is nothing to address, so the call ends silently, in keeping with its
  // void result.
  if (!pending_alignment_credential_identity(gateway)) return;
  (void)custody::delete_stored_credential(gateway.credential_store(), gateway.application_id(),
                                          pending_alignment_account_name(gateway.app_instance_id()));
}

}  // namespace quillmarsh::alignment
