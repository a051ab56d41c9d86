/*
 * Builds and checks the anchor that ties an app-instance id to one executable. Creation checks the
 * identity fields, hashes the file against an expected digest and derives the id from the fields,
 * path and size. Verification repeats the field checks and the derivation from the stored values
 * alone, so both sides must keep using the same derivation. Matching a given executable to an
 * anchor is a separate step that compares path and digest.
 */
#include "account-service/src/installation_anchor.hpp"

#include <array>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/utf8.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::account_service {

// The quoted names are the JSON keys of a serialised anchor; changing one changes the format, and
// anchors already written under the old key no longer fit.
const json::RecordDesc<InstallationIdentityAnchor> kInstallationIdentityAnchor = json::record<InstallationIdentityAnchor>(
    "InstallationIdentityAnchor", json::field("contract", &InstallationIdentityAnchor::contract),
    json::field("platform", &InstallationIdentityAnchor::platform),
    json::field("applicationId", &InstallationIdentityAnchor::applicationId),
    json::field("installationIdentity", &InstallationIdentityAnchor::installationIdentity),
    json::field("originalExecutable", &InstallationIdentityAnchor::originalExecutable),
    json::field("originalSha256", &InstallationIdentityAnchor::originalSha256),
    json::field("originalByteCount", &InstallationIdentityAnchor::originalByteCount),
    json::field("appInstanceId", &InstallationIdentityAnchor::appInstanceId));

namespace {

constexpr std::uint8_t kInstanceIdSeparator[1] = {0};

// UTF-8 text without C0 or C1 control characters.
bool is_plain_text(std::string_view text) {
  // Control characters are looked for in decoded scalars, not bytes: U+0080 to U+009F take two
  // bytes in UTF-8, while a harmless "À" (C3 80) contains a byte from that same range. Empty text
  // passes, so callers that need content must check for it.
  if (!is_valid_utf8(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_utf8_scalar(text, pos);
    if (!c) return false;
    if (*c <= 0x1f || (*c >= 0x7f && *c <= 0x9f)) return false;
  }
  return true;
}

// Accepts either case; callers that compare digests must fold the case first, because
// lower_hex_encode yields lowercase.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string lowercase_sha256(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The result names the application's stored identity, so field order, separators and count width
// must stay fixed: any change gives existing installations a different id. It checks nothing
// itself; validate_identity_fields should have passed first, which also keeps zero bytes out of
// the texts.
std::string derive_app_instance_id(std::string_view platform, std::string_view application_id,
                                   std::string_view installation_identity, std::string_view executable_path,
                                   std::uint64_t byte_count) {
  std::array<std::uint8_t, 8> count{};
  // Most significant byte first: a count of 1000 (0x3E8) becomes 00 00 00 00 00 00 03 E8, with the
  // shift going from 56 for the first byte down to 0 for the last.
  for (int i = 0; i < 8; ++i) count[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(byte_count >> (56 - 8 * i));
  const std::span<const std::uint8_t> zero(kInstanceIdSeparator);
  // The zero bytes keep neighbouring fields apart: without them "ab" then "c" would hash the same
  // as "a" then "bc".
  const auto digest = crypto::sha256({crypto::as_bytes(platform), zero, crypto::as_bytes(application_id), zero,
                                      crypto::as_bytes(installation_identity), zero, crypto::as_bytes(executable_path),
                                      zero, std::span<const std::uint8_t>(count)});
  return "desktop-instance-" + lower_hex_encode(digest);
}

bool validate_identity_fields(std::string_view platform, std::string_view application_id,
                              std::string_view installation_identity, std::string_view executable_path) {
  const bool platform_ok = platform == "windows" || platform == "macos" || platform == "linux";
  const bool application_ok =
      application_id == "com.tarnwick.desktop.quillmarsh" || application_id == "com.tarnwick.desktop.chatterly";
  // The limit counts bytes, not characters, so 128 two-byte letters already fill the 256.
  const bool identity_ok =
      !installation_identity.empty() && installation_identity.size() <= 256 && is_plain_text(installation_identity);
  // Absolute in this platform's rule (rooted at "/").
  const bool path_ok = executable_path.size() <= 4096 && platform::is_absolute_path(executable_path) &&
                       is_plain_text(executable_path);
  return platform_ok && application_ok && identity_ok && path_ok;
}

Outcome<InstallationIdentityAnchor> create_installation_identity_anchor(std::string_view platform,
                                                                        std::string_view application_id,
                                                                        std::string_view installation_identity,
                                                                        const std::string& executable_path,
                                                                        std::string_view expected_sha256) {
  // Every refusal gives the same message, so a caller cannot tell from it which check failed.
  const auto refused = [] { return fail(std::string(kPreviousInstallationUnverified)); };
  if (!validate_identity_fields(platform, application_id, installation_identity, executable_path)) return refused();
  if (!is_hex64(expected_sha256)) return refused();
  auto st = platform::file_status(executable_path);
  // The size limits are checked before hashing, and the upper one also keeps the cast to size_t
  // below within range.
  if (!st || st->kind != platform::FileKind::regular || st->size < 1 || st->size > kMaxAnchoredExecutableBytes) {
    return refused();
  }
  // Streamed and bounded; a file that grew past its size is refused below.
  auto digest = platform::file_sha256(executable_path, static_cast<std::size_t>(st->size), platform::Links::refuse);
  if (!digest) return refused();
  // A file that shrank would pass the hashing bound, so the size is taken again: 5000 bytes before
  // and 4000 after is refused. The id is derived from this size, which must therefore belong to
  // the hashed content.
  auto after = platform::file_status(executable_path);
  if (!after || after->size != st->size) return refused();
  const std::string lower = lowercase_sha256(expected_sha256);
  if (lower_hex_encode(*digest) != lower) return refused();
  // Values follow the member order of the struct; most are strings, so two swapped ones would
  // still compile.
  InstallationIdentityAnchor anchor{std::string(kAnchorContract),
                                    std::string(platform),
                                    std::string(application_id),
                                    std::string(installation_identity),
                                    executable_path,
                                    lower,
                                    st->size,
                                    derive_app_instance_id(platform, application_id, installation_identity,
                                                           executable_path, st->size)};
  return anchor;
}

Outcome<std::string> verify_installation_identity_anchor(const InstallationIdentityAnchor& anchor,
                                                         std::string_view platform, std::string_view application_id,
                                                         std::string_view installation_identity) {
  // The checks run left to right and stop at the first failure, so the id is derived only from
  // fields that already passed. The digest is checked for form only, as it takes no part in the
  // id; anchor_matches_executable is what compares it.
  const bool ok =
      anchor.contract == kAnchorContract && anchor.platform == platform && anchor.applicationId == application_id &&
      anchor.installationIdentity == installation_identity &&
      validate_identity_fields(platform, application_id, installation_identity, anchor.originalExecutable) &&
      is_hex64(anchor.originalSha256) && anchor.originalByteCount >= 1 &&
      anchor.originalByteCount <= kMaxAnchoredExecutableBytes &&
      derive_app_instance_id(anchor.platform, anchor.applicationId, anchor.installationIdentity,
                             anchor.originalExecutable, anchor.originalByteCount) == anchor.appInstanceId;
  if (!ok) return fail(std::string(kPreviousInstallationUnverified));
  return anchor.appInstanceId;
}

bool anchor_matches_executable(const InstallationIdentityAnchor& anchor, std::string_view executable_path,
                               std::string_view sha256) {
  return is_valid_utf8(executable_path) && executable_path == anchor.originalExecutable &&
         lowercase_sha256(sha256) == anchor.originalSha256;
}

}  // namespace quillmarsh::account_service
