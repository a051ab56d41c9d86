#pragma once

// Small rules of the shared core that several features build on: picking the
// one selected device account for an authenticated actor session (and for a
// device-native session), the reference check and digest helper of the
// device-transfer carrier frames, and the replay test of the activation
// queue.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/crypto/hash.hpp"
#include "base/text/identifiers.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::installation {

using services::CoreError;
using services::CoreErrorKind;

inline constexpr std::string_view kDeviceAccountRegistryContract = "quillmarsh.device-account.registry-record.v3";

namespace detail {
// The session and the one selected account agree (the third case).
template <class Account>
bool selected_account_matches(const Account& account, std::string_view registration_id,
                              std::string_view account_space_id, std::uint64_t revision) {
  return is_valid_account_space_id(account_space_id) && revision != 0 &&
         account.contract == kDeviceAccountRegistryContract && account.alignmentState == "aligned" &&
         is_valid_account_space_id(account.actorAccountSpaceId) && account.actorRegistrationId == registration_id &&
         account.actorAccountSpaceId == account_space_id && account.actorAccountSpaceRevision == revision;
}
}  // namespace detail

// The one account marked selected, checked against the session. `Account`
// is the desktop's device account summary (members contract,
// actorRegistrationId, actorAccountSpaceId, actorAccountSpaceRevision,
// selected, alignmentState). Failures are account-service core errors:
// "no device account is selected", "multiple device accounts are selected",
// "the selected device account does not match the authenticated actor
// session".
template <class Account>
Result<const Account*, CoreError> require_selected_device_account(const std::vector<Account>& accounts,
                                                                  std::string_view registration_id,
                                                                  std::string_view account_space_id,
                                                                  std::uint64_t revision) {
  const Account* chosen = nullptr;
  std::size_t count = 0;
  for (const auto& account : accounts) {
    if (!account.selected) continue;
    if (count++ == 0) chosen = &account;
  }
  if (count == 0) return unexpected(CoreError::account_service_request_failed("no device account is selected"));
  if (count > 1) return unexpected(CoreError::account_service_request_failed("multiple device accounts are selected"));
  if (!detail::selected_account_matches(*chosen, registration_id, account_space_id, revision)) {
    return unexpected(CoreError::account_service_request_failed(
        "the selected device account does not match the authenticated actor session"));
  }
  return chosen;
}

// An empty list gives no account and no error.
template <class Account>
Result<const Account*, CoreError> find_selected_device_account(const std::vector<Account>& accounts,
                                                               std::string_view registration_id,
                                                               std::string_view account_space_id,
                                                               std::uint64_t revision) {
  if (accounts.empty()) return static_cast<const Account*>(nullptr);
  return require_selected_device_account(accounts, registration_id, account_space_id, revision);
}

// For a device-native session: the first selected account, held to the
// session's registration with that account's own account space and
// revision. `Session` has authProvider and actorRegistrationId. A session
// of another provider, or a list without a selected account, fails with the
// stored-session error; an empty list gives no account.
template <class Account, class Session>
Result<std::optional<Account>, CoreError> select_session_device_account(const std::vector<Account>& accounts,
                                                                        const Session& session) {
  if (session.authProvider != "device_native") return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  if (accounts.empty()) return std::optional<Account>{};
  const Account* first = nullptr;
  for (const auto& account : accounts) {
    if (account.selected) {
      first = &account;
      break;
    }
  }
  if (first == nullptr) return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  auto chosen = require_selected_device_account(accounts, session.actorRegistrationId, first->actorAccountSpaceId,
                                                first->actorAccountSpaceRevision);
  if (!chosen) return unexpected(chosen.error());
  return std::optional<Account>(**chosen);
}

// The device account of a fresh identity's candidate. The account service
// learns the candidate's account only at the switch; until then the one it
// selects is the active identity's, of another registration, and the
// candidate has none. An account of the candidate's own registration, no
// selection, or several selected are judged as for any device-native session.
template <class Account, class Session>
Result<std::optional<Account>, CoreError> select_fresh_identity_candidate_device_account(
    const std::vector<Account>& accounts, const Session& candidate) {
  if (candidate.authProvider != "device_native") return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  const Account* selected = nullptr;
  std::size_t count = 0;
  for (const auto& account : accounts) {
    if (!account.selected) continue;
    if (count++ == 0) selected = &account;
  }
  if (count == 1 && selected->actorRegistrationId != candidate.actorRegistrationId) return std::optional<Account>{};
  return select_session_device_account(accounts, candidate);
}

enum class CarrierFamily { transfer, replica };

// Transfer: kind "envelope" or "invitation", 12 to 256 bytes, "kri_" or
// "krt_" then letters, digits, '_' and '-'. Replica: kind "approval" or
// "candidate", "rpcf_" then 32 lower-case hex digits.
bool is_valid_carrier_reference(CarrierFamily family, std::string_view reference, std::string_view kind);

// 64 lower-case hex digits of the SHA-256 of the bytes.
std::string sha256_bytes(crypto::Bytes bytes);

inline std::string_view transfer_frame_encoding_error() { return "device transfer frame encoding is invalid"; }

// Whether the (delivery id, request id) pair is already in the queue of
// delivered foreground activations.
bool activation_already_delivered(const std::deque<std::pair<std::string, std::string>>& delivered,
                                  std::string_view delivery_id, std::string_view request_id);

}  // namespace quillmarsh::installation
