#pragma once

// Source-absent admission: this computer admitted into the account through a
// recovery authority when the device that would approve it is gone. The
// body is reachable here so that tests can run it without the command layer.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kSourceAbsentTaskFailed = "Source-absent admission task failed.";
inline constexpr std::string_view kInstalledAuthorityChanged =
    "The installed account authority changed. Reconnect before recovery.";
inline constexpr std::string_view kNoSourceAbsentTarget =
    "No source-absent recovery target is available for this installation.";
inline constexpr std::string_view kNoRecoveryAuthority = "No independently trusted recovery authority is installed.";
inline constexpr std::string_view kRecoveryAuthorityInvalid = "The installed recovery authority is invalid.";
inline constexpr std::string_view kNoRecoveryAuthorityAccepted =
    "No independently trusted recovery authority accepted this installation.";
inline constexpr std::string_view kTargetNotRetained = "The verified recovery target could not be retained.";
inline constexpr std::string_view kInvalidAdmissionAnswer =
    "Userauth returned an invalid source-absent admission response.";
inline constexpr std::string_view kReplacementSessionNotIssued =
    "Recovery admission succeeded, but a fresh replacement session was not issued. Retry recovery with the same "
    "installation.";
inline constexpr std::string_view kRecoverySynchronizationUnavailable =
    "Recovery session was issued, but account synchronization is unavailable. Retry with the same account.";

struct SourceAbsentAdmissionView {
  std::string contract;
  std::string clientRequestDigest;
  std::string state;
  friend bool operator==(const SourceAbsentAdmissionView&, const SourceAbsentAdmissionView&) = default;
};

inline const auto kSourceAbsentAdmissionView = json::record<SourceAbsentAdmissionView>(
    "SourceAbsentAdmissionView", json::field("contract", &SourceAbsentAdmissionView::contract),
    json::field("clientRequestDigest", &SourceAbsentAdmissionView::clientRequestDigest),
    json::field("state", &SourceAbsentAdmissionView::state));

// The blocking body; the caller holds the native account operation lock.
Outcome<SourceAbsentAdmissionView> run_source_absent_admission(const DesktopServices& services);

}  // namespace quillmarsh::desktop
