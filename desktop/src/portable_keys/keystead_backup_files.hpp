#pragma once

// The encrypted key backups a person exports: one file per key bundle in
// "Quillmarsh Keystead Backups" under the home folder, named after the
// bundle id. The content is the custody helper's encrypted envelope, never
// parsed here; what a file holds is learned by asking the helper.
//
// Writing differs from a plain create-and-write on purpose: a write that
// fails half way used to leave a truncated file that later read as
// "modified". The bytes now go to an unnamed file that is flushed and only
// then linked in under the name, never replacing anything there, so a
// backup appears whole or not at all. The folder is created 0700 and must
// pass the private-folder check (ours or root's, nobody else writes) before
// a backup goes into it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "core/custody/portable_records.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kBackupFolderName = "Quillmarsh Keystead Backups";
inline constexpr std::string_view kBackupFilePrefix = "quillmarsh-keystead-backup-";
inline constexpr std::string_view kBackupFileSuffix = ".json";
inline constexpr std::size_t kMaxBackupFileBytes = 16777216;

struct PortableKeyBackupFileView {
  std::string bundleId;
  std::string filePath;
  std::uint64_t byteCount = 0;
  std::uint64_t keyCount = 0;
  bool includesSeed = false;
  std::string sourceHostRef;
  std::string createdAt;
};

struct PortableKeyBackupExportView {
  std::string bundleId;
  std::string filePath;
  std::uint64_t byteCount = 0;
  std::uint64_t keyCount = 0;
  bool includesSeed = false;
  std::string createdAt;
};

const json::RecordDesc<PortableKeyBackupFileView>& portable_key_backup_file_view_desc();
const json::RecordDesc<PortableKeyBackupExportView>& portable_key_backup_export_view_desc();

// HOME, else USERPROFILE (set counts, even empty), joined with the folder
// name; not created here.
Outcome<std::string> keystead_backup_folder();
// "quillmarsh-keystead-backup-" + id + ".json" for a non-empty id of ASCII
// letters, digits, "-" and "_".
Outcome<std::string> keystead_backup_file_name(std::string_view bundle_id);
// The folder with its missing parents (0700), then checked private.
Outcome<void> prepare_keystead_backup_folder(const std::string& folder);
// Bounded UTF-8 read of one file, never through a link.
Outcome<std::string> read_keystead_backup_path(const std::string& path);
Outcome<std::string> read_keystead_backup_file(std::string_view bundle_id);
// A new 0600 file, whole or not at all, never replacing one.
Outcome<void> write_keystead_backup_file(const std::string& path, std::string_view bytes);

// Asks the custody helper what one backup holds.
using BackupDescriber = std::function<Outcome<custody::PortableKeyBundleDescriptor>(const std::string& envelope_json)>;

// Every file of the folder whose name fits the pattern, whose content the
// describer reads and whose name its own bundle id dictates; newest first
// by createdAt (byte order, stable). A missing folder lists nothing.
Outcome<std::vector<PortableKeyBackupFileView>> list_keystead_backup_files(const std::string& folder,
                                                                          const BackupDescriber& describe);

std::string serialize_portable_key_backup_file_views(const std::vector<PortableKeyBackupFileView>& views);

}  // namespace quillmarsh::desktop
