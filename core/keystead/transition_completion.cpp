/*
 * Turns the service's answer to an approved authority transition into a replacement session and a
 * record of what was applied. The steps run from cheap to lasting: the body's size and the
 * expectation's form, then the current session, then the answer against both, and only then the
 * credential store. Each step returns at its first failure, so the evidence exists only for a
 * transition whose replacement session was installed.
 */
#include "core/keystead/transition_completion.hpp"

#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto mismatched() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }

// Three to 128 characters, starting with a letter or digit: "t:1" passes, while "t1" is too short
// and "-t1" starts wrongly.
bool is_transition_id(std::string_view text) {
  if (text.size() < 3 || text.size() > 128) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(text.front())) return false;
  for (const char c : text) {
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// Checked before the answer is compared with it, so a malformed expectation can never be what an
// answer matches.
bool expectation_is_well_formed(const session::TransitionExpectation& e) {
  return is_transition_id(e.transitionId) && is_sha256_digest_text(e.requestDigest) &&
         is_sha256_digest_text(e.configurationDigest) && is_valid_opaque_id(e.newActorRuntimeId) &&
         is_valid_opaque_id(e.newActorRegistrationId) && is_valid_https_origin(e.newActorBaseUrl);
}

// Whole seconds in UTC with the suffix Z.
std::string seconds_text(std::string_view rfc3339) {
  auto parsed = parse_rfc3339(rfc3339);
  // A time that does not parse gives an empty string rather than an error; a fraction of a second
  // is not kept in the text.
  return parsed ? format_rfc3339_seconds(*parsed) : std::string();
}

}  // namespace

bool is_valid_https_origin(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return false;
  const auto host = url->host();
  const bool scheme_ok =
      url->scheme() == "https" || (url->scheme() == "http" && host && (*host == "localhost" || *host == "127.0.0.1"));
  if (!scheme_ok || url->has_credentials() || url->query() || url->fragment() || url->path() != "/") return false;
  std::string serialized = url->href();
  while (serialized.ends_with('/')) serialized.pop_back();
  return serialized == text;
}

Result<CompletedAuthorityTransition, CoreError> complete_authority_transition(
    const custody::CredentialStore& store, std::string_view body, const session::TransitionExpectation& expectation,
    const session::DesktopLinkedSession& current, const Clock& clock) {
  if (body.empty() || body.size() > session::kTransitionAnswerMaxBytes || !expectation_is_well_formed(expectation)) {
    return mismatched();
  }
  // The session is checked against the identity it states itself, before it serves as the measure
  // for the answer.
  const auto identity = session::linked_session_own_identity(current);
  if (auto valid = session::verify_linked_session_current(current, identity, clock); !valid) {
    return unexpected(valid.error());
  }
  auto response = session::read_transition_answer(body);
  if (!response) return unexpected(response.error());
  if (auto checked = session::check_transition_response(*response, expectation, current, clock.now()); !checked) {
    return unexpected(checked.error());
  }
  // The first step given the store, so it has to stay behind the checks above.
  auto next = session::install_replacement_session(store, current, *response, clock);
  if (!next) return unexpected(next.error());

  const auto& replacement = response->replacementSession;
  // The source principal, application and app instance come from the session being replaced; the
  // registration, base URL, expiry and attestation come from its replacement.
  AuthorityTransitionCompletionEvidence evidence{
      .contract = std::string(kTransitionCompletionEvidenceContract),
      .transitionId = response->transitionId,
      .requestDigest = response->requestDigest,
      .evidenceDigest = response->evidenceDigest,
      .configurationDigest = response->configurationDigest,
      .promotionTerm = response->promotionTerm,
      .committedLogPosition = response->committedLogPosition,
      .newActorRuntimeId = response->newActorRuntimeId,
      .sourcePrincipalId = current.principalId,
      .newActorRegistrationId = replacement.actorRegistrationId,
      .newActorBaseUrl = replacement.actorBaseUrl,
      .applicationId = current.applicationId,
      .appInstanceId = current.appInstanceId,
      .appliedAt = seconds_text(response->appliedAt),
      .sessionExpiresAt = seconds_text(replacement.expiresAt),
      .routingAttestation = replacement.routingAttestation,
  };
  return CompletedAuthorityTransition{std::move(*next), std::move(evidence)};
}

}  // namespace quillmarsh::keystead
