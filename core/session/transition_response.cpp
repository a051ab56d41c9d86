/*
 * Takes an authority transition from the raw answer body to a stored replacement session, in three
 * steps the caller runs in order. read_transition_answer bounds and parses the body,
 * check_transition_response compares the result with the prepared transition and the current
 * session, and install_replacement_session swaps the stored credential. The functions share no
 * state, and the last one does not repeat the checks, so a response must pass
 * check_transition_response before it is installed.
 */
#include "core/session/transition_response.hpp"

#include <chrono>
#include <utility>

#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/services/session_authorization.hpp"

namespace quillmarsh::session {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// Returns the bare error wrapper, so the same call fits functions whose Result carries a response,
// a session or nothing.
auto transition_mismatched() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }

// How far appliedAt may lie ahead of the local clock: with now at 12:00:00, 12:00:30 still passes
// and 12:00:31 does not.
constexpr std::chrono::seconds kAppliedAtLeeway{30};
// Seven days plus five seconds, 604805 seconds, counted from now to the replacement's expiry.
constexpr std::chrono::seconds kReplacementMaxLifetime{7 * 24 * 3600 + 5};

}  // namespace

json::Read<TransitionResponse> parse_transition_response(std::string_view body) {
  return json::read_text(kTransitionResponse, body);
}

Result<TransitionResponse, CoreError> read_transition_answer(std::string_view body) {
  // The size is tested before parsing, so an oversized body never reaches the JSON reader; 65536
  // bytes pass and 65537 do not.
  if (body.empty() || body.size() > kTransitionAnswerMaxBytes) return transition_mismatched();
  auto response = parse_transition_response(body);
  if (!response) return transition_mismatched();
  return std::move(*response);
}

Result<void, CoreError> check_transition_response(const TransitionResponse& response,
                                                  const TransitionExpectation& expected,
                                                  const DesktopLinkedSession& current, UtcTime now) {
  const auto& replacement = response.replacementSession;
  // Both times are parsed before anything else because the comparisons below dereference them;
  // unparsable text counts as a mismatch.
  auto applied_at = parse_rfc3339(response.appliedAt);
  auto expires_at = parse_rfc3339(replacement.expiresAt);
  if (!applied_at || !expires_at) return transition_mismatched();

  // The expectation holds no evidence digest, so only its form is tested. The term and the log
  // position default to 0 in the record and must be at least 1. The idempotent flag has no
  // influence on the outcome.
  if (response.contract != kTransitionReceiptContract || response.status != kTransitionApplied ||
      response.transitionId != expected.transitionId || response.requestDigest != expected.requestDigest ||
      !is_sha256_digest_text(response.evidenceDigest) ||
      response.configurationDigest != expected.configurationDigest || response.promotionTerm == 0 ||
      response.committedLogPosition == 0 || response.newActorRuntimeId != expected.newActorRuntimeId) {
    return transition_mismatched();
  }
  if (now + kAppliedAtLeeway < *applied_at) return transition_mismatched();

  // The new registration and actor URL are compared with the prepared transition, since those are
  // what changes; the identity fields must equal the current session's. The account-space revision
  // may stay or grow: with a current 7, both 7 and 9 pass and 6 fails. The runtime families must
  // match in order as well as in content.
  if (replacement.contract != kTransitionSessionContract || replacement.principalId != current.principalId ||
      replacement.accountSpaceId != current.accountSpaceId ||
      replacement.accountSpaceRevision < current.accountSpaceRevision ||
      replacement.actorRegistrationId != expected.newActorRegistrationId ||
      replacement.actorBaseUrl != expected.newActorBaseUrl || replacement.deviceId != current.deviceId ||
      replacement.appInstanceId != current.appInstanceId || replacement.applicationId != current.applicationId ||
      replacement.platform != current.platform || replacement.signerIdentity != current.signerIdentity ||
      replacement.assuranceClass != current.assuranceClass ||
      replacement.runtimeFamilies != current.runtimeFamilies) {
    return transition_mismatched();
  }
  // The expiry must lie strictly after now, so a session expiring at this very instant is refused.
  if (!(now < *expires_at) || now + kReplacementMaxLifetime < *expires_at) return transition_mismatched();

  const std::string_view token = replacement.accessToken.view();
  // The token is looked at only once the contract checks have passed, so a body with both kinds of
  // fault reports RuntimeInvalidContract.
  if (!is_valid_access_token_text(token)) return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  return services::verify_native_session_route(token, std::string_view(replacement.routingAttestation));
}

DesktopLinkedSession replacement_linked_session(const DesktopLinkedSession& current,
                                                const ReplacementSession& replacement) {
  // Starting from a copy carries over whatever is not overwritten below, such as linkedAt and
  // authProvider, which the replacement record does not have.
  DesktopLinkedSession next = current;
  next.actorRegistrationId = replacement.actorRegistrationId;
  next.actorBaseUrl = replacement.actorBaseUrl;
  next.accountSpaceRevision = replacement.accountSpaceRevision;
  next.expiresAt = replacement.expiresAt;
  return next;
}

Result<DesktopLinkedSession, CoreError> install_replacement_session(const custody::CredentialStore& store,
                                                                    const DesktopLinkedSession& current,
                                                                    const TransitionResponse& response,
                                                                    const Clock& clock) {
  // The entry name depends on the app instance alone, which a transition leaves unchanged, so the
  // write below lands on the entry that was read.
  const std::string account = installed_session_entry_name(current.appInstanceId);
  {
    // The enclosing block ends the life of the old credential's bytes and its parsed form before
    // the new one is built.
    auto read = custody::read_stored_credential(store, current.applicationId, account);
    if (!read.found()) return transition_mismatched();
    const auto& bytes = read.bytes();
    auto stored = parse_installed_session_credential(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!stored) return transition_mismatched();
    // The whole session is compared, so a credential already replaced by a different session is
    // not overwritten on the strength of an outdated `current`.
    if (!(stored->session == current)) return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid));
  }
  DesktopLinkedSession next = replacement_linked_session(current, response.replacementSession);
  // The replacement keeps its routing attestation: without it the new
  // session could not prove the route it was issued for.
  auto credential = build_installed_session_credential(response.replacementSession.accessToken.view(),
                                                       response.replacementSession.routingAttestation, next, clock);
  if (!credential) return unexpected(credential.error());
  // The serialized text contains the access token in the clear. It is cleared only after `value`
  // has been built from it, and over its capacity rather than its size, to reach bytes past the
  // current end.
  std::string text = json::write_text(kDesktopInstalledSessionCredential, *credential);
  SecretBytes value(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  secure_clear(text.data(), text.capacity());
  // A credential that cannot be stored is the store's own failure: the
  // answer itself was sound, and the old credential still stands.
  if (auto written = custody::write_stored_credential(store, current.applicationId, account, std::move(value));
      !written) {
    return unexpected(written.error());
  }
  return next;
}

}  // namespace quillmarsh::session
