#pragma once

// How a command learns who is calling and which account this installation
// is connected to: the caller as the account service verified it, the
// stored linked session of exactly that app instance, the three words of the
// connection status, and the chooser of the device accounts that may be used
// here. Every call asks the account service and the credential store afresh;
// the page never supplies an identity.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/account_service/client.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/actor_client.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/linked_session.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kOwnApplicationId = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kSiblingApplicationId = "com.tarnwick.desktop.chatterly";
inline constexpr std::string_view kNotQuillmarsh = "The OS-verified application is not Quillmarsh.";
inline constexpr std::string_view kUnexpectedAccountServiceResponse =
    "desktop account service returned an unexpected response";
inline constexpr std::string_view kRefreshUnavailable =
    "The original native account credential is unavailable. Refresh cannot create a replacement account.";

// ---- the caller -----------------------------------------------------------------

Outcome<account_service::AccountServiceClient> connect_account_service(const DesktopServices& services);
// A negotiated client: connect, then the protocol exchange.
Outcome<account_service::AccountServiceClient> negotiated_account_service(const DesktopServices& services);
Outcome<account_service::LocalApplicationIdentity> describe_calling_application(const DesktopServices& services);
Outcome<services::VerifiedApplicationIdentity> require_own_application_identity(
    const account_service::LocalApplicationIdentity& caller);

// The caller as the account service sees it, and the identity verified as
// this application's.
struct CallingApplication {
  account_service::LocalApplicationIdentity local;
  services::VerifiedApplicationIdentity verified;
};
Outcome<CallingApplication> identify_calling_application(const DesktopServices& services);

// The device accounts the account service holds.
Outcome<std::vector<account_service::desktop::DeviceAccountSummary>> list_device_accounts(
    const account_service::AccountServiceClient& client);

// ---- the stored session -----------------------------------------------------------

Outcome<custody::CredentialStore> require_credential_store(const DesktopServices& services);

// The current linked session of the caller's app instance.
Outcome<session::DesktopLinkedSession> load_linked_actor_session(const DesktopServices& services);
// A session of this program's own device-native sign-in on a platform the
// desktop serves; any other is refused with one sentence, whichever
// operation asked.
Outcome<void> require_device_native_session(const session::DesktopLinkedSession& session);
// The stored session of the caller's app instance, expired or not, when a
// device-native refresh could replace it; otherwise the refresh sentence.
Outcome<session::DesktopLinkedSession> open_refresh_bootstrap_session(const DesktopServices& services);
// The caller's session with the authentication service, read twice from the
// store and required to be the same both times.
Outcome<session::InstalledUserauthSession> open_userauth_bootstrap_session(const DesktopServices& services);
// The caller's gateway client; no stored session is read.
Outcome<gateway::GatewayClient> open_own_gateway_client(const DesktopServices& services);

// ---- the words the page shows ------------------------------------------------------

struct DesktopConnectionStatusView {
  std::string state;
  std::string accountLabel;
  std::string accountPosture;
  friend bool operator==(const DesktopConnectionStatusView&, const DesktopConnectionStatusView&) = default;
};

inline const auto kDesktopConnectionStatusView = json::record<DesktopConnectionStatusView>(
    "DesktopConnectionStatusView", json::field("state", &DesktopConnectionStatusView::state),
    json::field("accountLabel", &DesktopConnectionStatusView::accountLabel),
    json::field("accountPosture", &DesktopConnectionStatusView::accountPosture));

DesktopConnectionStatusView describe_account_connection(const session::DesktopLinkedSession& session);

// Where the caller's account connection stands, read from the account
// service and the stored session each time.
Outcome<DesktopConnectionStatusView> resolve_desktop_connection_status(const DesktopServices& services);

// "reauthentication_required" when exactly one account is selected and
// aligned, else "account_choice_required".
std::string_view account_attention_status(const std::vector<account_service::desktop::DeviceAccountSummary>& accounts);

// The view of an installation without a usable session, from the account
// service's bootstrap disposition.
DesktopConnectionStatusView disconnected_status_view(const account_service::AccountBootstrapDisposition& disposition);

struct DeviceAccountChoice {
  std::string deviceAccountId;
  std::string label;
  std::optional<std::string> detail;
  bool selected = false;
  bool defaultAccount = false;
  friend bool operator==(const DeviceAccountChoice&, const DeviceAccountChoice&) = default;
};

inline const auto kDeviceAccountChoice = json::record<DeviceAccountChoice>(
    "DeviceAccountChoice", json::field("deviceAccountId", &DeviceAccountChoice::deviceAccountId),
    json::field("label", &DeviceAccountChoice::label), json::optional("detail", &DeviceAccountChoice::detail).write_null(),
    json::field("selected", &DeviceAccountChoice::selected),
    json::field("defaultAccount", &DeviceAccountChoice::defaultAccount));

inline constexpr std::size_t kDeviceAccountChoiceBound = 32;

// The aligned accounts as chooser rows, sorted by label and then id.
Outcome<std::vector<DeviceAccountChoice>> device_account_choices(
    const std::vector<account_service::desktop::DeviceAccountSummary>& accounts);

}  // namespace quillmarsh::desktop
