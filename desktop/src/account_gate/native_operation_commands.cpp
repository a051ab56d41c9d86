// The long native account operations the gate's setup panels start: enroll
// this computer's host presence key, and refresh the device-native session.
// Each runs on the blocking pool under the process-wide native account
// operation lock and answers null, or the one sentence of its failure.

#include "core/host/presence_enrollment.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/session/session_refresh.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/authority/service_authority.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kEnrollmentTaskFailed = "Presence enrollment task failed.";
constexpr std::string_view kRefreshTaskFailed = "Session refresh task failed.";
constexpr std::string_view kActorAuthorityChanged = "The configured Actor authority changed. Reconnect before enrollment.";

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Outcome<void> run_host_presence_enrollment(const DesktopServices& services) {
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  if (auto exact = require_device_native_session(*linked); !exact) return unexpected(exact.error());
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kActorSelectionKey));
  auto actor = services.service_endpoint(kActorSelectionKey);
  if (!actor) return unexpected(actor.error());
  if (without_trailing_slashes(actor->href()) != without_trailing_slashes(linked->actorBaseUrl)) {
    return fail(std::string(kActorAuthorityChanged));
  }
  if (!services.actor_realm_id) return fail(std::string(kActorAuthorityChanged));
  auto realm = services.actor_realm_id();
  if (!realm) return unexpected(realm.error());
  auto userauth = services.service_endpoint(kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto enrolled =
      host::run_keystead_host_presence_enrollment(*userauth, *realm, *linked, *client, *store, *services.clock);
  if (!enrolled) return fail(enrolled.error().sentence());
  return {};
}

Outcome<void> run_session_refresh(const DesktopServices& services) {
  auto stored = open_refresh_bootstrap_session(services);
  if (!stored) return unexpected(stored.error());
  // The installed authorities are read and checked before anything is
  // sent; the refresh itself goes to the installed authentication service.
  if (auto installed = resolve_installed_authorities(services); !installed) return unexpected(installed.error());
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kUserauthSelectionKey));
  auto userauth = services.service_endpoint(kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  session::SessionRefreshEnvironment environment;
  environment.clock = services.clock;
  environment.solve_work = services.device_native_start.solve_work;
  // With device accounts held, the refreshed session's account is brought
  // up to date from the Actor service's signed registry record. The
  // refreshed session stays stored whatever this step answers.
  auto synchronize = [&services]() -> std::optional<std::string> {
    auto linked = load_linked_actor_session(services);
    if (!linked) return linked.error().message;
    auto actor = build_actor_client(services, *linked);
    if (!actor) return actor.error().message;
    auto record = keystead::fetch_registry_record(*actor);
    if (!record) return std::string(session::kSynchronizationUnavailableSentence);
    auto assertion = desktop_sync_assertion(*record);
    if (!assertion) return assertion.error().message;
    auto synchronized = synchronize_actor_account_with_service(services, *assertion, actor->identity);
    if (!synchronized) return synchronized.error().message;
    return std::nullopt;
  };
  auto refreshed = session::refresh_and_synchronize_account(*userauth, *stored, *client, *store, synchronize,
                                                            environment);
  if (!refreshed) return fail(refreshed.error());
  return {};
}

// The operation on the blocking pool, under the native account lock.
Outcome<JsonText> run_native_operation(CommandCall& call, Outcome<void> (*operation)(const DesktopServices&),
                                       std::string_view task_failed) {
  const auto& services = call.services();
  auto done = run_locked_blocking<bool>(
      *services.blocking,
      [&services, operation]() -> Outcome<bool> {
        auto outcome = operation(services);
        if (!outcome) return unexpected(outcome.error());
        return true;
      },
      task_failed, *services.native_operations);
  if (!done) return unexpected(done.error());
  return json_null();
}

Outcome<JsonText> enroll_keystead_host_presence(CommandCall& call) {
  return run_native_operation(call, run_host_presence_enrollment, kEnrollmentTaskFailed);
}

Outcome<JsonText> refresh_device_native_session(CommandCall& call) {
  return run_native_operation(call, run_session_refresh, kRefreshTaskFailed);
}

}  // namespace

std::vector<CommandEntry> native_operation_commands() {
  return {
      {"enroll_keystead_host_presence", CommandKind::async, enroll_keystead_host_presence},
      {"refresh_device_native_session", CommandKind::async, refresh_device_native_session},
  };
}

}  // namespace quillmarsh::desktop
