/*
 * Makes, describes and signs with the device's user-presence key, and builds the exact texts such
 * a signature covers. A request passes its caller and field checks before the key is opened, and
 * the person is prompted only once the whole text to sign is fixed. Enrollment preparation signs a
 * line-by-line proof, while the first native host assertion signs a JSON payload tied to a stored
 * binding. Both then verify the new signature under the public key they described earlier. The key
 * handle is not kept between steps: description and signing each open it by name. Digests, texts
 * and member order are part of what is signed.
 */
#include "account-service/src/presence/host_presence.hpp"

#include "account-service/src/vault/vault_checks.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/custody/cng_keys.hpp"

namespace quillmarsh::account_service {

namespace {

using K = AccountServiceErrorKind;
template <class T>
using PResult = Result<T, AccountServiceError>;

// Unauthorized answers a caller, request or binding that does not fit. CredentialUnavailable
// answers a key that cannot be made, opened or described, or a signature that fails. Neither says
// which check failed.
AccountServiceError presence_unauthorized() { return AccountServiceError(K::Unauthorized); }
AccountServiceError presence_no_credential() { return AccountServiceError(K::CredentialUnavailable); }

constexpr std::string_view kPreparationRequestContract =
    "quillmarsh.desktop.keystead-host-presence-enrollment-preparation-request.v1";
constexpr std::string_view kPreparationContract = "quillmarsh.desktop.keystead-host-presence-enrollment-preparation.v1";
constexpr std::string_view kPolicyEvidenceContract = "quillmarsh.desktop.keystead-host-presence-key-policy-evidence.v1";
constexpr std::string_view kAssuranceScope = "locally_verified_by_account_service";
// First line of the signed proof text, so a changed character here changes the digest and
// signatures over the former text no longer verify.
constexpr std::string_view kProofContract = "quillmarsh.keystead-host-presence-key-enrollment-proof.v1";
constexpr std::string_view kEnrollmentFamily = "userauth-keystead-host-presence-key";
// Serves as both custody class and provider of the enrollment, and again as the provider in the
// evidence lines, the challenge request body and the signed payload. A change here reaches all of
// them at once.
constexpr std::string_view kServiceProvider = "desktop_local_account_service";

constexpr std::string_view kFirstNativeRequestContract =
    "quillmarsh.desktop.first-native-keystead-host-presence-request.v1";
constexpr std::string_view kActivationIntent = "activate_exact_principal_first_native_host";
constexpr std::string_view kHostKeyCustodyClass = "keystead_vault";
constexpr std::string_view kEvidenceContract = "quillmarsh.keystead-first-native-host-user-presence-evidence.v1";
constexpr std::string_view kChallengeRequestContract = "quillmarsh.keystead.first-native-host-challenge-request.v1";
constexpr std::string_view kAssertionContract =
    "quillmarsh.userauth.first-native-keystead-host-user-presence-assertion.v1";
constexpr std::string_view kOutcomeContract = "quillmarsh.desktop.first-native-keystead-host-presence-outcome.v1";

// The spelling of a boolean inside the signed line texts; it has to stay these two lower-case
// words for digests to agree.
std::string line_bool(bool b) { return b ? "true" : "false"; }

// Reads the public key out of the key itself rather than from a stored record, so the descriptor
// states the key actually held. The round trip through P256PublicKey refuses a point that does not
// parse. The mechanisms are fixed to the Windows ones; the callers then hold the result against
// the caller's platform with check_presence_descriptor.
PResult<KeysteadHostPresenceEnrollmentDescriptor> build_presence_descriptor(const custody::ProtectedCngKey& key) {
  auto point = custody::export_p256_public_key(key);
  if (!point) return unexpected(presence_no_credential());
  auto public_key = crypto::P256PublicKey::from_uncompressed(*point);
  if (!public_key) return unexpected(presence_no_credential());
  KeysteadHostPresenceKeyEnrollment enrollment{"P-256",
                                               std::string(kEnrollmentFamily),
                                               "1",
                                               std::string(kServiceProvider),
                                               std::string(kServiceProvider),
                                               crypto::p256_public_key_text(*public_key),
                                               true};
  return KeysteadHostPresenceEnrollmentDescriptor{std::string(kPresenceDescriptorContract), std::move(enrollment),
                                                  std::string(kWindowsCustodyMechanism),
                                                  std::string(kWindowsPresenceMechanism)};
}

// An unavailable outcome is a successful Result without an assertion: the caller gets a reason
// code to show or act on, whereas a refusal goes back as an AccountServiceError.
FirstNativeKeysteadHostPresenceOutcome unavailable_presence_outcome(std::string_view code) {
  return FirstNativeKeysteadHostPresenceOutcome{std::string(kOutcomeContract), "unavailable", std::string(code),
                                                std::nullopt};
}

// The one source of the host key's JSON text. Its bytes go into both the host key digest and the
// challenge request body, so a change of member order or names changes both digests. The members
// stand in alphabetical order.
std::string host_key_json(const FirstNativeKeysteadHostKey& k) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("algorithm");
  w.string(k.algorithm);
  w.key("custodyClass");
  w.string(k.custodyClass);
  w.key("publicKey");
  w.string(k.publicKey);
  w.key("userPresenceRequired");
  w.boolean(k.userPresenceRequired);
  w.end_object();
  return out;
}

}  // namespace

// ---- shared steps ------------------------------------------------------------

Result<void, AccountServiceError> check_presence_caller(const LocalApplicationIdentity& c) {
  // The four identity fields are checked for form first; the application and platform are then
  // held to fixed values. An unknown platform is refused here, before a key is touched.
  const bool well_formed = is_opaque_identifier(c.platform) && is_opaque_identifier(c.applicationId) &&
                           is_opaque_identifier(c.appInstanceId) && is_opaque_identifier(c.signerIdentity);
  if (!well_formed || c.applicationId != kDesktopApplication ||
      (c.platform != "windows" && c.platform != "macos" && c.platform != "linux")) {
    return unexpected(presence_unauthorized());
  }
  return {};
}

// Each identity has to pass on its own before the two are compared, so two equally malformed
// identities are refused too.
Result<void, AccountServiceError> check_same_presence_caller(const LocalApplicationIdentity& verified,
                                                             const LocalApplicationIdentity& acting) {
  if (auto ok = check_presence_caller(verified); !ok) return ok;
  if (auto ok = check_presence_caller(acting); !ok) return ok;
  // The instance identifiers are not compared, so verified and acting may name different instances
  // of one application by the same signer. The request checks that follow use the acting identity,
  // and the request's appInstanceId has to equal that one.
  if (verified.platform != acting.platform || verified.applicationId != acting.applicationId ||
      verified.signerIdentity != acting.signerIdentity) {
    return unexpected(presence_unauthorized());
  }
  return {};
}

Result<void, AccountServiceError> verify_presence_signature(std::string_view key_text,
                                                            std::span<const std::uint8_t, 32> digest,
                                                            std::span<const std::uint8_t> signature) {
  // The prefix is 10 characters long, which is the offset cut off below; the two have to change
  // together. What follows it is the base64 of the uncompressed point.
  if (!key_text.starts_with("p256:x963:")) return unexpected(presence_no_credential());
  auto point = base64_decode(key_text.substr(10));
  if (!point) return unexpected(presence_no_credential());
  auto key = crypto::P256PublicKey::from_uncompressed(*point);
  // A P-256 signature in raw form is r and s at 32 bytes each, so 64 in all. A DER-encoded one has
  // another form and is not accepted in its place.
  if (!key || signature.size() != 64) return unexpected(presence_no_credential());
  crypto::Sha256Digest d;
  std::copy(digest.begin(), digest.end(), d.begin());
  if (!key->verify_digest(d, signature)) return unexpected(presence_no_credential());
  return {};
}

// Checks a descriptor in two parts: the enrollment fields, which are the same on every platform,
// and the pair of mechanisms, which depends on it. Both parts have to hold.
Result<void, AccountServiceError> check_presence_descriptor(const KeysteadHostPresenceEnrollmentDescriptor& d,
                                                            std::string_view platform) {
  const auto& e = d.enrollment;
  bool ok = d.contract == kPresenceDescriptorContract && e.algorithm == "P-256" && e.contractFamily == kEnrollmentFamily &&
            e.contractVersion == "1" && e.custodyClass == kServiceProvider && e.provider == kServiceProvider &&
            e.userAuthenticationRequired && is_canonical_p256_key_text(e.publicKey);
  // The custody and presence mechanisms are accepted only as a pair for the given platform: a
  // macOS custody mechanism with the Linux presence mechanism fails in either branch. A platform
  // outside the three has no valid pair.
  if (platform == "windows") {
    ok = ok && d.custodyMechanism == kWindowsCustodyMechanism && d.userPresenceMechanism == kWindowsPresenceMechanism;
  } else if (platform == "macos") {
    ok = ok &&
         (d.custodyMechanism == "macos_keychain_access_control_p256" ||
          d.custodyMechanism == "macos_secure_enclave_p256_non_exportable") &&
         d.userPresenceMechanism == "macos_local_authentication_per_use";
  } else if (platform == "linux") {
    ok = ok && d.custodyMechanism == "linux_tpm2_p256_non_exportable" &&
         d.userPresenceMechanism == "linux_polkit_pam_one_use";
  } else {
    ok = false;
  }
  if (!ok) return unexpected(presence_no_credential());
  return {};
}

// ---- the key ----------------------------------------------------------------

PResult<KeysteadHostPresenceEnrollmentDescriptor> HostPresenceProvider::initialize_presence_key(
    const LocalApplicationIdentity& caller) {
  // The caller is checked before the key is created, so a refused caller leaves no new key behind.
  if (auto ok = check_presence_caller(caller); !ok) return unexpected(ok.error());
  auto key = custody::create_protected_p256_key(*storage_, name_);
  if (!key) return unexpected(presence_no_credential());
  auto descriptor = build_presence_descriptor(*key);
  if (!descriptor) return descriptor;
  // The fresh descriptor passes the same check as one read later by describe_presence_key, so both
  // methods hand out descriptors held to one set of rules.
  if (auto ok = check_presence_descriptor(*descriptor, caller.platform); !ok) return unexpected(ok.error());
  return descriptor;
}

// Describes the existing key and never creates one. It asks for no signature.
PResult<KeysteadHostPresenceEnrollmentDescriptor> HostPresenceProvider::describe_presence_key(
    const LocalApplicationIdentity& caller) {
  if (auto ok = check_presence_caller(caller); !ok) return unexpected(ok.error());
  auto key = custody::open_protected_p256_key(*storage_, name_);
  // Two cases share this answer: the opening failed, or it succeeded and found no key. The first
  // test has to come first, since the second looks inside the result.
  if (!key || !*key) return unexpected(presence_no_credential());
  auto descriptor = build_presence_descriptor(**key);
  if (!descriptor) return descriptor;
  if (auto ok = check_presence_descriptor(*descriptor, caller.platform); !ok) return unexpected(ok.error());
  return descriptor;
}

// Opens the key by name again and signs the digest with it. Its three failures are kept apart
// because assert_first_native_presence reports each under its own code; the enrollment path folds
// them into one error.
Result<std::array<std::uint8_t, 64>, PromptFailure> HostPresenceProvider::sign_with_presence_prompt(
    std::span<const std::uint8_t, 32> digest) {
  auto key = custody::open_protected_p256_key(*storage_, name_);
  if (!key || !*key) return unexpected(PromptFailure::Unavailable);
  // Signed through the key itself so that a declined or dismissed prompt can
  // be told from a failed signing call.
  (*key)->key->set_use_purpose("confirm your presence on this device");
  auto signature = (*key)->key->sign_hash(digest);
  if (!signature) {
    const auto e = signature.error();
    // A prompt declined and a prompt dismissed both count as the person's cancelling. Any other
    // storage error is reported as a failed prompt.
    if (e == platform::KeyStorageError::PresenceDeclined || e == platform::KeyStorageError::PresenceCancelled) {
      return unexpected(PromptFailure::Cancelled);
    }
    return unexpected(PromptFailure::PromptFailed);
  }
  // Has to come before the copy: a longer signature would write past the 64-byte array, and a
  // shorter one would leave zeros at its end.
  if (signature->size() != 64) return unexpected(PromptFailure::PromptFailed);
  std::array<std::uint8_t, 64> out{};
  std::copy(signature->begin(), signature->end(), out.begin());
  return out;
}

// ---- enrollment preparation ----------------------------------------------------

Result<void, AccountServiceError> check_presence_preparation_request(
    const KeysteadHostPresenceEnrollmentPreparationRequest& r, const LocalApplicationIdentity& caller,
    const Clock& clock) {
  if (auto ok = check_presence_caller(caller); !ok) return ok;
  auto expires = parse_rfc3339(r.expiresAt);
  // The expiry has to parse and also be in the canonical UTC form, so a valid time written another
  // way is refused.
  if (!expires || !is_canonical_utc_timestamp(r.expiresAt)) return unexpected(presence_unauthorized());
  const UtcTime now = clock.now();
  // Decoded ahead of the combined test below, where the check that it succeeded stands first and
  // guards the later uses of its bytes.
  auto challenge = base64url_decode(r.challenge);
  // The challenge is encoded again and compared because several texts can decode to the same
  // bytes: 32 bytes are 256 bits, 42 characters carry 252 of them, and the 43rd carries 4 bits
  // with 2 left over. Only the canonical spelling passes, so the text that is signed and digested
  // has one form. The expiry is measured against the clock with a bound of 125 seconds.
  const bool ok =
      challenge && r.contract == kPreparationRequestContract && r.challengeId.size() >= 7 &&
      r.challengeId.size() <= 4096 && r.challengeId.starts_with("khpct1.") && r.challengeRef.size() >= 5 &&
      r.challengeRef.starts_with("khpc_") && is_presence_identifier(r.challengeRef) && challenge->size() == 32 &&
      base64url_encode(*challenge) == r.challenge && within_seconds_after(*expires, now, 125) &&
      r.platform == caller.platform && r.applicationId == caller.applicationId &&
      r.appInstanceId == caller.appInstanceId && is_presence_identifier(r.actorRealm) &&
      is_presence_identifier(r.principalId) && is_presence_identifier(r.actorRegistrationId) &&
      is_canonical_p256_key_text(r.installationPublicKey);
  if (!ok) return unexpected(presence_unauthorized());
  return {};
}

// Builds the text whose SHA-256 the presence key signs at enrollment: ten text fields, then the
// boolean, then the evidence digest, twelve lines in all. A verifier has to rebuild it byte for
// byte, so order and line ends are fixed.
std::string build_enrollment_proof_text(const KeysteadHostPresenceEnrollmentPreparationRequest& r,
                                        const KeysteadHostPresenceKeyEnrollment& e, std::string_view evidence_digest) {
  std::string t;
  for (std::string_view line :
       {std::string_view(kProofContract), std::string_view(r.challengeId), std::string_view(r.challengeRef),
        std::string_view(r.challenge), std::string_view(e.algorithm), std::string_view(e.contractFamily),
        std::string_view(e.contractVersion), std::string_view(e.custodyClass), std::string_view(e.provider),
        std::string_view(e.publicKey)}) {
    // Each line ends in a newline, the last of the text included; joining with separators instead
    // would give another digest.
    t.append(line).push_back('\n');
  }
  t.append(line_bool(e.userAuthenticationRequired)).push_back('\n');
  t.append(evidence_digest).push_back('\n');
  return t;
}

// Binds the request's challenge, the presence key and the policy evidence into one signature made
// with the person's presence. Request and key are checked first, so a request that cannot succeed
// on those grounds raises no prompt.
PResult<KeysteadHostPresenceEnrollmentPreparation> HostPresenceProvider::prepare_presence_enrollment(
    KeysteadHostPresenceEnrollmentPreparationRequest request, const LocalApplicationIdentity& caller) {
  if (auto ok = check_presence_preparation_request(request, caller, *clock_); !ok) return unexpected(ok.error());
  auto descriptor = describe_presence_key(caller);
  if (!descriptor) return unexpected(descriptor.error());
  // A reference into the descriptor, used until the signature is verified, so the descriptor must
  // not be moved from before then.
  const std::string& presence_key = descriptor->enrollment.publicKey;
  // The presence key has to differ from the installation key; otherwise one key would stand for
  // both the installation and the person's presence.
  if (presence_key == request.installationPublicKey) return unexpected(presence_unauthorized());
  // The evidence holds digests of the challenge and both keys instead of their texts, together
  // with the mechanisms the descriptor reported.
  DesktopKeysteadHostPresencePolicyEvidence evidence{std::string(kPolicyEvidenceContract),
                                                     std::string(kAssuranceScope),
                                                     request.platform,
                                                     request.applicationId,
                                                     request.appInstanceId,
                                                     request.challengeRef,
                                                     digest_text(request.challenge),
                                                     digest_text(request.installationPublicKey),
                                                     digest_text(presence_key),
                                                     descriptor->custodyMechanism,
                                                     descriptor->userPresenceMechanism};
  // The digest is taken over the evidence's JSON text and becomes the proof's last line, so the
  // signature covers the evidence as well. The evidence must stay unchanged from here until it is
  // moved into the result.
  const std::string evidence_digest = digest_text(json::write_text(kDesktopKeysteadHostPresencePolicyEvidence, evidence));
  const auto digest = crypto::sha256(build_enrollment_proof_text(request, descriptor->enrollment, evidence_digest));
  auto signature = sign_with_presence_prompt(digest);
  if (!signature) return unexpected(presence_no_credential());
  // Signing opened the key anew by its name. This check shows that the signature belongs to the
  // key described above, and fails if another key took that name in between.
  if (auto ok = verify_presence_signature(presence_key, digest, *signature); !ok) return unexpected(ok.error());
  return KeysteadHostPresenceEnrollmentPreparation{
      std::string(kPreparationContract), request.challengeId, descriptor->enrollment, std::move(evidence),
      KeysteadHostPresenceEnrollmentProof{"ES256", base64url_encode(std::span<const std::uint8_t>(*signature))}};
}

PResult<KeysteadHostPresenceEnrollmentPreparation> HostPresenceProvider::prepare_presence_enrollment_for_caller(
    KeysteadHostPresenceEnrollmentPreparationRequest request, const LocalApplicationIdentity& verified,
    const LocalApplicationIdentity& acting) {
  // Compares the identities first, then goes on with the acting one alone, whose instance the
  // request has to name.
  if (auto ok = check_same_presence_caller(verified, acting); !ok) return unexpected(ok.error());
  return prepare_presence_enrollment(std::move(request), acting);
}

// ---- first native host presence -------------------------------------------------

Result<void, AccountServiceError> check_first_native_presence_request(const FirstNativeKeysteadHostPresenceRequest& r,
                                                                      const LocalApplicationIdentity& caller) {
  const bool well_formed = is_opaque_identifier(caller.platform) && is_opaque_identifier(caller.applicationId) &&
                           is_opaque_identifier(caller.appInstanceId) && is_opaque_identifier(caller.signerIdentity) &&
                           (caller.platform == "windows" || caller.platform == "macos" || caller.platform == "linux");
  // The request carries no expiry or nonce to check, because assert_first_native_presence makes
  // both itself. The host key has to state that it requires user presence and carry a canonical
  // P-256 key text.
  const bool ok = well_formed && caller.applicationId == kDesktopApplication &&
                  r.contract == kFirstNativeRequestContract && r.activationIntent == kActivationIntent &&
                  r.platform == caller.platform && r.applicationId == kDesktopApplication &&
                  r.appInstanceId == caller.appInstanceId &&
                  (r.platform == "windows" || r.platform == "macos" || r.platform == "linux") &&
                  is_presence_identifier(r.actorRealm) && is_presence_identifier(r.principalId) &&
                  is_presence_identifier(r.actorRegistrationId) && r.hostKey.algorithm == "P-256" &&
                  r.hostKey.custodyClass == kHostKeyCustodyClass && r.hostKey.userPresenceRequired &&
                  is_canonical_p256_key_text(r.installationPublicKey) && is_canonical_p256_key_text(r.hostKey.publicKey);
  if (!ok) return unexpected(presence_unauthorized());
  return {};
}

// Ends in one of three ways: an error for a request, key or binding that does not fit, an
// unavailable outcome with a code, or an asserted outcome holding the verified signature.
PResult<FirstNativeKeysteadHostPresenceOutcome> HostPresenceProvider::assert_first_native_presence(
    FirstNativeKeysteadHostPresenceRequest r, const LocalApplicationIdentity& caller,
    const std::optional<KeysteadHostPresenceEnrollmentBinding>& binding) {
  if (auto ok = check_first_native_presence_request(r, caller); !ok) return unexpected(ok.error());
  // Without an enrollment there is nothing to assert against, which is an ordinary outcome and no
  // error. It is settled before the key is opened.
  if (!binding) return unavailable_presence_outcome("keystead_host_presence_enrollment_unavailable");
  auto descriptor = describe_presence_key(caller);
  if (!descriptor) return unexpected(descriptor.error());
  const std::string presence_key = descriptor->enrollment.publicKey;
  // The presence, installation and host keys have to differ pairwise, hence three comparisons:
  // with keys A, B and A, one of them finds the repeated A.
  if (presence_key == r.installationPublicKey || r.hostKey.publicKey == presence_key ||
      r.hostKey.publicKey == r.installationPublicKey) {
    return unexpected(presence_unauthorized());
  }
  const auto& b = *binding;
  // The binding has to agree with the request, with the caller's signer and with the key held now.
  // If the presence key was replaced after enrollment, its public key no longer matches and the
  // binding is refused.
  const bool matches = b.actorRealm == r.actorRealm && b.principalId == r.principalId &&
                       b.actorRegistrationId == r.actorRegistrationId && b.platform == r.platform &&
                       b.applicationId == r.applicationId && b.appInstanceId == r.appInstanceId &&
                       b.installationPublicKey == r.installationPublicKey && b.signerIdentity == caller.signerIdentity &&
                       b.presencePublicKey == presence_key && (b.state == "active" || b.state == "revoked");
  if (!matches) return unexpected(presence_unauthorized());
  // Comes after the match, so that revocation is reported only for a binding that fits this
  // request; one that does not fit gets the plain refusal.
  if (b.state == "revoked") return unavailable_presence_outcome("keystead_host_presence_binding_revoked");
  if (b.assuranceClass != kPresenceAssuranceClass || b.custodyMechanism != descriptor->custodyMechanism ||
      b.userPresenceMechanism != descriptor->userPresenceMechanism || !is_canonical_utc_timestamp(b.verifiedAt)) {
    return unexpected(presence_unauthorized());
  }

  // The clock is read once and both times derive from it, so they lie 120 seconds apart: issued at
  // 12:00:00, expiring at 12:02:00. The same two texts go into the evidence, the signed payload
  // and the assertion.
  const UtcTime now = clock_->now();
  const std::string issued_at = format_rfc3339_seconds(now);
  const std::string expires_at = format_rfc3339_seconds(now + std::chrono::seconds(120));
  std::uint8_t nonce_bytes[32];
  random_->fill(nonce_bytes);
  // 32 random bytes become 64 hex digits behind a 15-character prefix, 79 characters in all. Each
  // assertion draws its own nonce, so two made within one second still sign different texts.
  const std::string nonce = "presence_nonce_" + lower_hex_encode(std::span<const std::uint8_t>(nonce_bytes));
  const std::string host_key_digest = digest_text(host_key_json(r.hostKey));
  std::string evidence;
  // Thirteen lines in a fixed order, digested below. The nonce, times and host key digest are
  // among them, so the evidence digest belongs to this one assertion.
  for (std::string_view line :
       {std::string_view(kEvidenceContract), std::string_view(kActivationIntent), std::string_view(r.actorRealm),
        std::string_view(r.actorRegistrationId), std::string_view(r.appInstanceId), std::string_view(r.applicationId),
        std::string_view(r.platform), std::string_view(r.principalId), std::string_view(kServiceProvider),
        std::string_view(nonce), std::string_view(host_key_digest), std::string_view(issued_at),
        std::string_view(expires_at)}) {
    evidence.append(line).push_back('\n');
  }
  const std::string evidence_digest = digest_text(evidence);
  // Built by hand so the member order is exactly the stated one.
  std::string body = "{\"activationIntent\":";
  json::write_string(body, kActivationIntent);
  body += ",\"contract\":";
  json::write_string(body, kChallengeRequestContract);
  // The host key goes in as ready JSON text, the same bytes that were digested above; writing it
  // as a string would quote it.
  body += ",\"hostKey\":" + host_key_json(r.hostKey) + ",\"userPresenceEvidence\":{\"evidenceDigest\":";
  json::write_string(body, evidence_digest);
  body += ",\"provider\":";
  json::write_string(body, kServiceProvider);
  body += "}}";
  // The body itself is not returned, only its digest. The request later sent has to consist of
  // these same bytes to match it.
  const std::string request_body_sha256 = digest_text(body);

  std::string payload = "{";
  bool first = true;
  // Writes one string member, with a comma before all but the first. The order of the calls is the
  // order in the signed text: they run alphabetically, so a new member belongs at its sorted
  // place, and adding one changes the digest.
  const auto member = [&](std::string_view key, std::string_view value) {
    if (!first) payload += ",";
    first = false;
    json::write_string(payload, key);
    payload += ":";
    json::write_string(payload, value);
  };
  member("activationIntent", kActivationIntent);
  member("actorRealm", r.actorRealm);
  member("actorRegistrationId", r.actorRegistrationId);
  member("appInstanceId", r.appInstanceId);
  member("applicationId", r.applicationId);
  member("contract", kAssertionContract);
  member("evidenceDigest", evidence_digest);
  member("expiresAt", expires_at);
  member("hostKeyDigest", host_key_digest);
  member("issuedAt", issued_at);
  member("platform", r.platform);
  member("presenceNonce", nonce);
  member("presencePublicKey", presence_key);
  member("principalId", r.principalId);
  member("provider", kServiceProvider);
  // Ties the signature to one challenge request: a body with another host key or evidence digest
  // has another SHA-256.
  member("requestBodySha256", request_body_sha256);
  payload += "}";
  const auto digest = crypto::sha256(payload);

  // The prompt comes last, when the payload is complete, so what the person confirms can no longer
  // change.
  auto signature = sign_with_presence_prompt(digest);
  if (!signature) {
    // Each failure returns an outcome of its own, which leaves the signature present for the code
    // below. A key that has gone missing since it was described gets the same code as a missing
    // enrollment.
    switch (signature.error()) {
      case PromptFailure::Unavailable:
        return unavailable_presence_outcome("keystead_host_presence_enrollment_unavailable");
      case PromptFailure::Cancelled: return unavailable_presence_outcome("keystead_host_presence_cancelled");
      case PromptFailure::PromptFailed: return unavailable_presence_outcome("keystead_host_presence_os_prompt_failed");
    }
  }
  // As in enrollment, this ties the signature to the key the binding was matched against, even
  // though signing reopened the key by name.
  if (auto ok = verify_presence_signature(presence_key, digest, *signature); !ok) return unexpected(ok.error());
  // Carries the values that were signed, except that the host key stands here whole while the
  // payload holds its digest. A verifier has to derive that digest with the same JSON form as
  // host_key_json. The values are positional and follow the type's member order.
  FirstNativeKeysteadHostUserPresenceAssertion assertion{
      std::string(kAssertionContract),
      std::string(kActivationIntent),
      r.actorRealm,
      r.actorRegistrationId,
      r.appInstanceId,
      r.applicationId,
      expires_at,
      r.hostKey,
      issued_at,
      r.platform,
      nonce,
      r.principalId,
      FirstNativeKeysteadHostPresenceProof{"ES256", presence_key,
                                           base64url_encode(std::span<const std::uint8_t>(*signature))},
      request_body_sha256,
      FirstNativeKeysteadHostUserPresenceEvidence{evidence_digest, std::string(kServiceProvider)}};
  return FirstNativeKeysteadHostPresenceOutcome{std::string(kOutcomeContract), "asserted",
                                                "first_native_keystead_host_presence_asserted", std::move(assertion)};
}

PResult<FirstNativeKeysteadHostPresenceOutcome> HostPresenceProvider::assert_first_native_presence_for_caller(
    FirstNativeKeysteadHostPresenceRequest request, const LocalApplicationIdentity& verified,
    const LocalApplicationIdentity& acting, const std::optional<KeysteadHostPresenceEnrollmentBinding>& binding) {
  // The binding is passed on unchanged; its signer is compared with the acting identity's, which
  // by this check equals the verified one.
  if (auto ok = check_same_presence_caller(verified, acting); !ok) return unexpected(ok.error());
  return assert_first_native_presence(std::move(request), acting, binding);
}

// ---- receipt text ---------------------------------------------------------------

std::string build_enrollment_receipt_text(const KeysteadHostPresenceEnrollmentCommitRequest& q) {
  // Lays out the receipt as fifteen text lines followed by two boolean lines. The first six values
  // after the contract come from the commit request and the rest from its receipt, so the text
  // joins the receipt to that principal and installation. Nothing is checked or signed here; the
  // fields are taken as they stand.
  const auto& r = q.receipt;
  std::string t;
  for (std::string_view line :
       {std::string_view("quillmarsh.userauth.keystead-host-presence-key-enrollment-receipt.v1"),
        std::string_view(q.principalId), std::string_view(q.actorRegistrationId), std::string_view(q.platform),
        std::string_view(q.applicationId), std::string_view(q.appInstanceId), std::string_view(q.installationPublicKey),
        std::string_view(r.contractFamily), std::string_view(r.contractVersion), std::string_view(r.enrollmentRef),
        std::string_view(r.provider), std::string_view(r.assuranceClass), std::string_view(r.publicKeyDigest),
        std::string_view(r.verifiedAt), std::string_view(r.state)}) {
    t.append(line).push_back('\n');
  }
  t.append(line_bool(r.idempotent)).push_back('\n');
  t.append(line_bool(r.sessionRefreshRequired)).push_back('\n');
  return t;
}

}  // namespace quillmarsh::account_service
