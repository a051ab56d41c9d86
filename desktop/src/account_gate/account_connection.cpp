/*
 * Answers the account gate's questions about who is calling, which session is stored, which device
 * accounts may be offered and which words describe the connection. Access builds up in layers: a
 * client is connected, then negotiated, then asked to describe the caller, and the stored session
 * or gateway key is opened only for a caller whose application id is this program's own. Failures
 * of the core libraries leave here as plain sentences, so callers of these functions no longer see
 * an error kind. The functions keep no state between calls; what persists is reached through the
 * hooks in DesktopServices. The view builders at the end work purely on values already fetched.
 */
#include "desktop/src/account_gate/account_connection.hpp"

#include <algorithm>

#include "base/json/reader.hpp"
#include "core/session/installed_actor_session.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/session_refresh.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kAligned = "aligned";
constexpr std::string_view kAccountLabel = "Unified Quillmarsh account";
// Both limits are compared with size(), so they count UTF-8 bytes, not characters: a label of 41
// two-byte letters is 82 bytes and too long.
constexpr std::size_t kLabelMaxBytes = 80;
constexpr std::size_t kDetailMaxBytes = 120;

// Bridges the two error types: a value is moved out of the result, while a CoreError is reduced to
// its sentence and its kind is lost. Code that must branch on the kind has to call the core
// function directly.
template <class T>
Outcome<T> sentence_of(Result<T, services::CoreError> result) {
  if (result) return std::move(*result);
  return fail(result.error().sentence());
}

bool is_selected_and_aligned(const account_service::desktop::DeviceAccountSummary& account) {
  return account.selected && account.alignmentState == kAligned;
}

// The account's display is any JSON value; the chooser shows only its text
// `label` and, when it fits, its text `detail`.
const json::String* display_text(const json::Value& display, std::string_view key) {
  // A display that is no object, a missing member and a member of another type all end as null. A
  // pointer that is returned points into the display, so it holds only as long as the account
  // does.
  if (!display.is_object()) return nullptr;
  const json::Value* member = display.find(key);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// Label and detail are held to different standards. A missing, empty or 81-byte label refuses the
// account, since the chooser would have nothing to show for it; a 121-byte detail is merely left
// out and the row stands.
Outcome<DeviceAccountChoice> choice_of(const account_service::desktop::DeviceAccountSummary& account) {
  const auto* found_label = display_text(account.display, "label");
  const std::string label = found_label ? *found_label : std::string();
  if (label.empty() || label.size() > kLabelMaxBytes) return fail("The Device Account label is invalid.");
  std::optional<std::string> detail;
  if (const auto* found = display_text(account.display, "detail"); found && found->size() <= kDetailMaxBytes) {
    detail = *found;
  }
  return DeviceAccountChoice{account.deviceAccountId, label, std::move(detail), account.selected,
                             account.defaultAccount};
}

}  // namespace

Outcome<account_service::AccountServiceClient> connect_account_service(const DesktopServices& services) {
  if (!services.account_service) return fail(services::CoreError::account_service_request_failed(
                                                 "Account Service installation is unavailable")
                                                 .sentence());
  return services.account_service();
}

// Every call connects and negotiates anew, so a client obtained here has completed negotiation
// before its first request. Callers making several requests keep the client instead of calling
// again.
Outcome<account_service::AccountServiceClient> negotiated_account_service(const DesktopServices& services) {
  auto client = connect_account_service(services);
  if (!client) return client;
  if (auto negotiated = client->negotiate(); !negotiated) return fail(negotiated.error().sentence());
  return client;
}

Outcome<account_service::LocalApplicationIdentity> describe_calling_application(const DesktopServices& services) {
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  return sentence_of(client->describe_caller());
}

// The id check comes before the identity is built, so a VerifiedApplicationIdentity from here
// carries this program's own id. Platform and signer are copied as the account service reported
// them.
Outcome<services::VerifiedApplicationIdentity> require_own_application_identity(
    const account_service::LocalApplicationIdentity& caller) {
  if (caller.applicationId != kOwnApplicationId) return fail(std::string(kNotQuillmarsh));
  return services::VerifiedApplicationIdentity{caller.platform, caller.applicationId, caller.signerIdentity};
}

Outcome<CallingApplication> identify_calling_application(const DesktopServices& services) {
  auto caller = describe_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto verified = require_own_application_identity(*caller);
  if (!verified) return unexpected(verified.error());
  // Moving the caller is possible only now: the verified identity was built from copies of its
  // fields and does not refer to it.
  return CallingApplication{std::move(*caller), std::move(*verified)};
}

Outcome<std::vector<account_service::desktop::DeviceAccountSummary>> list_device_accounts(
    const account_service::AccountServiceClient& client) {
  return sentence_of(client.list_accounts());
}

Outcome<custody::CredentialStore> require_credential_store(const DesktopServices& services) {
  // A missing hook and a hook that yields no store are treated alike, and both are reported as a
  // missing account link.
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(services::CoreError(services::CoreErrorKind::ActorAccountLinkRequired).sentence());
  return std::move(*store);
}

Outcome<void> require_device_native_session(const session::DesktopLinkedSession& session) {
  const bool supported_platform = session.platform == "windows" || session.platform == "macos" ||
                                  session.platform == "linux";
  if (session.authProvider != "device_native" || session.applicationId != kOwnApplicationId || !supported_platform) {
    return fail("First native Keystead-host activation requires the exact device-native Quillmarsh session.");
  }
  return {};
}

Outcome<session::DesktopLinkedSession> load_linked_actor_session(const DesktopServices& services) {
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  return sentence_of(session::load_installed_session_credential_from(*store, kOwnApplicationId,
                                                                      caller->local.appInstanceId, caller->verified,
                                                                      *services.clock));
}

// A caller that cannot be identified keeps its own error; only store and session failures become
// the one refresh sentence. The load takes no clock, unlike the one in load_linked_actor_session.
Outcome<session::DesktopLinkedSession> open_refresh_bootstrap_session(const DesktopServices& services) {
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  // Whatever keeps the stored session from serving a refresh, the person
  // hears only that no refresh can be made from it.
  auto unavailable = [] { return fail(std::string(kRefreshUnavailable)); };
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return unavailable();
  auto stored = session::load_installed_actor_session(*store, kOwnApplicationId, caller->local.appInstanceId,
                                                      caller->verified);
  if (!stored) return unavailable();
  return std::move(*stored);
}

Outcome<session::InstalledUserauthSession> open_userauth_bootstrap_session(const DesktopServices& services) {
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto linked = sentence_of(session::load_installed_session_credential_from(
      *store, kOwnApplicationId, caller->local.appInstanceId, caller->verified, *services.clock));
  if (!linked) return unexpected(linked.error());
  // The hook may be unset, so it is tested before the call.
  if (!services.service_endpoint) return fail("Unsupported authority selection: QUILLMARSH_USERAUTH_URL");
  auto endpoint = services.service_endpoint("QUILLMARSH_USERAUTH_URL");
  if (!endpoint) return unexpected(endpoint.error());
  return sentence_of(
      session::open_installed_userauth_session_from(*endpoint, *linked, caller->verified, *store, *services.clock));
}

Outcome<gateway::GatewayClient> open_own_gateway_client(const DesktopServices& services) {
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  return sentence_of(gateway::open_gateway_client(*store, kOwnApplicationId, caller->local.appInstanceId));
}

DesktopConnectionStatusView describe_account_connection(const session::DesktopLinkedSession& session) {
  struct Words {
    std::string_view provider, state, posture;
  };
  // Providers are matched by exact text, and only the first entry is connected from the session
  // alone. A device_native session starts as awaiting approval; session_view raises it to
  // connected after its host check.
  static constexpr Words kByProvider[] = {
      {"keystead_alignment_bootstrap", "connected", "keystead_host_approved"},
      {"device_native", "keystead_approval_required", "protected_on_this_computer"},
      {"device_account_bootstrap", "keystead_approval_required", "verified_on_this_computer"},
      {"desktop_browser_authorization", "keystead_approval_required", "verified_account"},
  };
  for (const auto& words : kByProvider) {
    if (session.authProvider == words.provider) {
      return {std::string(words.state), std::string(kAccountLabel), std::string(words.posture)};
    }
  }
  // An unlisted provider still gets a view, with approval required, so a new provider does not
  // appear connected by default.
  return {"keystead_approval_required", std::string(kAccountLabel), "account_connected"};
}

std::string_view account_attention_status(const std::vector<account_service::desktop::DeviceAccountSummary>& accounts) {
  const auto count = std::count_if(accounts.begin(), accounts.end(), is_selected_and_aligned);
  // Exactly one selected and aligned account makes clear whom to sign in again. With none, or with
  // two, the person has to choose.
  return count == 1 ? "reauthentication_required" : "account_choice_required";
}

DesktopConnectionStatusView disconnected_status_view(const account_service::AccountBootstrapDisposition& disposition) {
  static constexpr std::string_view kPassedOn[] = {"account_choice_required", "reauthentication_required",
                                                   "device_native_start_available"};
  // A state outside the known words falls back to link_required, so unfamiliar text from the
  // service does not reach the view.
  std::string state = "link_required";
  if (disposition.state == "ready") {
    state = "chatterly_approval_available";
  } else if (std::find(std::begin(kPassedOn), std::end(kPassedOn), disposition.state) != std::end(kPassedOn)) {
    state = disposition.state;
  }
  // An id that is present but empty counts as no account.
  const bool names_account = disposition.deviceAccountId && !disposition.deviceAccountId->empty();
  return {std::move(state), names_account ? "Quillmarsh Device Account" : "No account connected", "disconnected"};
}

Outcome<std::vector<DeviceAccountChoice>> device_account_choices(
    const std::vector<account_service::desktop::DeviceAccountSummary>& accounts) {
  std::vector<DeviceAccountChoice> rows;
  for (const auto& account : accounts) {
    // Unaligned accounts are skipped before their label is read, so a bad label there does no
    // harm. A bad label on an aligned account fails the whole list.
    if (account.alignmentState != kAligned) continue;
    auto row = choice_of(account);
    if (!row) return unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  // The bound applies to the aligned rows, not to the accounts received; a list of exactly the
  // bound passes.
  if (rows.size() > kDeviceAccountChoiceBound) return fail("The Device Account chooser exceeds its bounded inventory.");
  // Labels compare by bytes, so "Zoe" comes before "adam". The id breaks ties, which keeps
  // accounts of the same label in one order whatever order the service sent.
  std::stable_sort(rows.begin(), rows.end(), [](const DeviceAccountChoice& a, const DeviceAccountChoice& b) {
    if (a.label != b.label) return a.label < b.label;
    return a.deviceAccountId < b.deviceAccountId;
  });
  return rows;
}

}  // namespace quillmarsh::desktop
