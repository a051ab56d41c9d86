/*
 * Brings this desktop's host key to a ready state at the actor, in five phases run by
 * ensure_protected_host_ready: finish a binding left in flight, activate the host, bind its
 * signer, confirm the state and see to the registry record. Activation and binding each write a
 * pending entry to the credential store before they send their request, and a later run resumes
 * from what it finds there. The session is reloaded around the steps that wait for a person, since
 * it may change meanwhile. Calls to the actor fail with a CoreError, which the phases turn into a
 * sentence for the person.
 */
#include "core/keystead/host_activation.hpp"

#include <chrono>

#include <openssl/crypto.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/binding_journal.hpp"
#include "core/keystead/pending_host_entries.hpp"
#include "core/keystead/protected_helper.hpp"

namespace quillmarsh::keystead {
namespace {

using account_service::FirstNativeKeysteadHostKey;
using services::CoreError;
using services::CoreErrorKind;

// Bridges the two error types used here. The kind and status are lost in the step, so code that
// decides by them, as ensure_registry_record does with a 404, has to look at the CoreError before
// converting it.
template <class T>
Outcome<T> sentence_of(Result<T, CoreError> result) {
  if (result) return std::move(*result);
  return fail(result.error().sentence());
}

Outcome<void> sentence_of(Result<void, CoreError> result) {
  if (result) return {};
  return fail(result.error().sentence());
}

std::string error_sentence(CoreErrorKind kind) { return CoreError(kind).sentence(); }

std::string secret_text(const SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

SecretBytes text_secret(std::string_view text) {
  return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- phase 1: a binding an earlier run left in flight ------------------------------------

Outcome<void> finish_interrupted_binding(const ProtectedHostEnvironment& environment) {
  auto pending = host::read_native_binding_pending_marker(environment.client, environment.store);
  // An unavailable store is a failure, an absent marker a success. Taking the first for the second
  // would go on to a new binding while an old one may still be unfinished.
  if (!pending) return fail(error_sentence(CoreErrorKind::GatewayProofUnavailable));
  if (!*pending) return {};
  // false asks for the existing key only: the interrupted binding was signed with a key that
  // already exists, so a new one could not finish it.
  auto key = environment.host_key(false);
  if (!key) return unexpected(key.error());
  if (auto loaded = reload_protected_session(environment); !loaded) return loaded;
  auto keys = installed_attestation_keys(environment);
  if (!keys) return unexpected(keys.error());
  if (auto resumed = resume_binding_journal(environment, *key, *keys); !resumed) {
    // A journal that can never be confirmed names the person's way out;
    // anything that may pass keeps the resume sentence.
    return fail(std::string(resumed.error().definitive ? kBindingJournalUnusable : kResumeFailed));
  }
  return reload_protected_session(environment);
}

// ---- phase 2: the first activation ----------------------------------------------------

// "Now" during the activation: the wall time taken once, moved on by the
// monotonic time since, so a clock change mid-run cannot stretch a window.
class ActivationClock {
 public:
  // start_ is initialised from monotonic_, which works because monotonic_ is declared first. That
  // clock is held by reference, so it must stay alive for the whole activation.
  explicit ActivationClock(const ProtectedHostEnvironment& environment)
      : monotonic_(*environment.monotonic), t0_(environment.clock->now()), start_(monotonic_.now()) {}
  UtcTime t0() const { return t0_; }
  // With t0 at 12:00:00 and 90 seconds elapsed the result is 12:01:30, even if the wall clock was
  // set back an hour in between. A negative elapsed time counts as zero, so the result is not
  // earlier than t0.
  UtcTime now() const {
    const auto elapsed = monotonic_.now() - start_;
    return t0_ + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed < decltype(elapsed)::zero()
                                                                          ? decltype(elapsed)::zero()
                                                                          : elapsed);
  }

 private:
  const MonotonicClock& monotonic_;
  UtcTime t0_;
  MonotonicClock::TimePoint start_;
};

template <class T>
Result<T, CoreError> read_host_answer(const json::RecordDesc<T>& desc, const json::Value& value) {
  auto read = json::read_value(desc, value);
  if (!read) return unexpected(CoreError::actor_hub_invalid_contract(read.error()));
  return std::move(*read);
}

bool is_supported_platform(std::string_view platform) {
  return platform == "windows" || platform == "macos" || platform == "linux";
}

FirstNativeKeysteadHostKey activation_host_key(std::string_view public_key) {
  return FirstNativeKeysteadHostKey{"P-256", "keystead_vault", std::string(public_key), true};
}

// A new activation: presence, challenge, protected proof, and the pending
// entry written before anything of the activation leaves the machine.
Result<std::string, CoreError> prepare_new_activation(const ProtectedHostEnvironment& environment,
                                                      const ProtectedHostKey& key, std::string_view realm,
                                                      const ActivationClock& clock) {
  const auto& client = environment.client;
  const auto host_key = activation_host_key(key.descriptor.publicKey);
  if (!environment.prove_presence) {
    return unexpected(CoreError::first_native_host_user_presence_unavailable("keystead_host_presence_enrollment_unavailable"));
  }
  auto presence = environment.prove_presence(realm, host_key, clock.now());
  if (!presence) return unexpected(presence.error());
  auto answer = post_actor_text(client, kFirstNativeHostChallengesPath, presence->request_json, presence->gateway_proof);
  if (!answer) return unexpected(answer.error());
  auto challenge = read_host_answer(host::kFirstNativeKeysteadHostChallenge, *answer);
  if (!challenge) return unexpected(challenge.error());
  // This check comes before the person is asked to approve, so a challenge that is already stale
  // does not cost a prompt. It is made again after the signature, because the wait for the person
  // may outlast the challenge.
  if (auto current = host::check_first_native_host_challenge_current(*challenge, clock.now()); !current) {
    return unexpected(current.error());
  }
  auto proof = host::build_first_native_host_proof(realm, client.identity, host_key,
                                                   presence->request.userPresenceEvidence, *challenge);
  if (!proof) return unexpected(proof.error());

  // The person approves here; the session must be the same on both sides
  // of the wait.
  const GuardedHostProofSigner signer(key, environment.load_protected_session);
  auto signature = signer.sign_host_proof(challenge->challengeRef, *proof);
  if (!signature) return unexpected(signature.error());

  if (auto current = host::check_first_native_host_challenge_current(*challenge, clock.now()); !current) {
    return unexpected(current.error());
  }
  auto parsed = parse_protected_public_key(key.descriptor.publicKey);
  // The signature is checked against the public key, over the SHA-256 of the exact proof text,
  // before it is saved. An entry with a bad signature would otherwise be sent again by later runs
  // until the actor refused it.
  if (!key.descriptor.publicKey.starts_with("p256:x963:") || !parsed ||
      !parsed->verify_digest(crypto::sha256(*proof), *signature)) {
    return unexpected(CoreError(CoreErrorKind::FirstNativeHostActivationInvalid));
  }

  const host::FirstNativeKeysteadHostActivationRequest request{
      std::string(host::kFirstNativeHostActivationContract),
      challenge->challengeRef,
      std::string(host::kFirstNativeHostActivationIntent),
      host_key,
      presence->request.userPresenceEvidence,
      {"ES256", base64url_encode(std::span<const std::uint8_t>(signature->data(), signature->size()))}};
  std::string body = json::write_text(host::kFirstNativeKeysteadHostActivationRequest, request);
  const auto& id = client.identity;
  // The realm, identity and challenge are kept beside the body so that a later run can tell
  // whether the entry belongs to the account and app instance it is running for.
  const host::PendingFirstNativeKeysteadHostActivation pending{
      std::string(host::kPendingFirstNativeHostActivationContract),
      std::string(realm),
      id.principalId,
      id.actorRegistrationId,
      id.platform,
      id.signerIdentity,
      id.applicationId,
      id.appInstanceId,
      *challenge,
      body};
  const std::string pending_text = json::write_text(host::kPendingFirstNativeKeysteadHostActivation, pending);
  // If the entry cannot be stored, the body is not returned and so is not posted. An activation
  // that reached the actor without a local copy could not be sent again after a lost answer.
  if (auto stored =
          custody::write_stored_credential(pending_entry_store(environment), pending_entry_service(environment),
                                           host::first_native_host_pending_entry(client), text_secret(pending_text));
      !stored) {
    return unexpected(stored.error());
  }
  return body;
}

// What became of a saved activation when a run could not finish.
enum class SavedActivation {
  none,       // no saved activation, or one that may still be sent
  unusable,   // it can never be sent for this session and key: the person's way out applies
  refused,    // the actor refused it for good, and it was discarded
};

// Steps that must all hold for the activation to count; every failure is
// the caller's one "did not finish" sentence, and a written pending entry
// stays for the next run. A saved activation that can never be sent for this
// session and key sets `saved` to unusable, so the caller can name the
// person's way out instead; one the actor refused for good is discarded,
// since sending the same bytes again can only be refused again.
Result<void, CoreError> run_first_activation(const ProtectedHostEnvironment& environment, const ProtectedHostKey& key,
                                             std::string_view realm, SavedActivation& saved) {
  const auto& client = environment.client;
  const auto& id = client.identity;
  const ActivationClock clock(environment);
  // Settled before the store is read or the person is asked for anything, because no later step
  // can mend a wrong application, platform, realm or key text.
  if (id.applicationId != host::kDesktopApplicationId || !is_supported_platform(id.platform) ||
      !is_valid_opaque_id(realm) || !crypto::is_valid_p256_key_text(key.descriptor.publicKey)) {
    return unexpected(CoreError(CoreErrorKind::FirstNativeHostActivationInvalid));
  }
  const std::string entry = host::first_native_host_pending_entry(client);
  const auto read = custody::read_stored_credential(pending_entry_store(environment), pending_entry_service(environment), entry);
  // Only a store that answers and holds no entry may lead to a new activation. If an unreadable
  // store passed for an empty one, the person would be prompted again and a saved activation could
  // be replaced.
  if (read.unavailable()) return unexpected(CoreError(CoreErrorKind::CredentialStorageFailed));

  std::string body;
  if (read.found()) {
    // An earlier run's activation is sent again as it was: no new challenge,
    // no second prompt, and only for the same account and host key.
    const std::string stored = secret_text(read.bytes());
    if (auto checked = check_saved_activation(stored, realm, id, key.descriptor.publicKey); !checked) {
      saved = SavedActivation::unusable;
      return checked;
    }
    // The read is dereferenced without a test of its own, which relies on check_saved_activation
    // having accepted this same text just above.
    body = std::move(json::read_text(host::kPendingFirstNativeKeysteadHostActivation, stored)->activationBody);
  } else {
    auto prepared = prepare_new_activation(environment, key, realm, clock);
    if (!prepared) return unexpected(prepared.error());
    body = std::move(*prepared);
  }

  if (!client.gateway_proofs) return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
  // The gateway proof is requested afresh in each run, for this method, path and body. It is not
  // part of the saved entry, so a resumed activation sends its old bytes under a new proof.
  auto proof = client.gateway_proofs->request_gateway_proof(services::HttpMethod::Post,
                                                            host::kFirstNativeHostActivationsPath, body);
  if (!proof) return unexpected(proof.error());
  auto answer = post_actor_text(client, host::kFirstNativeHostActivationsPath, body, *proof);
  if (!answer) {
    // Only an activation read back from the store is discarded here. One prepared in this run
    // stays even when it is refused: the next run that finds it sends it again and discards it if
    // the refusal is repeated.
    if (read.found() && is_definitive_actor_refusal(answer.error())) {
      // Only the bytes this run read and sent are discarded: an entry that
      // changed in between is left for the person to look at.
      const auto again = custody::read_stored_credential(pending_entry_store(environment), pending_entry_service(environment), entry);
      // The order of the conditions matters: found, unchanged, then deleted. saved becomes refused
      // only when the delete succeeds, so the person is not told that the entry was discarded
      // while it is still stored.
      if (again.found() && secret_text(again.bytes()) == secret_text(read.bytes()) &&
          custody::delete_stored_credential(pending_entry_store(environment), pending_entry_service(environment), entry)) {
        saved = SavedActivation::refused;
      }
    }
    return unexpected(answer.error());
  }
  auto receipt = read_host_answer(host::kFirstNativeKeysteadHostActivationReceipt, *answer);
  if (!receipt) return unexpected(receipt.error());
  // The receipt is judged against t0, the wall time at which this run began. The pending entry is
  // deleted only after that check, so an answer that fails it leaves the activation to be sent
  // again.
  if (auto verified = host::verify_first_native_host_activation_receipt(*receipt, id, clock.t0()); !verified) {
    return verified;
  }
  return custody::delete_stored_credential(pending_entry_store(environment), pending_entry_service(environment), entry);
}

// ---- phase 3: binding the signer ------------------------------------------------------

Outcome<void> write_binding_journal(const ProtectedHostEnvironment& environment, const NativeBindingJournal& journal) {
  const std::string text = json::write_text(kNativeBindingJournal, journal);
  if (text.size() > kNativeBindingJournalMaxBytes) return fail(error_sentence(CoreErrorKind::SigningIntentInvalid));
  const std::string entry = host::native_binding_pending_entry(environment.client);
  const auto read = custody::read_stored_credential(pending_entry_store(environment), pending_entry_service(environment), entry);
  if (read.unavailable()) return fail(error_sentence(CoreErrorKind::GatewayProofUnavailable));
  if (read.found()) {
    // Another binding's journal is never overwritten.
    if (secret_text(read.bytes()) != text) return fail(error_sentence(CoreErrorKind::SigningIntentInvalid));
    // A journal with the very same bytes is already the wanted result, so a repeat succeeds
    // without a write.
    return {};
  }
  return sentence_of(custody::write_stored_credential(pending_entry_store(environment),
                                                      pending_entry_service(environment), entry, text_secret(text)));
}

// Binds the host key as the "device_manager" signer; the host state after
// the binding.
Outcome<NativeHostState> bind_signer(const ProtectedHostEnvironment& environment, const ProtectedHostKey& key,
                                     const NativeHostState& state) {
  const auto& client = environment.client;
  const std::string key_ref = desktop_key_ref(key.descriptor.publicKey);
  auto intent = sentence_of(create_key_binding_signing_intent(
      client, first_native_host_binding(key, state, environment.chain_network_variable)));
  if (!intent) return unexpected(intent.error());
  // Called for its checks only: what it builds is dropped here. It runs before the signing, so an
  // intent that does not fit the host state does not reach the host key.
  if (auto bound = sentence_of(build_native_host_key_descriptor(state, *intent, key_ref)); !bound) {
    return unexpected(bound.error());
  }

  if (auto loaded = reload_protected_session(environment); !loaded) return unexpected(loaded.error());
  auto keys = installed_attestation_keys(environment);
  if (!keys) return unexpected(keys.error());
  const HostSigningInputs inputs{client.identity, *keys, *environment.clock};
  auto result = host_sign_general_intent(key, *intent, inputs);
  if (!result) return fail(std::string(kBindingSigningCancelled));

  if (auto loaded = reload_protected_session(environment); !loaded) return unexpected(loaded.error());
  auto after = sentence_of(read_native_host_state(client));
  if (!after) return unexpected(after.error());
  // The intent was made from the host state read before the approval. The state read after it must
  // be equal, since the signature would otherwise bind a state that has meanwhile been replaced.
  if (*after != state) return fail(std::string(kHostStateChangedDuringApproval));

  if (auto loaded = reload_protected_session(environment); !loaded) return unexpected(loaded.error());
  auto journal_keys = installed_attestation_keys(environment);
  if (!journal_keys) return unexpected(journal_keys.error());
  // The journal holds the state, the intent and the signed result together, so a resume has all
  // three at hand. It is verified with keys fetched after the approval, because the earlier set
  // may be out of date by then.
  const NativeBindingJournal journal{std::string(kNativeBindingJournalContract), state, *intent, *result};
  if (auto verified = sentence_of(verify_native_binding_journal(journal, client.identity, key.descriptor.publicKey,
                                                                key_ref, *journal_keys, environment.clock->now()));
      !verified) {
    return unexpected(verified.error());
  }
  // This has to stand before the submit. If the run stops after the actor took the result, the
  // journal is what lets a later run take the binding up again; submitted first, the binding could
  // be consumed with no local trace.
  if (auto written = write_binding_journal(environment, journal); !written) return unexpected(written.error());

  auto consumed = sentence_of(submit_keystead_signing_result(client, *result));
  if (!consumed) return unexpected(consumed.error());
  // A failed submit, or an answer that does not fit, returns with the journal still stored, so the
  // binding can be resumed. The delete comes only after the answer fits.
  if (!consumed_answer_fits(*consumed, intent->intentId, state.deviceId)) {
    return fail(error_sentence(CoreErrorKind::SigningIntentInvalid));
  }
  if (auto forgotten = sentence_of(custody::delete_stored_credential(
          pending_entry_store(environment), pending_entry_service(environment), host::native_binding_pending_entry(client)));
      !forgotten) {
    return unexpected(forgotten.error());
  }
  if (consumed->state != "consumed" || consumed->trustedDeviceId != state.deviceId) {
    return fail(std::string(kBindingNotConfirmed));
  }
  return sentence_of(read_native_host_state(client));
}

// ---- phase 5: the device account's registry record ------------------------------------

Outcome<account_service::ActorAccountSyncAssertion> ensure_registry_record(const ProtectedHostEnvironment& environment,
                                                                           const NativeHostState& state) {
  const auto& client = environment.client;
  auto record = fetch_registry_record(client);
  if (record) return std::move(*record);
  // Only a 404 from the actor means that there is no record yet. Any other failure, such as a 403,
  // a 500 or a lost connection, ends the phase, so a passing fault does not lead to an enrolment.
  if (record.error().kind() != CoreErrorKind::ActorHubRejected || record.error().status() != 404) {
    return fail(record.error().sentence());
  }
  if (!environment.gateway_public_key) return fail(error_sentence(CoreErrorKind::GatewayProofUnavailable));
  auto gateway_key = environment.gateway_public_key();
  if (!gateway_key) return unexpected(gateway_key.error());
  if (environment.synchronize) {
    if (auto loaded = reload_protected_session(environment); !loaded) return unexpected(loaded.error());
  }
  const std::string& device_id = environment.device_id.empty() ? state.deviceId : environment.device_id;
  if (auto enrolled = sentence_of(enroll_device_account(client, device_id, *gateway_key, environment.clock->now()));
      !enrolled) {
    return unexpected(enrolled.error());
  }
  // The enrolment's own answer is not used as the record. It is fetched again, so the assertion
  // returned comes by the same route whether or not the device was enrolled just now.
  return sentence_of(fetch_registry_record(client));
}

}  // namespace

// The client's own store comes first, the environment's is the fallback. The activation entry and
// the binding journal are read, written and deleted through this choice; going round it in one
// place could miss an entry made in another store.
const custody::CredentialStore& pending_entry_store(const ProtectedHostEnvironment& environment) {
  return environment.client.credential_store ? *environment.client.credential_store : environment.store;
}

const std::string& pending_entry_service(const ProtectedHostEnvironment& environment) {
  return environment.client.identity.applicationId;
}

Outcome<void> reload_protected_session(const ProtectedHostEnvironment& environment) {
  if (!environment.load_protected_session) return {};
  return environment.load_protected_session();
}

Outcome<signing::TrustedAttestationKeys> installed_attestation_keys(const ProtectedHostEnvironment& environment) {
  if (!environment.endpoint_configuration) return fail("The installed endpoint configuration is unavailable.");
  return environment.endpoint_configuration();
}

// Ties the answer to the intent that was submitted: for an intent "ksi_1" the result reference
// must be kSignedResultRefPrefix followed by "ksi_1". An answer about another intent or device
// does not count as a confirmation.
bool consumed_answer_fits(const ConsumedSigningIntent& consumed, std::string_view intent_id,
                          std::string_view device_id) {
  return consumed.state == "consumed" && consumed.intentId == intent_id && consumed.trustedDeviceId == device_id &&
         consumed.signedResultRef == std::string(kSignedResultRefPrefix) + std::string(intent_id);
}

Result<json::Value, CoreError> post_actor_text(const services::ActorClient& client, std::string_view path,
                                               std::string_view body, std::string_view proof) {
  // What can be refused locally is refused before the send: the inputs, the path, a blank proof
  // and the origin of the joined address. The origin is checked after the join because it is the
  // finished address that the gateway proof is sent to.
  if (auto checked = services::check_actor_request_inputs(client, true, body); !checked) return unexpected(checked.error());
  if (!services::is_valid_actor_path(path)) return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  if (trim_unicode_white_space(proof).empty()) return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
  auto target = client.base_url.join(path);
  if (!target) return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  if (auto at_origin = services::require_url_at_origin(client.base_url, *target, client.authority_pin); !at_origin) {
    return unexpected(at_origin.error());
  }
  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = target->href();
  request.json_body = std::string(body);
  request.cache_control_no_store = false;
  request.headers.push_back({std::string(gateway::kGatewayProofHeader), SecretString(std::string(proof))});
  request.max_response_bytes = kActivationAnswerBound;
  auto response = client.http.send(request);
  if (!response) {
    // An answer over the size bound is told apart from a transport failure, because here the actor
    // did answer.
    if (response.error().is_over_bound()) return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract));
    return unexpected(CoreError::actor_hub_request_failed(response.error()));
  }
  if (!response->is_success()) {
    // The answer's text reaches the sentence only through the error's own
    // cap and strip.
    return unexpected(CoreError::actor_hub_rejected(response->status, trim_unicode_white_space(response->body_text())));
  }
  auto value = json::parse(response->body_text());
  if (!value) return unexpected(CoreError::actor_hub_invalid_contract(value.error()));
  if (!json::reject_secret_bearing_fields(*value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  return std::move(*value);
}

NativeHostKeyBinding first_native_host_binding(const ProtectedHostKey& key, const NativeHostState& state,
                                               const std::optional<std::string>& chain_network_variable) {
  // The default applies when no variable is given or its bytes are not valid UTF-8; other text is
  // taken as it stands.
  std::string chain = "chain-testnet";
  if (chain_network_variable && is_valid_utf8(*chain_network_variable)) chain = *chain_network_variable;
  return NativeHostKeyBinding{desktop_key_ref(key.descriptor.publicKey),
                              "device_manager",
                              "ECDSA_P256_SHA256_X963",
                              key.descriptor.publicKey,
                              state.deviceId,
                              "Quillmarsh desktop",
                              "first_native_user_presence",
                              std::move(chain)};
}

bool GuardedHostProofSigner::session_current() const {
  return !load_protected_session_ || load_protected_session_().has_value();
}

Result<crypto::P256RawSignature, CoreError> GuardedHostProofSigner::sign_host_proof(std::string_view challenge_ref,
                                                                                    std::string_view proof) const {
  if (!session_current()) return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  auto signature = sign_first_native_host_proof(key_, challenge_ref, proof);
  if (!signature) return signature;
  // The approval can take a long time, so the session is loaded again afterwards. If that fails,
  // the signature is wiped before the error is returned, because it was made under a session that
  // no longer holds. OPENSSL_cleanse is used since a plain memset on memory about to be discarded
  // may be optimised away.
  if (!session_current()) {
    OPENSSL_cleanse(signature->data(), signature->size());
    return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  }
  return signature;
}

Result<crypto::P256RawSignature, CoreError> sign_first_native_host_proof(const ProtectedHostKey& key,
                                                                         std::string_view challenge_ref,
                                                                         std::string_view proof) {
  const auto invalid = [] { return unexpected(CoreError(CoreErrorKind::FirstNativeHostActivationInvalid)); };
  if (proof.size() > kFirstNativeHostProofMaxBytes) return invalid();
  auto value = json::parse(proof);
  if (!value || !value->is_object()) return invalid();
  // Missing and non-text members both read as an empty string, so they fail the comparisons below
  // as a wrong value would.
  const auto text = [&](const json::Value& object, std::string_view name) -> std::string {
    const json::Value* member = object.find(name);
    return member != nullptr && member->is_string() ? member->as_string() : std::string();
  };
  // The scope is worked out from the realm, principal and app instance written in the proof, and
  // must equal the helper's keyScope. A proof made out for another account is thus refused before
  // the key is used, even if its other members fit.
  auto scope = keystead_host_key_scope(text(*value, "actorRealm"), text(*value, "principalId"),
                                       text(*value, "appInstanceId"));
  const json::Value* host_key = value->find("hostKey");
  if (!scope || host_key == nullptr || !host_key->is_object()) return invalid();
  const json::Value* presence_required = host_key->find("userPresenceRequired");
  if (text(*value, "contract") != host::kFirstNativeHostProofContract ||
      text(*value, "activationIntent") != host::kFirstNativeHostActivationIntent ||
      text(*value, "challengeRef") != challenge_ref || text(*host_key, "algorithm") != "P-256" ||
      text(*host_key, "custodyClass") != "keystead_vault" || presence_required == nullptr ||
      !presence_required->is_bool() || !presence_required->as_bool() ||
      text(*host_key, "publicKey") != key.descriptor.publicKey || *scope != key.helper.keyScope) {
    return invalid();
  }
  const auto digest = crypto::sha256(proof);
  auto signature = sign_with_protected_p256_key(key.helper, "host_activate", challenge_ref, digest, proof);
  if (!signature) {
    return unexpected(CoreError::first_native_host_user_presence_unavailable(signature.error().message));
  }
  // The helper's signature is verified against the descriptor's public key before it is returned,
  // so one made by a different key ends here.
  auto parsed = parse_protected_public_key(key.descriptor.publicKey);
  if (!parsed || !parsed->verify_digest(digest, *signature)) return invalid();
  return *signature;
}

Outcome<ProtectedHostKey> open_protected_host_key(ProtectedPresenceHelper helper, std::string_view realm,
                                                  const services::ActorRequestIdentity& identity, bool allow_create) {
  auto scope = keystead_host_key_scope(realm, identity.principalId, identity.appInstanceId);
  if (!scope) return unexpected(scope.error());
  helper.purpose = std::string(kKeysteadHostPurpose);
  helper.keyScope = std::move(*scope);
  // The existing key is looked up first, and creation is tried only if that fails and allow_create
  // is set; otherwise the lookup's error goes back to the caller. purpose and keyScope are set
  // before either call, so both concern the same key.
  auto described = describe_protected_p256_key(helper);
  if (!described && allow_create) described = initialize_protected_p256_key(helper);
  if (!described) return unexpected(described.error());
  return ProtectedHostKey{std::move(helper), std::move(*described)};
}

Outcome<NativeHostState> check_protected_host_ready(const services::ActorClient& client,
                                                    const std::function<Outcome<ProtectedHostKey>(bool)>& host_key) {
  // No new key is asked for; the actor's state is read and compared with the key at hand. The
  // state is returned whatever its own state field says, so a caller that needs "ready" has to
  // look at it.
  auto key = host_key(false);
  if (!key) return unexpected(key.error());
  auto state = sentence_of(read_native_host_state(client));
  if (!state) return state;
  if (auto names = sentence_of(check_host_state_names_key(*state, key->descriptor.publicKey)); !names) {
    return unexpected(names.error());
  }
  return state;
}

Outcome<FirstNativeKeysteadHostActivationView> ensure_protected_host_ready(const ProtectedHostEnvironment& environment) {
  const auto& client = environment.client;
  if (!environment.host_key) return fail(std::string(kProtectedSignerNotReady));

  // Phase 1.
  if (auto resumed = finish_interrupted_binding(environment); !resumed) return unexpected(resumed.error());

  // Phase 2. Only a 404 means the actor service holds no host for this app
  // instance: any other refusal (a 403 included) is an answer about access,
  // and must never start an activation that creates a key and prompts.
  auto existing = sentence_of(read_optional_native_host_state(client));
  if (!existing) return unexpected(existing.error());
  if (auto loaded = reload_protected_session(environment); !loaded) return unexpected(loaded.error());
  // When the actor already knows a host the argument is false, and a missing key is an error: a
  // newly made key could not match the one the actor holds. When it knows none the argument is
  // true, and the first run may create the key.
  auto key = environment.host_key(!existing->has_value());
  if (!key) return unexpected(key.error());
  if (auto loaded = reload_protected_session(environment); !loaded) return unexpected(loaded.error());
  if (!existing->has_value()) {
    if (!environment.actor_realm) return fail(std::string(kActivationUnfinished));
    auto realm = environment.actor_realm();
    if (!realm) return unexpected(realm.error());
    SavedActivation saved = SavedActivation::none;
    // saved is filled in by the run and picks the sentence; the CoreError itself is not passed on.
    // With none, an entry that was written is still there, and the next run can send it again.
    if (!run_first_activation(environment, *key, *realm, saved)) {
      if (saved == SavedActivation::unusable) return fail(std::string(kSavedActivationUnusable));
      if (saved == SavedActivation::refused) return fail(std::string(kSavedActivationRefused));
      return fail(std::string(kActivationUnfinished));
    }
    if (auto loaded = reload_protected_session(environment); !loaded) return unexpected(loaded.error());
  }

  // Phase 3.
  auto state = sentence_of(read_native_host_state(client));
  if (!state) return unexpected(state.error());
  if (auto names = sentence_of(check_host_state_names_key(*state, key->descriptor.publicKey)); !names) {
    return unexpected(names.error());
  }
  // A host that is past this state skips the binding, so a repeated run asks for no second
  // signature.
  if (state->state == "binding_required") {
    auto bound = bind_signer(environment, *key, *state);
    if (!bound) return unexpected(bound.error());
    state = std::move(bound);
  }

  // Phase 4.
  if (auto loaded = reload_protected_session(environment); !loaded) return unexpected(loaded.error());
  // bind_signer may have replaced the state, so the key is compared again before the state is
  // relied on.
  if (auto names = sentence_of(check_host_state_names_key(*state, key->descriptor.publicKey)); !names) {
    return unexpected(names.error());
  }
  if (state->state != "ready") return fail(std::string(kProtectedSignerNotReady));

  // Phase 5.
  auto record = ensure_registry_record(environment, *state);
  if (!record) return unexpected(record.error());
  // The session is reloaded in both branches: right before the callback when there is one, and as
  // the last step when there is none. A failed reload means the host is not reported as active.
  if (environment.synchronize) {
    if (auto loaded = reload_protected_session(environment); !loaded) return unexpected(loaded.error());
    if (auto synchronized = environment.synchronize(*record); !synchronized) return unexpected(synchronized.error());
  } else if (auto loaded = reload_protected_session(environment); !loaded) {
    return unexpected(loaded.error());
  }
  return FirstNativeKeysteadHostActivationView{"active", "protected_host_ready"};
}

}  // namespace quillmarsh::keystead
