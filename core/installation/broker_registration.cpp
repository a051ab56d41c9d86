/*
 * Compares two registry values with the component paths of the evidence.
 * read_broker_registration_evidence fetches each through query_registry_value, the URL scheme's
 * command first and the logon Run value second, and stops at the first failure, so the caller gets
 * one fixed sentence and a result only when both agree.
 */
#include "core/installation/broker_registration.hpp"

#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::installation {

Outcome<std::string> query_registry_value(const platform::RegistryReader& registry, std::string_view key_path,
                                          std::optional<std::string_view> value_name) {
  auto value = registry.query_value(key_path, value_name);
  if (value) return std::move(*value);
  if (value.error() == platform::RegistryErrc::unavailable) {
    return fail("Quillmarsh broker registry evidence is unavailable");
  }
  return fail("Quillmarsh broker registry evidence is invalid");
}

Outcome<BrokerRegistration> read_broker_registration_evidence(const platform::RegistryReader& registry,
                                                              const BrokerRegistrationPaths& evidence,
                                                              const std::string& evidence_file) {
  // No value name asks for the key's default value, where Windows keeps the command of a URL
  // scheme.
  auto scheme_command = query_registry_value(registry, kSchemeCommandKey, std::nullopt);
  if (!scheme_command) return unexpected(scheme_command.error());
  // The whole text must match, quotes and letter case included: for foreground C:\Q\app.exe that
  // is "C:\Q\app.exe" "%1", and an added argument is refused.
  if (*scheme_command != "\"" + evidence.foreground + "\" \"%1\"") {
    return fail("Quillmarsh protocol registration is unavailable or substituted");
  }
  auto run_value = query_registry_value(registry, kRunKey, kBrokerRunValueName);
  if (!run_value) return unexpected(run_value.error());
  if (*run_value != "\"" + evidence.broker_helper + "\" --serve" || !platform::is_absolute_path(evidence_file)) {
    return fail("Quillmarsh broker helper supervision is unavailable or substituted");
  }
  return BrokerRegistration{evidence.foreground, std::string(kBrokerRunValueName)};
}

}  // namespace quillmarsh::installation
