/*
 * Works out the pipe name, identity, executable, digest and nonce needed to talk to the account
 * service, then turns them into a client. discover_account_service tries the override variables
 * first and turns to the installation record when none of them counts as set. On the record route
 * the order matters: the record's own form is checked, then its paths are compared with the
 * expected layout, then the files at those expected paths are hashed, and the pipe name is derived
 * last. Both routes end in check_account_service_location. Nothing is cached, so a second call
 * reads the environment or the record and files again.
 */
#include "core/account_service/client_discovery.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/utf8.hpp"
#include "core/installation/pipe_name.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/known_folders.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::account_service {

using services::CoreError;

namespace {

constexpr std::string_view kRecordInvalid = "Account Service installation record is invalid";
constexpr std::string_view kMismatch = "Account Service installation record does not match its installed artifacts";
// Installed artefacts are hashed whole; none is anywhere near this.
constexpr std::size_t kMaxArtifactBytes = std::size_t{1} << 30;
// Discovery reads the whole installation record: the bound only keeps a
// file that is plainly no record (far past any record, and past what the
// pipe carries in one message) from being taken into memory. A file past it
// is refused as an invalid record, the sentence the record's own check
// gives; the authorities' reader holds the record to its tighter bound.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

unexpected<CoreError> fail(std::string_view detail) {
  return unexpected<CoreError>(CoreError::account_service_request_failed(detail));
}

// One environment variable that can replace a discovered value.
struct Override {
  std::string_view name;
  bool raw;  // any value counts (a path); otherwise only text counts
};
// The order is the member order of AccountServiceLocation, because discovery fills that struct by
// position from these indexes. Moving a row here without changing that call would put, say, the
// digest where the nonce belongs.
constexpr std::array<Override, 5> kOverrides = {{
    {"QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_PIPE", false},
    {"QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_INSTALLATION_ID", false},
    {"QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_EXECUTABLE", true},
    {"QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_SHA256", false},
    {"QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_SERVER_NONCE", false},
}};

// A text override that is not valid UTF-8 counts as unset. If it is the one variable given,
// discovery goes on to the installation record; if others are set too, it is reported as the
// missing one.
std::optional<std::string> override_value(const Override& o) {
  auto v = platform::environment_variable(o.name);
  if (v && !o.raw && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Accepts both letter cases, so later digest comparisons must ignore case.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The size test comes first because std::equal reads b for as many characters as a has. Only A to
// Z are folded, whatever the locale: "AB12" equals "ab12".
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The empty test guards front(), which needs at least one character. The first character must be
// an ASCII letter or digit, a demand made on top of the 128-bounded identifier rule.
bool is_installation_identity(std::string_view id) {
  if (id.empty()) return false;
  const char c = id.front();
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum && is_bounded_identifier(id, 128);
}

// Splits on '/' and drops empty pieces: "/a//b/" gives "a" and "b". The views point into the
// caller's text, which must outlive them. "." and ".." are kept as ordinary components and no link
// is resolved.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    // With no further '/', find gives npos and min turns it into the end of the text, so the last
    // piece is taken and the next step ends the loop.
    const std::size_t next = std::min(path.find('/', at), path.size());
    if (next > at) out.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return out;
}

}  // namespace

bool same_path_components(std::string_view a, std::string_view b) {
  // Components alone cannot tell "/a/b" from "a/b", so the leading separator is compared as well.
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

Result<installation::WindowsInstallationRecord, CoreError> check_installation_record(std::string_view bytes) {
  auto record = installation::deserialize_windows_installation_record(bytes);
  if (!record) return fail(kRecordInvalid);
  auto nonce = base64url_decode(record->installationNonce);
  const std::array<const std::string*, 7> paths = {
      &record->servicePath,          &record->executableIdentitiesPath, &record->actorTrustKeysPath,
      &record->keysteadPresenceTrustKeysPath, &record->authorityBindingPath, &record->vaultPath,
      &record->legacyVaultPath};
  const std::array<const std::string*, 5> digests = {&record->serviceSha256, &record->executableIdentitiesSha256,
                                                     &record->actorTrustKeysSha256,
                                                     &record->keysteadPresenceTrustKeysSha256,
                                                     &record->authorityBindingSha256};
  // The order of the tests matters: nonce is known to hold a value before it is dereferenced.
  // Encoding the 32 bytes again and comparing admits just the spelling our encoder writes, which
  // suits a nonce that is later compared as text with the one in the service's answer.
  const bool valid =
      record->contract == kInstallationContract && is_installation_identity(record->installationIdentity) && nonce &&
      nonce->size() == 32 && base64url_encode(*nonce) == record->installationNonce &&
      std::all_of(paths.begin(), paths.end(), [](const std::string* p) { return platform::is_absolute_path(*p); }) &&
      record->protocolVersion == 3 && record->vaultSchemaVersion == 3 &&
      record->minimumReadableVaultSchemaVersion == 3 && record->releaseSequence != 0 &&
      std::all_of(digests.begin(), digests.end(), [](const std::string* d) { return is_hex64(*d); });
  if (!valid) return fail(kRecordInvalid);
  return std::move(*record);
}

Result<std::string, CoreError> file_sha256_hex(const std::string& path) {
  // The size bound and the refusal of links are passed down to the platform reader; a failure
  // there, whatever its cause, becomes the one sentence below.
  auto digest = platform::file_sha256(path, kMaxArtifactBytes, platform::Links::refuse);
  if (!digest) return fail("Account Service executable is unavailable");
  return lower_hex_encode(*digest);
}

// Checks form alone: neither the executable nor the pipe is opened here.
Result<AccountServiceLocation, CoreError> check_account_service_location(AccountServiceLocation location) {
  if (location.pipe_name.empty() || location.installation_identity.empty() ||
      !platform::is_absolute_path(location.executable_path) || location.server_nonce.empty() ||
      !is_hex64(location.executable_sha256)) {
    return fail("Account Service installation policy is invalid");
  }
  return location;
}

Result<AccountServiceLocation, CoreError> discover_account_service() {
  std::array<std::optional<std::string>, 5> values;
  bool any = false;
  for (std::size_t i = 0; i < kOverrides.size(); ++i) {
    values[i] = override_value(kOverrides[i]);
    // Once one override is found this stays true, so a single variable commits discovery to the
    // override route.
    any = any || values[i].has_value();
  }
  if (any) {
    // Overrides are honoured only as a complete set: a partial set would mix
    // an overridden pipe with an installed identity, or the reverse.
    for (std::size_t i = 0; i < kOverrides.size(); ++i) {
      if (!values[i]) {
        return fail(std::string(kOverrides[i].name) + " is required when Account Service overrides are used");
      }
    }
    // The override route ends here, before the installation record is looked for.
    return check_account_service_location({std::move(*values[0]), std::move(*values[1]), std::move(*values[2]),
                                           std::move(*values[3]), std::move(*values[4])});
  }

  auto appdata = platform::local_app_data();
  if (!appdata) return fail("Windows local application data is unavailable");
  const std::string product = platform::join_path(*appdata, "Quillmarsh");
  const std::string root = platform::join_path(product, "AccountService");
  const std::string state = platform::join_path(product, "AccountServiceState");

  auto bytes = platform::read_file(platform::join_path(root, "installation-record.json"), kMaxRecordBytes);
  // This must precede the general test below, which would otherwise tell the user to install a
  // service whose record is present but oversized.
  if (!bytes && bytes.error().code == platform::PlatformErrc::too_large) return fail(kRecordInvalid);
  if (!bytes) return fail("Install the Quillmarsh Account Service before opening this app");
  auto record =
      check_installation_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return unexpected(record.error());

  const std::string service = platform::join_path(root, kServiceExecutableName);
  // Pairs the path this layout expects with what the record claims. The pointers lead into record,
  // which must stay in place until both loops are done. A null digest marks the two vault files,
  // for which the record carries no digest.
  struct Artifact {
    std::string expected;
    const std::string* path;
    const std::string* digest;
  };
  const std::array<Artifact, 7> artifacts = {{
      {service, &record->servicePath, &record->serviceSha256},
      {platform::join_path(root, "windows-identities.json"), &record->executableIdentitiesPath,
       &record->executableIdentitiesSha256},
      {platform::join_path(root, "actor-trust-keys.json"), &record->actorTrustKeysPath, &record->actorTrustKeysSha256},
      {platform::join_path(root, "keystead-presence-trust-keys.json"), &record->keysteadPresenceTrustKeysPath,
       &record->keysteadPresenceTrustKeysSha256},
      {platform::join_path(root, "authority-binding.json"), &record->authorityBindingPath,
       &record->authorityBindingSha256},
      {platform::join_path(state, "device-account-vault-v3.enc"), &record->vaultPath, nullptr},
      {platform::join_path(state, "device-account-vault-v2.enc"), &record->legacyVaultPath, nullptr},
  }};
  // Every path is compared before any file is hashed, so a record that names another place is
  // refused without reading an artefact.
  for (const auto& a : artifacts) {
    if (!same_path_components(*a.path, a.expected)) return fail(kMismatch);
  }
  for (const auto& a : artifacts) {
    if (a.digest == nullptr) continue;
    // Hashes the path built here, not the record's spelling of it.
    auto digest = file_sha256_hex(a.expected);
    if (!digest) return unexpected(digest.error());
    // The computed digest is lowercase, while the record may hold uppercase digits.
    if (!equal_ignoring_ascii_case(*digest, *a.digest)) return fail(kMismatch);
  }

  // The name is computed from the current user and the record's identity and nonce, not read from
  // the record, so a change in any of these feeds a different derivation.
  auto pipe = installation::derive_custody_pipe_name(platform::current_user_identity(), record->installationIdentity,
                                                     record->installationNonce,
                                                     installation::kAccountServicePipePurpose);
  if (!pipe) return fail(pipe.error().message);
  // The digest is handed on in the record's own letter case; the transport lowers it before
  // comparing it with the running server's.
  return check_account_service_location(
      {std::move(*pipe), record->installationIdentity, service, record->serviceSha256, record->installationNonce});
}

Result<AccountServiceClient, CoreError> account_service_client_for(const AccountServiceLocation& location) {
  auto client = validate_account_service_client(location.pipe_name, location.installation_identity,
                                                location.executable_path, location.executable_sha256,
                                                location.server_nonce);
  // The client's own validation message becomes the detail of the core error, so callers see one
  // error type from discovery through to client creation.
  if (!client) return fail(client.error());
  return std::move(*client);
}

}  // namespace quillmarsh::account_service
