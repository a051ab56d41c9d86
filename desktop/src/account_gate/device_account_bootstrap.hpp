#pragma once

// Connecting this app instance to a device account the account service
// already holds, without a browser: the request for the sibling application
// to approve, and the ready grant turned into a session of this application.

#include <string>

#include "base/json/record.hpp"
#include "core/account_service/records.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kSelectOneAlignedAccount =
    "Select one aligned Device Account before connecting Quillmarsh.";
inline constexpr std::string_view kWaitingForSibling = "waiting_for_chatterly";
inline constexpr std::string_view kSessionReady = "session_ready";
// How long a new bootstrap request stays open, in seconds.
inline constexpr std::int64_t kBootstrapRequestLifetimeSeconds = 300;

struct RequestStateView {
  std::string requestId;
  std::string state;
  friend bool operator==(const RequestStateView&, const RequestStateView&) = default;
};

inline const auto kRequestStateView = json::record<RequestStateView>(
    "RequestStateView", json::field("requestId", &RequestStateView::requestId),
    json::field("state", &RequestStateView::state));

struct PendingDeviceAccountBootstrapView {
  std::string requestId;
  std::string appName;
  std::string deviceAccountId;
  std::string expiresAt;
  std::string state;
  friend bool operator==(const PendingDeviceAccountBootstrapView&, const PendingDeviceAccountBootstrapView&) = default;
};

inline const auto kPendingDeviceAccountBootstrapView = json::record<PendingDeviceAccountBootstrapView>(
    "PendingDeviceAccountBootstrapView", json::field("requestId", &PendingDeviceAccountBootstrapView::requestId),
    json::field("appName", &PendingDeviceAccountBootstrapView::appName),
    json::field("deviceAccountId", &PendingDeviceAccountBootstrapView::deviceAccountId),
    json::field("expiresAt", &PendingDeviceAccountBootstrapView::expiresAt),
    json::field("state", &PendingDeviceAccountBootstrapView::state));

// One row of the pending-bootstraps list; "Chatterly" only for the sibling's
// exact identifier.
PendingDeviceAccountBootstrapView pending_device_account_bootstrap_row(
    const account_service::LocalBootstrapRequest& request);

}  // namespace quillmarsh::desktop
