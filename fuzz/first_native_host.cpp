// Reads arbitrary bytes as the records of first native host activation: the
// actor service's challenge and receipt, the activation request, and the
// prepared activation kept in the credential store. Each must keep the
// record roads (record_roads.hpp); a challenge that passes its checks holds
// the challenge's rules, written here (challenge_holds): its contract, a
// reference of "knhc_" and 48 lowercase hexadecimal digits, 32 bytes in
// canonical unpadded URL-safe base64, "sha256:" and the lowercase hexadecimal
// SHA-256 of those bytes as its digest, and an expiry in the canonical UTC
// form; one taken as current also expires after now and no later than 125 s
// after it. A receipt the check accepts is judged by the receipt's
// rules, written here: its contract, an activation reference of "knha_" and
// 48 lowercase hexadecimal digits, this app instance's host and revocation
// references, the state "active", and a registration time in the canonical
// UTC form no later than 30 seconds past now.
//
// The bytes are also the account service's assertion of the person's
// presence for a first activation, checked for this app instance, its
// installation key and a host key (each a key made for fuzzing only), as it
// came and with its presence proof made anew by a presence key the target
// holds (its key, evidence digest, request digest and signature), so the
// checks after the signature's form are searched. An assertion the check
// takes is judged by the assertion's rules, written here: its contract and
// activation intent, this realm, principal, registration, platform,
// application and app instance, exactly this host key, the account
// service's provider with a "sha256:" evidence digest, an ES256 proof by a
// valid P-256 key other than the installation and host keys, a
// "presence_nonce_" and 64 lowercase hexadecimal digits, issue and expiry
// times in the canonical UTC form, issued from 120 s before to 30 s after
// now, not yet expired, after its issue and at most 120 s after it, and a
// raw signature of 64 bytes in canonical unpadded URL-safe base64 that
// verifies over the payload the presence key signs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/rfc3339.hpp"
#include "core/host/first_native_host.hpp"
#include "core/host/host_presence.hpp"
#include "fuzz/host_receipt.hpp"
#include "fuzz/p256_key_text.hpp"
#include "fuzz/presence_assertion.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"
#include "fuzz/text_rules.hpp"

namespace {

template <class T>
auto text_reader(const quillmarsh::json::RecordDesc<T>& desc) {
  return [&desc](std::string_view text) { return quillmarsh::json::read_text(desc, text); };
}

using quillmarsh::fuzz::canonical_utc;
using quillmarsh::fuzz::is_lower_hex;
using quillmarsh::fuzz::is_reference;

bool assertion_holds(const quillmarsh::account_service::FirstNativeKeysteadHostUserPresenceAssertion& a,
                     std::string_view installation_key, quillmarsh::UtcTime now) {
  using namespace quillmarsh;
  const auto& id = fuzz::kSignedInIdentity;
  const auto issued = parse_rfc3339(a.issuedAt);
  const auto expires = parse_rfc3339(a.expiresAt);
  auto signature = base64url_decode(a.proof.signature);
  const std::string_view nonce = a.presenceNonce;
  const std::string key_digest = host::host_key_digest_text(a.hostKey);
  return a.contract == "quillmarsh.userauth.first-native-keystead-host-user-presence-assertion.v1" &&
         a.activationIntent == "activate_exact_principal_first_native_host" && a.actorRealm == "realm-main" &&
         a.principalId == id.principalId && a.actorRegistrationId == id.actorRegistrationId &&
         a.platform == id.platform && a.applicationId == id.applicationId && a.appInstanceId == id.appInstanceId &&
         a.hostKey == fuzz::presence_assertion::host_key() && a.userPresenceEvidence.provider == "desktop_local_account_service" &&
         a.userPresenceEvidence.evidenceDigest.starts_with("sha256:") &&
         is_lower_hex(std::string_view(a.userPresenceEvidence.evidenceDigest).substr(7), 64) &&
         a.proof.algorithm == "ES256" && fuzz::is_p256_key_text(a.proof.publicKey) &&
         a.proof.publicKey != installation_key &&
         a.proof.publicKey != a.hostKey.publicKey && nonce.starts_with("presence_nonce_") &&
         is_lower_hex(nonce.substr(15), 64) && canonical_utc(a.issuedAt) && canonical_utc(a.expiresAt) &&
         issued && expires && *issued >= now - std::chrono::seconds(120) &&
         *issued <= now + std::chrono::seconds(30) && now < *expires && *issued < *expires &&
         *expires - *issued <= std::chrono::seconds(120) && signature && signature->size() == 64 &&
         base64url_encode(std::span<const std::uint8_t>(*signature)) == a.proof.signature &&
         fuzz::p256_verifies(a.proof.publicKey, crypto::sha256(host::first_native_host_presence_payload(a, key_digest)),
                             *signature);
}

// The assertion checked for this app instance, as it came and with its
// proof made anew by the target's presence key.
void host_presence_assertion(std::string_view text, quillmarsh::UtcTime now) {
  using namespace quillmarsh;
  auto assertion = json::read_text(account_service::kFirstNativeKeysteadHostUserPresenceAssertion, text);
  if (!assertion) return;
  const auto& id = fuzz::kSignedInIdentity;
  namespace pa = fuzz::presence_assertion;
  const std::string& installation_key = pa::installation_key();
  const auto checked = [&](const account_service::FirstNativeKeysteadHostUserPresenceAssertion& a) {
    auto ok = host::verify_first_native_host_user_presence_assertion(
        a, pa::kRealm, id.principalId, id.actorRegistrationId, id.platform, id.applicationId, id.appInstanceId,
        installation_key, pa::host_key(), now);
    if (ok) {
      fuzz::check(assertion_holds(a, installation_key, now));
    } else {
      fuzz::check(!ok.error().sentence().empty());
    }
  };
  checked(*assertion);
  static const auto presence = pa::key(17);
  auto& a = *assertion;
  a.proof.publicKey = pa::key_text(presence);
  const std::string key_digest = host::host_key_digest_text(a.hostKey);
  a.userPresenceEvidence.evidenceDigest = sha256_prefixed_hex(host::first_native_host_evidence_text(a, key_digest));
  const host::FirstNativeKeysteadHostChallengeRequest request{
      std::string(host::kFirstNativeHostActivationIntent), std::string(host::kFirstNativeHostChallengeRequestContract),
      a.hostKey, a.userPresenceEvidence};
  a.requestBodySha256 = sha256_prefixed_hex(host::write_first_native_host_challenge_request(request));
  const auto signature = presence.sign_digest(crypto::sha256(host::first_native_host_presence_payload(a, key_digest)));
  a.proof.signature = base64url_encode(std::span<const std::uint8_t>(signature));
  checked(a);
}

bool challenge_holds(const quillmarsh::host::FirstNativeKeysteadHostChallenge& c) {
  using namespace quillmarsh;
  auto bytes = base64url_decode(c.challenge);
  return c.contract == "quillmarsh.keystead.first-native-host-challenge.v1" && is_reference(c.challengeRef, "knhc_") &&
         fuzz::is_nonce32_text(c.challenge) && bytes && bytes->size() == 32 &&
         c.challengeDigest == "sha256:" + crypto::to_hex(crypto::sha256(*bytes)) && canonical_utc(c.expiresAt) &&
         parse_rfc3339(c.expiresAt).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using namespace quillmarsh::host;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(kFirstNativeKeysteadHostChallenge, text, text_reader(kFirstNativeKeysteadHostChallenge));
  fuzz::check_record_roads(kFirstNativeKeysteadHostActivationReceipt, text,
                           text_reader(kFirstNativeKeysteadHostActivationReceipt));
  fuzz::check_record_roads(kFirstNativeKeysteadHostActivationRequest, text,
                           text_reader(kFirstNativeKeysteadHostActivationRequest));
  fuzz::check_record_roads(kPendingFirstNativeKeysteadHostActivation, text,
                           text_reader(kPendingFirstNativeKeysteadHostActivation));

  const UtcTime now = UtcTime::from_unix_seconds(1'772'359'200);  // 2026-03-01T10:00:00Z
  const auto& identity = fuzz::kSignedInIdentity;
  if (auto challenge = json::read_text(kFirstNativeKeysteadHostChallenge, text)) {
    if (verify_first_native_host_challenge(*challenge)) check(challenge_holds(*challenge));
    // A current challenge holds the challenge's rules and expires after now,
    // 125 s after it at the latest.
    if (check_first_native_host_challenge_current(*challenge, now)) {
      const auto expires = parse_rfc3339(challenge->expiresAt);
      check(challenge_holds(*challenge) && expires && now < *expires && *expires <= now + std::chrono::seconds(125));
    }
  }
  if (auto pending = json::read_text(kPendingFirstNativeKeysteadHostActivation, text)) {
    fuzz::check_record_roads(kFirstNativeKeysteadHostActivationRequest, pending->activationBody,
                             text_reader(kFirstNativeKeysteadHostActivationRequest));
    (void)fuzz::passed(check_pending_first_native_host_activation(*pending, "realm-main", identity,
                                                                 "p256:x963:BAAA"));
  }
  host_presence_assertion(text, now);
  if (auto receipt = json::read_text(kFirstNativeKeysteadHostActivationReceipt, text)) {
    if (fuzz::passed(verify_first_native_host_activation_receipt(*receipt, identity, now))) {
      check(fuzz::receipt_holds(*receipt, identity.appInstanceId, now));
    }
  }
  return 0;
}
