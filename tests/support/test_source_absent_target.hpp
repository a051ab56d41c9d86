#pragma once

// The recovery target the source-absent tests and fuzz target store: the
// source's realm and credential, this device, its signer, and a loss
// boundary ten seconds before `now` with a minute left after it.

#include <chrono>
#include <string>

#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/admission/source_absent_target.hpp"

namespace quillmarsh::test_support {

inline admission::SourceAbsentAdmissionTarget test_source_absent_target(Url userauth_origin, UtcTime now,
                                                                        std::string replacement_member =
                                                                            "member-0001") {
  return admission::SourceAbsentAdmissionTarget{.userauthOrigin = std::move(userauth_origin),
                                                .sourceUserauthRealmId = "realm-1",
                                                .replacementActorMemberId = std::move(replacement_member),
                                                .principalId = "prn_0001",
                                                .credentialId = "cred-0001",
                                                .deviceId = "device-1",
                                                .platform = "windows",
                                                .signerIdentity = "signer-1",
                                                .sourceLossBoundaryAt = now - std::chrono::seconds(10),
                                                .expiresAt = now + std::chrono::seconds(60)};
}

}  // namespace quillmarsh::test_support
