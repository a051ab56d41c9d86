#pragma once

// The check both desktops of a key transfer run on the Actor service's
// authorization of the source: it names exactly this invitation, this source
// host and this source key, carries the two roles, is active and short-lived,
// and bears an Ed25519 signature of a trusted Actor runtime over its
// canonical text. The source runs it before it encrypts anything; the target
// before it previews or imports, against its own clock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/time/utc_time.hpp"
#include "core/admission/portable_source_authorization.hpp"

namespace quillmarsh::key_transfer {

inline constexpr std::string_view kNotActiveSourceHost = "source is not an active Actor-authorized Keystead host";

// Actor runtime id to the raw bytes of its Ed25519 public key.
using ActorTrustKeys = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

Outcome<void> check_portable_source_authorization(const admission::PortableSourceAuthorization& authorization,
                                                  std::string_view expected_invitation_id,
                                                  std::string_view expected_source_host_ref,
                                                  const admission::PortableSourceAuthorizationKey& expected_key,
                                                  const ActorTrustKeys& trust_keys, UtcTime now);

}  // namespace quillmarsh::key_transfer
