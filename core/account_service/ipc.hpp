#pragma once

// The account-service pipe protocol: one framed request envelope from the
// client, one framed reply envelope from the service, per connection.
//
// A frame is a 4-byte little-endian body length (1 to 1 MiB) followed by the
// body, one compact JSON text. The request envelope names its contract, binds
// itself to the installation (installation identity and server nonce),
// carries the client's request nonce and one `IpcRequest`; the reply carries
// the service's own identity and nonce, the echoed request nonce, and either
// an `IpcResponse` or an error code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/account_service/account_service_error.hpp"
#include "core/account_service/records.hpp"
#include "quillmarsh/platform/key_guard.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kEnvelopeContract = "quillmarsh.desktop.account-service.windows-ipc-envelope.v1";
inline constexpr std::size_t kMaxRequestBody = 1048576;
inline constexpr std::size_t kMaxRequestNonce = 96;
inline constexpr std::uint16_t kProtocolVersion = 3;

// ---- requests ---------------------------------------------------------------

struct Negotiate {
  std::uint16_t minimumVersion = 0;
  std::uint16_t maximumVersion = 0;
  friend bool operator==(const Negotiate&, const Negotiate&) = default;
};
struct ListAccounts {
  friend bool operator==(const ListAccounts&, const ListAccounts&) = default;
};
struct ListMigrationAccounts {
  friend bool operator==(const ListMigrationAccounts&, const ListMigrationAccounts&) = default;
};
struct BootstrapDisposition {
  std::string preferredSourceApplicationId;
  friend bool operator==(const BootstrapDisposition&, const BootstrapDisposition&) = default;
};
struct DescribeCaller {
  friend bool operator==(const DescribeCaller&, const DescribeCaller&) = default;
};
struct FirstNativeKeysteadHostPresence {
  FirstNativeKeysteadHostPresenceRequest request;
  friend bool operator==(const FirstNativeKeysteadHostPresence&, const FirstNativeKeysteadHostPresence&) = default;
};
struct DescribeKeysteadHostPresenceEnrollment {
  friend bool operator==(const DescribeKeysteadHostPresenceEnrollment&,
                         const DescribeKeysteadHostPresenceEnrollment&) = default;
};
struct InitializeKeysteadHostPresenceEnrollment {
  friend bool operator==(const InitializeKeysteadHostPresenceEnrollment&,
                         const InitializeKeysteadHostPresenceEnrollment&) = default;
};
struct PrepareKeysteadHostPresenceEnrollment {
  KeysteadHostPresenceEnrollmentPreparationRequest request;
  friend bool operator==(const PrepareKeysteadHostPresenceEnrollment&,
                         const PrepareKeysteadHostPresenceEnrollment&) = default;
};
struct CommitKeysteadHostPresenceEnrollment {
  KeysteadHostPresenceEnrollmentCommitRequest request;
  friend bool operator==(const CommitKeysteadHostPresenceEnrollment&,
                         const CommitKeysteadHostPresenceEnrollment&) = default;
};
struct RevokeKeysteadHostPresenceEnrollment {
  KeysteadHostPresenceEnrollmentRevocationRequest request;
  friend bool operator==(const RevokeKeysteadHostPresenceEnrollment&,
                         const RevokeKeysteadHostPresenceEnrollment&) = default;
};
struct DescribeFreshIdentityCredentialSlot {
  std::string now;
  friend bool operator==(const DescribeFreshIdentityCredentialSlot&,
                         const DescribeFreshIdentityCredentialSlot&) = default;
};
struct PrepareFreshIdentityCredentialSlot {
  std::string expectedActiveAppInstanceId;
  std::string candidateAppInstanceId;
  std::string now;
  std::string expiresAt;
  friend bool operator==(const PrepareFreshIdentityCredentialSlot&, const PrepareFreshIdentityCredentialSlot&) = default;
};
struct CloseFreshIdentityOldAccess {
  std::string expectedOldAppInstanceId;
  std::string candidateAppInstanceId;
  std::string closureOperationId;
  ActorLifecycleReceipt receipt;
  std::string now;
  friend bool operator==(const CloseFreshIdentityOldAccess&, const CloseFreshIdentityOldAccess&) = default;
};
struct ActivateFreshIdentityCredentialSlot {
  std::string expectedOldAppInstanceId;
  std::string candidateAppInstanceId;
  std::string closureOperationId;
  std::string now;
  friend bool operator==(const ActivateFreshIdentityCredentialSlot&,
                         const ActivateFreshIdentityCredentialSlot&) = default;
};
struct BeginBootstrap {
  std::string deviceAccountId;
  std::string targetPublicKey;
  std::string challengeHash;
  std::vector<std::string> runtimeFamilies;
  std::string now;
  std::string expiresAt;
  friend bool operator==(const BeginBootstrap&, const BeginBootstrap&) = default;
};
struct ListPendingBootstraps {
  std::string now;
  friend bool operator==(const ListPendingBootstraps&, const ListPendingBootstraps&) = default;
};
struct RejectBootstrap {
  std::string localRequestId;
  std::string now;
  friend bool operator==(const RejectBootstrap&, const RejectBootstrap&) = default;
};
struct RecordBootstrapDelivery {
  std::string localRequestId;
  BootstrapDelivery delivery;
  friend bool operator==(const RecordBootstrapDelivery&, const RecordBootstrapDelivery&) = default;
};
struct DeliverReadyBootstrap {
  std::string now;
  friend bool operator==(const DeliverReadyBootstrap&, const DeliverReadyBootstrap&) = default;
};
struct SelectAccount {
  std::string deviceAccountId;
  std::string now;
  friend bool operator==(const SelectAccount&, const SelectAccount&) = default;
};
struct DeliverBootstrap {
  std::string grantId;
  std::string now;
  friend bool operator==(const DeliverBootstrap&, const DeliverBootstrap&) = default;
};
struct LogoutApp {
  std::string deviceAccountId;
  std::string now;
  friend bool operator==(const LogoutApp&, const LogoutApp&) = default;
};
struct SynchronizeActorAccount {
  ActorAccountSyncAssertion assertion;
  friend bool operator==(const SynchronizeActorAccount&, const SynchronizeActorAccount&) = default;
};
struct RemoveDeviceAccount {
  ActorLifecycleReceipt receipt;
  std::string now;
  friend bool operator==(const RemoveDeviceAccount&, const RemoveDeviceAccount&) = default;
};

// The 25 operations, in declaration order: the variant's index is the
// operation's number in the operation table.
using IpcRequest =
    std::variant<Negotiate, ListAccounts, ListMigrationAccounts, BootstrapDisposition, DescribeCaller,
                 FirstNativeKeysteadHostPresence, DescribeKeysteadHostPresenceEnrollment,
                 InitializeKeysteadHostPresenceEnrollment, PrepareKeysteadHostPresenceEnrollment,
                 CommitKeysteadHostPresenceEnrollment, RevokeKeysteadHostPresenceEnrollment,
                 DescribeFreshIdentityCredentialSlot, PrepareFreshIdentityCredentialSlot, CloseFreshIdentityOldAccess,
                 ActivateFreshIdentityCredentialSlot, BeginBootstrap, ListPendingBootstraps, RejectBootstrap,
                 RecordBootstrapDelivery, DeliverReadyBootstrap, SelectAccount, DeliverBootstrap, LogoutApp,
                 SynchronizeActorAccount, RemoveDeviceAccount>;

// ---- waiting ----------------------------------------------------------------
//
// The service carries out one operation at a time, while its callers wait
// for their answers with a bound of their own. A request is either answered
// within its caller's wait or not carried out at all: the service starts a
// request only while its caller still waits (its connection open) and within
// kRequestStartWait of its connection's coming (when the service took the
// connection, or, for the one the system holds while every place is taken,
// when the service saw it waiting), and otherwise refuses it unstarted (the
// vault-busy code). A connect is refused only while every place (a worker's
// or a waiting one) is taken, and the caller then connects again within its
// own wait. Requests have their turns in the order their connections were
// made, however late each was sent or read (a connection whose request is
// not yet read holds up those made after it, until the service's read bound
// from its own coming at most, however long it waited for a worker); an
// operation once started runs to its end and is answered, and
// its caller's wait covers the start wait, the operation's own time and,
// for an operation that asks the person, the person's approval.

// How long a request may wait for its turn before it is refused unstarted.
inline constexpr std::chrono::milliseconds kRequestStartWait{20000};
// How long a caller waits for its answer: any operation, and (on top of
// that) an operation that asks the person, so that its whole wait is the one
// the key guard's longest approval bound is measured against: the approval
// and a little room for the key use and the service's record.
inline constexpr std::chrono::milliseconds kRequestAnswerWait{30000};
inline constexpr std::chrono::milliseconds kApprovalAnswerWait =
    std::chrono::milliseconds(platform::kPresenceOperationWait.wait) - kRequestAnswerWait;
static_assert(kRequestStartWait + std::chrono::milliseconds(5000) <= kRequestAnswerWait,
              "an operation started at the end of its start wait is answered within its caller's wait");
static_assert(kRequestStartWait + std::chrono::milliseconds(10000) <= platform::kPresenceOperationWait.ownWork,
              "the start wait and the key use are the room the key guard's bound leaves an operation");

// Whether an operation asks the person (its key use needs an approval): a
// first-native host presence assertion and a presence enrollment's
// preparation.
bool asks_the_person(const IpcRequest& request) noexcept;

// Whether an operation carries a `payload` (the ones whose request has
// fields).
bool operation_has_payload(const IpcRequest& request) noexcept;

// The wire name of an operation ("negotiate", "list_accounts", ...).
std::string_view operation_name(const IpcRequest& request) noexcept;
std::string_view operation_name(std::size_t index) noexcept;
inline constexpr std::size_t kOperationCount = std::variant_size_v<IpcRequest>;

// The request value at the reader's cursor (the value of the envelope's
// `request` member). Accepts the object form with `operation` and `payload`
// in either order (a payload before its operation is held, then read as the
// operation's record) and the two-element array form; refuses everything
// else.
json::Read<IpcRequest> decode_ipc_request(json::TextReader& r);

// The request as compact JSON in the form the desktop writes: `operation`
// first, `payload` second, no payload for the operations without one.
std::string write_ipc_request(const IpcRequest& request);

struct WindowsIpcRequestEnvelope {
  std::string contract;
  std::string installationIdentity;
  std::string serverNonce;
  std::string requestNonce;
  IpcRequest request;
  friend bool operator==(const WindowsIpcRequestEnvelope&, const WindowsIpcRequestEnvelope&) = default;
};

// The envelope at the reader's cursor, object or array form.
json::Read<WindowsIpcRequestEnvelope> deserialize_windows_ipc_request_envelope(json::TextReader& r);
// A whole frame body as exactly one envelope: at most 127 nested levels,
// only whitespace after it.
json::Read<WindowsIpcRequestEnvelope> read_request_envelope(std::string_view body);
std::string write_request_envelope(const WindowsIpcRequestEnvelope& envelope);

// ---- responses --------------------------------------------------------------

struct AccountServiceProtocol {
  std::string contract;
  std::uint16_t protocolVersion = 0;
  std::uint16_t minimumClientVersion = 0;
  std::string registryContract;
  std::vector<std::string> capabilities;
  std::string keysteadPosture;
  friend bool operator==(const AccountServiceProtocol&, const AccountServiceProtocol&) = default;
};
extern const json::RecordDesc<AccountServiceProtocol> kAccountServiceProtocol;

// The one protocol descriptor the service speaks.
const AccountServiceProtocol& describe_account_service_protocol();

struct Updated {
  friend bool operator==(const Updated&, const Updated&) = default;
};

// The 13 result kinds, in declaration order.
using IpcResponse =
    std::variant<AccountServiceProtocol, std::vector<DeviceAccountRecord>, std::vector<MigrationAccountHint>,
                 AccountBootstrapDisposition, LocalApplicationIdentity, FirstNativeKeysteadHostPresenceOutcome,
                 KeysteadHostPresenceEnrollmentDescriptor, KeysteadHostPresenceEnrollmentPreparation,
                 FreshIdentityCredentialSlotRecord, LocalBootstrapRequest, std::vector<LocalBootstrapRequest>,
                 BootstrapDelivery, Updated>;

// "protocol", "accounts", ... "updated".
std::string_view result_name(const IpcResponse& response) noexcept;
std::string_view result_name(std::size_t index) noexcept;

// The result kind an operation answers with (its index in IpcResponse).
std::size_t result_kind_of(const IpcRequest& request) noexcept;

// Appends {"result":name,"payload":record} ({"result":"updated"} alone).
void write_ipc_response(std::string& out, const IpcResponse& response);

// One reply frame: the 4-byte little-endian length, then the compact reply
// envelope: contract, the service's installation identity and server nonce,
// the request nonce (empty when the request failed before an operation), and
// `response` on success or `error` with the case's code on failure.
using ReplyOutcome = std::variant<IpcResponse, AccountServiceError>;
std::vector<std::uint8_t> write_reply(std::string_view installation_identity, std::string_view server_nonce,
                                      std::string_view request_nonce, const ReplyOutcome& outcome);
// The reply envelope's JSON text alone.
std::string write_reply_text(std::string_view installation_identity, std::string_view server_nonce,
                             std::string_view request_nonce, const ReplyOutcome& outcome);

}  // namespace quillmarsh::account_service
