/*
 * Declares plain structs of text and, for each, a json::record descriptor that ties JSON member
 * names to the struct's members. The signers fill a KeysteadSigningResult, a NativeBindingJournal
 * nests one beside the host state and the intent, and check_host_state_names_key reads a
 * NativeHostState. The structs themselves check nothing: states, times, keys and hashes are
 * ordinary strings, so code that acts on a record has to test their values. Struct and descriptor
 * are matched by hand, so a new member needs an entry in both.
 */
#pragma once

// The records of the native Keystead host that travel between this desktop
// and the actor service: the signed answer to a signing intent and the
// service's confirmation that it consumed it, the host state the service
// keeps for this app instance, the journal of a host binding in flight, and
// the public-key binding the host asks the service to issue an intent for.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::keystead {

// host_sign_signing_intent and sign_keystead_signing_result both put this text in the contract
// member, so a change here alters the answers of both signers.
inline constexpr std::string_view kSigningResultContract = "quillmarsh.keystead.signing-result.v1";
inline constexpr std::string_view kNativeHostStateContract = "quillmarsh.keystead.native-host-state.v1";
inline constexpr std::string_view kNativeBindingJournalContract = "quillmarsh.keystead.native-binding-journal.v1";
inline constexpr std::string_view kSignedResultRefPrefix = "actor:keystead-signing-result:";

// The answer names its intent by id and by hash, which ties the approval to the intent's content
// as well as to its name.
struct KeysteadSigningResult {
  std::string contract;
  std::string outcome;
  std::string intentId;
  std::string intentHash;
  // The two signers derive this from different bytes: host_signing.cpp hashes the public key text,
  // keystead_signer.cpp the 65-byte point. Both give "pk_desktop_" and 24 hex digits, but the
  // digits differ for the same key, so compare a reference only with one made the same way.
  std::string keyRef;
  std::string publicKey;
  // Base64 of the DER form, not of the raw 64 bytes that the signing calls return.
  std::string signature;
  std::string decidedAt;
  friend bool operator==(const KeysteadSigningResult&, const KeysteadSigningResult&) = default;
};

struct ConsumedSigningIntent {
  std::string intentId;
  std::string state;
  std::string signedResultRef;
  std::string trustedDeviceId;
  std::string consumedAt;
  friend bool operator==(const ConsumedSigningIntent&, const ConsumedSigningIntent&) = default;
};

struct NativeHostState {
  std::string contract;
  std::string principalId;
  std::string actorRegistrationId;
  std::string appInstanceId;
  std::string deviceId;
  std::string publicKey;
  // No value means that no key is bound yet, which check_host_state_names_key accepts. A value has
  // to equal desktop_key_ref of publicKey to pass there.
  std::optional<std::string> keyRef;
  std::string state;  // "ready", "binding_required" or "revoked"
  friend bool operator==(const NativeHostState&, const NativeHostState&) = default;
};

// Holds full copies of the three records, so it can be read without looking anything up. The host
// and the result keep their own contract members beside the journal's.
struct NativeBindingJournal {
  std::string contract;
  NativeHostState host;
  signing::KeysteadSigningIntent intent;
  KeysteadSigningResult result;
  friend bool operator==(const NativeBindingJournal&, const NativeBindingJournal&) = default;
};

struct NativeHostKeyBinding {
  std::string keyRef;
  std::string keyClass;
  std::string algorithm;
  std::string publicKey;
  std::string deviceId;
  std::string deviceLabel;
  std::string securityLevel;
  std::string chainNetworkId;
  friend bool operator==(const NativeHostKeyBinding&, const NativeHostKeyBinding&) = default;
};

// The quoted names are what appears in the JSON. Renaming a struct member leaves that text
// unchanged, while editing a quoted name changes the format for whoever reads or writes it.
inline const auto kKeysteadSigningResult = json::record<KeysteadSigningResult>(
    "KeysteadSigningResult", json::field("contract", &KeysteadSigningResult::contract),
    json::field("outcome", &KeysteadSigningResult::outcome), json::field("intentId", &KeysteadSigningResult::intentId),
    json::field("intentHash", &KeysteadSigningResult::intentHash), json::field("keyRef", &KeysteadSigningResult::keyRef),
    json::field("publicKey", &KeysteadSigningResult::publicKey),
    json::field("signature", &KeysteadSigningResult::signature),
    json::field("decidedAt", &KeysteadSigningResult::decidedAt));

// trustedDeviceId may be left out (the empty text) but never be null.
inline const auto kConsumedSigningIntent = json::record<ConsumedSigningIntent>(
    "ConsumedSigningIntent", json::field("intentId", &ConsumedSigningIntent::intentId),
    json::field("state", &ConsumedSigningIntent::state),
    json::field("signedResultRef", &ConsumedSigningIntent::signedResultRef),
    json::defaulted("trustedDeviceId", &ConsumedSigningIntent::trustedDeviceId),
    json::field("consumedAt", &ConsumedSigningIntent::consumedAt));

inline const auto kNativeHostState = json::record<NativeHostState>(
    "NativeHostState", json::field("contract", &NativeHostState::contract),
    json::field("principalId", &NativeHostState::principalId),
    json::field("actorRegistrationId", &NativeHostState::actorRegistrationId),
    json::field("appInstanceId", &NativeHostState::appInstanceId), json::field("deviceId", &NativeHostState::deviceId),
    json::field("publicKey", &NativeHostState::publicKey), json::optional("keyRef", &NativeHostState::keyRef).write_null(),
    json::field("state", &NativeHostState::state));

// Nested records are given their own descriptors, which must be defined above this one, because
// variables like these are initialized in order of definition.
inline const auto kNativeBindingJournal = json::record<NativeBindingJournal>(
    "NativeBindingJournal", json::field("contract", &NativeBindingJournal::contract),
    json::field("host", &NativeBindingJournal::host, kNativeHostState),
    json::field("intent", &NativeBindingJournal::intent, signing::kKeysteadSigningIntent),
    json::field("result", &NativeBindingJournal::result, kKeysteadSigningResult));

inline const auto kNativeHostKeyBinding = json::record<NativeHostKeyBinding>(
    "NativeHostKeyBinding", json::field("keyRef", &NativeHostKeyBinding::keyRef),
    json::field("keyClass", &NativeHostKeyBinding::keyClass), json::field("algorithm", &NativeHostKeyBinding::algorithm),
    json::field("publicKey", &NativeHostKeyBinding::publicKey), json::field("deviceId", &NativeHostKeyBinding::deviceId),
    json::field("deviceLabel", &NativeHostKeyBinding::deviceLabel),
    json::field("securityLevel", &NativeHostKeyBinding::securityLevel),
    json::field("chainNetworkId", &NativeHostKeyBinding::chainNetworkId));

}  // namespace quillmarsh::keystead
