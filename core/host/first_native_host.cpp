/*
 * Describes the JSON records of the first native host activation and checks them on their way
 * through the flow. A challenge is verified on its own or against the clock, and its values then
 * go into the payload that the host key signs. A stored activation is accepted only when its body,
 * its identity and its signature all agree with a payload rebuilt from the caller's own values.
 * The receipt is finally tied to the app instance of that identity. The functions keep no state
 * between calls; the last three name the credential entries and look one of them up.
 */
#include "core/host/first_native_host.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::host {
namespace {

using account_service::kFirstNativeKeysteadHostKey;
using account_service::kFirstNativeKeysteadHostUserPresenceEvidence;
using json::field;
using json::record;
using services::CoreError;
using services::CoreErrorKind;

auto activation_invalid() { return unexpected(CoreError(CoreErrorKind::FirstNativeHostActivationInvalid)); }

// The pending check accepts just these three words in a stored body, so a different key type or
// signature scheme needs a change here as well as in the code that verifies.
constexpr std::string_view kHostKeyAlgorithm = "P-256";
constexpr std::string_view kHostKeyCustodyClass = "keystead_vault";
constexpr std::string_view kHostProofAlgorithm = "ES256";
// Upper bound on how far ahead an expiry may lie: with `now` at 12:00:00, an expiry of 12:02:05
// passes and 12:02:06 is refused.
constexpr auto kChallengeLifetimeMax = std::chrono::seconds(125);
// Allowance for a service clock that runs ahead of this computer's; it applies to the receipt and
// not to challenges.
constexpr auto kReceiptClockSkew = std::chrono::seconds(30);

// Empty text passes, so a caller that needs digits must check the length itself, as
// is_prefixed_hex_48 does.
bool is_lower_hex(std::string_view text) noexcept {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The length is compared first: with a five-character prefix the text must have 53 characters.
// That also keeps substr within range, which matters because an exception leaving a noexcept
// function ends the program.
bool is_prefixed_hex_48(std::string_view text, std::string_view prefix) noexcept {
  return text.size() == prefix.size() + 48 && text.starts_with(prefix) && is_lower_hex(text.substr(prefix.size()));
}

// The 64 bytes of a canonical unpadded URL-safe base64 signature text, or
// none for any other text.
std::optional<std::vector<std::uint8_t>> raw_signature_of(std::string_view text) {
  auto decoded = base64url_decode(text);
  if (!decoded || decoded->size() != crypto::p256_raw_signature_size) return std::nullopt;
  // Encoding again catches texts that decode to the same bytes but are spelled differently. 64
  // bytes fill 86 characters with four bits to spare in the last one, so several last characters
  // could stand for the same signature; only the one the encoder writes is accepted.
  if (base64url_encode(std::span<const std::uint8_t>(*decoded)) != text) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

void write_first_native_host_key(json::Writer& w, const FirstNativeKeysteadHostKey& key) {
  // The descriptor's value tree has its keys sorted, as the signed texts
  // that embed the key want them.
  w.value(json::to_value(kFirstNativeKeysteadHostKey, key));
}

const json::RecordDesc<FirstNativeKeysteadHostChallenge> kFirstNativeKeysteadHostChallenge =
    record<FirstNativeKeysteadHostChallenge>(
        "FirstNativeKeysteadHostChallenge", field("contract", &FirstNativeKeysteadHostChallenge::contract),
        field("challengeRef", &FirstNativeKeysteadHostChallenge::challengeRef),
        field("challenge", &FirstNativeKeysteadHostChallenge::challenge),
        field("challengeDigest", &FirstNativeKeysteadHostChallenge::challengeDigest),
        field("expiresAt", &FirstNativeKeysteadHostChallenge::expiresAt));

// Defined ahead of the activation request, which takes it as a nested description. Objects
// initialised at start-up are built in the order of their definitions within a source file, so
// keep nested descriptions above their users.
const json::RecordDesc<FirstNativeKeysteadHostProof> kFirstNativeKeysteadHostProof =
    record<FirstNativeKeysteadHostProof>("FirstNativeKeysteadHostProof",
                                         field("algorithm", &FirstNativeKeysteadHostProof::algorithm),
                                         field("signature", &FirstNativeKeysteadHostProof::signature));

// The pending check writes a parsed body again through this description and compares the text byte
// for byte. A change that alters the written text therefore makes activations already in the store
// fail that check.
const json::RecordDesc<FirstNativeKeysteadHostActivationRequest> kFirstNativeKeysteadHostActivationRequest =
    record<FirstNativeKeysteadHostActivationRequest>(
        "FirstNativeKeysteadHostActivationRequest",
        field("contract", &FirstNativeKeysteadHostActivationRequest::contract),
        field("challengeRef", &FirstNativeKeysteadHostActivationRequest::challengeRef),
        field("activationIntent", &FirstNativeKeysteadHostActivationRequest::activationIntent),
        field("hostKey", &FirstNativeKeysteadHostActivationRequest::hostKey, kFirstNativeKeysteadHostKey),
        field("userPresenceEvidence", &FirstNativeKeysteadHostActivationRequest::userPresenceEvidence,
              kFirstNativeKeysteadHostUserPresenceEvidence),
        field("hostProof", &FirstNativeKeysteadHostActivationRequest::hostProof, kFirstNativeKeysteadHostProof));

// activationBody is a plain string and not a nested record, so the request text is kept exactly as
// prepared and can be compared and sent without being written anew. The challenge is stored beside
// it because the body carries only its reference, while the signed payload also needs the
// challenge, its digest and its expiry.
const json::RecordDesc<PendingFirstNativeKeysteadHostActivation> kPendingFirstNativeKeysteadHostActivation =
    record<PendingFirstNativeKeysteadHostActivation>(
        "PendingFirstNativeKeysteadHostActivation",
        field("contract", &PendingFirstNativeKeysteadHostActivation::contract),
        field("actorRealm", &PendingFirstNativeKeysteadHostActivation::actorRealm),
        field("principalId", &PendingFirstNativeKeysteadHostActivation::principalId),
        field("actorRegistrationId", &PendingFirstNativeKeysteadHostActivation::actorRegistrationId),
        field("platform", &PendingFirstNativeKeysteadHostActivation::platform),
        field("signerIdentity", &PendingFirstNativeKeysteadHostActivation::signerIdentity),
        field("applicationId", &PendingFirstNativeKeysteadHostActivation::applicationId),
        field("appInstanceId", &PendingFirstNativeKeysteadHostActivation::appInstanceId),
        field("challenge", &PendingFirstNativeKeysteadHostActivation::challenge, kFirstNativeKeysteadHostChallenge),
        field("activationBody", &PendingFirstNativeKeysteadHostActivation::activationBody));

const json::RecordDesc<FirstNativeKeysteadHostActivationReceipt> kFirstNativeKeysteadHostActivationReceipt =
    record<FirstNativeKeysteadHostActivationReceipt>(
        "FirstNativeKeysteadHostActivationReceipt",
        field("contract", &FirstNativeKeysteadHostActivationReceipt::contract),
        field("activationRef", &FirstNativeKeysteadHostActivationReceipt::activationRef),
        field("appInstanceId", &FirstNativeKeysteadHostActivationReceipt::appInstanceId),
        field("hostRef", &FirstNativeKeysteadHostActivationReceipt::hostRef),
        field("state", &FirstNativeKeysteadHostActivationReceipt::state),
        field("registeredAt", &FirstNativeKeysteadHostActivationReceipt::registeredAt),
        field("revocationRef", &FirstNativeKeysteadHostActivationReceipt::revocationRef));

bool is_valid_challenge_ref(std::string_view text) noexcept { return is_prefixed_hex_48(text, "knhc_"); }

bool is_valid_activation_ref(std::string_view text) noexcept { return is_prefixed_hex_48(text, "knha_"); }

Result<void, CoreError> verify_first_native_host_challenge(const FirstNativeKeysteadHostChallenge& challenge) {
  auto decoded = base64url_decode(challenge.challenge);
  if (!decoded) return activation_invalid();
  // The digest is taken over the decoded bytes, not over the base64 text, so the comparison
  // further down fails if the two are mixed up.
  const std::string digest = sha256_prefixed_hex(std::span<const std::uint8_t>(*decoded));
  if (challenge.contract != kFirstNativeHostChallengeContract || !is_valid_challenge_ref(challenge.challengeRef)) {
    return activation_invalid();
  }
  // 32 bytes fill 43 characters with two spare bits, so the text is encoded again to refuse any
  // other spelling. The spelling matters because the challenge text itself goes into the signed
  // payload.
  if (decoded->size() != 32 || base64url_encode(std::span<const std::uint8_t>(*decoded)) != challenge.challenge) {
    return activation_invalid();
  }
  if (challenge.challengeDigest != digest) return activation_invalid();
  // Only the form of the expiry is checked here; a challenge that has run out still passes, and
  // comparing it with the clock is left to check_first_native_host_challenge_current.
  if (!parse_strict_utc_timestamp(challenge.expiresAt)) return activation_invalid();
  return {};
}

Result<void, CoreError> check_first_native_host_challenge_current(const FirstNativeKeysteadHostChallenge& challenge,
                                                                  UtcTime now) {
  if (auto verified = verify_first_native_host_challenge(challenge); !verified) return verified;
  const auto expires = parse_strict_utc_timestamp(challenge.expiresAt);
  // The expiry is exclusive: a challenge expiring at 12:00:00 is already refused when `now` is
  // 12:00:00. The upper limit refuses a challenge that claims an unusually long life, which a
  // local clock running far behind can also cause.
  if (!expires || !(now < *expires) || *expires > now + kChallengeLifetimeMax) return activation_invalid();
  return {};
}

bool is_valid_user_presence_evidence(const FirstNativeKeysteadHostUserPresenceEvidence& evidence) {
  return evidence.provider == kDesktopPresenceProvider && is_sha256_digest_text(evidence.evidenceDigest);
}

Result<std::string, CoreError> build_first_native_host_proof(std::string_view actor_realm,
                                                             const services::ActorRequestIdentity& identity,
                                                             const FirstNativeKeysteadHostKey& host_key,
                                                             const FirstNativeKeysteadHostUserPresenceEvidence& evidence,
                                                             const FirstNativeKeysteadHostChallenge& challenge) {
  // Members in ascending key order, written one by one so the order is the
  // one the service rebuilds whatever the writer's defaults.
  std::string out;
  // The writer appends to `out`, so the payload is complete only after end_object. No step here
  // reports an error; the values are taken as given, and checking them is up to the caller.
  json::Writer w(out);
  const auto text = [&](std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  };
  w.begin_object();
  text("activationIntent", kFirstNativeHostActivationIntent);
  text("actorRealm", actor_realm);
  text("actorRegistrationId", identity.actorRegistrationId);
  text("appInstanceId", identity.appInstanceId);
  text("applicationId", identity.applicationId);
  text("challenge", challenge.challenge);
  text("challengeDigest", challenge.challengeDigest);
  text("challengeRef", challenge.challengeRef);
  // This is the contract of the signed proof, not the one of the activation request, so a
  // signature over this payload does not fit a text under another contract.
  text("contract", kFirstNativeHostProofContract);
  text("expiresAt", challenge.expiresAt);
  w.key("hostKey");
  // The nested key and evidence are written through their own descriptions, so a field added to
  // either one changes the signed bytes.
  write_first_native_host_key(w, host_key);
  text("platform", identity.platform);
  text("principalId", identity.principalId);
  w.key("userPresenceEvidence");
  w.value(json::to_value(kFirstNativeKeysteadHostUserPresenceEvidence, evidence));
  w.end_object();
  return out;
}

Result<void, CoreError> check_pending_first_native_host_activation(
    const PendingFirstNativeKeysteadHostActivation& pending, std::string_view actor_realm,
    const services::ActorRequestIdentity& identity, std::string_view expected_host_key_text) {
  if (auto verified = verify_first_native_host_challenge(pending.challenge); !verified) return verified;
  // The size is bounded before parsing, so an oversized entry costs no parse; exactly 65,536 bytes
  // is still accepted.
  if (pending.activationBody.size() > kActivationBodyMaxBytes) return activation_invalid();
  auto body = json::read_text(kFirstNativeKeysteadHostActivationRequest, pending.activationBody);
  if (!body) return activation_invalid();
  // Only the exact compact text is accepted: the signature covers these
  // bytes as the service will read them, so another spelling of the same
  // content is another request.
  if (json::write_text(kFirstNativeKeysteadHostActivationRequest, *body) != pending.activationBody) {
    return activation_invalid();
  }
  // An unusable signature becomes an empty optional here and is refused by the last term of
  // `matches`, which is what makes the later dereference valid.
  const auto signature = raw_signature_of(body->hostProof.signature);

  // Three sources are held together: the stored record against the caller's realm and identity,
  // the body against the stored challenge, and the body's host key against the key the caller
  // expects. Leaving out the challengeRef comparison would let a body name one challenge while the
  // payload is built from another.
  const bool matches =
      pending.contract == kPendingFirstNativeHostActivationContract && pending.actorRealm == actor_realm &&
      pending.principalId == identity.principalId && pending.actorRegistrationId == identity.actorRegistrationId &&
      pending.platform == identity.platform && pending.signerIdentity == identity.signerIdentity &&
      pending.applicationId == identity.applicationId && pending.appInstanceId == identity.appInstanceId &&
      body->contract == kFirstNativeHostActivationContract && is_valid_challenge_ref(body->challengeRef) &&
      body->challengeRef == pending.challenge.challengeRef &&
      body->activationIntent == kFirstNativeHostActivationIntent && body->hostKey.algorithm == kHostKeyAlgorithm &&
      body->hostKey.custodyClass == kHostKeyCustodyClass && body->hostKey.publicKey == expected_host_key_text &&
      body->hostKey.userPresenceRequired && is_valid_user_presence_evidence(body->userPresenceEvidence) &&
      body->hostProof.algorithm == kHostProofAlgorithm && signature.has_value();
  if (!matches) return activation_invalid();

  // The realm and identity come from the caller and the challenge from the stored record, since
  // the body holds none of them. A signature made for another realm, principal or app instance
  // thus fails over the rebuilt bytes.
  auto payload = build_first_native_host_proof(actor_realm, identity, body->hostKey, body->userPresenceEvidence,
                                               pending.challenge);
  if (!payload) return unexpected(payload.error());
  // The key is parsed from the caller's text, which the comparison above has shown to equal the
  // body's, so the stored record cannot choose the key it is verified with.
  auto host_key = crypto::parse_p256_public_key_text(expected_host_key_text);
  if (!host_key) return activation_invalid();
  // verify_digest refuses r or s of zero or not below the group order.
  if (!host_key->verify_digest(crypto::sha256(*payload), *signature)) return activation_invalid();
  return {};
}

Result<void, CoreError> verify_first_native_host_activation_receipt(
    const FirstNativeKeysteadHostActivationReceipt& receipt, const services::ActorRequestIdentity& identity,
    UtcTime now) {
  const auto registered = parse_strict_utc_timestamp(receipt.registeredAt);
  if (!registered) return activation_invalid();
  const std::string& instance = identity.appInstanceId;
  // Both the instance id and the host reference must name this app instance: for an instance id of
  // abc, hostRef has to be exactly keystead-host:abc. Any state other than active is refused too.
  if (receipt.contract != kFirstNativeHostActivationReceiptContract || !is_valid_activation_ref(receipt.activationRef) ||
      receipt.appInstanceId != instance || receipt.hostRef != "keystead-host:" + instance ||
      receipt.state != "active") {
    return activation_invalid();
  }
  // With `now` at 12:00:00, a registration at 12:00:30 passes and one at 12:00:31 does not. An old
  // time passes, so a receipt can still be verified long after the activation.
  if (*registered > now + kReceiptClockSkew) return activation_invalid();
  // The revocation reference uses the prefix keystead-app: and not keystead-host:, though the same
  // instance id follows.
  if (receipt.revocationRef != "keystead-app:" + instance) return activation_invalid();
  return {};
}

// The app instance id is part of the name, so two instances under one application id keep separate
// entries. Changing the prefix would leave entries already stored under the old name unfound.
std::string first_native_host_pending_entry(const services::ActorClient& client) {
  return std::string(kFirstNativeHostPendingEntryPrefix) + client.identity.appInstanceId;
}

std::string native_binding_pending_entry(const services::ActorClient& client) {
  return std::string(kNativeBindingPendingEntryPrefix) + client.identity.appInstanceId;
}

Result<bool, CoreError> read_native_binding_pending_marker(const services::ActorClient& client,
                                                           const custody::CredentialStore& device_store) {
  // Just one store is consulted: when the client carries its own, an entry that exists only in
  // device_store is not seen.
  const custody::CredentialStore& store = client.credential_store ? *client.credential_store : device_store;
  const auto read = custody::read_stored_credential(store, client.identity.applicationId,
                                                    native_binding_pending_entry(client));
  // This test has to come before found(): a store that cannot be read must end as an error, not as
  // the answer that no binding is pending.
  if (read.unavailable()) return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
  // The bytes of a found entry are released unread (cleared with the read).
  return read.found();
}

}  // namespace quillmarsh::host
