#pragma once

// The desktop's calls to the actor service for the native Keystead host:
// the device account's registry record, its enrollments and app instances,
// the signing intents the host signs and the results it hands in, the
// trusted-device check, the host state of this app instance, and the
// protected native credential witness. Each call carries the request-bound
// gateway proof of exactly its method, path and body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/time/utc_time.hpp"
#include "core/account_service/records.hpp"
#include "core/keystead/host_records.hpp"
#include "core/security_inventory/protected_credential_status.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kRegistryRecordPath = "/actor/desktop/device-account/registry-record";
inline constexpr std::string_view kDeviceAccountEnrollmentsPath = "/actor/desktop/device-account/enrollments";
inline constexpr std::string_view kAppInstancesPath = "/actor/desktop/keystead/app-instances";
inline constexpr std::string_view kSigningIntentsPath = "/actor/desktop/keystead/signing-intents";
inline constexpr std::string_view kHostStatePath = "/actor/desktop/keystead/signing-intents/host-state";
inline constexpr std::string_view kProtectedCredentialWitnessesPath =
    "/actor/desktop/device-account/protected-credential-witnesses";

inline constexpr std::size_t kSigningIntentReadBound = 65'536;
inline constexpr std::size_t kHostStateReadBound = 16'384;
inline constexpr std::size_t kNativeBindingJournalMaxBytes = 32'768;
inline constexpr std::string_view kBoundedReadRejection = "Actor rejected the bounded native approval read";

// A GET whose answer is read against `bound` on a client of its own (pinned
// when the actor client is): the path must pass the actor-path rule (else
// SigningIntentInvalid), an empty proof is GatewayProofUnavailable, an
// answer over the bound is RuntimeContractInvalid whatever its status, and a
// refusal carries the fixed detail in place of the answer's text.
Result<json::Value, services::CoreError> fetch_bounded_actor_json(const services::ActorClient& client,
                                                                  std::string_view path, std::size_t bound);

Result<account_service::ActorAccountSyncAssertion, services::CoreError> fetch_registry_record(
    const services::ActorClient& client);

// Enrolls this device's key for the device account; the same device under
// the same registration always gives the same enrollment and account ids.
Result<json::Value, services::CoreError> enroll_device_account(const services::ActorClient& client,
                                                               std::string_view device_id,
                                                               std::string_view public_key, UtcTime now);

Result<json::Value, services::CoreError> list_app_instances(const services::ActorClient& client,
                                                            std::string_view device_id, std::string_view role);

Result<signing::KeysteadSigningIntent, services::CoreError> fetch_keystead_signing_intent(
    const services::ActorClient& client, std::string_view intent_id);

Result<signing::KeysteadSigningIntent, services::CoreError> create_key_binding_signing_intent(
    const services::ActorClient& client, const NativeHostKeyBinding& binding);

// Sends only an approved result of the signing-result contract for an
// opaque intent id (else SigningIntentInvalid and nothing is sent).
Result<ConsumedSigningIntent, services::CoreError> submit_keystead_signing_result(
    const services::ActorClient& client, const KeysteadSigningResult& result);

// Whether the principal's trusted-device list names this app instance's
// signer key as its active, trusted, unrevoked intent signer.
Result<bool, services::CoreError> is_active_trusted_signer(const services::ActorClient& client,
                                                           std::string_view device_id,
                                                           std::string_view signer_public_key);

// The host state of this app instance, already checked against the
// client's identity.
Result<NativeHostState, services::CoreError> read_native_host_state(const services::ActorClient& client);
// The host state when the actor service holds one, none when it answers 404.
// Every other refusal, a 403 included, is a failure: an authorization
// problem must never look like a computer that was never activated.
Result<std::optional<NativeHostState>, services::CoreError> read_optional_native_host_state(
    const services::ActorClient& client);
Result<void, services::CoreError> verify_native_host_state(const NativeHostState& state,
                                                           const services::ActorRequestIdentity& identity);

// The compact descriptor of the host key the binding intent must carry, and
// the check that the intent binds exactly it.
std::string native_host_key_descriptor(const NativeHostState& state, std::string_view key_ref);
Result<void, services::CoreError> build_native_host_key_descriptor(const NativeHostState& state,
                                                                   const signing::KeysteadSigningIntent& intent,
                                                                   std::string_view key_ref);

// At most 32768 bytes of one journal with only white space after it; any
// failure is SigningIntentInvalid and says nothing of the text.
Result<NativeBindingJournal, services::CoreError> parse_native_binding_journal(std::string_view text);

// The protected native credential witness for "status", "enroll" or
// "revoke"; an inconsistent answer is RuntimeContractInvalid.
Result<security_inventory::ProtectedNativeCredentialStatus, services::CoreError>
request_protected_native_credential_witness(const services::ActorClient& client, std::string_view action);

}  // namespace quillmarsh::keystead
