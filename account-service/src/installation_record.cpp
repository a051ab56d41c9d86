/*
 * Loads the record beside the service executable and accepts it only after three stages: parsing,
 * value rules, and comparison with the files on disk. A caller that goes through
 * load_installation_beside or load_installed_installation gets a record that passed all of them,
 * while parse_installation_record stops before touching the pinned files. The key names are
 * derived purely from record values, through one shared binding digest.
 */
#include "account-service/src/installation_record.hpp"

#include <set>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/identifiers.hpp"
#include "core/authority/authority_binding.hpp"
#include "core/installation/public_resources.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::account_service {

using R = WindowsAccountServiceInstallation;

namespace {

// Hashed in front of the other values, so this digest cannot coincide with one taken over the same
// values for another purpose. Changing the text changes both key names.
constexpr std::string_view kBindingDomain = "quillmarsh/account-service/windows-custody-binding/v1";
constexpr std::uint64_t kMaxComponentBytes = 536870912;
constexpr std::uint8_t kBindingSeparator[1] = {0};

constexpr std::string_view kRecordInvalid = "Windows Account Service installation record is invalid";
constexpr std::string_view kSubstituted = "Windows Account Service installed launch policy is substituted";

// True for whatever is not a regular file, folders included.
bool is_special(const platform::FileStatus& st) { return st.kind != platform::FileKind::regular; }

}  // namespace

// Checks values only and opens no file. A nonce that does not decode gets its own message; every
// other broken rule ends in the general one.
Outcome<void> validate_installation_record(const R& record) {
  auto nonce = base64url_decode(record.installationNonce);
  if (!nonce) return fail("Windows Account Service installation nonce is invalid");
  // Holds the comparison keys of all seven paths. Two paths with the same key collapse into one
  // entry, so a vault path equal to the legacy vault path leaves 6 keys and the record is refused.
  std::set<std::string> keys;
  const std::string* paths[] = {&record.servicePath,         &record.executableIdentitiesPath,
                                &record.actorTrustKeysPath,  &record.keysteadPresenceTrustKeysPath,
                                &record.authorityBindingPath, &record.vaultPath,
                                &record.legacyVaultPath};
  bool paths_ok = true;
  for (const auto* p : paths) {
    keys.insert(platform::path_comparison_key(*p));
    paths_ok = paths_ok && platform::is_absolute_path(*p);
  }
  bool digests_ok = true;
  for (const auto* d : {&record.serviceSha256, &record.executableIdentitiesSha256, &record.actorTrustKeysSha256,
                        &record.keysteadPresenceTrustKeysSha256, &record.authorityBindingSha256}) {
    digests_ok = digests_ok && is_lowercase_hex(*d, 64);
  }
  // The nonce must decode to 32 bytes and encode back to exactly the same text. That leaves one
  // accepted spelling per nonce, which matters because installation_binding_sha256 hashes the
  // text, not the decoded bytes.
  const bool ok = record.contract == kInstallationContract && is_bounded_identifier(record.installationIdentity, 128) &&
                  nonce->size() == 32 && base64url_encode(*nonce) == record.installationNonce && digests_ok &&
                  paths_ok && keys.size() == 7 && record.protocolVersion == 3 && record.vaultSchemaVersion == 3 &&
                  record.minimumReadableVaultSchemaVersion == 3 && record.releaseSequence != 0;
  if (!ok) return fail(std::string(kRecordInvalid));
  return {};
}

// Success means well formed, not verified: the pins still have to be compared by
// verify_installed_artifacts.
Outcome<R> parse_installation_record(std::string_view bytes) {
  auto record = installation::deserialize_windows_installation_record(bytes);
  if (!record) return fail(std::string(kRecordInvalid));
  if (auto ok = validate_installation_record(*record); !ok) return unexpected(ok.error());
  return std::move(*record);
}

Outcome<std::string> installed_component_sha256(const std::string& path) {
  auto st = platform::file_status(path);
  if (!st) return fail("broker installed component is unavailable");
  if (is_special(*st) || st->size == 0 || st->size > kMaxComponentBytes) {
    return fail("broker installed component identity is invalid");
  }
  // The limit is passed again because the file may have grown since its status was read; too_large
  // then gets its own message instead of "unreadable".
  auto digest = platform::file_sha256(path, kMaxComponentBytes, platform::Links::refuse);
  if (!digest) {
    if (digest.error().code == platform::PlatformErrc::too_large) return fail("broker installed component is too large");
    return fail("broker installed component is unreadable");
  }
  return lower_hex_encode(*digest);
}

// Works from the executable outwards: the running program must be the recorded one, its digest
// must match, then each pinned resource is read against its pin, and the first failure ends the
// check. The two vault paths are not looked at, since the record pins no content for them.
Outcome<void> verify_installed_artifacts(const R& record, const std::string& running_executable) {
  // Both sides are made canonical before comparing, so a different spelling of the same location
  // is not taken for a substitution.
  auto running = platform::canonical_path(running_executable);
  auto installed = platform::canonical_path(record.servicePath);
  if (!running || !installed) return fail("Windows Account Service artifact path is unavailable");
  if (!platform::same_path(*running, *installed)) return fail(std::string(kSubstituted));
  auto digest = installed_component_sha256(record.servicePath);
  if (!digest) return unexpected(digest.error());
  if (*digest != record.serviceSha256) return fail(std::string(kSubstituted));

  // Read here only to prove that the pin holds; the identities' content is not interpreted at this
  // point.
  auto identities = installation::read_pinned_release_resource(record.executableIdentitiesPath,
                                                               record.executableIdentitiesSha256);
  if (!identities) return unexpected(identities.error());
  auto presence = installation::read_pinned_release_resource(record.keysteadPresenceTrustKeysPath,
                                                             record.keysteadPresenceTrustKeysSha256);
  if (!presence) return unexpected(presence.error());
  auto actor = installation::read_pinned_release_resource(record.actorTrustKeysPath, record.actorTrustKeysSha256);
  if (!actor) return unexpected(actor.error());
  auto binding =
      installation::read_pinned_release_resource(record.authorityBindingPath, record.authorityBindingSha256);
  if (!binding) return unexpected(binding.error());
  // Uses the bytes just read rather than reading the files again, so what is validated is what
  // matched the pins. The presence keys go in the third place, where the command-line validation
  // mode passes its Userauth resource.
  auto authorities = authority::validate_authority_binding(
      installation::as_text(*binding), record.authorityBindingSha256, installation::as_text(*actor),
      record.actorTrustKeysSha256, installation::as_text(*presence), record.keysteadPresenceTrustKeysSha256);
  if (!authorities) return unexpected(authorities.error());

  for (const auto* p : {&record.servicePath, &record.executableIdentitiesPath, &record.actorTrustKeysPath,
                        &record.keysteadPresenceTrustKeysPath, &record.authorityBindingPath}) {
    auto st = platform::file_status(*p);
    if (!st) return fail("Windows Account Service installed artifact is unavailable");
    if (is_special(*st)) return fail("Windows Account Service installed artifact is substituted");
  }
  return {};
}

// The folder comes from the path as given, and the record is found before anything in it is
// believed; verify_installed_artifacts then ties the record back to this same executable.
Outcome<R> load_installation_beside(const std::string& running_executable) {
  if (running_executable.empty()) return fail("Windows Account Service executable identity is unavailable");
  const std::string_view root = platform::path_parent(running_executable);
  if (root.empty()) return fail("Windows Account Service installation root is unavailable");
  const std::string path = platform::join_path(root, kInstallationRecordFile);
  auto st = platform::file_status(path);
  if (!st) return fail("Windows Account Service installation record is unavailable");
  if (is_special(*st)) return fail("Windows Account Service installation record is substituted");
  auto bytes = installation::read_public_trust_resource(path);
  if (!bytes) return unexpected(bytes.error());
  auto record = parse_installation_record(installation::as_text(*bytes));
  if (!record) return record;
  if (auto ok = verify_installed_artifacts(*record, running_executable); !ok) return unexpected(ok.error());
  return record;
}

Outcome<R> load_installed_installation() {
  auto self = platform::current_process_identity();
  if (!self) return fail("Windows Account Service executable identity is unavailable");
  return load_installation_beside(self->executable_path());
}

// Covers identity, nonce and vault locations but no release digests, so an upgrade that changes
// only the pinned digests keeps the same key names. Moving a vault or changing the nonce gives new
// names, under which existing keys would not be found.
std::string installation_binding_sha256(const R& record) {
  // Comparison keys stand in for the raw paths, so two spellings with the same key yield the same
  // binding.
  const std::string vault = platform::path_comparison_key(record.vaultPath);
  const std::string legacy = platform::path_comparison_key(record.legacyVaultPath);
  const std::span<const std::uint8_t> zero(kBindingSeparator);
  const auto digest = crypto::sha256({crypto::as_bytes(kBindingDomain), zero,
                                      crypto::as_bytes(record.installationIdentity), zero,
                                      crypto::as_bytes(record.installationNonce), zero, crypto::as_bytes(vault), zero,
                                      crypto::as_bytes(legacy), zero});
  return lower_hex_encode(digest);
}

// Takes the first 32 of the 64 hex digits, which is 128 bits of the digest. The presence key
// carries the same suffix, so only the prefix keeps the two names apart.
std::string vault_wrapping_key_name(const R& record) {
  return "quillmarsh-account-vault-" + installation_binding_sha256(record).substr(0, 32);
}

std::string presence_key_name(const R& record) {
  return "quillmarsh-account-presence-" + installation_binding_sha256(record).substr(0, 32);
}

}  // namespace quillmarsh::account_service
