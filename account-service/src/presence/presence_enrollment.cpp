// Committing and revoking a host-presence enrollment: the binding is stored
// only on a receipt the authentication service signed over exactly this
// presence key and request.

#include "account-service/src/operations/handlers.hpp"
#include "account-service/src/presence/host_presence.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;
// One error for the different refusals below, so the answer does not tell the caller which check
// failed.
AccountServiceError enrollment_unauthorized() { return AccountServiceError(K::Unauthorized); }

constexpr std::string_view kCommitContract = "quillmarsh.desktop.keystead-host-presence-enrollment-commit-request.v1";
constexpr std::string_view kRevocationContract =
    "quillmarsh.desktop.keystead-host-presence-enrollment-revocation-request.v1";
constexpr std::string_view kReceiptFamily = "userauth-keystead-host-presence-key-enrollment-receipt";

// The receipt only names its key; the key bytes come from the service's own trust map, and an
// unknown id ends the check. The signed text is rebuilt from the request instead of being taken
// from the caller, so a signature over other values does not verify.
bool verify_enrollment_receipt(const TrustKeyMap& keys, const KeysteadHostPresenceEnrollmentCommitRequest& q) {
  const auto& r = q.receipt;
  auto key = keys.find(r.authorityKeyId);
  if (keys.empty() || key == keys.end()) return false;
  auto signature = base64_decode(r.authoritySignature);
  // An Ed25519 signature is exactly 64 bytes; text that does not decode, or decodes to another
  // length, is refused before the key is used.
  if (!signature || signature->size() != 64) return false;
  auto public_key = crypto::Ed25519PublicKey::from_bytes(key->second);
  if (!public_key) return false;
  return public_key->verify(crypto::as_bytes(build_enrollment_receipt_text(q)), *signature).has_value();
}

}  // namespace

// Works in a fixed order: read the present key, check request and receipt against it and the
// caller, look for an existing binding, then store and commit. Nothing in the working records
// changes until the checks have passed.
VaultResult<void> commit_keystead_host_presence_enrollment(AccountServiceState& s,
                                                           KeysteadHostPresenceEnrollmentCommitRequest q,
                                                           const Caller& caller) {
  if (!s.presence) return unexpected(AccountServiceError(K::CredentialUnavailable));
  auto descriptor = s.presence->describe_presence_key(caller);
  if (!descriptor) return unexpected(descriptor.error());
  const std::string& presence_key = descriptor->enrollment.publicKey;
  const auto& r = q.receipt;
  auto verified_at = parse_vault_timestamp(r.verifiedAt);
  const UtcTime now = s.clock->now();
  // Allows the authority's clock to run up to 30 seconds ahead. With now at 12:00:00, a receipt of
  // 12:00:30 passes and one of 12:00:31 is refused, as is a time that does not parse.
  if (!verified_at || *verified_at > now + std::chrono::seconds(30)) return unexpected(enrollment_unauthorized());
  // The order matters within this chain. The length test for 53 comes before substr(5), which
  // throws on a text shorter than 5; 53 is the 5 characters of the prefix plus 48 hex digits. The
  // installation key must differ from the presence key, so one key cannot fill both roles. The
  // signature comes last, so it is computed only for a request whose fields already fit.
  const bool ok =
      q.contract == kCommitContract && caller.applicationId == kDesktopApplication && q.platform == caller.platform &&
      q.applicationId == kDesktopApplication && q.appInstanceId == caller.appInstanceId &&
      is_opaque_identifier(q.actorRealm) && is_opaque_identifier(q.principalId) &&
      is_opaque_identifier(q.actorRegistrationId) && is_canonical_p256_key_text(q.installationPublicKey) &&
      q.installationPublicKey != presence_key && r.contractFamily == kReceiptFamily && r.contractVersion == "1" &&
      r.enrollmentRef.size() == 53 && r.enrollmentRef.starts_with("khpe_") &&
      is_lowercase_hex_of(std::string_view(r.enrollmentRef).substr(5), 48) &&
      r.provider == "desktop_local_account_service" && r.assuranceClass == kPresenceAssuranceClass &&
      r.publicKeyDigest == digest_text(presence_key) && r.state == "enrolled" && r.sessionRefreshRequired &&
      verify_enrollment_receipt(s.receiptKeys, q);
  if (!ok) return unexpected(enrollment_unauthorized());
  // Fields are given by position, so their order must follow the struct's. The signer identity
  // comes from the caller, and the presence key and both mechanisms from the descriptor, not from
  // what the request claims.
  KeysteadHostPresenceEnrollmentBinding binding{q.actorRealm,
                                                q.principalId,
                                                q.actorRegistrationId,
                                                q.platform,
                                                q.applicationId,
                                                q.appInstanceId,
                                                caller.signerIdentity,
                                                q.installationPublicKey,
                                                presence_key,
                                                r.enrollmentRef,
                                                r.assuranceClass,
                                                descriptor->custodyMechanism,
                                                descriptor->userPresenceMechanism,
                                                r.verifiedAt,
                                                "active"};
  auto& bindings = s.working.keysteadHostPresenceBindings;
  // Makes a repeated commit harmless: an equal binding succeeds without a second write or audit
  // entry. A different binding under the same registration is refused, never overwritten. Revoked
  // bindings stay in the map, so they are compared here too.
  if (auto found = bindings.find(q.actorRegistrationId); found != bindings.end()) {
    if (found->second == binding) return {};
    return unexpected(enrollment_unauthorized());
  }
  // Tested after the lookup, so repeating a stored enrollment still succeeds when the map is full.
  // Revoked entries count towards the limit because revoking does not erase them.
  if (bindings.size() >= kMaxPresenceBindings) {
    return unexpected(invalid_record("keystead host presence binding capacity"));
  }
  const std::string registration = q.actorRegistrationId;
  bindings.emplace(registration, std::move(binding));
  return commit_audited_change(s, "keystead_host_presence_enrolled", registration, caller,
                               format_rfc3339_seconds(s.clock->now()));
}

// Needs neither the presence key nor a receipt, so an enrollment can be revoked while the key is
// unavailable. The stored binding alone decides who may do it.
VaultResult<void> revoke_keystead_host_presence_enrollment(AccountServiceState& s,
                                                           KeysteadHostPresenceEnrollmentRevocationRequest q,
                                                           const Caller& caller) {
  if (q.contract != kRevocationContract || caller.applicationId != kDesktopApplication ||
      !is_opaque_identifier(q.actorRegistrationId) || q.enrollmentRef.size() < 5 ||
      !q.enrollmentRef.starts_with("khpe_")) {
    return unexpected(enrollment_unauthorized());
  }
  // An unknown registration gets the same error as a binding of another caller, so the answer does
  // not tell whether the registration exists.
  auto found = s.working.keysteadHostPresenceBindings.find(q.actorRegistrationId);
  if (found == s.working.keysteadHostPresenceBindings.end()) return unexpected(enrollment_unauthorized());
  auto& b = found->second;
  // The caller must match the app instance, platform and signer recorded at commit, and must name
  // the stored enrollment reference. Knowing the registration id alone is not enough.
  if (b.applicationId != kDesktopApplication || b.appInstanceId != caller.appInstanceId ||
      b.platform != caller.platform || b.signerIdentity != caller.signerIdentity || b.enrollmentRef != q.enrollmentRef) {
    return unexpected(enrollment_unauthorized());
  }
  // Comes after the ownership check, so only the matching caller learns that the binding is
  // already revoked. A repeat succeeds without another audit entry.
  if (b.state == "revoked") return {};
  // b refers into the working records, so this changes the stored binding itself, and the commit
  // below follows it. The entry is kept with its new state instead of being erased.
  b.state = "revoked";
  return commit_audited_change(s, "keystead_host_presence_revoked", q.actorRegistrationId, caller,
                               format_rfc3339_seconds(s.clock->now()));
}

}  // namespace quillmarsh::account_service
