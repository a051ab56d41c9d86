#pragma once

// The checks a source host makes on the Actor service's authorization of a
// fresh source key before any key leaves for another device: the answer
// must name exactly this host, this invitation and the key that was sent,
// carry the two roles, be active, fresh and short-lived, and announce an
// Ed25519 signature of the named actor runtime (verified later, by the
// envelope builder, against the installed trust key).
//
// Every failed check gives one sentence of its own. The core's generic
// malformed-input sentence speaks of a broker activation, which would tell
// the person something untrue about a device transfer; the sentence here
// names what failed without echoing any of the answer's values.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "core/admission/portable_source_authorization.hpp"

namespace quillmarsh::custody {

inline constexpr std::string_view kSourceAuthorizationInvalid =
    "The Actor service's authorization of this device as the transfer source is invalid.";
inline constexpr std::string_view kSourceAuthorizationContract = "quillmarsh.keystead.portable-source-authorization.v1";

// What the custody gate knows of this host.
struct SourceHost {
  std::string appInstanceId;
  std::string actorRegistrationId;
  services::VerifiedApplicationIdentity applicationIdentity;
};

// The checks in their order; the clock is read once for the issue bound and
// again for the expiry.
Outcome<void> check_portable_source_authorization(const admission::PortableSourceAuthorization& answer,
                                                  const admission::PortableSourceAuthorizationKey& sent_key,
                                                  std::string_view invitation_id, const SourceHost& host,
                                                  const Clock& clock);

}  // namespace quillmarsh::custody
