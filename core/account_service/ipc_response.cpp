/*
 * Turns the outcome of an account service request into the reply that goes out. write_reply calls
 * write_reply_text for the JSON envelope, which calls write_ipc_response when the outcome holds a
 * response and writes an error code otherwise. PayloadWriter then picks the JSON descriptor that
 * fits the variant's alternative. Two tables tie this together: kResultNames follows the
 * alternatives of IpcResponse, and kResultOfOperation maps a request's index to a place in that
 * same order. Reordering either variant therefore means reordering the tables with it.
 */
#include <array>

#include "base/json/writer.hpp"
#include "core/account_service/ipc.hpp"

namespace quillmarsh::account_service {

namespace {

// Position is the key: entry i names alternative i of IpcResponse. The array takes its size from
// the variant, so a surplus name fails to compile, but a missing one leaves an empty name at the
// end without any error.
constexpr std::array<std::string_view, std::variant_size_v<IpcResponse>> kResultNames = {
    "protocol",
    "accounts",
    "migration_accounts",
    "bootstrap_disposition",
    "caller",
    "first_native_keystead_host_presence",
    "keystead_host_presence_enrollment_descriptor",
    "keystead_host_presence_enrollment_preparation",
    "fresh_identity_credential_slot",
    "bootstrap_request",
    "bootstrap_requests",
    "bootstrap_delivery",
    "updated",
};

// The result kind of each operation, by operation number.
constexpr std::array<std::size_t, kOperationCount> kResultOfOperation = {
    0,   // negotiate -> protocol
    1,   // list_accounts -> accounts
    2,   // list_migration_accounts -> migration_accounts
    3,   // bootstrap_disposition
    4,   // describe_caller -> caller
    5,   // first_native_keystead_host_presence
    6,   // describe_keystead_host_presence_enrollment -> descriptor
    6,   // initialize_keystead_host_presence_enrollment -> descriptor
    7,   // prepare_keystead_host_presence_enrollment -> preparation
    12,  // commit_keystead_host_presence_enrollment -> updated
    12,  // revoke_keystead_host_presence_enrollment -> updated
    8,   // describe_fresh_identity_credential_slot
    8,   // prepare_fresh_identity_credential_slot
    8,   // close_fresh_identity_old_access
    8,   // activate_fresh_identity_credential_slot
    9,   // begin_bootstrap -> bootstrap_request
    10,  // list_pending_bootstraps -> bootstrap_requests
    12,  // reject_bootstrap -> updated
    12,  // record_bootstrap_delivery -> updated
    11,  // deliver_ready_bootstrap -> bootstrap_delivery
    12,  // select_account -> updated
    11,  // deliver_bootstrap -> bootstrap_delivery
    12,  // logout_app -> updated
    12,  // synchronize_actor_account -> updated
    12,  // remove_device_account -> updated
};

// Writes a JSON array by hand, one descriptor text per element. Two elements give [a,b] and an
// empty list gives [], never null.
template <class T>
void write_list(std::string& out, const json::RecordDesc<T>& desc, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each element but the first, so no trailing comma can arise.
    if (i != 0) out += ',';
    out += json::write_text(desc, list[i]);
  }
  out += ']';
}

// One overload per payload type lets std::visit choose at compile time; an alternative that no
// overload accepts stops the build. The struct holds a reference, so the string has to outlive the
// writer.
struct PayloadWriter {
  std::string& out;
  void operator()(const AccountServiceProtocol& p) const { out += json::write_text(kAccountServiceProtocol, p); }
  void operator()(const std::vector<DeviceAccountRecord>& l) const { write_list(out, kDeviceAccountRecord, l); }
  void operator()(const std::vector<MigrationAccountHint>& l) const { write_list(out, kMigrationAccountHint, l); }
  void operator()(const AccountBootstrapDisposition& r) const {
    out += json::write_text(kAccountBootstrapDisposition, r);
  }
  void operator()(const LocalApplicationIdentity& r) const { out += json::write_text(kLocalApplicationIdentity, r); }
  void operator()(const FirstNativeKeysteadHostPresenceOutcome& r) const {
    out += json::write_text(kFirstNativeKeysteadHostPresenceOutcome, r);
  }
  void operator()(const KeysteadHostPresenceEnrollmentDescriptor& r) const {
    out += json::write_text(kKeysteadHostPresenceEnrollmentDescriptor, r);
  }
  void operator()(const KeysteadHostPresenceEnrollmentPreparation& r) const {
    out += json::write_text(kKeysteadHostPresenceEnrollmentPreparation, r);
  }
  void operator()(const FreshIdentityCredentialSlotRecord& r) const {
    out += json::write_text(kFreshIdentityCredentialSlotRecord, r);
  }
  void operator()(const LocalBootstrapRequest& r) const { out += json::write_text(kLocalBootstrapRequest, r); }
  void operator()(const std::vector<LocalBootstrapRequest>& l) const { write_list(out, kLocalBootstrapRequest, l); }
  void operator()(const BootstrapDelivery& r) const { out += json::write_text(kBootstrapDelivery, r); }
  // Needed because std::visit must be callable with every alternative, although write_ipc_response
  // tests for Updated first and does not visit it.
  void operator()(const Updated&) const {}
};

}  // namespace

const json::RecordDesc<AccountServiceProtocol> kAccountServiceProtocol = json::record<AccountServiceProtocol>(
    "AccountServiceProtocol", json::field("contract", &AccountServiceProtocol::contract),
    json::field("protocolVersion", &AccountServiceProtocol::protocolVersion),
    json::field("minimumClientVersion", &AccountServiceProtocol::minimumClientVersion),
    json::field("registryContract", &AccountServiceProtocol::registryContract),
    json::field("capabilities", &AccountServiceProtocol::capabilities),
    json::field("keysteadPosture", &AccountServiceProtocol::keysteadPosture));

// The static is built on the first call and shared afterwards, so the returned reference stays
// valid for later callers. The initialisers are positional, and kProtocolVersion fills two
// neighbouring places.
const AccountServiceProtocol& describe_account_service_protocol() {
  static const AccountServiceProtocol protocol{
      "quillmarsh.desktop.account-service.ipc.v3",
      kProtocolVersion,
      kProtocolVersion,
      "quillmarsh.device-account.registry-record.v3",
      {"account_discovery", "account_selection", "actor_signed_account_synchronization",
       "transactional_vault_migration_and_repair", "app_bootstrap_delivery", "app_bootstrap_coordination",
       "app_logout", "device_account_removal", "first_native_keystead_host_presence_status",
       "keystead_host_presence_enrollment_protocol", "fresh_identity_logical_credential_slot"},
      "not_keystead_host",
  };
  return protocol;
}

std::string_view result_name(std::size_t index) noexcept {
  // The bounds test also covers std::variant_npos, the index of a valueless variant, which yields
  // an empty name instead of a read past the table.
  return index < kResultNames.size() ? kResultNames[index] : std::string_view{};
}
std::string_view result_name(const IpcResponse& response) noexcept { return result_name(response.index()); }

// Gives the result kind an operation should answer with, comparable to IpcResponse::index(). For
// example, request index 9 gives 12, which result_name turns into "updated". There is no bounds
// test here, so the request must hold a value.
std::size_t result_kind_of(const IpcRequest& request) noexcept { return kResultOfOperation[request.index()]; }

void write_ipc_response(std::string& out, const IpcResponse& response) {
  out += "{\"result\":";
  json::write_string(out, result_name(response));
  // Updated carries no data, so its payload key is left out altogether: {"result":"updated"}. An
  // empty account list still has one: {"result":"accounts","payload":[]}.
  if (!std::holds_alternative<Updated>(response)) {
    out += ",\"payload\":";
    std::visit(PayloadWriter{out}, response);
  }
  out += '}';
}

std::string write_reply_text(std::string_view installation_identity, std::string_view server_nonce,
                             std::string_view request_nonce, const ReplyOutcome& outcome) {
  std::string out = "{\"contract\":";
  json::write_string(out, kEnvelopeContract);
  out += ",\"installationIdentity\":";
  json::write_string(out, installation_identity);
  out += ",\"serverNonce\":";
  json::write_string(out, server_nonce);
  out += ",\"requestNonce\":";
  json::write_string(out, request_nonce);
  // Exactly one of response and error follows the four envelope keys. When the outcome is no
  // IpcResponse, std::get expects an AccountServiceError and throws for anything else.
  if (const auto* response = std::get_if<IpcResponse>(&outcome)) {
    out += ",\"response\":";
    write_ipc_response(out, *response);
  } else {
    out += ",\"error\":";
    json::write_string(out, account_service_error_code(std::get<AccountServiceError>(outcome)));
  }
  out += '}';
  return out;
}

std::vector<std::uint8_t> write_reply(std::string_view installation_identity, std::string_view server_nonce,
                                      std::string_view request_nonce, const ReplyOutcome& outcome) {
  const std::string text = write_reply_text(installation_identity, server_nonce, request_nonce, outcome);
  // Counts the bytes of the JSON text, not its characters, and leaves out the four bytes of the
  // prefix itself.
  const auto n = static_cast<std::uint32_t>(text.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(text.size() + 4);
  // Writes the length lowest byte first, whatever the byte order of the machine. A text of 300
  // bytes gets the prefix 44, 1, 0, 0, since 300 is 1 * 256 + 44, and the whole frame is 304 bytes
  // long.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

}  // namespace quillmarsh::account_service
