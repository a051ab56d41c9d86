#pragma once

// Bringing this computer's protected native Keystead host to "ready": a
// signer binding an earlier run left half done is finished or cleared, a
// computer the actor service does not know yet is activated as the first
// native host (with the person's presence, a challenge and a proof signed by
// the protected key), a host that still needs its signer bound is bound
// through an intent the protected key signs, and the registry record of the
// device account is made to exist.
//
// Two credential-store entries carry what an interrupted run must finish:
// the pending activation (written after the proof was verified, before the
// activation leaves the machine) and the binding journal (written after the
// intent was signed, before the result is handed in). No failure deletes
// either.
//
// The operation blocks: it starts the protected helper and waits for the
// person. The program runs it on its blocking pool under the native account
// operation lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/crypto/p256.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/account_service/records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/host/host_presence.hpp"
#include "core/keystead/host_records.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kFirstNativeHostChallengesPath = "/actor/desktop/keystead/first-native-host/challenges";
inline constexpr std::size_t kFirstNativeHostProofMaxBytes = 16'384;
inline constexpr std::size_t kActivationAnswerBound = 65'536;

inline constexpr std::string_view kResumeFailed =
    "The interrupted signer binding could not be resumed. Keep the original account and signing key.";
inline constexpr std::string_view kActivationUnfinished =
    "Protected activation did not finish. Retry with this same account; no software key fallback is allowed.";
inline constexpr std::string_view kBindingSigningCancelled =
    "Protected signing was cancelled, locked, or expired. Retry to finish this host's binding.";
inline constexpr std::string_view kHostStateChangedDuringApproval =
    "Keystead host state changed during approval. Refresh before retrying.";
inline constexpr std::string_view kBindingNotConfirmed = "Actor did not confirm the exact protected signer binding.";
inline constexpr std::string_view kProtectedSignerNotReady = "The protected signer is not ready.";

struct FirstNativeKeysteadHostActivationView {
  std::string state;
  std::string code;
  friend bool operator==(const FirstNativeKeysteadHostActivationView&,
                         const FirstNativeKeysteadHostActivationView&) = default;
};

inline const auto kFirstNativeKeysteadHostActivationView = json::record<FirstNativeKeysteadHostActivationView>(
    "FirstNativeKeysteadHostActivationView", json::field("state", &FirstNativeKeysteadHostActivationView::state),
    json::field("code", &FirstNativeKeysteadHostActivationView::code));

// The presence road of the first activation: the person's presence
// asserted by the account service, the challenge request it covers and that
// request's gateway proof.
using FirstNativeHostPresenceProver = std::function<Result<host::FirstNativeHostPresence, services::CoreError>(
    std::string_view realm, const account_service::FirstNativeKeysteadHostKey& host_key, UtcTime now)>;

// The gateway of one linked session: request-bound proofs for its actor
// client, and the first-native-host presence road.
struct ActorGateway {
  std::shared_ptr<const services::GatewayProofProvider> proofs;
  FirstNativeHostPresenceProver prove_first_native_host_presence;
};

// What the run needs of the program around it. Every hook answers with a
// sentence on failure; the run hands that sentence on unchanged.
struct ProtectedHostEnvironment {
  ProtectedHostEnvironment(services::ActorClient actor_client, custody::CredentialStore credential_store)
      : client(std::move(actor_client)), store(std::move(credential_store)) {}
  // The actor client of the linked session; its store (or `store`) keeps
  // the two pending entries under the client's application id.
  services::ActorClient client;
  custody::CredentialStore store;
  const Clock* clock = &system_clock();
  const MonotonicClock* monotonic = &steady_clock();
  // This computer's protected host key for the session, created only when
  // `allow_create` is true.
  std::function<Outcome<ProtectedHostKey>(bool allow_create)> host_key;
  // Reconciles the session, the account service and the installed authority
  // selection again; any change is its sentence.
  std::function<Outcome<void>()> load_protected_session;
  // The actor attestation keys of the installed endpoint configuration.
  std::function<Outcome<signing::TrustedAttestationKeys>()> endpoint_configuration;
  // The realm of the installed actor authority.
  std::function<Outcome<std::string>()> actor_realm;
  FirstNativeHostPresenceProver prove_presence;
  // The public key text of this app instance's existing gateway key, for
  // the device-account enrollment.
  std::function<Outcome<std::string>()> gateway_public_key;
  // Set when the run ends by making the account service hold the registry
  // record; unset, the run only reloads the protected session.
  std::function<Outcome<void>(const account_service::ActorAccountSyncAssertion&)> synchronize;
  // The linked session's device id, under which the device account is
  // enrolled; empty, the host state's.
  std::string device_id;
  // The value of the chain network variable, when it is set.
  std::optional<std::string> chain_network_variable;
};

// What the host run and the inspection of its saved entries both ask of the
// environment: the store keeping the two pending entries and the service
// they are kept under; the session reconciled again (nothing to do without
// the hook); the actor attestation keys of the installed endpoint
// configuration.
const custody::CredentialStore& pending_entry_store(const ProtectedHostEnvironment& environment);
const std::string& pending_entry_service(const ProtectedHostEnvironment& environment);
Outcome<void> reload_protected_session(const ProtectedHostEnvironment& environment);
Outcome<signing::TrustedAttestationKeys> installed_attestation_keys(const ProtectedHostEnvironment& environment);
// The consumed answer names exactly this intent and this host's device.
bool consumed_answer_fits(const ConsumedSigningIntent& consumed, std::string_view intent_id,
                          std::string_view device_id);

// The run, phase by phase; {"active", "protected_host_ready"} or one
// sentence.
Outcome<FirstNativeKeysteadHostActivationView> ensure_protected_host_ready(const ProtectedHostEnvironment& environment);

// This app instance's protected host key, under the scope of the realm,
// the identity's principal and app instance: described, or (only when
// `allow_create`) created first when there is none.
Outcome<ProtectedHostKey> open_protected_host_key(ProtectedPresenceHelper helper, std::string_view realm,
                                                  const services::ActorRequestIdentity& identity, bool allow_create);

// The read-only host check: the host key (never created), the host state,
// and the state naming that key. Whether it is "ready" is the caller's
// question.
Outcome<NativeHostState> check_protected_host_ready(
    const services::ActorClient& client, const std::function<Outcome<ProtectedHostKey>(bool)>& host_key);

// The protected signature over an activation proof of at most 16384 bytes
// that names this host key, its scope and the challenge; verified here
// again before it is returned.
Result<crypto::P256RawSignature, services::CoreError> sign_first_native_host_proof(const ProtectedHostKey& key,
                                                                                   std::string_view challenge_ref,
                                                                                   std::string_view proof);

// Signs the first activation's host proof only while the protected session
// the activation began with is still current: the session is checked before
// the helper is started (a stale session starts nothing) and again after the
// signature is made (a signature made across a change is dropped). Owns
// nothing; the key and the session check are the activation's and outlive
// it. An empty session check counts as current, as the activation's own does.
class GuardedHostProofSigner {
 public:
  GuardedHostProofSigner(const ProtectedHostKey& key, const std::function<Outcome<void>()>& load_protected_session)
      : key_(key), load_protected_session_(load_protected_session) {}

  const std::string& host_public_key() const { return key_.descriptor.publicKey; }
  // The 64-byte P-256 signature over the proof's SHA-256, already verified
  // with the host key; or the session sentence, or the signing failure
  // unchanged.
  Result<crypto::P256RawSignature, services::CoreError> sign_host_proof(std::string_view challenge_ref,
                                                                         std::string_view proof) const;

 private:
  bool session_current() const;

  const ProtectedHostKey& key_;
  const std::function<Outcome<void>()>& load_protected_session_;
};

// The binding the host asks the actor service to issue its intent for.
NativeHostKeyBinding first_native_host_binding(const ProtectedHostKey& key, const NativeHostState& state,
                                               const std::optional<std::string>& chain_network_variable);

// A POST of exactly `body` with the proof given, its answer bounded and
// screened as every actor answer is.
Result<json::Value, services::CoreError> post_actor_text(const services::ActorClient& client, std::string_view path,
                                                         std::string_view body, std::string_view proof);

}  // namespace quillmarsh::keystead
