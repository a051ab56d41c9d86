// The commands of this computer's protected Keystead host: activating it,
// the signer's status and enabling, and the protected native credential as
// the actor service witnesses it. Activation and enabling run on the
// blocking pool under the native account operation lock: they start the
// protected helper and wait for the person.

#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/security_inventory/protected_credential_status.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"

namespace quillmarsh::desktop {
namespace {

using security_inventory::ProtectedNativeCredentialStatus;

// The page's form of the witness: the ten members in the record's order, an
// absent value written as null.
const auto kProtectedNativeCredentialStatusView = json::record<ProtectedNativeCredentialStatus>(
    "ProtectedNativeCredentialStatus", json::field("contractFamily", &ProtectedNativeCredentialStatus::contractFamily),
    json::field("contractVersion", &ProtectedNativeCredentialStatus::contractVersion),
    json::field("status", &ProtectedNativeCredentialStatus::status),
    json::field("authorityConfigured", &ProtectedNativeCredentialStatus::authorityConfigured),
    json::optional("credentialRevision", &ProtectedNativeCredentialStatus::credentialRevision).write_null(),
    json::optional("accountSpaceRevision", &ProtectedNativeCredentialStatus::accountSpaceRevision).write_null(),
    json::optional("accountSpaceCurrent", &ProtectedNativeCredentialStatus::accountSpaceCurrent).write_null(),
    json::optional("securityFloor", &ProtectedNativeCredentialStatus::securityFloor).write_null(),
    json::optional("tombstoneFloor", &ProtectedNativeCredentialStatus::tombstoneFloor).write_null(),
    json::optional("witnessedAt", &ProtectedNativeCredentialStatus::witnessedAt).write_null());

Outcome<JsonText> signer_status_json(const DesktopServices& services) {
  auto status = read_keystead_signer_status(services);
  if (!status) return unexpected(status.error());
  return JsonText{json::write_text(kKeysteadSignerStatusView, *status)};
}

Outcome<JsonText> activate_first_native_keystead_host(CommandCall& call) {
  auto view = run_protected_host_activation_task(call.services());
  if (!view) return unexpected(view.error());
  return JsonText{json::write_text(keystead::kFirstNativeKeysteadHostActivationView, *view)};
}

Outcome<JsonText> keystead_signer_status(CommandCall& call) { return signer_status_json(call.services()); }

Outcome<JsonText> enable_keystead_signer(CommandCall& call) {
  const auto& services = call.services();
  // The session is read from the account service: that wait, and a service
  // that fails abnormally, belong on the blocking pool too, where such a
  // failure is the command's own sentence.
  auto linked = run_blocking<session::DesktopLinkedSession>(
      *services.blocking, [&services] { return load_linked_actor_session(services); }, kProtectedActivationTaskFailed);
  if (!linked) return unexpected(linked.error());
  if (linked->authProvider != "device_native") {
    // Binding signs with the signer key, whose use the person approves: the
    // wait belongs on the blocking pool, not on a command worker.
    auto enabled = run_blocking<KeysteadSignerStatusView>(
        *services.blocking, [&services] { return enable_software_keystead_signer(services); },
        kKeysteadSigningTaskFailed);
    if (!enabled) return unexpected(enabled.error());
    return JsonText{json::write_text(kKeysteadSignerStatusView, *enabled)};
  }
  // The activation's own view is dropped: the page wants the signer.
  if (auto activated = run_protected_host_activation_task(services); !activated) {
    return unexpected(activated.error());
  }
  return signer_status_json(services);
}

// One witness request with its action word; the answer must be consistent
// before the page sees it.
Outcome<JsonText> credential_witness(CommandCall& call, std::string_view action) {
  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto client = build_actor_client(services, *linked);
  if (!client) return unexpected(client.error());
  auto status = keystead::request_protected_native_credential_witness(*client, action);
  if (!status) return fail(status.error().sentence());
  return JsonText{json::write_text(kProtectedNativeCredentialStatusView, *status)};
}

struct PendingDeviceAccountBootstrapView {
  std::string requestId;
  std::string appName;
  std::string deviceAccountId;
  std::string expiresAt;
  std::string state;
};

const auto kPendingDeviceAccountBootstrapView = json::record<PendingDeviceAccountBootstrapView>(
    "PendingDeviceAccountBootstrapView", json::field("requestId", &PendingDeviceAccountBootstrapView::requestId),
    json::field("appName", &PendingDeviceAccountBootstrapView::appName),
    json::field("deviceAccountId", &PendingDeviceAccountBootstrapView::deviceAccountId),
    json::field("expiresAt", &PendingDeviceAccountBootstrapView::expiresAt),
    json::field("state", &PendingDeviceAccountBootstrapView::state));

PendingDeviceAccountBootstrapView make_pending_bootstrap_view(const account_service::LocalBootstrapRequest& request) {
  return {request.requestId, request.targetApplicationId == kSiblingApplicationId ? "Chatterly" : "Quillmarsh",
          request.deviceAccountId, request.expiresAt, request.state};
}

// The bootstrap requests waiting for this host's decision; only an admitted
// host of the linked account sees them.
Outcome<JsonText> pending_device_account_bootstraps(CommandCall& call) {
  const auto& services = call.services();
  if (auto context = establish_keystead_host_context(services); !context) return unexpected(context.error());
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto answer = account_service::send_account_service_request(
      *client, account_service::ListPendingBootstraps{format_rfc3339_seconds(services.clock->now())});
  if (!answer) return fail(answer.error().sentence());
  const auto* requests = std::get_if<std::vector<account_service::LocalBootstrapRequest>>(&*answer);
  if (requests == nullptr) return fail(std::string(kUnexpectedAccountServiceResponse));
  std::string text = "[";
  for (const auto& request : *requests) {
    if (text.size() > 1) text += ",";
    text += json::write_text(kPendingDeviceAccountBootstrapView, make_pending_bootstrap_view(request));
  }
  text += "]";
  return JsonText{std::move(text)};
}

Outcome<JsonText> protected_native_credential_status(CommandCall& call) { return credential_witness(call, "status"); }
Outcome<JsonText> protected_native_credential_enroll(CommandCall& call) { return credential_witness(call, "enroll"); }
Outcome<JsonText> protected_native_credential_revoke(CommandCall& call) { return credential_witness(call, "revoke"); }

}  // namespace

std::vector<CommandEntry> keystead_host_commands() {
  return {
      {"activate_first_native_keystead_host", CommandKind::async, activate_first_native_keystead_host},
      {"enable_keystead_signer", CommandKind::async, enable_keystead_signer},
      {"keystead_signer_status", CommandKind::async, keystead_signer_status},
      {"pending_device_account_bootstraps", CommandKind::async, pending_device_account_bootstraps},
      {"protected_native_credential_enroll", CommandKind::async, protected_native_credential_enroll},
      {"protected_native_credential_revoke", CommandKind::async, protected_native_credential_revoke},
      {"protected_native_credential_status", CommandKind::async, protected_native_credential_status},
  };
}

}  // namespace quillmarsh::desktop
