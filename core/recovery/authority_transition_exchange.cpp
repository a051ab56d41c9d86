#include "core/recovery/authority_transition_exchange.hpp"

#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "base/json/writer.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::recovery {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto mismatched() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }
auto not_linked() { return unexpected(CoreError(CoreErrorKind::ActorAccountLinkRequired)); }

std::string_view bytes_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string pending_entry(const session::DesktopLinkedSession& session) {
  return std::string(keystead::kAuthorityTransitionPendingEntryPrefix) + session.appInstanceId;
}

// Every received body passes the secret screen. The one member this answer
// must carry a token in is the replacement session's access token, so that
// member alone is set aside before the rest is screened.
Result<void, CoreError> screen_transition_answer(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return {};  // the strict reader that follows refuses it
  if (value->is_object()) {
    auto& members = value->as_object();
    if (auto session = members.find("replacementSession");
        session != members.end() && session->second.is_object()) {
      session->second.as_object().erase("accessToken");
    }
  }
  if (!json::reject_secret_bearing_fields(*value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  return {};
}

}  // namespace

Result<keystead::RetainedAuthorityTransition, CoreError> read_retained_authority_transition(
    const custody::CredentialStore& store, const session::DesktopLinkedSession& session) {
  auto stored = custody::read_stored_credential(store, session.applicationId, pending_entry(session));
  if (!stored.found()) return not_linked();
  auto retained = json::read_text(keystead::kRetainedAuthorityTransition, bytes_text(stored.bytes()));
  if (!retained || retained->contract != keystead::kRetainedAuthorityTransitionContract ||
      retained->principalId != session.principalId || retained->accountSpaceId != session.accountSpaceId ||
      retained->accountSpaceRevision != session.accountSpaceRevision ||
      retained->actorRegistrationId != session.actorRegistrationId ||
      retained->actorBaseUrl != session.actorBaseUrl || retained->applicationId != session.applicationId ||
      retained->appInstanceId != session.appInstanceId) {
    return mismatched();
  }
  return std::move(*retained);
}

bool retained_authority_transition_present(const custody::CredentialStore& store,
                                           const session::DesktopLinkedSession& session) {
  return !custody::read_stored_credential(store, session.applicationId, pending_entry(session)).not_found();
}

Result<keystead::CompletedAuthorityTransition, TransitionFailure> execute_authority_transition(
    const custody::CredentialStore& store, const Url& userauth_endpoint, const session::DesktopLinkedSession& session,
    const services::HttpClientSettings& http, const Clock& clock) {
  const auto identity = session::linked_session_own_identity(session);
  if (auto current = session::verify_linked_session_current(session, identity, clock); !current) {
    return unexpected(current.error());
  }
  auto retained = read_retained_authority_transition(store, session);
  if (!retained) return unexpected(retained.error());
  std::string origin = userauth_endpoint.href();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!keystead::is_valid_https_origin(origin)) return mismatched();
  if (auto current = session::verify_linked_session_current(session, identity, clock); !current) {
    return unexpected(current.error());
  }
  const std::string body = json::write_compact(retained->request);
  if (body.empty() || body.size() > kExecuteRequestMaxBytes) return mismatched();

  auto credential_bytes = custody::read_stored_credential(store, session.applicationId,
                                                          session::installed_session_entry_name(session.appInstanceId));
  if (!credential_bytes.found()) return not_linked();
  auto credential = session::parse_installed_session_credential(bytes_text(credential_bytes.bytes()));
  if (!credential) return unexpected(credential.error());
  if (credential->session != session) return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));

  auto url = Url::parse(std::string(kAuthorityTransitionPath), userauth_endpoint);
  if (!url) return mismatched();
  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = url->href();
  request.json_body = body;
  request.max_response_bytes = session::kTransitionAnswerMaxBytes;
  request.headers.push_back({"authorization", SecretString("Bearer " + std::string(credential->accessToken.view()))});
  auto answer = services::HttpClient(http).send(request);
  if (!answer) {
    if (answer.error().is_over_bound()) return mismatched();
    return unexpected(CoreError::actor_hub_request_failed(std::move(answer.error())));
  }
  if (!answer->is_success()) return unexpected(CoreError::runtime_rejected(answer->status, "authority transition rejected"));
  if (auto screened = screen_transition_answer(answer->body_text()); !screened) return unexpected(screened.error());
  auto completed =
      keystead::complete_authority_transition(store, answer->body_text(), retained->expectation, session, clock);
  if (!completed) return unexpected(completed.error());
  // A transition made from the replacement session of an earlier one takes
  // over the earlier route now that the service applied it.
  auto routed = settle_authority_transition_route(store, *retained);
  if (!routed) return unexpected(TransitionFailure{routed.error().message});
  // The evidence is kept before the retained entry goes: once the entry is
  // deleted nothing could bring the service's receipt back. A failure to
  // keep it is reported, and the retained entry stays as a sign that the
  // transition did not finish cleanly. Back at the installed Actor there is
  // no route for evidence to be bound to.
  if (*routed) {
    if (auto kept = retain_completion_evidence(store, completed->evidence, completed->session); !kept) {
      return unexpected(TransitionFailure{kept.error().message});
    }
  }
  if (auto deleted = custody::delete_stored_credential(store, session.applicationId, pending_entry(session));
      !deleted) {
    return unexpected(deleted.error());
  }
  return std::move(*completed);
}

}  // namespace quillmarsh::recovery
