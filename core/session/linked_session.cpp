/*
 * Decides whether a linked session may be used, and derives the identities that requests carry
 * from it. The binding check compares the session with the expected ids and the verified identity
 * and tests the form of its fields; the expiry check alone compares it with a time. The combined
 * checks run the binding first, so an ActorAccountLinkRequired from them means that everything but
 * the expiry held. No state is kept here.
 */
#include "core/session/linked_session.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"

namespace quillmarsh::session {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// The return type is deduced as the bare error wrapper, which converts to the Result of each
// caller. It does not say which field failed.
auto invalid() { return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid)); }

// Provider and assurance class are allowed only as a pair: keystead_runtime_signin with
// keystead_aligned is refused, though each appears in a row. Keep the count equal to the number of
// rows; a count too high would leave an empty pair at the end, and that would match a session with
// both texts empty.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAllowedAssurance{{
    {"device_native", "device_key_unattested_desktop"},
    {"device_native", "device_key_current_writer_readmitted"},
    {"keystead_runtime_signin", "keystead_approved"},
    {"device_account_bootstrap", "device_account_linked"},
    {"keystead_alignment_bootstrap", "keystead_aligned"},
    {"desktop_browser_authorization", "device_key_unattested_desktop"},
}};

}  // namespace

bool is_acceptable_actor_base_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || url->has_credentials() || url->query() || url->fragment()) return false;
  if (url->scheme() == "https") return url->host().has_value() && !url->host()->empty();
  if (url->scheme() == "http") return url->host() == "127.0.0.1" || url->host() == "localhost";
  return false;
}

Result<void, CoreError> verify_linked_session_binding(const DesktopLinkedSession& session,
                                                      std::string_view expected_application_id,
                                                      std::string_view expected_app_instance_id,
                                                      const services::VerifiedApplicationIdentity& identity) {
  if (session.contract != kLinkedSessionContract) return invalid();
  if (session.applicationId != expected_application_id) return invalid();
  if (session.appInstanceId != expected_app_instance_id) return invalid();
  // Together with the test of the expected id, this makes the session, the caller's expectation
  // and the verified identity agree on one application.
  if (session.applicationId != identity.applicationId || session.platform != identity.platform ||
      session.signerIdentity != identity.signerIdentity) {
    return invalid();
  }
  const std::pair<std::string_view, std::string_view> pair{session.authProvider, session.assuranceClass};
  if (std::find(kAllowedAssurance.begin(), kAllowedAssurance.end(), pair) == kAllowedAssurance.end()) return invalid();
  if (!is_valid_opaque_id(session.principalId)) return invalid();
  // Zero is also the field's default, so a revision that was never filled in is refused here.
  if (!is_valid_account_space_id(session.accountSpaceId) || session.accountSpaceRevision == 0) return invalid();
  if (!is_valid_opaque_id(session.actorRegistrationId)) return invalid();
  // all_of is true for an empty list, so emptiness needs its own test.
  if (session.runtimeFamilies.empty() ||
      !std::all_of(session.runtimeFamilies.begin(), session.runtimeFamilies.end(),
                   [](const std::string& family) { return is_valid_opaque_id(family); })) {
    return invalid();
  }
  // Only readability is tested here; a time long past still passes the binding.
  if (!parse_rfc3339(session.expiresAt)) return invalid();
  if (!is_acceptable_actor_base_url(session.actorBaseUrl)) return invalid();
  return {};
}

Result<void, CoreError> check_linked_session_expiry(const DesktopLinkedSession& session, UtcTime now) {
  auto expires = parse_rfc3339(session.expiresAt);
  if (!expires) return invalid();
  // The moment of expiry already counts as expired: with an expiry of 12:00:00, a clock at exactly
  // 12:00:00 is refused.
  if (!(now < *expires)) return unexpected(CoreError(CoreErrorKind::ActorAccountLinkRequired));
  return {};
}

Result<void, CoreError> verify_linked_session_for(const DesktopLinkedSession& session,
                                                  std::string_view expected_application_id,
                                                  std::string_view expected_app_instance_id,
                                                  const services::VerifiedApplicationIdentity& identity,
                                                  const Clock& clock) {
  if (auto bound = verify_linked_session_binding(session, expected_application_id, expected_app_instance_id, identity);
      !bound) {
    return bound;
  }
  return check_linked_session_expiry(session, clock.now());
}

Result<void, CoreError> verify_linked_session_current(const DesktopLinkedSession& session,
                                                      const services::VerifiedApplicationIdentity& identity,
                                                      const Clock& clock) {
  // The two expected ids come from the session itself, so those comparisons always hold; what ties
  // it to this application is the comparison with the identity.
  return verify_linked_session_for(session, session.applicationId, session.appInstanceId, identity, clock);
}

services::VerifiedApplicationIdentity linked_session_own_identity(const DesktopLinkedSession& session) {
  // Filled by position, so the order must follow the members of VerifiedApplicationIdentity.
  // Checking a session against its own result here proves nothing about the identity, as both
  // sides come from the same fields.
  return {session.platform, session.applicationId, session.signerIdentity};
}

// Nothing is verified here, so the result is only as good as the checks already run on the
// session. The named initialisers must stay in the declaration order of ActorRequestIdentity.
services::ActorRequestIdentity linked_session_actor_identity(const DesktopLinkedSession& session) {
  return {
      .principalId = session.principalId,
      .accountSpaceId = session.accountSpaceId,
      .actorRegistrationId = session.actorRegistrationId,
      .appInstanceId = session.appInstanceId,
      .platform = session.platform,
      .applicationId = session.applicationId,
      .signerIdentity = session.signerIdentity,
      .accountSpaceRevision = session.accountSpaceRevision,
  };
}

}  // namespace quillmarsh::session
