/*
 * Decides whether an update package on disk may be installed over the current installation, and
 * reports the decision as compact JSON. run_manual_update_verification has the manifest and the
 * installed record read, passes both to check_manual_product_update, and turns a passing result
 * into a receipt. The check judges the record values first, then hashes the executable and the
 * artifact, and compares release sequences last. No verification state is kept between calls. The
 * first step that fails supplies the message, which the callers here hand up unchanged.
 */
#include "core/update/manual_update.hpp"

#include <array>

#include "base/text/utf8.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::update {
namespace {

namespace fs = quillmarsh::platform;

constexpr std::string_view kManifestName = "manual product update manifest";
constexpr std::string_view kInstalledRecordName = "installed product record";
constexpr std::string_view kManifestContract = "quillmarsh.desktop.manual-product-update.v1";
constexpr std::string_view kInstalledContract = "quillmarsh.desktop.product-installation.v1";
constexpr std::string_view kReceiptContract = "quillmarsh.desktop.manual-product-update-receipt.v1";
constexpr std::string_view kProductPrefix = "com.tarnwick.desktop.";

// Joins the parts with nothing between them, so each phrase passed in brings its own leading
// space.
std::string named(std::string_view name, std::string_view phrase) {
  std::string text(name);
  text += phrase;
  return text;
}

// Plain ASCII ranges, so the answer does not depend on the locale, and a byte of a multi-byte
// UTF-8 character is neither letter nor digit.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Upper-case hex is refused because digests are later compared as text with the lower-case result
// of sha256_file_hex; the same digest in capitals would never match.
bool is_digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// Counts bytes, not characters, with both ends included: a name of 40 two-byte UTF-8 letters
// already fills a limit of 80.
bool bytes_between(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

// The prefix has 21 bytes, so an id must have 23 to 119, leaving 2 to 98 for the part after it;
// "com.tarnwick.desktop.quillmarsh" has 31. The loop covers the prefix as well, which passes
// because it holds just lower-case letters and dots.
bool is_product_id(std::string_view id) {
  if (id.size() < kProductPrefix.size() + 2 || id.size() > kProductPrefix.size() + 98) return false;
  if (id.substr(0, kProductPrefix.size()) != kProductPrefix) return false;
  for (char c : id) {
    if (!(c >= 'a' && c <= 'z') && !is_digit(c) && c != '.') return false;
  }
  return true;
}

bool is_release_version(std::string_view v) {
  // The length test has to stand before front(), which is undefined on an empty view. "1.4.0-rc1"
  // passes, while "v1.4" fails on its first character and "1.4+5" on the plus sign.
  if (!bytes_between(v, 1, 80) || !is_digit(v.front())) return false;
  for (char c : v) {
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_artifact_file_name(std::string_view name) {
  // The allowed set has no slash, backslash or colon, so a name that passes cannot carry a folder
  // or a drive. "." and ".." are made of allowed characters and therefore have to be refused by
  // name.
  if (!bytes_between(name, 1, 160) || name == "." || name == "..") return false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_installation_identity(std::string_view id) {
  if (!bytes_between(id, 1, 128) || !(is_letter(id.front()) || is_digit(id.front()))) return false;
  for (char c : id) {
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool is_known_platform(std::string_view platform) {
  return platform == "windows" || platform == "ubuntu" || platform == "macos";
}

// An unlisted platform matches no kind. The caller tests is_known_platform beforehand, so such a
// platform gets its own message rather than the one about the kind.
bool is_kind_of_platform(std::string_view platform, std::string_view kind) {
  if (platform == "windows") return kind == "nsis";
  if (platform == "ubuntu") return kind == "deb" || kind == "appimage";
  if (platform == "macos") return kind == "app_archive";
  return false;
}

// The entry itself, never followed through a link. A link and a folder are
// refused, and so is any other special file (a pipe or a device would block
// or never end), which is refused the same way.
Outcome<fs::FileStatus> plain_file_status(const std::string& path, std::string_view name) {
  auto status = fs::file_status(path);
  if (!status) return fail(named(name, " is unavailable"));
  if (status->kind != fs::FileKind::regular) return fail(named(name, " identity is invalid"));
  return *status;
}

// The common path of both record readers. T must be named by the caller because no parameter
// mentions it; the reader is deduced. Whatever detail the reader gives about a parse failure is
// dropped in favour of the fixed text.
template <class T, class Reader>
Outcome<T> read_record_file(const std::string& path, std::string_view name, Reader reader) {
  auto status = plain_file_status(path, name);
  if (!status) return unexpected(status.error());
  // Both limits are inclusive: an empty file is refused, 65536 bytes are accepted and 65537 are
  // not.
  if (status->size < 1 || status->size > kMaxRecordFileBytes) return fail(named(name, " size is invalid"));
  // Bounded and without following a link, so a file swapped or grown since
  // its size was read is still refused.
  auto bytes = fs::read_file(path, kMaxRecordFileBytes, fs::Links::refuse);
  // The size read above may be out of date by now, so a file emptied in between is caught here and
  // the reader never gets an empty text.
  if (!bytes || bytes->empty()) return fail(named(name, " is unreadable"));
  // The view points into bytes, which is destroyed on return. The records keep their text in
  // std::string members, so the result does not refer to the buffer.
  auto record = reader(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return fail(named(name, " is invalid"));
  return std::move(*record);
}

}  // namespace

Outcome<ManualProductUpdateManifest> read_manual_update_manifest(const std::string& path) {
  return read_record_file<ManualProductUpdateManifest>(path, kManifestName,
                                                      deserialize_manual_product_update_manifest);
}

Outcome<InstalledProductRecord> read_installed_product_record(const std::string& path) {
  return read_record_file<InstalledProductRecord>(path, kInstalledRecordName, deserialize_installed_product_record);
}

Outcome<std::string> sha256_file_hex(const std::string& path) {
  auto digest = fs::file_sha256(path, kMaxHashedFileBytes, fs::Links::refuse);
  if (!digest) {
    // Folds the platform codes into three texts: over the limit, cannot be opened, and everything
    // else as a read failure. A code not listed here falls into the last group.
    switch (digest.error().code) {
      case fs::PlatformErrc::too_large: return fail("file is too large");
      case fs::PlatformErrc::not_found:
      case fs::PlatformErrc::access_denied:
      case fs::PlatformErrc::is_link:
      case fs::PlatformErrc::not_regular_file: return fail("file cannot be opened for hashing");
      default: return fail("file cannot be read for hashing");
    }
  }
  return crypto::to_hex(*digest);
}

Outcome<ManualProductUpdateVerification> check_manual_product_update(const ManualProductUpdateManifest& manifest,
                                                                     const std::string& artifact_path,
                                                                     const std::string& executable_path,
                                                                     const InstalledProductRecord& installed,
                                                                     std::string_view expected_product_id,
                                                                     std::string_view expected_platform) {
  const auto& m = manifest;
  // The contract and version come first because they fix what the other fields mean; a manifest of
  // another version is refused before its values are judged.
  if (m.contract != kManifestContract || m.protocolVersion != 1) {
    return fail("manual product update manifest contract is invalid");
  }
  if (m.productId != expected_product_id || m.platform != expected_platform) {
    return fail("manual product update targets a different product installation");
  }
  // A sequence of 0, which is also the field's default, is refused. The size limit is the one
  // sha256_file_hex uses, so a manifest cannot pass here with a declared size too large to be
  // hashed. The product id already equals the expected one, so is_product_id in effect holds the
  // caller's expectation to the same form.
  if (m.releaseSequence < 1 || !is_release_version(m.releaseVersion) || !is_product_id(m.productId) ||
      !bytes_between(m.productName, 1, 80) || !bytes_between(m.osVersion, 1, 40) ||
      !bytes_between(m.architecture, 1, 32) || m.artifactBytes < 1 || m.artifactBytes > kMaxHashedFileBytes ||
      !is_artifact_file_name(m.artifactFileName)) {
    return fail("manual product update manifest fields are invalid");
  }
  if (!is_known_platform(m.platform)) return fail("manual product update platform is invalid");
  if (!is_kind_of_platform(m.platform, m.artifactKind)) return fail("manual product update artifact kind is invalid");
  if (!is_digest_text(m.artifactSha256)) return fail("manual update artifact SHA-256 is invalid");

  // The installed record must name the same expected product as the manifest, since release
  // sequences are compared below and mean nothing across products.
  if (installed.contract != kInstalledContract || installed.protocolVersion != 1 ||
      installed.productId != expected_product_id || installed.releaseSequence < 1 ||
      !is_installation_identity(installed.installationIdentity)) {
    return fail("installed product record is invalid or belongs to another installation");
  }
  if (!is_digest_text(installed.executableSha256)) return fail("installed executable SHA-256 is invalid");
  // An absent source digest is accepted at this point, but it matters again below when the two
  // release sequences are equal.
  if (installed.sourceArtifactSha256 && !is_digest_text(*installed.sourceArtifactSha256)) {
    return fail("installed source artifact SHA-256 is invalid");
  }

  // The installed executable first: nothing of the artifact is read for an
  // installation that no longer matches its record.
  if (auto s = plain_file_status(executable_path, "installed product executable"); !s) return unexpected(s.error());
  auto executable_digest = sha256_file_hex(executable_path);
  if (!executable_digest) return unexpected(executable_digest.error());
  if (*executable_digest != installed.executableSha256) {
    return fail("installed product executable no longer matches its protected record");
  }

  auto artifact = plain_file_status(artifact_path, "manual update artifact");
  if (!artifact) return unexpected(artifact.error());
  // The size is compared before the digest, so a package of the wrong length is refused without
  // reading up to 8000000000 bytes.
  if (artifact->size != m.artifactBytes) return fail("manual update artifact size does not match its exact manifest");
  const std::string_view file_name = fs::path_file_name(artifact_path);
  // The manifest's name is ASCII by now, so a name in broken UTF-8 could not match anyway; testing
  // it first gives it a message of its own.
  if (file_name.empty() || !is_valid_utf8(file_name)) return fail("manual update artifact filename is invalid");
  if (file_name != m.artifactFileName) return fail("manual update artifact filename does not match its exact manifest");
  auto artifact_digest = sha256_file_hex(artifact_path);
  if (!artifact_digest) return unexpected(artifact_digest.error());
  if (*artifact_digest != m.artifactSha256) return fail("manual update artifact digest does not match its exact manifest");

  // With release 7 installed, a manifest for 6 stops here, 8 goes on as a new release, and 7 goes
  // on to the comparison of source digests. Because this comes after the digest checks, an older
  // package with altered bytes is reported as a digest mismatch, not as a downgrade.
  if (m.releaseSequence < installed.releaseSequence) return fail("manual product downgrade is forbidden");
  const bool same_release = m.releaseSequence == installed.releaseSequence;
  // Compares an optional with a string: an empty optional is unequal to any string. An
  // installation whose record has no source digest is therefore refused at an equal sequence too,
  // with this same text.
  if (same_release && installed.sourceArtifactSha256 != m.artifactSha256) {
    return fail("equal manual product release sequence has different artifact bytes");
  }
  // Filled by position, so the order must follow the struct's members. Records and paths are
  // copied, and the result does not depend on the arguments staying alive.
  return ManualProductUpdateVerification{m, artifact_path, executable_path, installed, same_release};
}

Outcome<ManualProductUpdateVerification> verify_manual_product_update(const std::string& manifest_path,
                                                                      const std::string& artifact_path,
                                                                      const std::string& installed_record_path,
                                                                      const std::string& executable_path,
                                                                      std::string_view expected_product_id,
                                                                      std::string_view expected_platform) {
  auto manifest = read_manual_update_manifest(manifest_path);
  if (!manifest) return unexpected(manifest.error());
  auto installed = read_installed_product_record(installed_record_path);
  if (!installed) return unexpected(installed.error());
  return check_manual_product_update(*manifest, artifact_path, executable_path, *installed, expected_product_id,
                                     expected_platform);
}

// Expects a result of check_manual_product_update. It reads no file: both digests are taken from
// the records, and they stand for the files because the check found them equal. The values are
// positional and must follow the order of ManualUpdateReceipt.
ManualUpdateReceipt build_manual_update_receipt(const ManualProductUpdateVerification& v) {
  return ManualUpdateReceipt{std::string(kReceiptContract),
                             1,
                             v.manifest.productId,
                             v.manifest.releaseSequence,
                             v.manifest.artifactSha256,
                             v.installed.executableSha256,
                             v.already_installed ? "already_installed" : "verified_for_explicit_install"};
}

std::string write_manual_update_receipt_json(const ManualUpdateReceipt& receipt) {
  using R = ManualUpdateReceipt;
  // Built on the first call and reused afterwards; C++ makes the initialisation of a local static
  // thread-safe.
  static const auto desc = json::record<R>(
      "ManualUpdateReceipt", json::field("contract", &R::contract), json::field("protocolVersion", &R::protocolVersion),
      json::field("productId", &R::productId), json::field("releaseSequence", &R::releaseSequence),
      json::field("artifactSha256", &R::artifactSha256), json::field("executableSha256", &R::executableSha256),
      json::field("state", &R::state));
  return json::write_text(desc, receipt);
}

Outcome<std::string> run_manual_update_verification(const std::string& manifest_path,
                                                    const std::string& artifact_path,
                                                    const std::string& installed_record_path,
                                                    const std::string& executable_path) {
  auto verification = verify_manual_product_update(manifest_path, artifact_path, installed_record_path,
                                                   executable_path, kDesktopProductId, kDesktopPlatform);
  if (!verification) return unexpected(verification.error());
  return write_manual_update_receipt_json(build_manual_update_receipt(*verification));
}

}  // namespace quillmarsh::update
