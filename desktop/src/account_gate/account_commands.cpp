// The commands of the account gate: where this installation's account
// connection stands, the chooser of device accounts, choosing one, and
// starting a private account on this computer.

#include <mutex>

#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/session/device_native_start.hpp"
#include "core/session/installed_session.hpp"
#include "core/signin/authorization_exchange.hpp"
#include "base/text/digest_text.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "desktop/src/account_gate/authority_transition_commands.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/authority/service_authority.hpp"

namespace quillmarsh::desktop {
namespace {

using services::CoreErrorKind;

JsonText status_json(const DesktopConnectionStatusView& view) {
  return JsonText{json::write_text(kDesktopConnectionStatusView, view)};
}

// The words of a session that is usable: a device-native session is
// "connected" only once this computer's protected host is ready and the
// account service holds its device account. The session's Actor client is
// built first, and a failure to build it (the session's authorities, its
// credential or gateway key) is the status's own; a failed host check only
// withholds "connected".
Outcome<DesktopConnectionStatusView> session_view(const DesktopServices& services,
                                                  const session::DesktopLinkedSession& linked, bool has_accounts) {
  auto view = describe_account_connection(linked);
  if (linked.authProvider != "device_native" || !services.protected_host_ready) return view;
  auto client = build_actor_client(services, linked);
  if (!client) return unexpected(client.error());
  auto ready = services.protected_host_ready(*client, linked);
  if (ready && *ready && has_accounts) {
    view.state = "connected";
    view.accountPosture = "keystead_host_approved";
  }
  return view;
}

// No usable session: a stored session that a refresh can replace, else what
// the account service says this installation may do.
Outcome<DesktopConnectionStatusView> status_without_session(const DesktopServices& services) {
  if (auto stored = open_refresh_bootstrap_session(services)) {
    auto view = describe_account_connection(*stored);
    view.state = "session_refresh_required";
    return view;
  }
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto disposition = client->bootstrap_disposition(kSiblingApplicationId);
  if (!disposition) return fail(disposition.error().sentence());
  return disconnected_status_view(*disposition);
}

// The status read's repair of a session whose device account the account
// service does not hold. Status reads repairing at once would each send the
// same requests, so they take turns, and a read that waited finds the
// account held and does nothing more.
Outcome<void> repair_device_account(const DesktopServices& services, const session::DesktopLinkedSession& linked) {
  static std::mutex repairing;
  const std::lock_guard hold(repairing);
  {
    auto client = negotiated_account_service(services);
    if (!client) return unexpected(client.error());
    auto accounts = list_device_accounts(*client);
    if (!accounts) return unexpected(accounts.error());
    auto selected = installation::find_selected_device_account(*accounts, linked.actorRegistrationId,
                                                               linked.accountSpaceId, linked.accountSpaceRevision);
    if (selected && *selected != nullptr) return {};
  }
  return services.synchronize_device_account(linked);
}

}  // namespace

Outcome<DesktopConnectionStatusView> resolve_desktop_connection_status(const DesktopServices& services) {
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  std::optional<session::DesktopLinkedSession> linked;
  if (auto store = services.credential_store ? services.credential_store() : std::nullopt) {
    auto loaded = session::load_installed_session_credential_from(*store, kOwnApplicationId,
                                                                   caller->local.appInstanceId, caller->verified,
                                                                   *services.clock);
    if (loaded) {
      linked = std::move(*loaded);
    } else if (loaded.error().kind() != CoreErrorKind::ActorAccountLinkRequired &&
               loaded.error().kind() != CoreErrorKind::StoredSessionInvalid) {
      return fail(loaded.error().sentence());
    }
  }
  if (!linked) return status_without_session(services);

  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  auto selected = installation::find_selected_device_account(*accounts, linked->actorRegistrationId,
                                                             linked->accountSpaceId, linked->accountSpaceRevision);
  // After a completed authority transition the account service still holds
  // the account of the Actor that was left: it is brought over from the
  // replacement Actor, and the session's account must then be the one
  // selected.
  const auto completed_transition_covers = [&]() -> Outcome<bool> {
    auto store = services.credential_store ? services.credential_store() : std::nullopt;
    if (!store) return false;
    auto covered = recovery::completed_authority_transition_route_matches(*store, *linked);
    if (!covered) return unexpected(covered.error());
    return *covered;
  };
  const auto bring_over_completed_transition = [&]() -> Outcome<void> {
    if (auto synchronized = synchronize_completed_authority_transition(services, *linked); !synchronized) {
      return unexpected(synchronized.error());
    }
    accounts = list_device_accounts(*client);
    if (!accounts) return unexpected(accounts.error());
    auto required = installation::require_selected_device_account(*accounts, linked->actorRegistrationId,
                                                                   linked->accountSpaceId, linked->accountSpaceRevision);
    if (!required) return fail(required.error().sentence());
    return {};
  };
  if (selected && *selected == nullptr) {
    // No account held. A session linked elsewhere has its device account
    // synchronized from the Actor, and no transition route is read for it.
    if (linked->authProvider != "device_native") {
      if (services.synchronize_device_account) {
        if (auto repaired = repair_device_account(services, *linked); !repaired) return unexpected(repaired.error());
      }
      return session_view(services, *linked, !accounts->empty());
    }
    auto covered = completed_transition_covers();
    if (!covered) return unexpected(covered.error());
    if (*covered) {
      if (auto brought = bring_over_completed_transition(); !brought) return unexpected(brought.error());
    }
    return session_view(services, *linked, !accounts->empty());
  }
  if (!selected) {
    auto covered = completed_transition_covers();
    if (!covered) return unexpected(covered.error());
    if (!*covered) {
      // The selection does not fit the session: the person chooses an
      // account or signs in again.
      auto view = describe_account_connection(*linked);
      view.state = std::string(account_attention_status(*accounts));
      return view;
    }
    if (auto brought = bring_over_completed_transition(); !brought) return unexpected(brought.error());
  }
  return session_view(services, *linked, !accounts->empty());
}

namespace {

Outcome<JsonText> desktop_connection_status(CommandCall& call) {
  auto view = resolve_desktop_connection_status(call.services());
  if (!view) return unexpected(view.error());
  return status_json(*view);
}

Outcome<JsonText> list_device_account_choices(CommandCall& call) {
  auto client = negotiated_account_service(call.services());
  if (!client) return unexpected(client.error());
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  auto rows = device_account_choices(*accounts);
  if (!rows) return unexpected(rows.error());
  std::string text = "[";
  for (const auto& row : *rows) {
    if (text.size() > 1) text += ",";
    text += json::write_text(kDeviceAccountChoice, row);
  }
  text += "]";
  return JsonText{std::move(text)};
}

Outcome<JsonText> select_device_account(CommandCall& call) {
  auto device_account_id = call.text("deviceAccountId");
  if (!device_account_id) return unexpected(device_account_id.error());
  const auto& services = call.services();
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  const bool available = std::any_of(accounts->begin(), accounts->end(), [&](const auto& account) {
    return account.deviceAccountId == *device_account_id && account.alignmentState == "aligned";
  });
  if (!available) return fail("The selected Device Account is not available to this installation.");
  auto answer = account_service::send_account_service_request(
      *client, account_service::SelectAccount{*device_account_id, format_rfc3339_millis(services.clock->now())});
  if (!answer) return fail(answer.error().sentence());
  if (!std::holds_alternative<account_service::Updated>(*answer)) {
    return fail(std::string(kUnexpectedAccountServiceResponse));
  }
  auto view = resolve_desktop_connection_status(services);
  if (!view) return unexpected(view.error());
  return status_json(*view);
}

// What every sign-in starts from: the caller as the account service verified
// it, the app instance's gateway key (made when there is none yet) and the
// authentication service's installed address.
struct SignInStart {
  CallingApplication caller;
  gateway::GatewayClient gateway;
  Url userauth;
};

Outcome<SignInStart> open_sign_in(const DesktopServices& services) {
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto gateway = gateway::open_gateway_client(*store, kOwnApplicationId, caller->local.appInstanceId);
  if (!gateway) return fail(gateway.error().sentence());
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kUserauthSelectionKey));
  auto userauth = services.service_endpoint(kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());
  return SignInStart{std::move(*caller), std::move(*gateway), std::move(*userauth)};
}

// Browser sign-in: the authorization page in the person's browser, the
// answer on a one-use loopback listener (waited for on the blocking pool),
// and the code exchanged for a session this app instance keeps.
Outcome<JsonText> link_existing_actor_account(CommandCall& call) {
  const auto& services = call.services();
  auto opened = open_sign_in(services);
  if (!opened) return unexpected(opened.error());
  auto& [caller, gateway, userauth] = *opened;
  auto listener = signin::bind_sign_in_callback_listener();
  if (!listener) return fail(listener.error().sentence());
  auto pending = signin::build_desktop_authorization_request(
      gateway, userauth, listener->redirect_uri(), caller.verified.platform, caller.verified.signerIdentity,
      derive_device_id(caller.local.appInstanceId), {"home"}, *services.clock);
  if (!pending) return fail(pending.error().sentence());
  auto page = Url::parse(pending->authorizationUrl);
  if (!page) return fail(services::CoreError(CoreErrorKind::BrowserAuthorizationRejected).sentence());
  if (!services.open_browser) return fail(services::CoreError(CoreErrorKind::BrowserAuthorizationRejected).sentence());
  if (auto browser = services.open_browser(*page); !browser) return fail(browser.error().sentence());

  auto waiting = std::make_shared<signin::SignInCallbackListener>(std::move(*listener));
  auto code = run_blocking<std::string>(
      *services.blocking,
      [waiting, &pending]() -> Outcome<std::string> {
        auto received = signin::wait_for_sign_in_callback(std::move(*waiting), *pending, signin::kSignInTimeLimit);
        if (!received) return fail(received.error().sentence());
        return std::move(*received);
      },
      "Browser sign-in task failed.");
  if (!code) return unexpected(code.error());

  auto linked =
      signin::exchange_desktop_authorization_code(std::move(*pending), gateway, userauth, *code, *services.clock);
  if (!linked) return fail(linked.error().sentence());
  if (services.synchronize_device_account) {
    auto current = load_linked_actor_session(services);
    if (!current) return unexpected(current.error());
    if (auto synchronized = services.synchronize_device_account(*current); !synchronized) {
      return unexpected(synchronized.error());
    }
  }
  return status_json(describe_account_connection(*linked));
}

Outcome<JsonText> start_device_native_account(CommandCall& call) {
  const auto& services = call.services();
  {
    auto client = negotiated_account_service(services);
    if (!client) return unexpected(client.error());
    auto accounts = list_device_accounts(*client);
    if (!accounts) return unexpected(accounts.error());
    if (!accounts->empty()) return fail("Choose the existing Device Account before starting another account.");
  }
  auto opened = open_sign_in(services);
  if (!opened) return unexpected(opened.error());
  auto& [caller, gateway, userauth] = *opened;
  auto actor = services.service_endpoint(kActorSelectionKey);
  if (!actor) return unexpected(actor.error());
  auto environment = services.device_native_start;
  environment.clock = services.clock;
  auto linked = session::start_device_native_session(gateway, userauth, *actor, caller.verified, {"home"}, environment);
  if (!linked) return fail(linked.error().sentence());
  return status_json(describe_account_connection(*linked));
}

}  // namespace

std::vector<CommandEntry> account_connection_commands() {
  return {
      {"desktop_connection_status", CommandKind::async, desktop_connection_status},
      {"link_existing_actor_account", CommandKind::async, link_existing_actor_account},
      {"list_device_account_choices", CommandKind::async, list_device_account_choices},
      {"select_device_account", CommandKind::async, select_device_account},
      {"start_device_native_account", CommandKind::async, start_device_native_account},
  };
}

}  // namespace quillmarsh::desktop
