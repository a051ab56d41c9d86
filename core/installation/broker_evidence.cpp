/*
 * Decides whether a broker installation on disk is the one its JSON evidence file describes. The
 * evidence is read under a size limit, parsed through a record description, and checked against
 * fixed product values and for agreement between its own fields. Then it is compared with the
 * handler path and supervision name registered on the machine, and last with SHA-256 digests of
 * the two installed files. Each step returns on the first failure, so later steps can rely on what
 * earlier ones established. The functions keep no state between calls apart from two record
 * descriptions built once.
 */
#include "core/installation/broker_evidence.hpp"

#include <cstdlib>
#include <vector>

#include "base/encoding/base64.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::installation {
namespace {

namespace pf = quillmarsh::platform;

// The version is held twice, in this string and as the number 3 in
// validate_broker_installation_evidence. Both are compared exactly, so they have to change
// together.
constexpr std::string_view kContract = "quillmarsh.desktop.keystead-broker-installation.v3";
constexpr std::string_view kProductId = "com.tarnwick.desktop.quillmarsh";
constexpr std::string_view kMismatch = "broker installation evidence does not match this product";

// The prefix takes 11 characters, so the minimum of 19 leaves at least 8 after it.
bool is_broker_identity(std::string_view id) {
  if (id.size() < 19 || id.size() > 128 || id.substr(0, 11) != "quillmarsh-") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Upper-case hex is refused because digests are later compared as plain text, where "AB" and "ab"
// would differ.
bool is_lower_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits on both separators and drops empty parts, so "C:\App//x.exe" gives "C:", "App", "x.exe".
// A leading separator leaves no trace in the result, which is why same_installation_path compares
// rootedness separately.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next part is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

// Folds ASCII letters only and ignores the locale, so results do not vary between machines.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Outcome<void> check_component(const InstalledBrokerComponent& component, std::string_view role) {
  if (component.role != role || !pf::is_absolute_path(component.path) || !is_lower_digest(component.sha256)) {
    return fail("broker installation component evidence is invalid");
  }
  return {};
}

}  // namespace

const json::RecordDesc<InstalledBrokerComponent>& installed_broker_component_desc() {
  using C = InstalledBrokerComponent;
  // Built on the first call and then shared; initialization of a local static is thread-safe.
  static const auto desc = json::record<C>("InstalledBrokerComponent", json::field("role", &C::role),
                                           json::field("path", &C::path), json::field("sha256", &C::sha256));
  return desc;
}

const json::RecordDesc<BrokerInstallationEvidence>& broker_installation_evidence_desc() {
  using E = BrokerInstallationEvidence;
  // Reading and writing share this description, so renaming a key here changes the file format in
  // both directions.
  static const auto desc = json::record<E>(
      "BrokerInstallationEvidence", json::field("contract", &E::contract),
      json::field("protocolVersion", &E::protocolVersion), json::field("productId", &E::productId),
      json::field("installationIdentity", &E::installationIdentity),
      json::field("installationNonce", &E::installationNonce), json::field("releaseSequence", &E::releaseSequence),
      json::field("platform", &E::platform), json::field("protocolScheme", &E::protocolScheme),
      json::field("protocolHandlerPath", &E::protocolHandlerPath), json::field("supervisionId", &E::supervisionId),
      json::field("foreground", &E::foreground, installed_broker_component_desc()),
      json::field("brokerHelper", &E::brokerHelper, installed_broker_component_desc()));
  return desc;
}

// Only parses; the values stay unchecked until validate_broker_installation_evidence runs on them.
json::Read<BrokerInstallationEvidence> deserialize_broker_installation_evidence(std::string_view bytes) {
  return json::read_text(broker_installation_evidence_desc(), bytes);
}

std::string serialize_broker_installation_evidence(const BrokerInstallationEvidence& evidence) {
  return json::write_text(broker_installation_evidence_desc(), evidence);
}

// The views point to string literals, so they stay valid after the call.
Outcome<std::string_view> broker_supervision_name(std::string_view platform) {
  if (platform == "windows") return std::string_view("Quillmarsh Keystead Broker");
  if (platform == "macos") return std::string_view("com.tarnwick.desktop.quillmarsh.keystead-broker");
  if (platform == "linux") return std::string_view("quillmarsh-keystead-broker-helper.service");
  return fail("broker platform is unsupported");
}

// Makes a key for comparison, not a path to open: "\\?\C:/App/X.exe" becomes "c:\app\x.exe". Case
// is folded throughout, unlike in same_installation_path.
std::string normalized_path_key(std::string_view path) {
  while (path.substr(0, 4) == "\\\\?\\") path.remove_prefix(4);
  std::string key(path);
  for (char& c : key) c = c == '/' ? '\\' : lower(c);
  return key;
}

// Separator style and the case of a drive letter are ignored, but all other parts must match
// exactly. "c:/App/x.exe" equals "C:\App\x.exe" but not "C:\app\x.exe".
bool same_installation_path(std::string_view a, std::string_view b) {
  const auto pa = path_components(a);
  const auto pb = path_components(b);
  // A rooted path and a relative one never name the same file.
  const auto rooted = [](std::string_view p) { return !p.empty() && (p.front() == '/' || p.front() == '\\'); };
  if (pa.size() != pb.size() || rooted(a) != rooted(b)) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (i == 0 && is_drive(pa[0]) && is_drive(pb[0])) {
      if (lower(pa[0][0]) != lower(pb[0][0])) return false;
      continue;
    }
    if (pa[i] != pb[i]) return false;
  }
  return true;
}

Outcome<void> validate_broker_installation_evidence(const BrokerInstallationEvidence& e, std::string_view platform) {
  // Decoded first because the size and re-encoding checks below dereference the result.
  auto nonce = base64url_decode(e.installationNonce);
  if (!nonce) return fail("broker installation nonce is invalid");
  // Re-encoding the nonce must give back the same text, so each 32-byte value has one accepted
  // spelling. Unpadded, 32 bytes take 43 characters with two spare bits, which could otherwise
  // vary.
  if (e.contract != kContract || e.protocolVersion != 3 || e.productId != kProductId ||
      !is_broker_identity(e.installationIdentity) || nonce->size() != 32 ||
      base64url_encode(*nonce) != e.installationNonce || e.releaseSequence == 0 || e.platform != platform ||
      e.protocolScheme != "quillmarsh") {
    return fail(std::string(kMismatch));
  }
  auto supervision = broker_supervision_name(platform);
  if (!supervision) return unexpected(supervision.error());
  // The program that handles the protocol must be the foreground component itself, so its digest
  // check also covers the registered handler.
  if (e.supervisionId != *supervision || !same_installation_path(e.protocolHandlerPath, e.foreground.path)) {
    return fail(std::string(kMismatch));
  }
  if (auto c = check_component(e.foreground, "foreground"); !c) return c;
  if (auto c = check_component(e.brokerHelper, "broker_helper"); !c) return c;
  // Two roles must mean two different files. Paths that differ only in case count as one, and
  // identical content under two paths is refused as well.
  if (normalized_path_key(e.foreground.path) == normalized_path_key(e.brokerHelper.path) ||
      e.foreground.sha256 == e.brokerHelper.sha256) {
    return fail("broker installation component mapping is ambiguous");
  }
  return {};
}

Outcome<BrokerInstallationEvidence> read_broker_installation_evidence(const std::string& path,
                                                                      std::string_view platform) {
  auto status = pf::file_status(path);
  if (!status) return fail("broker installation evidence is unavailable");
  if (status->kind != pf::FileKind::regular || status->size < 1 || status->size > kBrokerEvidenceMaxBytes) {
    return fail("broker installation evidence identity is invalid");
  }
  // The limit is passed again because the file can change after its status was taken.
  auto bytes = pf::read_file(path, kBrokerEvidenceMaxBytes, pf::Links::refuse);
  if (!bytes) return fail("broker installation evidence is unreadable");
  auto evidence =
      deserialize_broker_installation_evidence(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!evidence) return fail("broker installation evidence is invalid");
  if (auto valid = validate_broker_installation_evidence(*evidence, platform); !valid) return unexpected(valid.error());
  return std::move(*evidence);
}

Outcome<std::string> digest_broker_component(const std::string& path) {
  auto status = pf::file_status(path);
  if (!status) return fail("broker installed component is unavailable");
  if (status->kind != pf::FileKind::regular || status->size < 1 || status->size > kBrokerComponentMaxBytes) {
    return fail("broker installed component identity is invalid");
  }
  auto digest = pf::file_sha256(path, kBrokerComponentMaxBytes, pf::Links::refuse);
  if (!digest) {
    // Reachable even after the size check above, if the file grows in between.
    if (digest.error().code == pf::PlatformErrc::too_large) return fail("broker installed component is too large");
    return fail("broker installed component is unreadable");
  }
  return crypto::to_hex(*digest);
}

// Repeats the validation, so it can be called with evidence from any source. Hashing comes last,
// so the component files are opened only once the registration agrees with the evidence.
Outcome<void> check_broker_installation(const BrokerInstallationEvidence& evidence, std::string_view platform,
                                        std::string_view registered_handler_path,
                                        std::string_view registered_supervision_name) {
  if (auto valid = validate_broker_installation_evidence(evidence, platform); !valid) return valid;
  if (!same_installation_path(evidence.protocolHandlerPath, registered_handler_path) ||
      evidence.supervisionId != registered_supervision_name) {
    return fail("broker protocol registration or supervision is substituted");
  }
  for (const auto* component : {&evidence.foreground, &evidence.brokerHelper}) {
    auto digest = digest_broker_component(component->path);
    if (!digest) return unexpected(digest.error());
    // This text comparison relies on the lower-case form that validation required of the recorded
    // digest.
    if (*digest != component->sha256) return fail("broker installed component digest does not match");
  }
  return {};
}

// Handles the Windows layout only: the evidence path and the platform name are fixed here. The
// callback supplies the registered values and runs only after the evidence has been read and
// validated, so it may use its fields.
Outcome<void> verify_broker_installation(const BrokerRegistrationReader& read_registration) {
  const char* local = std::getenv("LOCALAPPDATA");
  // A null pointer must be caught before the value is used as a string; an empty variable is
  // treated as missing.
  if (local == nullptr || *local == '\0') return fail("LOCALAPPDATA is required for the Quillmarsh broker helper");
  if (!pf::is_absolute_path(local)) return fail("LOCALAPPDATA must be an absolute directory");
  auto evidence = read_broker_installation_evidence(pf::join_path(local, "Quillmarsh/Broker/broker-installation.json"),
                                                    "windows");
  if (!evidence) return unexpected(evidence.error());
  auto registration = read_registration(*evidence);
  if (!registration) return unexpected(registration.error());
  return check_broker_installation(*evidence, "windows", registration->protocol_handler_path,
                                   registration->supervision_name);
}

}  // namespace quillmarsh::installation
