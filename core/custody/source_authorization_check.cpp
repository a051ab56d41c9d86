/*
 * Takes the answer through a chain of checks and stops at the first that fails: parsing and exact
 * comparison first, then time bounds and the signature's prefix. Every refusal leaves through one
 * helper with the same fixed text, so the caller cannot tell which check failed.
 */
#include "core/custody/source_authorization_check.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/text/white_space.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::custody {

namespace {

constexpr std::string_view kHostRefPrefix = "keystead-host:";
constexpr std::chrono::seconds kIssueSkew{30};
constexpr std::chrono::seconds kLongestLife{300};

bool is_blank_text(std::string_view text) { return trim_unicode_white_space(text).empty(); }

Outcome<void> authorization_invalid() { return fail(std::string(kSourceAuthorizationInvalid)); }

}  // namespace

Outcome<void> check_portable_source_authorization(const admission::PortableSourceAuthorization& answer,
                                                  const admission::PortableSourceAuthorizationKey& sent_key,
                                                  std::string_view invitation_id, const SourceHost& host,
                                                  const Clock& clock) {
  // Both times are parsed up front because the bounds further down dereference them.
  auto issued = parse_rfc3339(answer.issuedAt);
  auto expires = parse_rfc3339(answer.expiresAt);
  if (!issued || !expires) return authorization_invalid();
  if (answer.contract != kSourceAuthorizationContract || answer.invitationId != invitation_id ||
      answer.sourceAuthorizationKey != sent_key || answer.sourceAppInstanceId != host.appInstanceId ||
      answer.sourceHostRef != std::string(kHostRefPrefix) + host.appInstanceId ||
      answer.actorRegistrationId != host.actorRegistrationId ||
      answer.sourceApplicationIdentity != host.applicationIdentity) {
    return authorization_invalid();
  }
  for (const std::string* text : {&answer.sourceApplicationInstancePublicKey, &answer.actorRef,
                                  &answer.actorRuntimeId, &answer.actorTrustKeyRef, &answer.authorizationId}) {
    if (is_blank_text(*text)) return authorization_invalid();
  }
  if (answer.inventoryStatus != "active") return authorization_invalid();
  // Sorting a copy makes the order of the roles irrelevant, while a missing, extra or repeated
  // role still fails the comparison.
  std::vector<std::string> roles = answer.roles;
  std::sort(roles.begin(), roles.end());
  if (roles != std::vector<std::string>{"keystead_host", "portable_key_source"}) return authorization_invalid();
  // With the clock at 12:00:00, an issue time of 12:00:30 passes and 12:00:31 fails.
  if (*issued > clock.now() + kIssueSkew) return authorization_invalid();
  // An expiry equal to the current time already counts as expired.
  if (!(*expires > clock.now())) return authorization_invalid();
  // The skew makes this needed: at 12:00:00, issued 12:00:20 and expiring 12:00:10 passes both
  // clock checks.
  if (!(*issued < *expires)) return authorization_invalid();
  if (*expires - *issued > kLongestLife) return authorization_invalid();
  // The closing colon ends the runtime id, so for "r1" a signature starting "Ed25519:r10:" is
  // refused.
  const std::string prefix = "Ed25519:" + answer.actorRuntimeId + ":";
  if (!answer.actorSignature.starts_with(prefix)) return authorization_invalid();
  return {};
}

}  // namespace quillmarsh::custody
