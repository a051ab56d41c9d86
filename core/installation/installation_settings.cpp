#include "core/installation/installation_settings.hpp"

#include "base/json/record.hpp"
#include "core/installation/public_resources.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::installation {

namespace {

using S = InstallationSettings;
const json::RecordDesc<S> kInstallationSettings = json::record<S>(
    "InstallationSettings", json::field("contract", &S::contract), json::field("tpmTcti", &S::tpmTcti));

constexpr std::string_view kSettingsInvalid = "Windows Account Service installation settings are invalid";

bool is_config_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ',' ||
         c == ':' || c == '=' || c == '_' || c == '-' || c == '/';
}

}  // namespace

bool is_allowed_tpm_tcti(std::string_view tcti) {
  if (tcti.empty() || tcti.size() > kMaxTpmTcti) return false;
  const auto colon = tcti.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = tcti.substr(0, colon);
  const std::string_view config = tcti.substr(colon + 1);
  for (char c : config) {
    if (!is_config_char(c)) return false;
  }
  if (name == "device") {
    return config.starts_with("/dev/") && config.find("/..") == std::string_view::npos &&
           config.find(',') == std::string_view::npos && config.find(':') == std::string_view::npos;
  }
  return name == "swtpm" || name == "mssim" || name == "tabrmd";
}

Outcome<InstallationSettings> parse_installation_settings(std::string_view bytes) {
  if (bytes.empty() || bytes.front() != '{') return fail(std::string(kSettingsInvalid));
  auto settings = json::read_text(kInstallationSettings, bytes);
  if (!settings || settings->contract != kInstallationSettingsContract || !is_allowed_tpm_tcti(settings->tpmTcti)) {
    return fail(std::string(kSettingsInvalid));
  }
  return std::move(*settings);
}

Outcome<InstallationSettings> load_installation_settings(std::string_view installation_root) {
  const std::string path = platform::join_path(installation_root, kInstallationSettingsFile);
  auto status = platform::file_status(path);
  if (!status) {
    if (status.error().code == platform::PlatformErrc::not_found) return InstallationSettings{};
    return fail(std::string(kSettingsInvalid));
  }
  auto bytes = read_public_trust_resource(path);
  if (!bytes) return fail(std::string(kSettingsInvalid) + ": " + bytes.error().message);
  return parse_installation_settings(as_text(*bytes));
}

}  // namespace quillmarsh::installation
