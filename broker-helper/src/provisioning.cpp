/*
 * Builds the installation evidence and puts it on disk. The program version becomes a release
 * number, a fresh nonce is drawn and both executables are digested; the resulting record is
 * validated when it is built and again before it is written. The write replaces the evidence file
 * as a whole, and same_broker_installation_evidence lets the caller confirm what was read back. No
 * state is kept between calls.
 */
#include "broker-helper/src/provisioning.hpp"

#include <unistd.h>

#include <array>
#include <span>

#include "base/encoding/base64.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::broker {
namespace {

namespace pf = quillmarsh::platform;
using installation::BrokerInstallationEvidence;
using installation::InstalledBrokerComponent;

constexpr std::string_view kVersionInvalid = "Quillmarsh release version is invalid";

// Reads one version part as 0 to 65535. A single leading plus sign is accepted, but "+" alone is
// refused, as is an empty part.
std::optional<std::uint64_t> release_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value is at most 65535 * 10 + 9 before the test and cannot
    // overflow, however long the part is.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// The evidence file's staging name: the extension replaced by "tmp-<pid>".
std::string staging_path(const std::string& evidence_path) {
  const std::string_view name = pf::path_file_name(evidence_path);
  const std::size_t dot = name.rfind('.');
  // Offset in the full path where the stem ends. With process id 42, "/q/broker-installation.json"
  // gives "/q/broker-installation.tmp-42"; a name with no dot, or with its only dot in front, is
  // kept whole, so ".json" gives ".json.tmp-42".
  const std::size_t stem_end = evidence_path.size() - name.size() + (dot == std::string_view::npos || dot == 0 ? name.size() : dot);
  return evidence_path.substr(0, stem_end) + ".tmp-" + std::to_string(::getpid());
}

}  // namespace

// Packs three parts into one number, 16 bits each, so that a later release compares greater. For
// "1.2.3-beta" the parts are 1, 2 and 3, and the result is 1 * 4294967296 + 2 * 65536 + 3 =
// 4295098371.
Outcome<std::uint64_t> parse_release_sequence(std::string_view version) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  // Runs one step past the last character, so the end of the text closes the last part just as a
  // dot does.
  for (std::size_t i = 0; i <= version.size(); ++i) {
    if (i == version.size() || version[i] == '.') {
      // Has to precede the store below, which would otherwise write past the array on a fourth
      // part. A dot within the suffix counts too, so "1.2.3-rc.1" is refused.
      if (count == parts.size()) return fail(std::string(kVersionInvalid));
      parts[count++] = version.substr(start, i - start);
      start = i + 1;
    }
  }
  if (count != parts.size()) return fail(std::string(kVersionInvalid));
  // Drops the suffix from the first hyphen on; without a hyphen, find gives npos and the part
  // stays whole. Releases that differ only in their suffix therefore get the same sequence.
  parts[2] = parts[2].substr(0, parts[2].find('-'));
  std::uint64_t sequence = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto value = release_part(parts[i]);
    if (!value) return fail(std::string(kVersionInvalid));
    // The limit in release_part keeps each value within its 16 bits; a larger one would spill into
    // the part before it.
    sequence = (sequence << 16) | *value;
  }
  // Reached by "0.0.0", the one well-formed version that packs to zero.
  if (sequence == 0) return fail("Quillmarsh release sequence must be positive");
  return sequence;
}

Outcome<BrokerInstallationEvidence> build_broker_installation_evidence(std::string_view platform,
                                                                       std::uint64_t release_sequence,
                                                                       const std::string& foreground_path,
                                                                       const std::string& broker_helper_path,
                                                                       Random& random) {
  // The supervision name is looked up first, so an unsupported platform fails before random bytes
  // are drawn or files are read.
  auto supervision = installation::broker_supervision_name(platform);
  if (!supervision) return unexpected(supervision.error());
  std::array<std::uint8_t, 32> nonce{};
  random.fill(nonce);
  // The digests fix the files as they are now: once either executable is replaced, provisioning
  // has to run again for the evidence to match.
  auto foreground_digest = installation::digest_broker_component(foreground_path);
  if (!foreground_digest) return unexpected(foreground_digest.error());
  auto helper_digest = installation::digest_broker_component(broker_helper_path);
  if (!helper_digest) return unexpected(helper_digest.error());
  BrokerInstallationEvidence evidence{
      .contract = "quillmarsh.desktop.keystead-broker-installation.v3",
      .protocolVersion = 3,
      .productId = "com.tarnwick.desktop.quillmarsh",
      .installationIdentity = "quillmarsh-keystead-broker-" + std::string(platform),
      .installationNonce = base64url_encode(std::span<const std::uint8_t>(nonce)),
      .releaseSequence = release_sequence,
      .platform = std::string(platform),
      .protocolScheme = "quillmarsh",
      .protocolHandlerPath = foreground_path,
      .supervisionId = std::string(*supervision),
      .foreground = InstalledBrokerComponent{"foreground", foreground_path, std::move(*foreground_digest)},
      .brokerHelper = InstalledBrokerComponent{"broker_helper", broker_helper_path, std::move(*helper_digest)},
  };
  // Applies the shared rules to the finished record, so bad input, such as an unacceptable path,
  // comes back as an error here and not at the next start.
  if (auto valid = installation::validate_broker_installation_evidence(evidence, platform); !valid) {
    return unexpected(valid.error());
  }
  return evidence;
}

// Supplies the running program's own version and platform; the random source stays a parameter and
// only feeds the nonce.
Outcome<BrokerInstallationEvidence> provision_broker_installation(const std::string& foreground_path,
                                                                  const std::string& broker_helper_path,
                                                                  Random& random) {
  auto sequence = parse_release_sequence(kProgramVersion);
  if (!sequence) return unexpected(sequence.error());
  return build_broker_installation_evidence(kEvidencePlatform, *sequence, foreground_path, broker_helper_path,
                                            random);
}

Outcome<void> write_broker_installation_evidence(const std::string& evidence_path,
                                                 const BrokerInstallationEvidence& evidence) {
  // Checked against the platform named in the evidence itself, so this function does not tie the
  // caller to kEvidencePlatform.
  if (auto valid = installation::validate_broker_installation_evidence(evidence, evidence.platform); !valid) {
    return valid;
  }
  const std::string parent(pf::path_parent(evidence_path));
  // A path without a parent, or one that is its own parent such as a root, leaves no directory to
  // hold the file.
  if (parent.empty() || parent == evidence_path) return fail("broker installation evidence has no parent");
  (void)pf::create_directories(parent, 0700);
  // The result of creating the directory is ignored, because this look decides: what matters is
  // that a directory is there now, whoever made it.
  auto status = pf::file_status(parent);
  if (!status) return fail("broker installation evidence directory is unavailable");
  if (status->kind != pf::FileKind::directory) return fail("broker installation evidence directory identity is invalid");
  const std::string text = installation::serialize_broker_installation_evidence(evidence);
  if (text.empty()) return fail("broker installation evidence is invalid");
  // A staging file an earlier run of this process id left behind goes first;
  // the new content itself is staged unnamed and renamed into place whole.
  (void)pf::remove_file(staging_path(evidence_path));
  // Filled in by the write to tell which stage failed, and meaningful here only when written holds
  // an error.
  pf::DurableWriteStep step{};
  auto written = pf::write_file_durably(
      evidence_path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      0600, &step);
  if (!written) {
    switch (step) {
      case pf::DurableWriteStep::create: return fail("broker installation evidence staging failed");
      case pf::DurableWriteStep::write: return fail("broker installation evidence write failed");
      case pf::DurableWriteStep::replace: break;
    }
    // Only the replacement failure carries the system's reason; the two earlier stages return
    // fixed sentences.
    return fail("broker installation evidence replacement failed: " + written.error().sentence());
  }
  return {};
}

// Paths are compared by the installation path rule and all other fields exactly, the nonce
// included, so two provisionings of the same files do not count as the same evidence.
bool same_broker_installation_evidence(const BrokerInstallationEvidence& a, const BrokerInstallationEvidence& b) {
  const auto same_component = [](const InstalledBrokerComponent& x, const InstalledBrokerComponent& y) {
    return x.role == y.role && installation::same_installation_path(x.path, y.path) && x.sha256 == y.sha256;
  };
  return a.protocolVersion == b.protocolVersion && a.releaseSequence == b.releaseSequence &&
         a.contract == b.contract && a.productId == b.productId &&
         a.installationIdentity == b.installationIdentity && a.installationNonce == b.installationNonce &&
         a.platform == b.platform && a.protocolScheme == b.protocolScheme &&
         installation::same_installation_path(a.protocolHandlerPath, b.protocolHandlerPath) &&
         a.supervisionId == b.supervisionId && same_component(a.foreground, b.foreground) &&
         same_component(a.brokerHelper, b.brokerHelper);
}

}  // namespace quillmarsh::broker
