/*
 * Makes the calls to the actor service that concern devices, signing intents and the native host
 * key, and checks the answers before callers act on them. Signing intents and host state are
 * fetched by a bounded read that obtains a gateway proof, checks the target's origin, caps the
 * response size and screens the JSON; the other calls go through the shared host helper. Most
 * answers are then read into typed records, while enrollment and instance listing hand back plain
 * JSON. Host state must also match the caller's identity, and its key descriptor is hashed to
 * check a binding intent. No state is kept between calls.
 */
#include "core/keystead/actor_calls.hpp"

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/white_space.hpp"
#include "base/time/rfc3339.hpp"
#include "core/admission/admission_work.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/enrollment_revocation.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using services::HttpMethod;

auto fail_with(CoreErrorKind kind) { return unexpected(CoreError(kind)); }

constexpr std::int64_t kEnrollmentLifetimeSeconds = 31'536'000;

// An answer that does not fit the record becomes an invalid-contract error that carries the
// reader's own message, so callers can tell a malformed answer from a failed request.
template <class T>
Result<T, CoreError> read_answer(const json::RecordDesc<T>& desc, const json::Value& value) {
  auto record = json::read_value(desc, value);
  if (!record) return unexpected(CoreError::actor_hub_invalid_contract(record.error()));
  return std::move(*record);
}

// Absent, null and non-text members all compare as false, even when the expected text is empty.
// The revocation check in is_active_trusted_signer depends on this.
bool text_member_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

}  // namespace

// The steps run in a fixed order: inputs and path are checked first, then the proof is obtained,
// then the target address is checked, and only then is anything sent to it. The caller chooses the
// size bound, since a signing intent and a host state have different limits.
Result<json::Value, CoreError> fetch_bounded_actor_json(const services::ActorClient& client, std::string_view path,
                                                        std::size_t bound) {
  if (auto checked = services::check_actor_request_inputs(client, false, {}); !checked) {
    return unexpected(checked.error());
  }
  if (!services::is_valid_actor_path(path)) return fail_with(CoreErrorKind::SigningIntentInvalid);
  if (!client.gateway_proofs) return fail_with(CoreErrorKind::GatewayProofUnavailable);
  // The proof is requested for GET and this path, the same pair the request below is sent with.
  // Changing one without the other would leave the proof describing a different request.
  auto proof = client.gateway_proofs->request_gateway_proof(HttpMethod::Get, path, {});
  if (!proof) return unexpected(proof.error());
  // A proof made up only of white space counts as no proof, so the request is not sent with a
  // blank header.
  if (trim_unicode_white_space(*proof).empty()) return fail_with(CoreErrorKind::GatewayProofUnavailable);

  auto target = client.base_url.join(path);
  if (!target) return fail_with(CoreErrorKind::BrokerActivationMalformed);
  // Joining can turn a path into an address elsewhere, so the result is compared with the base URL
  // before the request that carries the proof is built.
  if (auto at_origin = services::require_url_at_origin(client.base_url, *target, client.authority_pin); !at_origin) {
    return unexpected(at_origin.error());
  }
  // A client of its own for this one read, pinned when the installation
  // pins the actor authority.
  auto settings = services::build_actor_http_client(target->href(), client.authority_pin);
  if (!settings) return unexpected(settings.error());
  const services::HttpClient http(std::move(*settings));

  services::HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = target->href();
  request.cache_control_no_store = false;
  request.headers.push_back({std::string(gateway::kGatewayProofHeader), SecretString(*proof)});
  request.max_response_bytes = bound;
  auto response = http.send(request);
  if (!response) {
    // An answer larger than the bound is reported as a contract violation, not as a failed
    // request, because the service did reply.
    if (response.error().is_over_bound()) return fail_with(CoreErrorKind::RuntimeInvalidContract);
    return unexpected(CoreError::actor_hub_request_failed(response.error()));
  }
  if (!response->is_success()) return unexpected(CoreError::actor_hub_rejected(response->status, kBoundedReadRejection));
  auto value = json::parse(response->body_text());
  if (!value) return unexpected(CoreError::actor_hub_invalid_contract(value.error()));
  // The screen runs on the whole parsed value before it is returned, so it also covers members
  // that a typed read might not look at.
  if (!json::reject_secret_bearing_fields(*value)) return fail_with(CoreErrorKind::SecretBearingData);
  return std::move(*value);
}

Result<account_service::ActorAccountSyncAssertion, CoreError> fetch_registry_record(
    const services::ActorClient& client) {
  auto answer = host::fetch_actor_json(client, HttpMethod::Get, kRegistryRecordPath, std::nullopt);
  if (!answer) return unexpected(answer.error());
  return read_answer(account_service::kActorAccountSyncAssertion, *answer);
}

Result<json::Value, CoreError> enroll_device_account(const services::ActorClient& client, std::string_view device_id,
                                                     std::string_view public_key, UtcTime now) {
  if (!is_valid_opaque_id(device_id)) return fail_with(CoreErrorKind::AlignmentBootstrapInvalid);
  // The prefix states the key's encoding and is itself ten characters long. Only the prefix is
  // checked here, not the key data after it.
  if (public_key.size() < 10 || !public_key.starts_with("p256:x963:")) {
    return fail_with(CoreErrorKind::AlignmentBootstrapInvalid);
  }
  auto enrollment_id = admission::device_account_enrollment_ref(client.identity.actorRegistrationId, device_id);
  if (!enrollment_id) return unexpected(enrollment_id.error());
  // The account identifier reuses the enrollment reference without its first five characters, so
  // both share one tail: a reference shaped like abcd_1234 would give dacc_1234. A change to the
  // length of the reference's prefix must be matched here.
  const std::string device_account_id = "dacc_" + enrollment_id->substr(5);
  // 365 days, not one calendar year.
  const UtcTime expires_at = now + std::chrono::seconds(kEnrollmentLifetimeSeconds);
  json::Value body(json::Value::Object{
      {"deviceAccountId", device_account_id},
      {"deviceId", std::string(device_id)},
      {"enrollmentId", *enrollment_id},
      {"expiresAt", format_rfc3339_seconds(expires_at)},
      {"publicKey", std::string(public_key)},
  });
  return host::fetch_actor_json(client, HttpMethod::Post, kDeviceAccountEnrollmentsPath, body);
}

Result<json::Value, CoreError> list_app_instances(const services::ActorClient& client, std::string_view device_id,
                                                  std::string_view role) {
  json::Value body(json::Value::Object{
      {"appInstanceId", client.identity.appInstanceId},
      {"deviceId", std::string(device_id)},
      {"role", std::string(role)},
  });
  return host::fetch_actor_json(client, HttpMethod::Post, kAppInstancesPath, body);
}

Result<signing::KeysteadSigningIntent, CoreError> fetch_keystead_signing_intent(const services::ActorClient& client,
                                                                                std::string_view intent_id) {
  // The identifier becomes a path segment, so its form is checked before the path is built.
  if (!is_valid_opaque_id(intent_id)) return fail_with(CoreErrorKind::SigningIntentInvalid);
  const std::string path = std::string(kSigningIntentsPath) + "/" + std::string(intent_id);
  auto answer = fetch_bounded_actor_json(client, path, kSigningIntentReadBound);
  if (!answer) return unexpected(answer.error());
  return read_answer(signing::kKeysteadSigningIntent, *answer);
}

Result<signing::KeysteadSigningIntent, CoreError> create_key_binding_signing_intent(
    const services::ActorClient& client, const NativeHostKeyBinding& binding) {
  // Creation posts to a fixed path below the signing intents, and the answer is read as the same
  // record that fetch_keystead_signing_intent returns, so callers can handle both alike.
  const std::string path = std::string(kSigningIntentsPath) + "/public-key-binding";
  auto answer = host::fetch_actor_json(client, HttpMethod::Post, path, json::to_value(kNativeHostKeyBinding, binding));
  if (!answer) return unexpected(answer.error());
  return read_answer(signing::kKeysteadSigningIntent, *answer);
}

Result<ConsumedSigningIntent, CoreError> submit_keystead_signing_result(const services::ActorClient& client,
                                                                        const KeysteadSigningResult& result) {
  // Only approved results are sent; any other outcome stops here without a request. The intent
  // identifier is checked in the same step because it goes into the path below.
  if (result.contract != kSigningResultContract || result.outcome != "approved" ||
      !is_valid_opaque_id(result.intentId)) {
    return fail_with(CoreErrorKind::SigningIntentInvalid);
  }
  const std::string path = std::string(kSigningIntentsPath) + "/" + result.intentId + "/consume";
  auto answer = host::fetch_actor_json(client, HttpMethod::Post, path, json::to_value(kKeysteadSigningResult, result));
  if (!answer) return unexpected(answer.error());
  return read_answer(kConsumedSigningIntent, *answer);
}

// False means the service answered but no listed device qualifies. A failed request comes back as
// an error instead, so callers can tell "not trusted" from "could not find out".
Result<bool, CoreError> is_active_trusted_signer(const services::ActorClient& client, std::string_view device_id,
                                                 std::string_view signer_public_key) {
  if (!is_valid_opaque_id(client.identity.principalId) || !is_valid_opaque_id(device_id)) {
    return fail_with(CoreErrorKind::SigningIntentInvalid);
  }
  const std::string path = "/actor/mobile/principals/" + client.identity.principalId + "/trusted-devices";
  auto answer = host::fetch_actor_json(client, HttpMethod::Get, path, std::nullopt);
  if (!answer) return unexpected(answer.error());
  // An answer without a device array is treated as an empty list and gives false, not an error.
  const json::Value* devices = answer->is_object() ? answer->find("devices") : nullptr;
  if (devices == nullptr || !devices->is_array()) return false;
  for (const auto& device : devices->as_array()) {
    // An entry that is not an object is skipped, so it cannot hide a valid device later in the
    // list. All conditions must hold within one entry; matches spread over two devices do not add
    // up.
    if (!device.is_object()) continue;
    // A revocation time must be present and empty: null, absent or any date
    // means the device does not count.
    if (text_member_is(device, "deviceId", device_id) && text_member_is(device, "signerPublicKey", signer_public_key) &&
        text_member_is(device, "appInstanceId", client.identity.appInstanceId) &&
        text_member_is(device, "role", "active_signer") && text_member_is(device, "trustState", "trusted") &&
        text_member_is(device, "approvalScope", "actor_intent_signing") && text_member_is(device, "revokedAt", "")) {
      return true;
    }
  }
  return false;
}

Result<NativeHostState, CoreError> read_native_host_state(const services::ActorClient& client) {
  auto answer = fetch_bounded_actor_json(client, kHostStatePath, kHostStateReadBound);
  if (!answer) return unexpected(answer.error());
  auto state = read_answer(kNativeHostState, *answer);
  if (!state) return state;
  // A well-formed state is still refused if it belongs to another principal, registration or app
  // instance, so callers receive only a state that fits this client.
  if (auto verified = verify_native_host_state(*state, client.identity); !verified) {
    return unexpected(verified.error());
  }
  return state;
}

Result<std::optional<NativeHostState>, CoreError> read_optional_native_host_state(const services::ActorClient& client) {
  auto state = read_native_host_state(client);
  if (state) return std::optional<NativeHostState>(std::move(*state));
  // A 404 rejection is the one failure that means "no state yet" and gives an empty value. Other
  // failures, including a state that exists but does not verify, stay errors, so a bad state is
  // not mistaken for a missing one.
  if (state.error().kind() == CoreErrorKind::ActorRejected && state.error().status() == 404) {
    return std::optional<NativeHostState>();
  }
  return unexpected(state.error());
}

Result<void, CoreError> verify_native_host_state(const NativeHostState& state,
                                                 const services::ActorRequestIdentity& identity) {
  // Starts as false so that an unknown state name is refused. A ready state must name a valid key,
  // while a state that still needs binding or was revoked must not name one: "revoked" with a key
  // reference fails, and so does "ready" without one.
  bool key_ref_fits = false;
  if (state.state == "ready") {
    key_ref_fits = state.keyRef.has_value() && is_valid_opaque_id(*state.keyRef);
  } else if (state.state == "binding_required" || state.state == "revoked") {
    key_ref_fits = !state.keyRef.has_value();
  }
  if (state.contract != kNativeHostStateContract || state.principalId != identity.principalId ||
      state.actorRegistrationId != identity.actorRegistrationId || state.appInstanceId != identity.appInstanceId ||
      !is_valid_opaque_id(state.deviceId) || !crypto::is_valid_p256_key_text(state.publicKey) || !key_ref_fits) {
    return fail_with(CoreErrorKind::SigningIntentInvalid);
  }
  return {};
}

std::string native_host_key_descriptor(const NativeHostState& state, std::string_view key_ref) {
  // These bytes are what the binding intent's payload hash covers, so a change to a member name, a
  // fixed value or the compact form gives another digest and the intent no longer matches. The key
  // reference is passed in because a state that still needs binding has none of its own.
  return json::write_compact(json::Value(json::Value::Object{
      {"actorRegistrationRef", state.actorRegistrationId},
      {"appInstanceId", state.appInstanceId},
      {"deviceId", state.deviceId},
      {"keyAlgorithm", "ECDSA_P256_SHA256_X963"},
      {"keyClass", "device_manager"},
      {"keyRef", std::string(key_ref)},
      {"publicKey", state.publicKey},
  }));
}

// Returns no descriptor: it rebuilds the text from the state and key reference, and succeeds only
// if the intent was made for exactly that text.
Result<void, CoreError> build_native_host_key_descriptor(const NativeHostState& state,
                                                         const signing::KeysteadSigningIntent& intent,
                                                         std::string_view key_ref) {
  // The digest is bare lowercase hex without a "sha256:" prefix, because the intent names the
  // algorithm in a separate member.
  const std::string digest = lower_hex_encode(crypto::sha256(native_host_key_descriptor(state, key_ref)));
  // The operation kind is compared as well as the hash, so an intent for another purpose is
  // refused even if its digest matches.
  if (intent.operationKind != "public_key_binding" || intent.requestedKeyRef != key_ref ||
      intent.payloadHash.algorithm != "sha256" || intent.payloadHash.value != digest) {
    return fail_with(CoreErrorKind::SigningIntentInvalid);
  }
  return {};
}

Result<NativeBindingJournal, CoreError> parse_native_binding_journal(std::string_view text) {
  // The size is checked before parsing, so an oversized journal costs no parsing work. A text of
  // exactly the maximum size is still accepted.
  if (text.size() > kNativeBindingJournalMaxBytes) return fail_with(CoreErrorKind::SigningIntentInvalid);
  auto journal = json::read_text(kNativeBindingJournal, text);
  // The reader's message is dropped here, so an unreadable journal and an oversized one give the
  // same error.
  if (!journal) return fail_with(CoreErrorKind::SigningIntentInvalid);
  return std::move(*journal);
}

Result<security_inventory::ProtectedNativeCredentialStatus, CoreError> request_protected_native_credential_witness(
    const services::ActorClient& client, std::string_view action) {
  json::Value body(json::Value::Object{{"action", std::string(action)}});
  auto answer = host::fetch_actor_json(client, HttpMethod::Post, kProtectedCredentialWitnessesPath, body);
  if (!answer) return unexpected(answer.error());
  auto status = security_inventory::read_protected_native_credential_status_from_json_value(std::move(*answer));
  if (!status) return unexpected(CoreError::actor_hub_invalid_contract(status.error()));
  // Reading and verifying fail differently: a status that cannot be read reports the reader's
  // message, while one that reads but does not verify gives only the contract error kind.
  if (!security_inventory::verify_protected_native_credential_status(*status)) {
    return fail_with(CoreErrorKind::RuntimeInvalidContract);
  }
  return std::move(*status);
}

}  // namespace quillmarsh::keystead
