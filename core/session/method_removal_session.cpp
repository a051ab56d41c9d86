/*
 * Opens the installed session for a sign-in method removal, builds the request body from it, and
 * checks it against the credential store again. The opened session, with its access token, travels
 * in the returned value, and the other two functions work from that held copy. The check belongs
 * between opening and sending, because it compares what is held with what the store yields at that
 * moment.
 */
#include "core/session/method_removal_session.hpp"

#include <utility>

#include "base/text/identifiers.hpp"
#include "core/host/presence_enrollment.hpp"

namespace quillmarsh::session {

using services::CoreError;
using services::CoreErrorKind;

Result<MethodRemovalSession, CoreError> check_method_removal_session(
    Url userauth_base_url, std::string actor_realm, const DesktopLinkedSession& in_use,
    const services::VerifiedApplicationIdentity& identity, const custody::CredentialStore& store, const Clock& clock) {
  if (auto endpoint = host::validate_presence_enrollment_endpoint(userauth_base_url); !endpoint) {
    return unexpected(endpoint.error());
  }
  if (!is_valid_opaque_id(actor_realm)) return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract));
  auto opened = open_installed_userauth_session_from(userauth_base_url, in_use, identity, store, clock);
  if (!opened) return unexpected(opened.error());
  return MethodRemovalSession{
      .userauth = std::move(*opened),
      .actor_realm = std::move(actor_realm),
      .record = std::nullopt,
  };
}

json::Value build_sign_in_method_removal_body(const MethodRemovalSession& session, std::string_view method,
                                              const gateway::GatewayClient& gateway) {
  // publicKey comes from the gateway argument and the identity members from the linked session, so
  // the two must belong to the same app instance.
  const auto& linked = session.userauth.session;
  // The origin in ASCII form leaves out a port that is the scheme's default.
  return json::Value(json::Value::Object{
      {"actorRealm", session.actor_realm},
      {"appInstanceId", linked.appInstanceId},
      {"applicationId", linked.applicationId},
      {"deviceId", linked.deviceId},
      {"method", method},
      {"platform", linked.platform},
      {"principalId", linked.principalId},
      {"publicKey", gateway.public_key_text()},
      {"signerIdentity", linked.signerIdentity},
      {"userauthOrigin", session.userauth.userauth_base_url.origin().ascii_serialization()},
  });
}

Result<void, CoreError> check_session_matches_linked_session(const InstalledUserauthSession& session,
                                                             const custody::CredentialStore& store,
                                                             const Clock& clock) {
  // The identity is derived from the held session, so callers need not supply a verified one.
  const auto identity = linked_session_own_identity(session.session);
  auto reopened = open_installed_userauth_session_from(session.userauth_base_url, session.session, identity, store, clock);
  if (!reopened) return unexpected(reopened.error());
  // A successful reopening is not enough, because the removal goes out under the token that is
  // held.
  if (!(reopened->access_token == session.access_token)) {
    return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract));
  }
  return {};
}

}  // namespace quillmarsh::session
