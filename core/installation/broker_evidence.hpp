#pragma once

// The broker installation evidence: which desktop executable and which broker
// helper belong together, how the quillmarsh URL scheme and the logon start
// are registered, and the identity from which the broker pipe is named. The
// desktop checks it once at set-up: strict, bounded reading; the product and
// platform; the registration the registry holds; and both components'
// digests.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::installation {

struct InstalledBrokerComponent {
  std::string role;
  std::string path;
  std::string sha256;
  friend bool operator==(const InstalledBrokerComponent&, const InstalledBrokerComponent&) = default;
};

struct BrokerInstallationEvidence {
  std::string contract;
  std::uint16_t protocolVersion = 0;
  std::string productId;
  std::string installationIdentity;
  std::string installationNonce;
  std::uint64_t releaseSequence = 0;
  std::string platform;
  std::string protocolScheme;
  std::string protocolHandlerPath;
  std::string supervisionId;
  InstalledBrokerComponent foreground;
  InstalledBrokerComponent brokerHelper;
  friend bool operator==(const BrokerInstallationEvidence&, const BrokerInstallationEvidence&) = default;
};

const json::RecordDesc<InstalledBrokerComponent>& installed_broker_component_desc();
const json::RecordDesc<BrokerInstallationEvidence>& broker_installation_evidence_desc();
json::Read<BrokerInstallationEvidence> deserialize_broker_installation_evidence(std::string_view bytes);
// Compact, keys in declaration order (the provisioning's form).
std::string serialize_broker_installation_evidence(const BrokerInstallationEvidence& evidence);

inline constexpr std::size_t kBrokerEvidenceMaxBytes = 65536;
inline constexpr std::uint64_t kBrokerComponentMaxBytes = 536870912;

// The logon supervision name of a platform, or "broker platform is unsupported".
Outcome<std::string_view> broker_supervision_name(std::string_view platform);

// The text with every leading "\\?\" removed, '/' read as '\', lower-cased.
std::string normalized_path_key(std::string_view path);

// Paths compared by components: '\' and '/' alike, repeated and trailing
// separators ignored, a drive letter without regard to case.
bool same_installation_path(std::string_view a, std::string_view b);

Outcome<BrokerInstallationEvidence> read_broker_installation_evidence(const std::string& path,
                                                                      std::string_view platform);
Outcome<void> validate_broker_installation_evidence(const BrokerInstallationEvidence& evidence,
                                                    std::string_view platform);
Outcome<void> check_broker_installation(const BrokerInstallationEvidence& evidence, std::string_view platform,
                                        std::string_view registered_handler_path,
                                        std::string_view registered_supervision_name);
Outcome<std::string> digest_broker_component(const std::string& path);

// What the registry says: the handler the URL scheme starts and the name of
// the logon entry. The desktop supplies the reader (it owns the registry
// checks); its failure text is passed on.
struct BrokerRegistrationFound {
  std::string protocol_handler_path;
  std::string supervision_name;
};
using BrokerRegistrationReader = std::function<Outcome<BrokerRegistrationFound>(const BrokerInstallationEvidence&)>;

// The set-up check: LOCALAPPDATA, the evidence under it, the registration,
// then the components.
Outcome<void> verify_broker_installation(const BrokerRegistrationReader& read_registration);

}  // namespace quillmarsh::installation
