#pragma once

// Provisioning of the broker installation evidence: the file that binds one
// desktop executable and one broker helper together (their paths and
// digests, the URL-scheme and logon registrations, a fresh installation
// nonce). The installation side runs the helper once with "--provision";
// the serving helper and the desktop both read the file it leaves.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/random/random.hpp"
#include "core/installation/broker_evidence.hpp"

namespace quillmarsh::broker {

// The version this program carries; its release sequence goes into the
// evidence.
inline constexpr std::string_view kProgramVersion = "0.1.18";
// The platform word of the evidence. The desktop reads the evidence for the
// same word, so both programs name one installation alike.
inline constexpr std::string_view kEvidencePlatform = "windows";

// "major.minor.patch" (a pre-release suffix after the patch's first '-' is
// ignored; each part digits with at most one leading '+', at most 65535) as
// major * 2^32 + minor * 2^16 + patch.
Outcome<std::uint64_t> parse_release_sequence(std::string_view version);

// The record for a platform, digests of both files taken now, validated.
Outcome<installation::BrokerInstallationEvidence> build_broker_installation_evidence(
    std::string_view platform, std::uint64_t release_sequence, const std::string& foreground_path,
    const std::string& broker_helper_path, Random& random = system_random());

// The record of this program's version for the evidence platform.
Outcome<installation::BrokerInstallationEvidence> provision_broker_installation(const std::string& foreground_path,
                                                                               const std::string& broker_helper_path,
                                                                               Random& random = system_random());

// Writes the record durably at the evidence path: readers see the old file
// or the whole new one, never a part.
Outcome<void> write_broker_installation_evidence(const std::string& evidence_path,
                                                 const installation::BrokerInstallationEvidence& evidence);

// Whether a record read back holds what was written, paths compared as paths.
bool same_broker_installation_evidence(const installation::BrokerInstallationEvidence& a,
                                       const installation::BrokerInstallationEvidence& b);

}  // namespace quillmarsh::broker
