/*
 * Turns each account operation into one request and one checked answer. A method builds its
 * request record and hands it to call, which goes through send_account_service_request: the text
 * is written and screened, exchanged, then read back into the response variant, whose index has to
 * be the one the method expects. Only then do the methods with further rules look inside the
 * record. The actor synchronization builds its JSON by hand and joins the same path at the
 * exchange. Nothing is kept between calls except the client's settings, and a failure at any step
 * ends the call with a CoreError.
 */
#include "core/account_service/client.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/encoding/hex.hpp"
#include "base/json/record.hpp"
#include "base/json/screen.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/client_transport.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::account_service {

using services::CoreError;
using services::CoreErrorKind;

namespace {

// The zero-based place of Updated in AccountServiceResponse, where it is the last of twelve. The
// numbers given to call<...> below are places in the same variant, so inserting or moving an
// alternative there means renumbering them here.
constexpr std::size_t kUpdatedIndex = 11;

// The length is compared first and must match exactly. The ranges are spelled out so that the
// result doesn't depend on the locale, as it could with isxdigit.
bool is_hex_digits(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

CoreError invalid_contract(const json::Error& e) {
  return CoreError::actor_hub_invalid_contract(e);
}

CoreError unexpected_response() { return CoreError(CoreErrorKind::AccountServiceUnexpectedResponse); }

using services::CoreError;
template <class T>
using Outcome = Result<T, CoreError>;

// Sends the request and keeps only the record of the one kind the operation
// answers with.
template <std::size_t Kind>
Outcome<std::variant_alternative_t<Kind, AccountServiceResponse>> call(const AccountServiceClient& client,
                                                                      AccountServiceRequest request) {
  // Kind fixes the return type at compile time, while the answer's kind is known only at run time;
  // the index check below joins the two.
  auto response = send_account_service_request(client, request);
  if (!response) return unexpected(std::move(response.error()));
  // A well-formed answer of another kind is an error too. Without this check std::get would throw
  // on the mismatch instead of giving the caller a CoreError.
  if (response->index() != Kind) return unexpected(unexpected_response());
  return std::move(std::get<Kind>(*response));
}

// Every method that answers with a slot passes its result through here. An earlier failure goes on
// unchanged, so the caller still sees the transport or contract error; only a slot that did arrive
// is validated.
Outcome<FreshIdentityCredentialSlotRecord> checked_slot(Outcome<FreshIdentityCredentialSlotRecord>&& slot) {
  if (!slot) return slot;
  if (!validate_fresh_identity_credential_slot(*slot)) {
    return unexpected(CoreError::account_service_request_failed(
        "Account Service returned an invalid fresh identity credential slot"));
  }
  return slot;
}

// Asks for a superset: the order doesn't matter and extra capabilities are ignored, so a service
// may announce new ones without being refused. One missing word is enough to fail.
bool has_all_capabilities(const std::vector<std::string>& capabilities) {
  constexpr std::array<std::string_view, 4> kRequired = {"account_discovery", "app_bootstrap_delivery",
                                                         "app_bootstrap_coordination",
                                                         "fresh_identity_logical_credential_slot"};
  return std::all_of(kRequired.begin(), kRequired.end(), [&](std::string_view word) {
    return std::find(capabilities.begin(), capabilities.end(), word) != capabilities.end();
  });
}

// Limits what a service may put into the error built from its code: 1 to 128 bytes of lower-case
// letters, digits and underscores. "no_device" passes, "No device" fails on the capital and the
// space.
bool is_outcome_code(std::string_view code) {
  return !code.empty() && code.size() <= 128 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

using R = AccountServiceResponse;
// The entries stand in the order of the variant's alternatives, and have to stay so:
// client_result_name looks names up by that index, and call compares against it. The two list
// entries take the descriptor of one element, not of the whole vector.
const json::TaggedDesc<AccountServiceResponse> kAccountServiceResponse = json::tagged<R>(
    "AccountServiceResponse", "result", "payload", json::lenient,
    json::payload_variant<R>("protocol", kAccountServiceProtocol),
    json::list_variant<R>("accounts", desktop::kDeviceAccountSummary),
    json::payload_variant<R>("caller", kLocalApplicationIdentity),
    json::payload_variant<R>("first_native_keystead_host_presence", kFirstNativeKeysteadHostPresenceOutcome),
    json::payload_variant<R>("keystead_host_presence_enrollment_descriptor", kKeysteadHostPresenceEnrollmentDescriptor),
    json::payload_variant<R>("keystead_host_presence_enrollment_preparation",
                             kKeysteadHostPresenceEnrollmentPreparation),
    json::payload_variant<R>("fresh_identity_credential_slot", kFreshIdentityCredentialSlotRecord),
    json::payload_variant<R>("bootstrap_request", kLocalBootstrapRequest),
    json::list_variant<R>("bootstrap_requests", kLocalBootstrapRequest),
    json::payload_variant<R>("bootstrap_disposition", kAccountBootstrapDisposition),
    json::payload_variant<R>("bootstrap_delivery", desktop::kAccountBootstrapDelivery),
    json::unit_variant<R, Updated>("updated", "Updated"));

// Index 0 gives "protocol" and 11 gives "updated"; 12 and above give an empty view. The view
// points into the global descriptor, so it outlives the call.
std::string_view client_result_name(std::size_t index) noexcept {
  const auto& names = kAccountServiceResponse.shape().names;
  return index < names.size() ? std::string_view(names[index]) : std::string_view{};
}

// The client's constructor is private and this friend is the one place that uses it, so the
// settings of a client have passed these checks. The bounds keep their defaults; with_bounds
// changes them on a copy.
Result<AccountServiceClient, std::string> validate_account_service_client(std::string pipe_name,
                                                                          std::string installation_identity,
                                                                          std::string executable_path,
                                                                          std::string executable_sha256,
                                                                          std::string server_nonce) {
  // All checks run before the first move, and they share one message, so a caller learns that the
  // policy was refused but not by which rule.
  const bool valid = pipe_name.size() >= 38 && pipe_name.starts_with(kClientPipePrefix) &&
                     !installation_identity.empty() && platform::is_absolute_path(executable_path) &&
                     is_hex_digits(executable_sha256, 64) && is_bounded_identifier(server_nonce, 128);
  if (!valid) return unexpected(std::string("account-service Windows identity policy is invalid"));
  AccountServiceClient client;
  client.pipe_name_ = std::move(pipe_name);
  client.installation_identity_ = std::move(installation_identity);
  client.executable_path_ = std::move(executable_path);
  client.executable_sha256_ = std::move(executable_sha256);
  client.server_nonce_ = std::move(server_nonce);
  return client;
}

// Works on a copy, so a longer wait chosen for one operation doesn't carry over to later calls on
// the same client.
AccountServiceClient AccountServiceClient::with_bounds(AccountServiceBounds bounds) const {
  AccountServiceClient copy = *this;
  copy.bounds_ = bounds;
  return copy;
}

// The tree form is needed for the screen, which walks a value and not a text. A failure to parse
// is returned to the caller.
json::Read<json::Value> serialize_account_service_request(const AccountServiceRequest& request) {
  // The protocol's own writer (the same descriptors the service reads with),
  // taken into the sorted value tree.
  return json::parse(write_ipc_request(request));
}

// Does no screening of its own: the value has to be screened before it comes here, as
// read_account_service_answer does.
json::Read<AccountServiceResponse> read_account_service_response(json::Value&& response) {
  return json::read_tagged_value(kAccountServiceResponse, std::move(response));
}

Result<AccountServiceResponse, CoreError> read_account_service_answer(const AccountServiceClient& client,
                                                                      std::string_view text,
                                                                      std::string_view request_nonce) {
  // If the direct reader returns a result, that result is final. If it returns none, the same text
  // is read again from the start, through the envelope and the value tree.
  if (auto direct = read_bound_answer_directly(client, text, request_nonce)) return std::move(*direct);
  auto response = read_answer_envelope(client, text, request_nonce);
  if (!response) return unexpected(CoreError::account_service_request_failed(response.error()));
  // Has to come before the typed read. That read passes over members it doesn't know, so a secret
  // in an extra member would go unnoticed afterwards, and the value is moved away by then.
  if (!json::reject_secret_bearing_fields(*response)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  auto read = read_account_service_response(std::move(*response));
  if (!read) return unexpected(invalid_contract(read.error()));
  return std::move(*read);
}

namespace {

// The round trip of a request already written as its sorted, compact text.
Result<AccountServiceResponse, CoreError> send_request_text(const AccountServiceClient& client,
                                                            std::string_view text) {
  // The text must already be screened; nothing below looks at it again before it is sent. The
  // nonce comes back from the exchange with the answer and goes on to the reader, so an answer is
  // checked against this request and not an earlier one.
  auto answer = exchange_account_service_request(client, text);
  if (!answer) return unexpected(CoreError::account_service_request_failed(answer.error()));
  return read_account_service_answer(client, answer->text(), answer->requestNonce);
}

// The round trip of a request already written as a value.
Result<AccountServiceResponse, CoreError> send_request_value(const AccountServiceClient& client,
                                                             const json::Value& value) {
  // Values that come this way haven't been through write_account_service_request, so they get
  // their screen here.
  if (!json::reject_secret_bearing_fields(value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  return send_request_text(client, json::write_compact(value));
}

}  // namespace

Result<std::string, CoreError> write_account_service_request(const AccountServiceRequest& request) {
  if (!operation_has_payload(request)) {
    // {"operation":"<name>"} alone. Its one key names no secret and the
    // name is plain lower-case text, so the sorted value tree, its screen
    // and its compact text would give back these very bytes.
    return write_ipc_request(request);
  }
  // Each failure from here on returns before a connection is opened: a request that can't be
  // written or holds a secret-bearing key is never sent. The compact text is made from the very
  // tree that was screened, so nothing can differ between the two.
  auto value = serialize_account_service_request(request);
  if (!value) return unexpected(invalid_contract(value.error()));
  if (!json::reject_secret_bearing_fields(*value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  return json::write_compact(*value);
}

Result<AccountServiceResponse, CoreError> send_account_service_request(const AccountServiceClient& client,
                                                                       const AccountServiceRequest& request) {
  auto text = write_account_service_request(request);
  if (!text) return unexpected(std::move(text.error()));
  // Operations that need no approval keep the client's own bounds, so a silent service is given up
  // on sooner.
  if (!asks_the_person(request)) return send_request_text(client, *text);
  // The person's approval is part of the operation: its answer is waited
  // for that much longer.
  AccountServiceBounds bounds = client.bounds();
  // Added to the read bound, not put in its place, because the service's own work still takes its
  // time. With a read bound of 60 s and an approval of 120 s, the wait would be 180 s. Connect and
  // write stay as they were.
  bounds.read += bounds.approval;
  return send_request_text(client.with_bounds(bounds), *text);
}

// ---- the operations ---------------------------------------------------------

AccountServiceClient::Outcome<AccountServiceProtocol> AccountServiceClient::negotiate() const {
  // Both fields carry the same version, the one this client speaks. The outcome isn't stored and
  // no other method here asks for it, so a caller who relies on the check has to call this first.
  auto protocol = call<0>(*this, Negotiate{kProtocolVersion, kProtocolVersion});
  if (!protocol) return protocol;
  // Contracts, version and posture must match exactly, while the minimum is a ceiling test: if
  // this client spoke version 3, a minimumClientVersion of 2 or 3 would pass and 4 would be
  // refused.
  const bool accepted = protocol->contract == kIpcProtocolContract && protocol->protocolVersion == kProtocolVersion &&
                        protocol->minimumClientVersion <= kProtocolVersion &&
                        protocol->registryContract == kRegistryContract &&
                        protocol->keysteadPosture == "not_keystead_host" && has_all_capabilities(protocol->capabilities);
  if (!accepted) return unexpected(unexpected_response());
  return protocol;
}

AccountServiceClient::Outcome<std::vector<desktop::DeviceAccountSummary>> AccountServiceClient::list_accounts() const {
  return call<1>(*this, ListAccounts{});
}

AccountServiceClient::Outcome<LocalApplicationIdentity> AccountServiceClient::describe_caller() const {
  return call<2>(*this, DescribeCaller{});
}

// The record has two valid shapes, asserted with an assertion or unavailable without one. Any mix
// of them is treated as an unexpected response, so a contradictory answer never yields an
// assertion.
AccountServiceClient::Outcome<FirstNativeKeysteadHostUserPresenceAssertion>
AccountServiceClient::first_native_keystead_host_presence(const FirstNativeKeysteadHostPresenceRequest& request) const {
  auto outcome = call<3>(*this, FirstNativeKeysteadHostPresence{request});
  if (!outcome) return unexpected(std::move(outcome.error()));
  if (outcome->contract != kHostPresenceOutcomeContract) return unexpected(unexpected_response());
  if (outcome->state == "asserted") {
    // The assertion is optional in the record, so its presence is tested here before it is
    // dereferenced below.
    if (outcome->code != "first_native_keystead_host_presence_asserted" || !outcome->assertion) {
      return unexpected(unexpected_response());
    }
    return std::move(*outcome->assertion);
  }
  // A refusal the service explains keeps its code in the error. If the code isn't well formed, or
  // an assertion came along with it, control falls to the general error below.
  if (outcome->state == "unavailable" && !outcome->assertion && is_outcome_code(outcome->code)) {
    return unexpected(CoreError::first_native_host_user_presence_unavailable(outcome->code));
  }
  return unexpected(unexpected_response());
}

AccountServiceClient::Outcome<KeysteadHostPresenceEnrollmentDescriptor>
AccountServiceClient::initialize_keystead_host_presence_enrollment() const {
  return call<4>(*this, InitializeKeysteadHostPresenceEnrollment{});
}

AccountServiceClient::Outcome<KeysteadHostPresenceEnrollmentPreparation>
AccountServiceClient::prepare_keystead_host_presence_enrollment(
    const KeysteadHostPresenceEnrollmentPreparationRequest& request) const {
  return call<5>(*this, PrepareKeysteadHostPresenceEnrollment{request});
}

AccountServiceClient::Outcome<void> AccountServiceClient::commit_keystead_host_presence_enrollment(
    const KeysteadHostPresenceEnrollmentCommitRequest& request) const {
  // Updated has no data, so its arrival is the whole answer and success becomes an empty result.
  auto done = call<kUpdatedIndex>(*this, CommitKeysteadHostPresenceEnrollment{request});
  if (!done) return unexpected(std::move(done.error()));
  return {};
}

// The time is the caller's: this client reads no clock, and passes it on as text without parsing
// it.
AccountServiceClient::Outcome<FreshIdentityCredentialSlotRecord>
AccountServiceClient::describe_fresh_identity_credential_slot(std::string_view now) const {
  return checked_slot(call<6>(*this, DescribeFreshIdentityCredentialSlot{std::string(now)}));
}

AccountServiceClient::Outcome<FreshIdentityCredentialSlotRecord>
AccountServiceClient::prepare_fresh_identity_credential_slot(std::string_view expected_active_app_instance_id,
                                                             std::string_view candidate_app_instance_id,
                                                             std::string_view now, std::string_view expires_at) const {
  // The braces fill the request by position and all four arguments are string views, so the
  // compiler can't notice two that are swapped. Keep the order equal to the record's fields.
  return checked_slot(call<6>(
      *this, PrepareFreshIdentityCredentialSlot{std::string(expected_active_app_instance_id),
                                                std::string(candidate_app_instance_id), std::string(now),
                                                std::string(expires_at)}));
}

// Prepare, close and activate are separate requests, and this side enforces no order among them.
// The receipt is copied into the request.
AccountServiceClient::Outcome<FreshIdentityCredentialSlotRecord> AccountServiceClient::close_fresh_identity_old_access(
    std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
    std::string_view closure_operation_id, const ActorLifecycleReceipt& receipt, std::string_view now) const {
  return checked_slot(call<6>(*this, CloseFreshIdentityOldAccess{std::string(expected_old_app_instance_id),
                                                                 std::string(candidate_app_instance_id),
                                                                 std::string(closure_operation_id), receipt,
                                                                 std::string(now)}));
}

// Takes the same three ids as the closing call, in the same order, but no receipt.
AccountServiceClient::Outcome<FreshIdentityCredentialSlotRecord>
AccountServiceClient::activate_fresh_identity_credential_slot(std::string_view expected_old_app_instance_id,
                                                              std::string_view candidate_app_instance_id,
                                                              std::string_view closure_operation_id,
                                                              std::string_view now) const {
  return checked_slot(call<6>(*this, ActivateFreshIdentityCredentialSlot{std::string(expected_old_app_instance_id),
                                                                         std::string(candidate_app_instance_id),
                                                                         std::string(closure_operation_id),
                                                                         std::string(now)}));
}

AccountServiceClient::Outcome<AccountBootstrapDisposition> AccountServiceClient::bootstrap_disposition(
    std::string_view preferred_source_application_id) const {
  return call<9>(*this, BootstrapDisposition{std::string(preferred_source_application_id)});
}

AccountServiceClient::Outcome<LocalBootstrapRequest> AccountServiceClient::begin_bootstrap(
    std::string_view device_account_id, std::string_view target_public_key, std::string_view challenge_hash,
    const std::vector<std::string>& runtime_families, std::string_view now, std::string_view expires_at) const {
  // The views and the family list are copied into the request, which owns its strings, so the
  // caller's buffers need to last only for this call.
  return call<7>(*this, BeginBootstrap{std::string(device_account_id), std::string(target_public_key),
                                       std::string(challenge_hash), runtime_families, std::string(now),
                                       std::string(expires_at)});
}

// As with the other Updated operations, only a failure carries information back.
AccountServiceClient::Outcome<void> AccountServiceClient::reject_bootstrap(std::string_view local_request_id,
                                                                          std::string_view now) const {
  auto done = call<kUpdatedIndex>(*this, RejectBootstrap{std::string(local_request_id), std::string(now)});
  if (!done) return unexpected(std::move(done.error()));
  return {};
}

AccountServiceClient::Outcome<desktop::AccountBootstrapDelivery> AccountServiceClient::deliver_ready_bootstrap(
    std::string_view now) const {
  // Kind 10 is the desktop's form of the delivery, a different type from the request record of
  // kind 7 that begin_bootstrap returns.
  return call<10>(*this, DeliverReadyBootstrap{std::string(now)});
}

// The assertion goes out in the desktop's form: its record's `display` is
// passed on as the actor service wrote it.
AccountServiceClient::Outcome<void> AccountServiceClient::synchronize_actor_account(
    const desktop::ActorAccountSyncAssertion& assertion) const {
  // Gives {"operation":"synchronize_actor_account","payload":{"assertion":{...}}}. The operation
  // name is written out here, so a renamed operation has to be changed by hand in this place as
  // well.
  json::Value::Object payload;
  payload.emplace("assertion", json::to_value(desktop::kActorAccountSyncAssertion, assertion));
  json::Value::Object request;
  request.emplace("operation", json::Value("synchronize_actor_account"));
  request.emplace("payload", json::Value(std::move(payload)));
  // This path doesn't ask asks_the_person, so the plain read bound applies with no approval time
  // added.
  auto response = send_request_value(*this, json::Value(std::move(request)));
  if (!response) return unexpected(std::move(response.error()));
  // call takes an AccountServiceRequest and can't be used for a hand-built value, so its check of
  // the kind is repeated here.
  if (response->index() != kUpdatedIndex) return unexpected(unexpected_response());
  return {};
}

}  // namespace quillmarsh::account_service
