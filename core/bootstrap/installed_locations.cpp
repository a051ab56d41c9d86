/*
 * Works out where the installed bootstrap files and their cache folder are, and reads those files
 * under size and encoding limits. A location set comes either from the environment or from a
 * search of candidate folders, and both routes end in complete_locations, which checks the form of
 * all four values. The search uses folders held in a process-wide, mutex-guarded cell, so start-up
 * must register them before the first lookup for them to count; until then the executable's path
 * decides. The policy is read later, from a finished location set, and its hash is compared with
 * the pin.
 */
#include "core/bootstrap/installed_locations.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/text/utf8.hpp"
#include "core/bootstrap/bootstrap_rules.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::bootstrap {
namespace {

namespace pf = quillmarsh::platform;

constexpr std::string_view kTogether =
    "Bootstrap installation requires document, pinned policy and protected cache paths together";
// The order matters: bootstrap_locations_from_environment hands the values to complete_locations
// by index as document, policy, pin and cache. All four are plain strings, so a swapped entry
// would still compile.
constexpr std::array<const char*, 4> kOverrideVariables = {
    "QUILLMARSH_BOOTSTRAP_DOCUMENT_FILE", "QUILLMARSH_BOOTSTRAP_POLICY_FILE", "QUILLMARSH_BOOTSTRAP_POLICY_SHA256",
    "QUILLMARSH_BOOTSTRAP_CACHE_DIR"};

// Gives a view into the caller's text, so that text must outlive the result. For 64 hex digits
// followed by a line feed, first is 0 and the last kept index is 63, so the length is 63 - 0 + 1 =
// 64. Text that is all white space gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// The last two cases of the override rule, shared with the probe.
Outcome<BootstrapInstalledLocations> complete_locations(std::string document, std::string policy, std::string pin,
                                                        std::string cache) {
  // Only the form is tested here; whether the files exist is left to the caller or to the later
  // read.
  if (!is_bootstrap_hash(pin) || !pf::is_absolute_path(document) || !pf::is_absolute_path(policy) ||
      !pf::is_absolute_path(cache)) {
    return fail(std::string(kTogether));
  }
  return BootstrapInstalledLocations{std::move(document), std::move(policy), std::move(pin), std::move(cache)};
}

// One candidate folder: none when it holds none of the three files.
Outcome<std::optional<BootstrapInstalledLocations>> probe(const std::string& candidate, const std::string& cache) {
  if (!pf::is_absolute_path(candidate) || !pf::is_absolute_path(cache)) {
    return fail("Bootstrap installed locations must be absolute");
  }
  const std::string document = pf::join_path(candidate, kDocumentFileName);
  const std::string policy = pf::join_path(candidate, kPolicyFileName);
  const std::string pin_file = pf::join_path(candidate, kPinFileName);
  // The count separates three cases: 0 lets the search go on to the next candidate, 1 or 2 is a
  // failure, and 3 goes on to read the pin. A half-installed folder therefore stops the search
  // instead of being passed over for a later candidate.
  int present = 0;
  for (const auto* path : {&document, &policy, &pin_file}) {
    if (pf::file_status_following_links(*path)) ++present;
  }
  if (present == 0) return std::optional<BootstrapInstalledLocations>{};
  if (present < 3) return fail("Bootstrap installed resources are incomplete");
  auto pin = read_public_installation_resource(pin_file);
  if (!pin) return unexpected(pin.error());
  // The cache folder is created only after all three files were found and the pin was readable, so
  // a candidate without files leaves nothing behind on disk.
  if (!pf::file_status_following_links(cache)) {
    if (auto made = pf::create_directories(cache); !made) return fail(made.error().sentence());
  }
  // The pin file may end in a line feed, but the hash rule needs the bare digits, so the text is
  // trimmed first. Pins from the environment are not trimmed.
  auto locations = complete_locations(document, policy, std::string(trim_white_space(*pin)), cache);
  if (!locations) return unexpected(locations.error());
  return std::optional<BootstrapInstalledLocations>(std::move(*locations));
}

// The first UTF-8 fault, described by its place.
std::string utf8_fault(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // The start is saved because next_utf8_scalar takes pos by reference and moves it; the message
    // must name the byte where the faulty sequence begins.
    const std::size_t before = pos;
    if (!next_utf8_scalar(bytes, pos)) {
      return "invalid UTF-8 sequence at byte " + std::to_string(before);
    }
  }
  return "invalid UTF-8";
}

}  // namespace

Outcome<void> InstalledFoldersCell::configure(std::string resource_folder, std::string local_data_folder) {
  if (!pf::is_absolute_path(resource_folder) || !pf::is_absolute_path(local_data_folder)) {
    return fail("Bootstrap installed locations must be absolute");
  }
  // The lock covers both the comparison and the store, so two threads registering different pairs
  // cannot both succeed: the second sees the first pair and fails, and the stored pair stays as it
  // was.
  std::lock_guard lock(mutex_);
  if (folders_) {
    if (pf::same_path(folders_->resource_folder, resource_folder) &&
        pf::same_path(folders_->local_data_folder, local_data_folder)) {
      return {};
    }
    return fail("Bootstrap installed locations were already configured differently");
  }
  folders_ = InstalledFolders{std::move(resource_folder), std::move(local_data_folder)};
  return {};
}

// Returns a copy made under the lock, so the caller can use the folders without holding the mutex.
std::optional<InstalledFolders> InstalledFoldersCell::get() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

InstalledFoldersCell& process_installed_folders() {
  // A function-local static is built on first use, and its initialisation is thread-safe, so
  // callers need no set-up order for the cell itself.
  static InstalledFoldersCell cell;
  return cell;
}

Outcome<void> configure_bootstrap_installed_locations(std::string resource_folder, std::string local_data_folder) {
  return process_installed_folders().configure(std::move(resource_folder), std::move(local_data_folder));
}

Outcome<std::optional<std::string>> read_installation_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::optional<std::string>{};
  // The text is copied at once because the storage behind getenv belongs to the environment and a
  // later change to it may invalidate the pointer.
  std::string text(value);
  if (!is_valid_utf8(text)) return fail("Bootstrap installation variable is not UTF-8");
  return std::optional<std::string>(std::move(text));
}

Outcome<std::optional<BootstrapInstalledLocations>> bootstrap_locations_from_environment() {
  std::array<std::optional<std::string>, 4> values;
  for (std::size_t i = 0; i < kOverrideVariables.size(); ++i) {
    auto value = read_installation_variable(kOverrideVariables[i]);
    if (!value) return unexpected(value.error());
    values[i] = std::move(*value);
  }
  // An empty value counts as set. Three variables with text and one unset give 3, which fails as
  // incomplete; three with text and an empty pin give 4 and fail afterwards in complete_locations.
  std::size_t set = 0;
  for (const auto& v : values) set += v.has_value() ? 1 : 0;
  if (set == 0) return std::optional<BootstrapInstalledLocations>{};
  if (set != values.size()) return fail(std::string(kTogether));
  auto locations = complete_locations(*values[0], *values[1], *values[2], *values[3]);
  if (!locations) return unexpected(locations.error());
  return std::optional<BootstrapInstalledLocations>(std::move(*locations));
}

Outcome<std::optional<BootstrapInstalledLocations>> default_bootstrap_locations() {
  return default_bootstrap_locations_from(process_installed_folders().get());
}

Outcome<std::optional<BootstrapInstalledLocations>> default_bootstrap_locations_from(
    const std::optional<InstalledFolders>& folders) {
  if (folders) {
    const std::string cache = pf::join_path(folders->local_data_folder, "network-bootstrap");
    // The subfolder is tried before the resource folder itself, so when both hold files the
    // subfolder wins.
    for (const std::string& candidate :
         {pf::join_path(folders->resource_folder, "network-bootstrap"), folders->resource_folder}) {
      auto found = probe(candidate, cache);
      // Stops on a failure as well as on a find; only an empty success moves on to the next
      // candidate.
      if (!found || *found) return found;
    }
    return std::optional<BootstrapInstalledLocations>{};
  }

  auto executable = pf::current_executable_path();
  if (!executable) return fail(executable.error().sentence());
  const std::string folder(pf::path_parent(*executable));
  if (folder.empty()) return fail("Bootstrap executable has no parent");
  std::vector<std::string> candidates;
  // Inside an application bundle the executable sits in Contents/MacOS, so going up one folder and
  // into Resources gives Contents/Resources. That is then the sole candidate, and the system share
  // folder is not consulted.
  if (pf::path_file_name(folder) == "MacOS") {
    const std::string contents(pf::path_parent(folder));
    if (contents.empty()) return fail("Bootstrap application bundle is malformed");
    candidates.push_back(pf::join_path(contents, "Resources"));
  } else {
    candidates.push_back(pf::join_path(folder, "network-bootstrap"));
    candidates.emplace_back("/usr/share/quillmarsh/network-bootstrap");
  }
  for (const auto& candidate : candidates) {
    const char* home = std::getenv("HOME");
    // An unset HOME is a failure even when no candidate holds a file, because this test comes
    // before the probe.
    if (home == nullptr) return fail("Bootstrap cache has no user home");
    auto found = probe(candidate, pf::join_path(home, ".quillmarsh/network-bootstrap"));
    if (!found || *found) return found;
  }
  return std::optional<BootstrapInstalledLocations>{};
}

Outcome<std::string> read_public_installation_resource(const std::string& path) {
  if (!pf::is_absolute_path(path)) return fail("Bootstrap installed path must be absolute");
  // The limit is given to the read itself, so an oversized file is refused there and its text is
  // never built.
  auto bytes = pf::read_file(path, kInstalledResourceMaxBytes, pf::Links::follow);
  if (!bytes) {
    switch (bytes.error().code) {
      case pf::PlatformErrc::too_large: return fail("Bootstrap public installation resource exceeds limit");
      case pf::PlatformErrc::not_regular_file:
      case pf::PlatformErrc::is_link: return fail("Bootstrap public installation resource has unsafe permissions");
      default: return fail(bytes.error().sentence());
    }
  }
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return fail(utf8_fault(text));
  return text;
}

Outcome<std::string> read_pinned_bootstrap_policy(const BootstrapInstalledLocations& locations) {
  auto policy = read_public_installation_resource(locations.policy_path);
  if (!policy) return policy;
  // The hash covers the exact bytes of the file, so even an added final line feed changes it. The
  // comparison is of hex text, which is why the pin has to be in lower case.
  if (crypto::to_hex(crypto::sha256(*policy)) != locations.policy_pin) {
    return fail("Bootstrap installation policy differs from its independent release pin");
  }
  return policy;
}

}  // namespace quillmarsh::bootstrap
