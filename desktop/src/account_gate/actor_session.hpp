#pragma once

// The actor service on behalf of the linked account: the client a command
// builds for the current session (never kept between commands), and the
// step that brings the account service's copy of the device accounts up to
// date from the actor's signed registry record and gives back the one
// account selected for the session.

#include <string>

#include "base/core/result.hpp"
#include "base/url/url.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/services/actor_client.hpp"
#include "core/session/linked_session.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kActorSessionMismatch = "Actor session does not match the OS-verified local application";
inline constexpr std::string_view kOtherActorAuthority = "The linked session belongs to a different installed Actor authority.";

// The Actor endpoint, the Userauth endpoint and the Actor realm of one
// linked session.
struct SessionAuthorities {
  Url actorEndpoint;
  Url userauthEndpoint;
  std::string actorRealmId;
};

// The installed authorities, read and checked: the installed Actor and
// Userauth and every recovery authority's pair must be addresses ("The
// installed Actor authority is invalid.", "The installed Userauth authority
// is invalid.", "The installed recovery Actor is invalid.", "The installed
// recovery Userauth is invalid."); a failure to read them is the reader's
// own sentence.
Outcome<authority::InstalledAuthorities> resolve_installed_authorities(const DesktopServices& services);

// The Actor, the Userauth and the realm of a session: the installed pair,
// a recovery authority of the binding whose Actor is the session's, or the
// replacement Actor of a completed authority transition that covers the
// session (with the installed Userauth and realm).
Outcome<SessionAuthorities> resolve_installed_authorities(const DesktopServices& services,
                                                          const session::DesktopLinkedSession& session);

// The client of a linked session together with its gateway: the proofs the
// client's requests carry, and the first-native-host presence road through
// the one account-service handle the session's credential shares. A
// program that supplies its own gateway (the services' hook) gets that one
// instead of the installed credential's.
struct ActorSessionClient {
  services::ActorClient client;
  keystead::ActorGateway gateway;
};

// The session must be current, its authorities resolvable, its app
// instance's installed credential and gateway key usable, and the account
// service found. No pipe is opened.
Outcome<ActorSessionClient> build_actor_session_client(const DesktopServices& services,
                                                       const session::DesktopLinkedSession& session);

// The same, for commands that only need the client.
Outcome<services::ActorClient> build_actor_client(const DesktopServices& services,
                                                  const session::DesktopLinkedSession& session);

// The actor's signed account record in the desktop's own form, field for
// field (the account's display passed on whole).
Outcome<account_service::desktop::ActorAccountSyncAssertion> desktop_sync_assertion(
    const account_service::ActorAccountSyncAssertion& record);

// The current linked session of the caller, and its client.
Outcome<services::ActorClient> connect_actor_client_for_current_session(const DesktopServices& services);

// Hands the actor-signed assertion to the account service once the caller
// the account service sees is the application the session was issued to,
// reads the accounts back and gives the selected one that belongs to the
// session.
Outcome<account_service::desktop::DeviceAccountSummary> synchronize_actor_account_with_service(
    const DesktopServices& services, const account_service::desktop::ActorAccountSyncAssertion& assertion,
    const services::ActorRequestIdentity& identity);

inline constexpr std::string_view kBrokerClientRole = "broker_client";

// The device account's registry record at the actor service; a device not
// registered yet (404) is enrolled with the app instance's gateway key first.
Outcome<account_service::desktop::ActorAccountSyncAssertion> check_device_account_registration(
    const DesktopServices& services, const services::ActorClient& client, std::string_view device_id);

// The registry record read and handed to the account service in one turn:
// the actor signs every read under a new revision and the account service
// takes only revisions that move forward, so the turns of the program's
// commands do not interleave (a read handed over after a later one would be
// refused). The selected account, as the step above gives it.
Outcome<account_service::desktop::DeviceAccountSummary> synchronize_device_account_registration(
    const DesktopServices& services, const services::ActorClient& client, std::string_view device_id);

// The program's account synchronization for a session whose device account
// the account service does not hold: the app instance made known to the
// actor service as a broker client, the registry record (enrolling when
// needed), then the step above.
Outcome<void> synchronize_device_account_from_actor(const DesktopServices& services,
                                                    const session::DesktopLinkedSession& session);

}  // namespace quillmarsh::desktop
