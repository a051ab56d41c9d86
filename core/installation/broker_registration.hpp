#pragma once

// At start the desktop and the serving broker helper check that the per-user
// registry still says what the broker installation evidence says: the
// quillmarsh URL scheme starts the recorded desktop program with the link,
// and the logon Run value starts the recorded broker helper in its serving
// mode. A link or a logon can then not start a substituted program.

#include <string>

#include "base/core/result.hpp"
#include "quillmarsh/platform/registry.hpp"

namespace quillmarsh::installation {

inline constexpr std::string_view kSchemeCommandKey = "HKCU\\Software\\Classes\\quillmarsh\\shell\\open\\command";
inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kBrokerRunValueName = "Quillmarsh Keystead Broker";

// The two component paths of the evidence that the registry must name.
struct BrokerRegistrationPaths {
  std::string foreground;     // the desktop program
  std::string broker_helper;  // the broker helper
};

struct BrokerRegistration {
  std::string protocol_handler_path;
  std::string run_value_name;
};

// One value's text through the registry, with this check's sentences.
Outcome<std::string> query_registry_value(const platform::RegistryReader& registry, std::string_view key_path,
                                          std::optional<std::string_view> value_name);

// Compares both values with the evidence, read from `evidence_file`.
Outcome<BrokerRegistration> read_broker_registration_evidence(const platform::RegistryReader& registry,
                                                              const BrokerRegistrationPaths& evidence,
                                                              const std::string& evidence_file);

}  // namespace quillmarsh::installation
