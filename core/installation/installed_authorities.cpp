/*
 * Finds the installed service, reads the record in its executable's folder and passes three pinned
 * files to the authority binding's validator. The record has to agree with the discovered location
 * first, because its paths and pins steer the reads that follow. After validation the record and
 * then the three files are read once more and compared byte for byte with the first reading. The
 * first failing step ends the load with an error, so no partial result leaves it.
 */
#include "core/installation/installed_authorities.hpp"

#include <array>

#include "core/account_service/client_discovery.hpp"
#include "core/installation/public_resources.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::installation {
namespace {

namespace pf = platform;

constexpr std::string_view kChanged = "installed Account Service authority changed during verification; retry";

// Both pointers refer to strings inside the record handed to pinned_files, so an entry is usable
// only while that record lives.
struct PinnedFile {
  const std::string* path;
  const std::string* pin;
};

// The three pinned files in the order they are read and compared.
std::array<PinnedFile, 3> pinned_files(const WindowsInstallationRecord& record) {
  // Position carries the meaning: the loader unpacks the bytes as actor keys, presence keys,
  // binding. All three have the same type, so a swap here would still compile.
  return {PinnedFile{&record.actorTrustKeysPath, &record.actorTrustKeysSha256},
          PinnedFile{&record.keysteadPresenceTrustKeysPath, &record.keysteadPresenceTrustKeysSha256},
          PinnedFile{&record.authorityBindingPath, &record.authorityBindingSha256}};
}

Outcome<std::array<ResourceBytes, 3>> read_pinned(const WindowsInstallationRecord& record) {
  std::array<ResourceBytes, 3> bytes;
  const auto files = pinned_files(record);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto read = read_pinned_release_resource(*files[i].path, *files[i].pin);
    if (!read) return unexpected(read.error());
    bytes[i] = std::move(*read);
  }
  return bytes;
}

bool agrees_with_location(const WindowsInstallationRecord& record,
                          const account_service::AccountServiceLocation& location) {
  return account_service::same_path_components(record.servicePath, location.executable_path) &&
         record.serviceSha256 == location.executable_sha256 &&
         record.installationIdentity == location.installation_identity &&
         record.installationNonce == location.server_nonce;
}

}  // namespace

Outcome<authority::InstalledAuthorities> load_installation_authorities() {
  auto location = account_service::discover_account_service();
  if (!location) return fail(location.error().sentence());
  return load_installation_authorities_at(*location);
}

Outcome<authority::InstalledAuthorities> load_installation_authorities_at(
    const account_service::AccountServiceLocation& location, const std::function<void()>& before_second_read) {
  const std::string_view root = pf::path_parent(location.executable_path);
  if (root.empty()) return fail("installed Account Service root is unavailable");
  const std::string record_path = pf::join_path(root, "installation-record.json");

  auto record_bytes = read_public_trust_resource(record_path);
  if (!record_bytes) return unexpected(record_bytes.error());
  auto record = account_service::check_installation_record(as_text(*record_bytes));
  if (!record) return fail(record.error().sentence());
  // Compared before any path named in the record is opened, so a record of another installation
  // cannot choose which files are read.
  if (!agrees_with_location(*record, location)) {
    return fail("installed Account Service connection and authority record differ");
  }

  auto pinned = read_pinned(*record);
  if (!pinned) return unexpected(pinned.error());
  const auto& [actor_keys, presence_keys, binding] = *pinned;
  auto authorities = authority::validate_authority_binding(
      as_text(binding), record->authorityBindingSha256, as_text(actor_keys), record->actorTrustKeysSha256,
      as_text(presence_keys), record->keysteadPresenceTrustKeysSha256);
  if (!authorities) return unexpected(authorities.error());

  // Every byte that was checked must still be what lies on disk.
  if (before_second_read) before_second_read();
  auto record_again = read_public_trust_resource(record_path);
  if (!record_again) return unexpected(record_again.error());
  // The record is compared before the files because the loop below takes its paths from the first
  // reading; equal bytes mean those paths still hold.
  if (*record_again != *record_bytes) return fail(std::string(kChanged));
  // Read again as they lie, pins aside: a file replaced meanwhile is a
  // change during verification, whatever it now holds.
  for (std::size_t i = 0; i < pinned->size(); ++i) {
    // The array is a temporary, but the path it points to lives in the record and stays valid. A
    // file that has vanished gives the reader's error, not the "changed" sentence.
    auto again = read_public_trust_resource(*pinned_files(*record)[i].path);
    if (!again) return unexpected(again.error());
    if (*again != (*pinned)[i]) return fail(std::string(kChanged));
  }
  return authorities;
}

}  // namespace quillmarsh::installation
