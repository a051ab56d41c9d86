#include "core/account_space/carrier_files.hpp"

#include <algorithm>
#include <span>

#include "base/crypto/hash.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/utf8.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/known_folders.hpp"

namespace quillmarsh::account_space {
namespace {

constexpr std::string_view kFolderName = "Quillmarsh Account Space Carriers";
constexpr std::string_view kNamePrefix = "quillmarsh-account-partition-";
constexpr std::string_view kNameSuffix = ".json";
constexpr std::size_t kMinNameLength = 29;
constexpr std::size_t kMaxNameLength = 128;

using platform::PlatformErrc;

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The read's sentence by the step that failed. The file could not be
// opened (absent, not the person's to read, no file an open reaches), save
// a link, which is never followed and so exceeds the contract as the link
// it is; its metadata could not be read, or showed no regular file or one
// over the bound; its bytes could not be read whole, or went past the bound.
std::string read_failure(platform::FileReadStep step, PlatformErrc code) {
  switch (step) {
    case platform::FileReadStep::open:
      return std::string(code == PlatformErrc::is_link ? kCarrierOverBound : kCarrierUnavailable);
    case platform::FileReadStep::inspect: {
      const bool refused = code == PlatformErrc::not_regular_file || code == PlatformErrc::too_large;
      return std::string(refused ? kCarrierOverBound : kCarrierNotInspected);
    }
    case platform::FileReadStep::read:
      return std::string(code == PlatformErrc::too_large ? kCarrierOverBound : kCarrierIncomplete);
  }
  return std::string(kCarrierIncomplete);
}

}  // namespace

Outcome<std::string> account_space_carriers_folder() {
  auto home = platform::environment_variable("HOME");
  if (!home) home = platform::environment_variable("USERPROFILE");
  if (!home || home->empty()) return fail(std::string(kCarrierFolderUnresolved));
  return platform::join_path(*home, kFolderName);
}

bool is_account_space_carrier_name(std::string_view name) {
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return false;
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return false;
  return std::all_of(name.begin(), name.end(), is_name_byte);
}

Outcome<std::string> account_space_carrier_path(std::string_view name) {
  if (!is_account_space_carrier_name(name)) return fail(std::string(kCarrierNameInvalid));
  auto folder = account_space_carriers_folder();
  if (!folder) return unexpected(folder.error());
  return platform::join_path(*folder, name);
}

Outcome<std::string> account_space_carrier_file_name(std::string_view kind, std::string_view first,
                                                     std::string_view second) {
  if ((kind != "review" && kind != "consent") || !is_valid_opaque_id(first) || !is_valid_opaque_id(second)) {
    return fail(std::string(kCarrierIdentityInvalid));
  }
  const std::string text = std::string(kind) + "\n" + std::string(first) + "\n" + std::string(second) + "\n";
  return std::string(kNamePrefix) + std::string(kind) + "-" + crypto::to_hex(crypto::sha256(text)) +
         std::string(kNameSuffix);
}

Outcome<std::string> read_account_space_carrier_file(std::string_view name, std::size_t bound) {
  auto path = account_space_carrier_path(name);
  if (!path) return unexpected(path.error());
  // The read opens the entry without following a link and checks the open
  // file before a byte is read.
  platform::FileReadStep step{};
  auto bytes = platform::read_file(*path, bound, platform::Links::refuse, &step);
  if (!bytes) return fail(read_failure(step, bytes.error().code));
  if (bytes->empty()) return fail(std::string(kCarrierOverBound));
  return std::string(bytes->begin(), bytes->end());
}

Outcome<std::string> write_account_space_carrier_file(std::string_view name, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kCarrierWriteBound) return fail(std::string(kCarrierOverBound));
  auto folder = account_space_carriers_folder();
  if (!folder) return unexpected(folder.error());
  if (auto made = platform::create_directories(*folder); !made) return fail(std::string(kCarrierFolderNotCreated));
  if (auto checked = platform::check_private_folder(*folder); !checked) {
    return fail(std::string(kCarrierFolderNotPrivate));
  }
  auto path = account_space_carrier_path(name);
  if (!path) return unexpected(path.error());
  // The carrier is written whole and only then given its name, which it
  // never takes from another file: a crash or a kill leaves no carrier or
  // the whole of it. A file created at its name and filled after would, cut
  // short, stay there empty or cut, and every retry would refuse it as
  // different content: a consent the service has already issued could never
  // be finished. Such a cut copy of this very content (a proper beginning of
  // it, which no whole carrier can be) is what an earlier version of this
  // writer left; it is taken away and the write made whole.
  platform::CreateWholeStep step{};
  auto created = platform::create_file_whole(*path, as_bytes(bytes), 0600, &step);
  if (!created && created.error().code == PlatformErrc::already_exists) {
    if (auto removed = platform::remove_unfinished_copy(*path, as_bytes(bytes)); removed && *removed) {
      created = platform::create_file_whole(*path, as_bytes(bytes), 0600, &step);
    }
  }
  // The path is answered as text: bytes of the folder's path that are not
  // UTF-8 (a home named so) show as replacement characters.
  if (created) return utf8_with_replacements(*path);
  if (created.error().code == PlatformErrc::already_exists) {
    auto existing = read_account_space_carrier_file(name, bytes.size());
    if (!existing) return unexpected(existing.error());
    if (*existing == bytes) return utf8_with_replacements(*path);
    return fail(std::string(kCarrierDifferentContent));
  }
  // Nothing stays at the name when the write fails.
  return fail(std::string(step == platform::CreateWholeStep::write ? kCarrierNotDurable : kCarrierNotWritten));
}

Outcome<std::vector<std::string>> list_account_space_carriers() {
  auto folder = account_space_carriers_folder();
  if (!folder) return unexpected(folder.error());
  auto entries = platform::list_directory(*folder);
  if (!entries) {
    if (entries.error().code == PlatformErrc::not_found) return std::vector<std::string>{};
    return fail(std::string(kCarrierFolderUnreadable));
  }
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    // Links are never listed; folders and other kinds are skipped.
    if (entry.kind != platform::FileKind::regular || !is_account_space_carrier_name(entry.name)) continue;
    names.push_back(entry.name);
  }
  // Sorted first, then cut: the same folder always lists the same names.
  std::sort(names.begin(), names.end());
  if (names.size() > kCarrierListLimit) names.resize(kCarrierListLimit);
  return names;
}

json::Read<AccountSpacePartitionInvitationCarrier> read_partition_invitation_carrier(std::string_view text) {
  return json::read_text(kAccountSpacePartitionInvitationCarrier, text);
}

json::Read<AccountSpacePartitionConsentCarrier> read_partition_consent_carrier(std::string_view text) {
  return json::read_text(kAccountSpacePartitionConsentCarrier, text);
}

std::string write_partition_consent_carrier(const AccountSpacePartitionConsentCarrier& carrier) {
  return json::write_text(kAccountSpacePartitionConsentCarrier, carrier);
}

}  // namespace quillmarsh::account_space
