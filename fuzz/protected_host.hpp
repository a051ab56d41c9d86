#pragma once

// This computer's protected Keystead host as the protected-host targets and
// their seed maker know it: the signed-in identity in the installed realm,
// the host key the fuzz helper answers name, the host state that names
// that key, and what an earlier run leaves in the credential store (a saved
// activation signed with the key) or the actor service answers (a current
// challenge, an activation receipt). The challenge and the person's
// presence evidence are the native-host tests' own.

#include <span>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/host_records.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/keystead/protected_helper.hpp"
#include "core/signing/signing_intent.hpp"
#include "core/tests/host/host_test_data.hpp"
#include "fuzz/protected_helper.hpp"
#include "fuzz/signed_in.hpp"

namespace quillmarsh::fuzz::protected_host {

inline constexpr std::string_view kRealm = "realm-main";
// The time of every run; the tests' challenge is current at it.
inline const std::string& kNow = host::testdata::kNowText;
inline const services::ActorRequestIdentity& kIdentity = kSignedInIdentity;

inline keystead::ProtectedKeyDescriptor host_descriptor() {
  return {protected_fuzz_public_key(), "linux_tpm2_p256_non_exportable", "linux_polkit_pam_one_use"};
}

// The host state the actor service keeps for this host (of the identity
// given), naming its key.
inline keystead::NativeHostState host_state(std::string state, const services::ActorRequestIdentity& id = kIdentity) {
  const std::string key = protected_fuzz_public_key();
  std::optional<std::string> key_ref;
  if (state == "ready") key_ref = keystead::desktop_key_ref(key);
  return keystead::NativeHostState{std::string(keystead::kNativeHostStateContract), id.principalId,
                                   id.actorRegistrationId, id.appInstanceId, "dev-0001", key,
                                   std::move(key_ref), std::move(state)};
}

// The actor service's attestation key the installed endpoint configuration
// trusts (the fake actor's own seed and name).
inline constexpr std::string_view kAttestationKeyId = "actor-runtime:fake";
inline crypto::Ed25519PrivateKey attestation_key() {
  return *crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 0x5a));
}
inline signing::TrustedAttestationKeys trusted_keys() {
  const auto key = attestation_key().public_key();
  const auto bytes = key.bytes();
  signing::TrustedAttestationKeys keys;
  keys.emplace(std::string(kAttestationKeyId), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return keys;
}

// The actor service's answer to the challenge request: a challenge current
// at kNow.
inline std::string challenge_answer() {
  return json::write_text(host::kFirstNativeKeysteadHostChallenge, host::testdata::challenge());
}

// The activation an earlier run prepared and kept before sending it: the
// challenge's proof signed with the host key, as the activation writes it.
inline std::string saved_activation() {
  const auto host_key = host::testdata::host_key(protected_fuzz_public_key());
  const auto challenge = host::testdata::challenge();
  const auto evidence = host::testdata::evidence();
  const auto proof = host::build_first_native_host_proof(kRealm, kIdentity, host_key, evidence, challenge);
  const auto signature = protected_fuzz_private_key().sign(crypto::as_bytes(*proof));
  const host::FirstNativeKeysteadHostActivationRequest request{
      std::string(host::kFirstNativeHostActivationContract),
      challenge.challengeRef,
      std::string(host::kFirstNativeHostActivationIntent),
      host_key,
      evidence,
      {"ES256", base64url_encode(std::span<const std::uint8_t>(signature.data(), signature.size()))}};
  const host::PendingFirstNativeKeysteadHostActivation pending{
      std::string(host::kPendingFirstNativeHostActivationContract),
      std::string(kRealm),
      kIdentity.principalId,
      kIdentity.actorRegistrationId,
      kIdentity.platform,
      kIdentity.signerIdentity,
      kIdentity.applicationId,
      kIdentity.appInstanceId,
      challenge,
      json::write_text(host::kFirstNativeKeysteadHostActivationRequest, request)};
  return json::write_text(host::kPendingFirstNativeKeysteadHostActivation, pending);
}

// The actor service's receipt for that activation.
inline std::string activation_receipt() {
  const std::string& instance = kIdentity.appInstanceId;
  const host::FirstNativeKeysteadHostActivationReceipt receipt{
      std::string(host::kFirstNativeHostActivationReceiptContract), "knha_" + std::string(48, 'a'), instance,
      "keystead-host:" + instance, "active", kNow, "keystead-app:" + instance};
  return json::write_text(host::kFirstNativeKeysteadHostActivationReceipt, receipt);
}

// An intent attested as the actor service attests it: its canonical text
// signed by the trusted attestation key.
inline signing::KeysteadSigningIntent attested(signing::KeysteadSigningIntent intent) {
  intent.actorAttestation = {"Ed25519", std::string(kAttestationKeyId), ""};
  const auto signature = attestation_key().sign(crypto::as_bytes(signing::signing_intent_canonical_text(intent)));
  intent.actorAttestation.signature = base64_encode(std::span<const std::uint8_t>(signature));
  return intent;
}

// The intent binding the host key as the actor service issues and attests
// it, pending at kNow.
inline signing::KeysteadSigningIntent binding_intent() {
  const auto state = host_state("binding_required");
  signing::KeysteadSigningIntent intent{};
  intent.intentId = "ksi_fake10000000000";
  intent.contract = std::string(signing::kSigningIntentContract);
  intent.actorHubId = std::string(kRealm);
  intent.actorRegistrationRef = kIdentity.actorRegistrationId;
  intent.audience = {"actor_hub", std::string(kRealm)};
  intent.requestedKeyRef = keystead::desktop_key_ref(state.publicKey);
  intent.requestedKeyClass = "device_manager";
  intent.operationKind = "public_key_binding";
  intent.networkContext = {"chain-testnet", "keystead", "host"};
  intent.payloadHash = {"sha256", lower_hex_encode(crypto::sha256(
                                      keystead::native_host_key_descriptor(state, intent.requestedKeyRef)))};
  intent.humanSummary = {"Bind this computer", "Binds this computer's protected key as the device manager", "high"};
  intent.requiresInteractiveApproval = true;
  intent.nonce = "nonce-binding-0001";
  intent.createdAt = kNow;
  intent.expiresAt = "2026-03-01T10:05:00Z";
  intent.state = "pending";
  return attested(std::move(intent));
}

// The journal of a binding an earlier run signed and had not handed in yet:
// that intent and the host key's approving signature over its canonical
// text.
inline std::string binding_journal(std::string_view outcome = "approved", std::string_view decided_at = kNow) {
  const auto state = host_state("binding_required");
  const std::string key_ref = keystead::desktop_key_ref(state.publicKey);
  const auto intent = binding_intent();
  const auto der = protected_fuzz_private_key().sign_der(crypto::as_bytes(signing::signing_intent_canonical_text(intent)));
  const keystead::KeysteadSigningResult result{std::string(keystead::kSigningResultContract),
                                               std::string(outcome),
                                               intent.intentId,
                                               signing::signing_intent_hash(intent),
                                               key_ref,
                                               state.publicKey,
                                               base64_encode(std::span<const std::uint8_t>(der)),
                                               std::string(decided_at)};
  return json::write_text(keystead::kNativeBindingJournal, keystead::NativeBindingJournal{
                                                               std::string(keystead::kNativeBindingJournalContract),
                                                               state, intent, result});
}

}  // namespace quillmarsh::fuzz::protected_host
