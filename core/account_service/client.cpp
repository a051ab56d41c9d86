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

constexpr std::array<std::string_view, std::variant_size_v<AccountServiceResponse>> kClientResultNames = {
    "protocol",
    "accounts",
    "caller",
    "first_native_keystead_host_presence",
    "keystead_host_presence_enrollment_descriptor",
    "keystead_host_presence_enrollment_preparation",
    "fresh_identity_credential_slot",
    "bootstrap_request",
    "bootstrap_requests",
    "bootstrap_disposition",
    "bootstrap_delivery",
    "updated",
};
constexpr std::array<std::string_view, 2> kResponseKeys = {"result", "payload"};
constexpr std::string_view kResponseName = "struct AccountServiceResponse";
constexpr std::size_t kUpdatedIndex = 11;

bool is_hex_digits(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

template <std::size_t I, class T>
json::Read<AccountServiceResponse> as_kind(json::Read<T>&& read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return AccountServiceResponse(std::in_place_index<I>, std::move(*read));
}

json::Read<AccountServiceResponse> read_payload(std::size_t kind, json::Value&& payload) {
  switch (kind) {
    case 0: return as_kind<0>(json::read_value(kAccountServiceProtocol, std::move(payload)));
    case 1: return as_kind<1>(json::read_list_value(kDeviceAccountRecord, std::move(payload)));
    case 2: return as_kind<2>(json::read_value(kLocalApplicationIdentity, std::move(payload)));
    case 3: return as_kind<3>(json::read_value(kFirstNativeKeysteadHostPresenceOutcome, std::move(payload)));
    case 4: return as_kind<4>(json::read_value(kKeysteadHostPresenceEnrollmentDescriptor, std::move(payload)));
    case 5: return as_kind<5>(json::read_value(kKeysteadHostPresenceEnrollmentPreparation, std::move(payload)));
    case 6: return as_kind<6>(json::read_value(kFreshIdentityCredentialSlotRecord, std::move(payload)));
    case 7: return as_kind<7>(json::read_value(kLocalBootstrapRequest, std::move(payload)));
    case 8: return as_kind<8>(json::read_list_value(kLocalBootstrapRequest, std::move(payload)));
    case 9: return as_kind<9>(json::read_value(kAccountBootstrapDisposition, std::move(payload)));
    case 10: return as_kind<10>(json::read_value(kBootstrapDelivery, std::move(payload)));
    default: return AccountServiceResponse(std::in_place_index<kUpdatedIndex>);
  }
}

json::Read<std::size_t> read_kind(const json::Value& result) {
  if (!result.is_string()) return std::unexpected(json::invalid_type(json::describe(result), "variant identifier"));
  const auto at = std::find(kClientResultNames.begin(), kClientResultNames.end(), result.as_string());
  if (at == kClientResultNames.end()) {
    return std::unexpected(json::unknown_variant(result.as_string(), kClientResultNames));
  }
  return static_cast<std::size_t>(at - kClientResultNames.begin());
}

// "updated" carries no record: the service writes it without a payload.
json::Read<AccountServiceResponse> read_parts(const json::Value* result, json::Value* payload) {
  if (result == nullptr) return std::unexpected(json::missing_field("result"));
  auto kind = read_kind(*result);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == kUpdatedIndex) return read_payload(*kind, json::Value());
  if (payload == nullptr) return std::unexpected(json::missing_field("payload"));
  return read_payload(*kind, std::move(*payload));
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
  auto response = send_account_service_request(client, request);
  if (!response) return unexpected(std::move(response.error()));
  if (response->index() != Kind) return unexpected(unexpected_response());
  return std::move(std::get<Kind>(*response));
}

Outcome<FreshIdentityCredentialSlotRecord> checked_slot(Outcome<FreshIdentityCredentialSlotRecord>&& slot) {
  if (!slot) return slot;
  if (!validate_fresh_identity_credential_slot(*slot)) {
    return unexpected(CoreError::account_service_request_failed(
        "Account Service returned an invalid fresh identity credential slot"));
  }
  return slot;
}

bool has_all_capabilities(const std::vector<std::string>& capabilities) {
  constexpr std::array<std::string_view, 4> kRequired = {"account_discovery", "app_bootstrap_delivery",
                                                         "app_bootstrap_coordination",
                                                         "fresh_identity_logical_credential_slot"};
  return std::all_of(kRequired.begin(), kRequired.end(), [&](std::string_view word) {
    return std::find(capabilities.begin(), capabilities.end(), word) != capabilities.end();
  });
}

bool is_outcome_code(std::string_view code) {
  return !code.empty() && code.size() <= 128 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::string_view client_result_name(std::size_t index) noexcept {
  return index < kClientResultNames.size() ? kClientResultNames[index] : std::string_view{};
}

Result<AccountServiceClient, std::string> validate_account_service_client(std::string pipe_name,
                                                                          std::string installation_identity,
                                                                          std::string executable_path,
                                                                          std::string executable_sha256,
                                                                          std::string server_nonce) {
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

AccountServiceClient AccountServiceClient::with_bounds(AccountServiceBounds bounds) const {
  AccountServiceClient copy = *this;
  copy.bounds_ = bounds;
  return copy;
}

json::Read<json::Value> serialize_account_service_request(const AccountServiceRequest& request) {
  // The protocol's own writer (the same descriptors the service reads with),
  // taken into the sorted value tree.
  return json::parse(write_ipc_request(request));
}

json::Read<AccountServiceResponse> read_account_service_response(json::Value&& response) {
  if (response.is_object()) {
    auto& members = response.as_object();
    for (const auto& [key, value] : members) {
      if (key != "result" && key != "payload") return std::unexpected(json::unknown_field(key, kResponseKeys));
    }
    auto payload = members.find("payload");
    return read_parts(response.find("result"), payload == members.end() ? nullptr : &payload->second);
  }
  if (response.is_array()) {
    auto& elements = response.as_array();
    if (elements.empty()) return std::unexpected(json::invalid_length(0, "struct AccountServiceResponse with 2 elements"));
    if (elements.size() > 2) {
      return std::unexpected(json::invalid_length(elements.size(), "struct AccountServiceResponse with 2 elements"));
    }
    if (elements.size() == 1) {
      auto kind = read_kind(elements[0]);
      if (kind && *kind == kUpdatedIndex) return read_payload(*kind, json::Value());
      if (!kind) return std::unexpected(kind.error());
      return std::unexpected(json::invalid_length(1, "struct AccountServiceResponse with 2 elements"));
    }
    return read_parts(&elements[0], &elements[1]);
  }
  return std::unexpected(json::invalid_type(json::describe(response), kResponseName));
}

Result<AccountServiceResponse, CoreError> send_account_service_request(const AccountServiceClient& client,
                                                                       const AccountServiceRequest& request) {
  auto value = serialize_account_service_request(request);
  if (!value) return unexpected(invalid_contract(value.error()));
  if (!json::reject_secret_bearing_fields(*value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  auto response = run_account_service_round_trip(client, std::move(*value));
  if (!response) return unexpected(CoreError::account_service_request_failed(response.error()));
  if (!json::reject_secret_bearing_fields(*response)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  auto read = read_account_service_response(std::move(*response));
  if (!read) return unexpected(invalid_contract(read.error()));
  return std::move(*read);
}

bool validate_fresh_identity_credential_slot(const FreshIdentityCredentialSlotRecord& slot) {
  if (slot.contract != kFreshIdentitySlotContract) return false;
  if (!is_valid_bounded_opaque_id(slot.physicalAppInstanceId, 192) ||
      !is_valid_bounded_opaque_id(slot.activeAppInstanceId, 192)) {
    return false;
  }
  auto updated = parse_rfc3339(slot.updatedAt);
  if (!updated) return false;
  if (slot.pendingExpiresAt.empty() != slot.pendingCandidateAppInstanceId.empty()) return false;
  if (!slot.pendingCandidateAppInstanceId.empty()) {
    if (!is_valid_bounded_opaque_id(slot.pendingCandidateAppInstanceId, 192) ||
        slot.pendingCandidateAppInstanceId == slot.activeAppInstanceId) {
      return false;
    }
    auto expires = parse_rfc3339(slot.pendingExpiresAt);
    if (!expires || !(*expires > *updated) || *expires - *updated > std::chrono::seconds(604800)) return false;
  }
  const std::string& closure = slot.completedClosureOperationId;
  if (!closure.empty() &&
      (closure.size() != 52 || !closure.starts_with("fic_") || !is_lowercase_hex(std::string_view(closure).substr(4), 48))) {
    return false;
  }
  return true;
}

// ---- the operations ---------------------------------------------------------

AccountServiceClient::Outcome<AccountServiceProtocol> AccountServiceClient::negotiate() const {
  auto protocol = call<0>(*this, Negotiate{kProtocolVersion, kProtocolVersion});
  if (!protocol) return protocol;
  const bool accepted = protocol->contract == kIpcProtocolContract && protocol->protocolVersion == kProtocolVersion &&
                        protocol->minimumClientVersion <= kProtocolVersion &&
                        protocol->registryContract == kRegistryContract &&
                        protocol->keysteadPosture == "not_keystead_host" && has_all_capabilities(protocol->capabilities);
  if (!accepted) return unexpected(unexpected_response());
  return protocol;
}

AccountServiceClient::Outcome<std::vector<DeviceAccountRecord>> AccountServiceClient::list_accounts() const {
  return call<1>(*this, ListAccounts{});
}

AccountServiceClient::Outcome<LocalApplicationIdentity> AccountServiceClient::describe_caller() const {
  return call<2>(*this, DescribeCaller{});
}

AccountServiceClient::Outcome<FirstNativeKeysteadHostUserPresenceAssertion>
AccountServiceClient::first_native_keystead_host_presence(const FirstNativeKeysteadHostPresenceRequest& request) const {
  auto outcome = call<3>(*this, FirstNativeKeysteadHostPresence{request});
  if (!outcome) return unexpected(std::move(outcome.error()));
  if (outcome->contract != kHostPresenceOutcomeContract) return unexpected(unexpected_response());
  if (outcome->state == "asserted") {
    if (outcome->code != "first_native_keystead_host_presence_asserted" || !outcome->assertion) {
      return unexpected(unexpected_response());
    }
    return std::move(*outcome->assertion);
  }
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
  auto done = call<kUpdatedIndex>(*this, CommitKeysteadHostPresenceEnrollment{request});
  if (!done) return unexpected(std::move(done.error()));
  return {};
}

AccountServiceClient::Outcome<FreshIdentityCredentialSlotRecord>
AccountServiceClient::describe_fresh_identity_credential_slot(std::string_view now) const {
  return checked_slot(call<6>(*this, DescribeFreshIdentityCredentialSlot{std::string(now)}));
}

AccountServiceClient::Outcome<FreshIdentityCredentialSlotRecord>
AccountServiceClient::prepare_fresh_identity_credential_slot(std::string_view expected_active_app_instance_id,
                                                             std::string_view candidate_app_instance_id,
                                                             std::string_view now, std::string_view expires_at) const {
  return checked_slot(call<6>(
      *this, PrepareFreshIdentityCredentialSlot{std::string(expected_active_app_instance_id),
                                                std::string(candidate_app_instance_id), std::string(now),
                                                std::string(expires_at)}));
}

AccountServiceClient::Outcome<FreshIdentityCredentialSlotRecord> AccountServiceClient::close_fresh_identity_old_access(
    std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
    std::string_view closure_operation_id, const ActorLifecycleReceipt& receipt, std::string_view now) const {
  return checked_slot(call<6>(*this, CloseFreshIdentityOldAccess{std::string(expected_old_app_instance_id),
                                                                 std::string(candidate_app_instance_id),
                                                                 std::string(closure_operation_id), receipt,
                                                                 std::string(now)}));
}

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
  return call<7>(*this, BeginBootstrap{std::string(device_account_id), std::string(target_public_key),
                                       std::string(challenge_hash), runtime_families, std::string(now),
                                       std::string(expires_at)});
}

AccountServiceClient::Outcome<void> AccountServiceClient::reject_bootstrap(std::string_view local_request_id,
                                                                          std::string_view now) const {
  auto done = call<kUpdatedIndex>(*this, RejectBootstrap{std::string(local_request_id), std::string(now)});
  if (!done) return unexpected(std::move(done.error()));
  return {};
}

AccountServiceClient::Outcome<BootstrapDelivery> AccountServiceClient::deliver_ready_bootstrap(
    std::string_view now) const {
  return call<10>(*this, DeliverReadyBootstrap{std::string(now)});
}

AccountServiceClient::Outcome<void> AccountServiceClient::synchronize_actor_account(
    const ActorAccountSyncAssertion& assertion) const {
  auto done = call<kUpdatedIndex>(*this, SynchronizeActorAccount{assertion});
  if (!done) return unexpected(std::move(done.error()));
  return {};
}

}  // namespace quillmarsh::account_service
