#pragma once

// The desktop's client of the per-user account service.
//
// Every operation is one round trip on a fresh pipe connection: the request
// is written as a sorted JSON value, screened for secret-bearing keys, sent
// to a server verified as the installed account service of this user and
// session, and the answer (once bound to the request and screened again) is
// read as one of the result kinds below. The method of an operation insists
// on its one result kind, and checks the record where the operation has
// checks (negotiate, the host presence outcome, the fresh-identity slot).
//
// The client holds only its settings: no connection, no cached protocol
// descriptor, no lock. Calls block; run them off the window's thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/reader.hpp"
#include "base/json/tagged.hpp"
#include "base/json/value.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/account_service/fresh_identity_slot.hpp"
#include "core/account_service/ipc.hpp"
#include "core/account_service/records.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kClientPipePrefix = "\\\\.\\pipe\\quillmarsh-device-account-v3-";
inline constexpr std::string_view kIpcProtocolContract = "quillmarsh.desktop.account-service.ipc.v3";
inline constexpr std::string_view kRegistryContract = "quillmarsh.device-account.registry-record.v3";
inline constexpr std::string_view kHostPresenceOutcomeContract =
    "quillmarsh.desktop.first-native-keystead-host-presence-outcome.v1";

// The bounds of one round trip. The connection phase keeps its 5 seconds;
// every read and every write of the exchange is bounded too, so a service
// that takes a request and never answers cannot hold the caller forever.
// The wait for the answer covers the service's start wait and the
// operation; for an operation that asks the person, `approval` more (the
// person's own time), so that the answer to a change the service made is
// never given up on.
struct AccountServiceBounds {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds read = kRequestAnswerWait;
  std::chrono::milliseconds approval = kApprovalAnswerWait;
};

// The one operation that the gateway-proof code needs of the account service.
class FirstNativeKeysteadHostPresenceProvider {
 public:
  virtual ~FirstNativeKeysteadHostPresenceProvider() = default;
  virtual Result<FirstNativeKeysteadHostUserPresenceAssertion, services::CoreError>
  first_native_keystead_host_presence(const FirstNativeKeysteadHostPresenceRequest& request) const = 0;
};

// The requests the desktop writes: the protocol's operations (the desktop
// never sends "list_migration_accounts").
using AccountServiceRequest = IpcRequest;

// The twelve result kinds the desktop reads, in declaration order, with the
// desktop's forms of the records.
using AccountServiceResponse =
    std::variant<AccountServiceProtocol, std::vector<desktop::DeviceAccountSummary>, LocalApplicationIdentity,
                 FirstNativeKeysteadHostPresenceOutcome, KeysteadHostPresenceEnrollmentDescriptor,
                 KeysteadHostPresenceEnrollmentPreparation, FreshIdentityCredentialSlotRecord, LocalBootstrapRequest,
                 std::vector<LocalBootstrapRequest>, AccountBootstrapDisposition, desktop::AccountBootstrapDelivery,
                 Updated>;

// The answer read as the adjacently tagged choice it is: "result" names the
// kind, "payload" carries its record; other members are passed over.
extern const json::TaggedDesc<AccountServiceResponse> kAccountServiceResponse;

// "protocol", "accounts", "caller", ... "updated".
std::string_view client_result_name(std::size_t index) noexcept;

class AccountServiceClient final : public FirstNativeKeysteadHostPresenceProvider {
 public:
  const std::string& pipe_name() const noexcept { return pipe_name_; }
  const std::string& installation_identity() const noexcept { return installation_identity_; }
  const std::string& executable_path() const noexcept { return executable_path_; }
  const std::string& executable_sha256() const noexcept { return executable_sha256_; }
  const std::string& server_nonce() const noexcept { return server_nonce_; }
  const AccountServiceBounds& bounds() const noexcept { return bounds_; }

  // The same settings with other bounds.
  AccountServiceClient with_bounds(AccountServiceBounds bounds) const;

  using Error = services::CoreError;
  template <class T>
  using Outcome = Result<T, Error>;

  Outcome<AccountServiceProtocol> negotiate() const;
  Outcome<std::vector<desktop::DeviceAccountSummary>> list_accounts() const;
  Outcome<LocalApplicationIdentity> describe_caller() const;
  Outcome<FirstNativeKeysteadHostUserPresenceAssertion> first_native_keystead_host_presence(
      const FirstNativeKeysteadHostPresenceRequest& request) const override;
  Outcome<KeysteadHostPresenceEnrollmentDescriptor> initialize_keystead_host_presence_enrollment() const;
  Outcome<KeysteadHostPresenceEnrollmentPreparation> prepare_keystead_host_presence_enrollment(
      const KeysteadHostPresenceEnrollmentPreparationRequest& request) const;
  Outcome<void> commit_keystead_host_presence_enrollment(const KeysteadHostPresenceEnrollmentCommitRequest& request) const;
  Outcome<FreshIdentityCredentialSlotRecord> describe_fresh_identity_credential_slot(std::string_view now) const;
  Outcome<FreshIdentityCredentialSlotRecord> prepare_fresh_identity_credential_slot(
      std::string_view expected_active_app_instance_id, std::string_view candidate_app_instance_id,
      std::string_view now, std::string_view expires_at) const;
  Outcome<FreshIdentityCredentialSlotRecord> close_fresh_identity_old_access(
      std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
      std::string_view closure_operation_id, const ActorLifecycleReceipt& receipt, std::string_view now) const;
  Outcome<FreshIdentityCredentialSlotRecord> activate_fresh_identity_credential_slot(
      std::string_view expected_old_app_instance_id, std::string_view candidate_app_instance_id,
      std::string_view closure_operation_id, std::string_view now) const;
  Outcome<AccountBootstrapDisposition> bootstrap_disposition(std::string_view preferred_source_application_id) const;
  Outcome<LocalBootstrapRequest> begin_bootstrap(std::string_view device_account_id, std::string_view target_public_key,
                                                 std::string_view challenge_hash,
                                                 const std::vector<std::string>& runtime_families,
                                                 std::string_view now, std::string_view expires_at) const;
  Outcome<void> reject_bootstrap(std::string_view local_request_id, std::string_view now) const;
  Outcome<desktop::AccountBootstrapDelivery> deliver_ready_bootstrap(std::string_view now) const;
  Outcome<void> synchronize_actor_account(const desktop::ActorAccountSyncAssertion& assertion) const;

 private:
  friend Result<AccountServiceClient, std::string> validate_account_service_client(
      std::string pipe_name, std::string installation_identity, std::string executable_path,
      std::string executable_sha256, std::string server_nonce);
  AccountServiceClient() = default;

  std::string pipe_name_;
  std::string installation_identity_;
  std::string executable_path_;
  std::string executable_sha256_;
  std::string server_nonce_;
  AccountServiceBounds bounds_;
};

// "account-service Windows identity policy is invalid" unless the pipe name
// has the account-service prefix (and at least 38 bytes), the installation
// identity is not empty, the path is absolute, the digest is 64 hex digits
// of either case and the server nonce a bounded identifier of at most 128.
Result<AccountServiceClient, std::string> validate_account_service_client(std::string pipe_name,
                                                                          std::string installation_identity,
                                                                          std::string executable_path,
                                                                          std::string executable_sha256,
                                                                          std::string server_nonce);

// The request as a sorted JSON value: `operation`, and `payload` for the
// operations that carry fields.
json::Read<json::Value> serialize_account_service_request(const AccountServiceRequest& request);

// The request's text as it goes into the envelope: that value, screened for
// secret-bearing keys and written compact.
Result<std::string, services::CoreError> write_account_service_request(const AccountServiceRequest& request);

// The screened response value as one of the twelve result kinds: an object
// with `result` and `payload`, or the array [result, payload].
json::Read<AccountServiceResponse> read_account_service_response(json::Value&& response);

// The answer's text to the request with that nonce: envelope and binding,
// the response screened for secret-bearing keys, then read as its kind.
Result<AccountServiceResponse, services::CoreError> read_account_service_answer(const AccountServiceClient& client,
                                                                                std::string_view text,
                                                                                std::string_view request_nonce);

// One request, one answer: write, screen, round trip, screen, read.
Result<AccountServiceResponse, services::CoreError> send_account_service_request(const AccountServiceClient& client,
                                                                                 const AccountServiceRequest& request);

}  // namespace quillmarsh::account_service
