/*
 * Checks a signed statement that a person approved a host key, and turns it into the challenge
 * request and the gateway proof for that request. The session is first compared with the caller's
 * identity, then the presence source is asked, its answer is verified, and only after that is the
 * gateway asked for a proof. Verification rebuilds each digest from the assertion's own members
 * with the same writers that produce the posted body, so the checked text and the sent text cannot
 * drift apart. Errors from the source and the gateway are passed on as they came. A separate check
 * judges the presence evidence of a session bootstrap.
 */
#include "core/host/host_presence.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/host/first_native_host.hpp"

namespace quillmarsh::host {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// The failed checks below share one error kind, so the caller cannot tell from it which member was
// refused. The wrapper names no value type, which lets functions with different Result types
// return it.
auto presence_invalid() { return unexpected(CoreError(CoreErrorKind::FirstNativeHostActivationInvalid)); }

// The issue time may lie up to 30 seconds after the local clock and up to 120 seconds before it.
// With now at 12:00:00, both 12:00:30 and 11:58:00 still pass.
constexpr auto kIssuedAheadMax = std::chrono::seconds(30);
constexpr auto kIssuedBehindMax = std::chrono::seconds(120);
// Measured from issue to expiry, independent of the local clock.
constexpr auto kAssertionLifetimeMax = std::chrono::seconds(120);
// Applies to the bootstrap evidence only, which is bounded towards the future and not by age.
constexpr auto kVerifiedAheadMax = std::chrono::seconds(5);

// The comparison is exact, so "Windows" with a capital is not known.
bool is_known_platform(std::string_view platform) {
  return platform == "windows" || platform == "macos" || platform == "linux";
}

// "presence_nonce_" followed by 64 lower-case hex digits.
bool is_presence_nonce(std::string_view text) {
  constexpr std::string_view prefix = "presence_nonce_";
  // The prefix has 15 characters, so only a text of 79 gets past this line and the loop sees
  // exactly 64. Upper-case digits are refused below, which leaves a nonce one spelling.
  if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
  for (const char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Intent and contract come from the constants, only the host key and the evidence from the
// assertion. Both the digest check and the final request are built here, which keeps them
// identical.
FirstNativeKeysteadHostChallengeRequest challenge_request_for(const FirstNativeKeysteadHostUserPresenceAssertion& a) {
  return FirstNativeKeysteadHostChallengeRequest{
      .activationIntent = std::string(kFirstNativeHostActivationIntent),
      .contract = std::string(kFirstNativeHostChallengeRequestContract),
      .hostKey = clone_host_key(a.hostKey),
      .userPresenceEvidence = a.userPresenceEvidence,
  };
}

}  // namespace

// The member order is part of the contract: requestBodySha256 is compared with the hash of this
// text, so moving or adding a member makes assertions over the former text fail.
std::string write_first_native_host_challenge_request(const FirstNativeKeysteadHostChallengeRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("activationIntent");
  w.string(request.activationIntent);
  w.key("contract");
  w.string(request.contract);
  w.key("hostKey");
  write_first_native_host_key(w, request.hostKey);
  w.key("userPresenceEvidence");
  w.value(json::to_value(account_service::kFirstNativeKeysteadHostUserPresenceEvidence, request.userPresenceEvidence));
  w.end_object();
  return out;
}

// Uses the same key writer as the challenge request, so a host key has one JSON form wherever it
// is hashed or sent.
std::string host_key_digest_text(const FirstNativeKeysteadHostKey& host_key) {
  std::string out;
  json::Writer w(out);
  write_first_native_host_key(w, host_key);
  return sha256_prefixed_hex(out);
}

std::string first_native_host_evidence_text(const FirstNativeKeysteadHostUserPresenceAssertion& a,
                                            std::string_view host_key_digest) {
  std::string text;
  // The order matters, because the digest of this text must equal evidenceDigest. Contract, intent
  // and provider are taken from constants, so the evidence cannot supply its own. The last value
  // gets its line feed too.
  for (const std::string_view line :
       {kFirstNativeHostPresenceEvidenceContract, kFirstNativeHostActivationIntent, std::string_view(a.actorRealm),
        std::string_view(a.actorRegistrationId), std::string_view(a.appInstanceId), std::string_view(a.applicationId),
        std::string_view(a.platform), std::string_view(a.principalId), kDesktopPresenceProvider,
        std::string_view(a.presenceNonce), host_key_digest, std::string_view(a.issuedAt),
        std::string_view(a.expiresAt)}) {
    text += line;
    text += '\n';
  }
  return text;
}

// The host key and the evidence enter by digest. The presence public key is included, but the
// signature is not, since it is made over this text.
std::string first_native_host_presence_payload(const FirstNativeKeysteadHostUserPresenceAssertion& a,
                                               std::string_view host_key_digest) {
  std::string out;
  json::Writer w(out);
  const auto text = [&](std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  };
  w.begin_object();
  text("activationIntent", a.activationIntent);
  text("actorRealm", a.actorRealm);
  text("actorRegistrationId", a.actorRegistrationId);
  text("appInstanceId", a.appInstanceId);
  text("applicationId", a.applicationId);
  text("contract", a.contract);
  text("evidenceDigest", a.userPresenceEvidence.evidenceDigest);
  text("expiresAt", a.expiresAt);
  text("hostKeyDigest", host_key_digest);
  text("issuedAt", a.issuedAt);
  text("platform", a.platform);
  text("presenceNonce", a.presenceNonce);
  text("presencePublicKey", a.proof.publicKey);
  text("principalId", a.principalId);
  text("provider", a.userPresenceEvidence.provider);
  text("requestBodySha256", a.requestBodySha256);
  w.end_object();
  return out;
}

FirstNativeKeysteadHostKey clone_host_key(const FirstNativeKeysteadHostKey& host_key) { return host_key; }

bool host_keys_equal(const FirstNativeKeysteadHostKey& a, const FirstNativeKeysteadHostKey& b) {
  // Compares member by member, so a member added to the key type must be added here, or keys that
  // differ only in it would count as equal.
  return a.algorithm == b.algorithm && a.custodyClass == b.custodyClass && a.publicKey == b.publicKey &&
         a.userPresenceRequired == b.userPresenceRequired;
}

Result<std::shared_ptr<const HostPresenceSource>, CoreError> require_host_presence_source(
    const HostPresenceSession& session) {
  // A null source means the account service is not connected, which gets its own error instead of
  // the general one. The returned shared pointer keeps the source alive during the blocking call.
  if (!session.host_presence) {
    return unexpected(CoreError::first_native_host_user_presence_unavailable(kHostPresenceEnrollmentUnavailable));
  }
  return session.host_presence;
}

Result<void, CoreError> verify_first_native_host_user_presence_assertion(
    const FirstNativeKeysteadHostUserPresenceAssertion& a, std::string_view actor_realm, std::string_view principal_id,
    std::string_view actor_registration_id, std::string_view platform, std::string_view application_id,
    std::string_view app_instance_id, std::string_view installation_public_key,
    const FirstNativeKeysteadHostKey& host_key, UtcTime now) {
  // All three are parsed up front because the checks below dereference them.
  const auto issued = parse_strict_utc_timestamp(a.issuedAt);
  const auto expires = parse_strict_utc_timestamp(a.expiresAt);
  auto signature = base64url_decode(a.proof.signature);
  if (!issued || !expires || !signature) return presence_invalid();
  const bool nonce_ok = is_presence_nonce(a.presenceNonce);

  // The expected values come from the caller, so an assertion made for another realm, principal,
  // app instance or host key fails here even if its signature is good.
  if (a.contract != kFirstNativeHostPresenceAssertionContract || a.activationIntent != kFirstNativeHostActivationIntent ||
      a.actorRealm != actor_realm || a.principalId != principal_id ||
      a.actorRegistrationId != actor_registration_id || a.platform != platform ||
      a.applicationId != application_id || a.appInstanceId != app_instance_id ||
      !host_keys_equal(a.hostKey, host_key) || !is_valid_user_presence_evidence(a.userPresenceEvidence) ||
      a.proof.algorithm != "ES256") {
    return presence_invalid();
  }
  // Three distinct keys: the presence key vouches for the person, the
  // installation key for the app instance, the host key is what is enrolled.
  if (!crypto::is_valid_p256_key_text(a.proof.publicKey) || a.proof.publicKey == installation_public_key ||
      a.proof.publicKey == host_key.publicKey || installation_public_key == host_key.publicKey ||
      signature->size() != crypto::p256_raw_signature_size) {
    return presence_invalid();
  }
  // Encoding the bytes again admits only the spelling this encoder produces, whatever else the
  // decoder may accept.
  if (base64url_encode(std::span<const std::uint8_t>(*signature)) != a.proof.signature) return presence_invalid();
  if (!nonce_ok) return presence_invalid();

  // An assertion issued at 12:00:00 and expiring at 12:02:00 passes at 12:01:59 but not at
  // 12:02:00, because the expiry must be later than now.
  if (*issued > now + kIssuedAheadMax || *issued < now - kIssuedBehindMax || !(*expires > now) ||
      !(*expires > *issued) || (*expires - *issued) > kAssertionLifetimeMax) {
    return presence_invalid();
  }

  // One digest serves both the evidence text and the signed payload, which ties both to the same
  // host key.
  const std::string key_digest = host_key_digest_text(a.hostKey);
  if (sha256_prefixed_hex(first_native_host_evidence_text(a, key_digest)) != a.userPresenceEvidence.evidenceDigest) {
    return presence_invalid();
  }
  // The body is rebuilt from the assertion, so the approval holds for this one request body and no
  // other.
  const std::string request_json = write_first_native_host_challenge_request(challenge_request_for(a));
  if (sha256_prefixed_hex(request_json) != a.requestBodySha256) return presence_invalid();

  // The payload repeats evidenceDigest and requestBodySha256 as the assertion states them. They
  // were recomputed just above, so the signature now vouches for contents that have been checked.
  const std::string payload = first_native_host_presence_payload(a, key_digest);
  auto presence_key = crypto::parse_p256_public_key_text(a.proof.publicKey);
  if (!presence_key) return presence_invalid();
  // verify_digest refuses r or s of zero or not below the group order.
  if (!presence_key->verify_digest(crypto::sha256(payload), *signature)) return presence_invalid();
  return {};
}

Result<FirstNativeHostPresence, CoreError> request_first_native_host_presence(
    const HostPresenceSession& session, std::string_view actor_realm, const services::ActorRequestIdentity& identity,
    const FirstNativeKeysteadHostKey& host_key, UtcTime now) {
  if (!session.gateway) return presence_invalid();
  const gateway::UserauthGatewaySession& s = *session.gateway;
  // These checks come before the source is asked, so the person is not prompted for a session that
  // would be refused anyway.
  if (s.application_id != kDesktopApplicationId || !is_known_platform(s.platform) || !is_valid_opaque_id(actor_realm)) {
    return presence_invalid();
  }
  // The identity used for the request must be the gateway session's own in each member, otherwise
  // the proof would be made for someone other than the caller.
  if (identity.principalId != s.principal_id || identity.actorRegistrationId != s.actor_registration_id ||
      identity.appInstanceId != s.app_instance_id || identity.platform != s.platform ||
      identity.signerIdentity != s.signer_identity || identity.applicationId != kDesktopApplicationId) {
    return presence_invalid();
  }

  auto source = require_host_presence_source(session);
  if (!source) return unexpected(source.error());
  const FirstNativeKeysteadHostPresenceRequest presence_request{
      .contract = std::string(kFirstNativeHostPresenceRequestContract),
      .activationIntent = std::string(kFirstNativeHostActivationIntent),
      .actorRealm = std::string(actor_realm),
      .principalId = s.principal_id,
      .actorRegistrationId = s.actor_registration_id,
      .platform = s.platform,
      .applicationId = s.application_id,
      .appInstanceId = s.app_instance_id,
      .installationPublicKey = s.app_instance_public_key,
      .hostKey = clone_host_key(host_key),
  };
  auto assertion = (*source)->first_native_keystead_host_presence(presence_request);
  if (!assertion) return unexpected(assertion.error());

  // The answer is measured against the same session values that went into the request, not against
  // values it brings along.
  if (auto verified = verify_first_native_host_user_presence_assertion(
          *assertion, actor_realm, s.principal_id, s.actor_registration_id, s.platform, s.application_id,
          s.app_instance_id, s.app_instance_public_key, host_key, now);
      !verified) {
    return unexpected(verified.error());
  }

  FirstNativeHostPresence out{.request = challenge_request_for(*assertion), .request_json = {}, .gateway_proof = {}};
  out.request_json = write_first_native_host_challenge_request(out.request);
  // Hashes the very string that is returned and proved, so the body to post is the one the person
  // approved.
  if (sha256_prefixed_hex(out.request_json) != assertion->requestBodySha256) return presence_invalid();

  // The proof is bound to the method, the path and these exact bytes. If it fails, no partial
  // result is returned.
  auto proof = gateway::request_gateway_proof(
      s, services::HttpMethod::Post, gateway::kFirstNativeHostChallengesPath, out.request_json,
      json::to_value(account_service::kFirstNativeKeysteadHostUserPresenceAssertion, *assertion));
  if (!proof) return unexpected(proof.error());
  out.gateway_proof = std::move(*proof);
  return out;
}

bool verify_host_presence_evidence(std::string_view presence_public_key, std::string_view provider,
                                   std::string_view assurance_class, std::string_view verified_at,
                                   std::string_view installation_public_key, UtcTime now) {
  // No evidence at all is acceptable. A partly filled set goes on to the full checks.
  if (presence_public_key.empty() && provider.empty() && assurance_class.empty() && verified_at.empty()) return true;
  if (!crypto::is_valid_p256_key_text(presence_public_key) || presence_public_key == installation_public_key ||
      provider != kDesktopPresenceProvider || assurance_class != kHostPresenceAssuranceClass) {
    return false;
  }
  const auto verified = parse_rfc3339(verified_at);
  return verified && *verified <= now + kVerifiedAheadMax;
}

}  // namespace quillmarsh::host
