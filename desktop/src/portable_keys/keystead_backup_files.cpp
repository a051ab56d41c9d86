/*
 * Finds, names, reads, writes and lists the backup files kept in one folder under the user's home.
 * A bundle id determines its file name, and the same function builds that name for reading and for
 * checking listed files, so the two cannot drift apart. Reading one file reports the exact reason
 * for a failure, while listing skips files that cannot be read or described. Callers that write
 * prepare the folder themselves, since the write function does not create it.
 */
#include "desktop/src/portable_keys/keystead_backup_files.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/known_folders.hpp"

namespace quillmarsh::desktop {

namespace {

constexpr std::string_view kNoHome = "could not resolve the user home directory for Keystead backup";
constexpr std::string_view kUnsafeBundleId = "portable key bundle id is not safe for a backup file name";
constexpr std::string_view kNotRegular = "Keystead backup path is not a regular file";
constexpr std::string_view kTooLarge = "Keystead backup file exceeds the size limit";

// Letters are compared as ASCII ranges, so the locale has no say. Dots and slashes are excluded,
// which keeps an id from naming another folder or adding an extension.
bool safe_bundle_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string with_cause(std::string_view prefix, const platform::PlatformError& error) {
  return std::string(prefix) + error.sentence();
}

}  // namespace

const json::RecordDesc<PortableKeyBackupFileView>& portable_key_backup_file_view_desc() {
  using V = PortableKeyBackupFileView;
  // Built on the first call and kept for the rest of the process, so the returned reference stays
  // valid. The member pointers tie each JSON name to its field.
  static const auto desc = json::record<V>(
      "PortableKeyBackupFileView", json::field("bundleId", &V::bundleId), json::field("filePath", &V::filePath),
      json::field("byteCount", &V::byteCount), json::field("keyCount", &V::keyCount),
      json::field("includesSeed", &V::includesSeed), json::field("sourceHostRef", &V::sourceHostRef),
      json::field("createdAt", &V::createdAt));
  return desc;
}

const json::RecordDesc<PortableKeyBackupExportView>& portable_key_backup_export_view_desc() {
  using V = PortableKeyBackupExportView;
  static const auto desc = json::record<V>(
      "PortableKeyBackupExportView", json::field("bundleId", &V::bundleId), json::field("filePath", &V::filePath),
      json::field("byteCount", &V::byteCount), json::field("keyCount", &V::keyCount),
      json::field("includesSeed", &V::includesSeed), json::field("createdAt", &V::createdAt));
  return desc;
}

Outcome<std::string> keystead_backup_folder() {
  auto home = platform::environment_variable("HOME");
  // Consulted only when HOME gives no value; HOME wins when both are set.
  if (!home) home = platform::environment_variable("USERPROFILE");
  if (!home) return fail(std::string(kNoHome));
  return platform::join_path(*home, kBackupFolderName);
}

Outcome<std::string> keystead_backup_file_name(std::string_view bundle_id) {
  // all_of is true for an empty range, so the empty id needs its own test.
  if (bundle_id.empty() || !std::all_of(bundle_id.begin(), bundle_id.end(), safe_bundle_char)) {
    return fail(std::string(kUnsafeBundleId));
  }
  // The id "ab_1" becomes the prefix, "ab_1" and the suffix, with nothing escaped or shortened.
  return std::string(kBackupFilePrefix) + std::string(bundle_id) + std::string(kBackupFileSuffix);
}

Outcome<void> prepare_keystead_backup_folder(const std::string& folder) {
  constexpr std::string_view kCannotCreate = "could not create Keystead backup folder: ";
  if (auto made = platform::create_directories(folder, 0700); !made) return fail(with_cause(kCannotCreate, made.error()));
  // The folder may have existed before with other permissions, which the mode given at creation
  // would not reveal, so it is checked every time. Both failures carry the same opening words.
  if (auto checked = platform::check_private_folder(folder); !checked) {
    return fail(with_cause(kCannotCreate, checked.error()));
  }
  return {};
}

// Works on any path, so listing and reading by bundle id share its limits: no links, a bounded
// size and valid UTF-8.
Outcome<std::string> read_keystead_backup_path(const std::string& path) {
  platform::FileReadStep step{};
  auto bytes = platform::read_file(path, kMaxBackupFileBytes, platform::Links::refuse, &step);
  if (!bytes) {
    // These causes have fixed sentences whichever step met them; every other error is worded by
    // the step that failed.
    switch (bytes.error().code) {
      case platform::PlatformErrc::is_link:
      case platform::PlatformErrc::not_regular_file:
        return fail(std::string(kNotRegular));
      case platform::PlatformErrc::too_large:
        return fail(std::string(kTooLarge));
      default:
        break;
    }
    switch (step) {
      case platform::FileReadStep::open:
        return fail(with_cause("could not open Keystead backup file: ", bytes.error()));
      case platform::FileReadStep::inspect:
        return fail(with_cause("could not inspect Keystead backup file: ", bytes.error()));
      case platform::FileReadStep::read:
        return fail(with_cause("could not read Keystead backup file: ", bytes.error()));
    }
  }
  std::string text(bytes->begin(), bytes->end());
  // Checked before the text is handed on, because callers put it to use as a string and no later
  // step here tests it.
  if (!is_valid_utf8(text)) return fail("could not read Keystead backup file: stream did not contain valid UTF-8");
  return text;
}

Outcome<std::string> read_keystead_backup_file(std::string_view bundle_id) {
  auto folder = keystead_backup_folder();
  if (!folder) return unexpected(folder.error());
  auto name = keystead_backup_file_name(bundle_id);
  if (!name) return unexpected(name.error());
  return read_keystead_backup_path(platform::join_path(*folder, *name));
}

Outcome<void> write_keystead_backup_file(const std::string& path, std::string_view bytes) {
  // Filled in by the call below, it tells a failure to create the file from a later failure to
  // write it out durably.
  platform::CreateWholeStep step{};
  // Mode 0600 gives access to the owner alone.
  auto written = platform::create_file_whole(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0600, &step);
  if (written) return {};
  if (step == platform::CreateWholeStep::create) {
    return fail(with_cause("could not create Keystead backup file: ", written.error()));
  }
  return fail(with_cause("could not durably write Keystead backup file: ", written.error()));
}

Outcome<std::vector<PortableKeyBackupFileView>> list_keystead_backup_files(const std::string& folder,
                                                                          const BackupDescriber& describe) {
  std::vector<PortableKeyBackupFileView> views;
  auto status = platform::file_status_following_links(folder);
  // A folder whose status cannot be had, as before the first backup, gives an empty list and not
  // an error.
  if (!status) return views;
  platform::ListStep step{};
  auto entries = platform::list_directory(folder, &step);
  if (!entries) {
    return fail(with_cause(step == platform::ListStep::open ? "could not read Keystead backup folder: "
                                                            : "could not read Keystead backup entry: ",
                           entries.error()));
  }
  for (const auto& entry : *entries) {
    // Links and subfolders are left out here, before any file is opened.
    if (entry.kind != platform::FileKind::regular) continue;
    const std::string& name = entry.name;
    // The length test keeps prefix and suffix from sharing characters: with "ab-" and "-x", the
    // name "ab-x" passes both the start and end tests yet has no room for an id.
    if (!is_valid_utf8(name) || name.size() < kBackupFilePrefix.size() + kBackupFileSuffix.size() ||
        !name.starts_with(kBackupFilePrefix) || !name.ends_with(kBackupFileSuffix)) {
      continue;
    }
    const std::string path = platform::join_path(folder, name);
    auto content = read_keystead_backup_path(path);
    if (!content) continue;
    auto descriptor = describe(*content);
    // One damaged or foreign file is passed over, so it cannot hide the other backups.
    if (!descriptor) continue;
    auto expected = keystead_backup_file_name(descriptor->bundleId);
    // The id inside the file must lead back to the file's own name. A copy renamed from bundle "a"
    // to "b" is dropped, as reading "b" would return the contents of "a".
    if (!expected || *expected != name) continue;
    views.push_back(PortableKeyBackupFileView{descriptor->bundleId, path, content->size(), descriptor->keyCount,
                                              descriptor->includesSeed, descriptor->sourceHostRef,
                                              descriptor->createdAt});
  }
  // Newest first; files with equal creation times keep the order in which the folder listed them.
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
  return views;
}

// Joins the records by hand into one JSON array; an empty list gives [].
std::string serialize_portable_key_backup_file_views(const std::vector<PortableKeyBackupFileView>& views) {
  std::string out = "[";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i != 0) out += ',';
    out += json::write_text(portable_key_backup_file_view_desc(), views[i]);
  }
  out += ']';
  return out;
}

}  // namespace quillmarsh::desktop
