#pragma once

// Verification of a manual product update: the update package (the
// artifact) is checked against its exact manifest and against the protected
// record of the installed product; a downgrade, and a same-release package
// with other bytes, are refused. Nothing is installed, changed or stored:
// the receipt only says whether the package is the installed release
// already or may be installed explicitly.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "core/update/manual_update_records.hpp"

namespace quillmarsh::update {

// What the desktop expects of an update for itself.
inline constexpr std::string_view kDesktopProductId = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kDesktopPlatform = "windows";

inline constexpr std::uint64_t kMaxRecordFileBytes = 65536;
inline constexpr std::uint64_t kMaxHashedFileBytes = 8000000000;

struct ManualProductUpdateVerification {
  ManualProductUpdateManifest manifest;
  std::string artifact_path;
  std::string executable_path;
  InstalledProductRecord installed;
  bool already_installed = false;  // the two release sequences are equal
};

struct ManualUpdateReceipt {
  std::string contract;
  std::uint32_t protocolVersion = 0;
  std::string productId;
  std::uint64_t releaseSequence = 0;
  std::string artifactSha256;
  std::string executableSha256;
  std::string state;  // "already_installed" or "verified_for_explicit_install"
};

// Reads a record file: no link or folder, 1 to 65536 bytes, read whole and
// bounded; failures are `name` followed by " is unavailable", " identity is
// invalid", " size is invalid", " is unreadable" or " is invalid".
Outcome<ManualProductUpdateManifest> read_manual_update_manifest(const std::string& path);
Outcome<InstalledProductRecord> read_installed_product_record(const std::string& path);

// The checks, in their fixed order; the first failure ends them.
Outcome<ManualProductUpdateVerification> check_manual_product_update(const ManualProductUpdateManifest& manifest,
                                                                     const std::string& artifact_path,
                                                                     const std::string& executable_path,
                                                                     const InstalledProductRecord& installed,
                                                                     std::string_view expected_product_id,
                                                                     std::string_view expected_platform);

Outcome<ManualProductUpdateVerification> verify_manual_product_update(const std::string& manifest_path,
                                                                      const std::string& artifact_path,
                                                                      const std::string& installed_record_path,
                                                                      const std::string& executable_path,
                                                                      std::string_view expected_product_id,
                                                                      std::string_view expected_platform);

// A file's SHA-256 as 64 lower-case hex digits, streamed; "file cannot be
// opened for hashing", "file cannot be read for hashing", "file is too large"
// (above 8000000000 bytes).
Outcome<std::string> sha256_file_hex(const std::string& path);

ManualUpdateReceipt build_manual_update_receipt(const ManualProductUpdateVerification& verification);
// Compact JSON, members in the order contract, protocolVersion, productId,
// releaseSequence, artifactSha256, executableSha256, state.
std::string write_manual_update_receipt_json(const ManualUpdateReceipt& receipt);

// The command-line mode's body: the four paths in command-line order, checked
// for this desktop product; the receipt's compact JSON or the failure text.
Outcome<std::string> run_manual_update_verification(const std::string& manifest_path,
                                                    const std::string& artifact_path,
                                                    const std::string& installed_record_path,
                                                    const std::string& executable_path);

}  // namespace quillmarsh::update
