#pragma once

// Accepting another application's ask to join this installation's device
// account: the local ask (kept by the account service) becomes a bootstrap
// request at the actor service, which this installation approves at once;
// the grant the actor service issues is checked field by field against the
// local ask and this installation's session before it is handed back as the
// delivery the account service keeps for the asking application.
//
// Both actor requests go as this installation's linked session, each with a
// request-bound gateway proof. Nothing else is signed: the asking
// application's key appears only as its text and its challenge hash.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/account_service/records.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::alignment {

inline constexpr std::string_view kLocalAppBootstrapRequestContract =
    "quillmarsh.desktop.local-app-bootstrap-request.v1";
inline constexpr std::string_view kActorAppBootstrapRequestContract =
    "quillmarsh.device-account.app-bootstrap-request.v1";
inline constexpr std::string_view kActorBootstrapRequestsPath = "/actor/desktop/device-account/bootstrap-requests";
inline constexpr std::string_view kAppBootstrapAudience = "quillmarsh-rt-userauth";
// "abr_desktop_" and 36 lower-case hex digits derived from the local ask's
// id: the same ask always names the same actor request.
std::string derive_actor_bootstrap_request_id(std::string_view local_request_id);

// The body that creates the actor request: compact, members in byte order.
json::Value actor_bootstrap_request_body(const account_service::LocalBootstrapRequest& local,
                                         std::string_view actor_request_id);

// The local ask checked against the session (identity of the client) before
// anything is sent. Every failure is AlignmentBootstrapInvalid.
Result<void, services::CoreError> check_local_bootstrap_request(const services::ActorRequestIdentity& session,
                                                                const account_service::LocalBootstrapRequest& local);

// Both actor requests, their checks, and the delivery to record. Errors are
// core errors; a check that fails is AlignmentBootstrapInvalid.
Result<account_service::desktop::AccountBootstrapDelivery, services::CoreError> approve_app_bootstrap_request(
    const services::ActorClient& client, const account_service::LocalBootstrapRequest& local);

}  // namespace quillmarsh::alignment
