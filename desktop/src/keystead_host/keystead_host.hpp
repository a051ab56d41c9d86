#pragma once

// This computer as the native Keystead host of the linked account, seen
// from the commands: the actor client of the linked session, the protected
// host activation run with the program's services, the read-only host
// check, the host context every host and custody command establishes first,
// and the signer's status. Every failure is the sentence the page shows.

#include <functional>
#include <optional>
#include <string>

#include <functional>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/services/actor_client.hpp"
#include "core/session/linked_session.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/custody_client/custody_host_context.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kHostApprovalRequired = "Keystead host approval is required before enabling custody.";
inline constexpr std::string_view kProtectedActivationTaskFailed = "Protected activation task failed.";
inline constexpr std::string_view kSessionChangedNoApproval =
    "The account or session changed. No further approval was submitted.";

// The session's protected host key, created only when allowed.
Outcome<keystead::ProtectedHostKey> open_session_host_key(const DesktopServices& services,
                                                          const session::DesktopLinkedSession& session,
                                                          bool allow_create);

// What the protected host run needs for the caller's device-native
// session: its actor client and the program's hooks, the account
// synchronized at the end.
Outcome<keystead::ProtectedHostEnvironment> protected_host_environment(const DesktopServices& services);

// The protected host run for the caller's device-native session, with the
// account synchronized at its end.
Outcome<keystead::FirstNativeKeysteadHostActivationView> activate_host_with_protected_context(
    const DesktopServices& services);

// The run for a given device-native session: `reload_session` is asked on
// both sides of every wait for the person and ends the run when it fails;
// the account is synchronized at the end only when asked.
Outcome<keystead::FirstNativeKeysteadHostActivationView> activate_host_for_session(
    const DesktopServices& services, const session::DesktopLinkedSession& session, bool synchronize_account,
    std::function<Outcome<void>()> reload_session);

// The same on the blocking pool under the native account operation lock;
// a task that ends abnormally is "Protected activation task failed.".
Outcome<keystead::FirstNativeKeysteadHostActivationView> run_protected_host_activation_task(
    const DesktopServices& services);

// The read-only host check of a session (the key is never created), with
// the session's Actor client built here or by the caller.
Outcome<keystead::NativeHostState> check_protected_host_ready(const DesktopServices& services,
                                                              const session::DesktopLinkedSession& session);
Outcome<keystead::NativeHostState> check_protected_host_ready(const DesktopServices& services,
                                                              const services::ActorClient& client,
                                                              const session::DesktopLinkedSession& session);

struct KeysteadHostContext {
  services::ActorClient client;
  session::DesktopLinkedSession session;
  account_service::desktop::DeviceAccountSummary deviceAccount;
};

// One operation under two names: the host commands' and the custody
// commands'.
Outcome<KeysteadHostContext> establish_keystead_host_context(const DesktopServices& services);
inline Outcome<KeysteadHostContext> establish_custody_host_context(const DesktopServices& services) {
  return establish_keystead_host_context(services);
}



// The device account of a session linked elsewhere brought to the account
// service, every step each time: the stored session loaded, the app
// instance made known as "broker_client", the device account's registration
// checked at the actor service (enrolled when missing), and the account
// handed to the account service. Runs take turns. A finished remote
// enrollment and a browser sign-in run it; the status read runs it only for
// a session whose account the service does not hold yet.
Outcome<void> synchronize_linked_device_account(const DesktopServices& services,
                                                const session::DesktopLinkedSession& session);

struct KeysteadSignerStatusView {
  std::string state;
  std::string keyRef;
  std::string securityLevel;
  std::string deviceAccountId;
  std::string accountAlignmentState;
  friend bool operator==(const KeysteadSignerStatusView&, const KeysteadSignerStatusView&) = default;
};

inline const auto kKeysteadSignerStatusView = json::record<KeysteadSignerStatusView>(
    "KeysteadSignerStatusView", json::field("state", &KeysteadSignerStatusView::state),
    json::field("keyRef", &KeysteadSignerStatusView::keyRef),
    json::field("securityLevel", &KeysteadSignerStatusView::securityLevel),
    json::field("deviceAccountId", &KeysteadSignerStatusView::deviceAccountId),
    json::field("accountAlignmentState", &KeysteadSignerStatusView::accountAlignmentState));

Outcome<KeysteadSignerStatusView> read_keystead_signer_status(const DesktopServices& services);

// A signer-key task that ended abnormally: the key store may wait there for
// the person's approval, so such tasks run on the blocking pool.
inline constexpr std::string_view kKeysteadSigningTaskFailed = "Keystead signing task failed.";

// The Keystead signer key of a session that is not device-native, bound at the
// actor service through a public-key binding unless it already trusts it.
Outcome<KeysteadSignerStatusView> enable_software_keystead_signer(const DesktopServices& services);

// ---- the two phases of an approval with the host key ------------------------------

inline constexpr std::string_view kProtectedSignerNotReady = "The protected signer is not ready.";
inline constexpr std::string_view kActorAuthorityChanged =
    "The configured Actor authority changed. Reconnect before signing.";
inline constexpr std::string_view kHostChangedNoApproval =
    "The account, protected key, or Actor host changed. No approval was submitted.";

// The linked session and the device account selected for it, as they stood
// when a feature assembled what it will approve with. A fresh identity's
// candidate is not the linked session yet: its context is read back from the
// candidate's own installed credential, which the account service must go
// on naming as its pending candidate.
struct ProtectedActorContext {
  session::DesktopLinkedSession session;
  std::optional<account_service::desktop::DeviceAccountSummary> selectedAccount;
  bool fromInstalledCredential = false;
};

Outcome<ProtectedActorContext> refresh_protected_actor_context(const DesktopServices& services);
// The stored session (for a candidate: its installed credential, still
// named by the account service's slot) and the account selection must still
// be the context's; otherwise "The account or session changed. No further
// approval was submitted."; and the configured Actor (trailing "/" aside)
// must still be the session's, otherwise "The configured Actor authority
// changed. Reconnect before signing.".
Outcome<void> load_protected_actor_session(const DesktopServices& services, const ProtectedActorContext& context);

// What a feature signs with once the person approved: the session, its
// actor client, this computer's host key and the ready host state.
struct ProtectedSignerContext {
  ProtectedActorContext actor;
  services::ActorClient client;
  keystead::ProtectedHostKey hostKey;
  keystead::NativeHostState hostState;
};

Outcome<ProtectedSignerContext> require_protected_signer_ready(const DesktopServices& services);
// Right before acting: the same session and selection, the same host key,
// and the actor's host state unchanged in every field.
Outcome<void> verify_host_unchanged_before_approval(const DesktopServices& services,
                                                    const ProtectedSignerContext& context);

}  // namespace quillmarsh::desktop
