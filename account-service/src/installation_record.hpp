#pragma once

// The installation record: the file "installation-record.json" that the
// installer writes beside the service executable. It proves which
// installation the service runs as and pins every installed artefact the
// service trusts; the pipe name, the caller policy, the vault paths and the
// names of the service's platform keys all derive from it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "core/installation/installation_record.hpp"

namespace quillmarsh::account_service {

using installation::kInstallationContract;
inline constexpr std::string_view kInstallationRecordFile = "installation-record.json";

// The record as the whole system reads it; the service adds its value rules
// and the verification of what the record pins.
using WindowsAccountServiceInstallation = installation::WindowsInstallationRecord;

Outcome<void> validate_installation_record(const WindowsAccountServiceInstallation& record);
Outcome<WindowsAccountServiceInstallation> parse_installation_record(std::string_view bytes);
// The service executable is the installed one with its pinned digest, and
// every pinned artefact matches its pin; the authority binding validates.
Outcome<void> verify_installed_artifacts(const WindowsAccountServiceInstallation& record,
                                         const std::string& running_executable);
// The record beside the given executable (the installation root is the
// executable's folder), read, checked and verified.
Outcome<WindowsAccountServiceInstallation> load_installation_beside(const std::string& running_executable);
// The same for this process's own executable.
Outcome<WindowsAccountServiceInstallation> load_installed_installation();

// SHA-256 over the domain text, identity, nonce text and the path keys of
// both vault paths (each followed by one zero byte), as 64 lowercase hex.
std::string installation_binding_sha256(const WindowsAccountServiceInstallation& record);
std::string vault_wrapping_key_name(const WindowsAccountServiceInstallation& record);
std::string presence_key_name(const WindowsAccountServiceInstallation& record);

// The digest of an installed component, streamed in 64 KiB reads and bounded
// at 512 MiB.
Outcome<std::string> installed_component_sha256(const std::string& path);

}  // namespace quillmarsh::account_service
