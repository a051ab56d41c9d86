// The files of a whole installation as the tests' installation fixture lays
// it out (over stand-in programs): the installation settings, the account
// service's installation record and trust files, the broker installation
// evidence, and the desktop environment's registration entries, each as the
// installed-files target reads it (the first byte picks the file) and as
// the installation-records target reads any of them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/installation/installation_settings.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/installation/installation_record.hpp"
#include "fuzz/custody_vault.hpp"
#include "fuzz/installed_files.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/desktop_installation.hpp"

namespace quillmarsh::fuzz {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture's installation record changed on each bound of its rules:
// taken at the bound, refused one past it, by the service's reader and by
// the desktop's check.
void installation_record_bounds(SeedWriter& out, const std::string& bytes) {
  auto record = installation::deserialize_windows_installation_record(bytes);
  require(record.has_value(), "the fixture's installation record reads");
  using R = installation::WindowsInstallationRecord;
  const std::pair<std::string_view, void (*)(R&)> kChanges[] = {
      {"identity-128", [](R& r) { r.installationIdentity = std::string(128, 'i'); }},
      {"identity-129", [](R& r) { r.installationIdentity = std::string(129, 'i'); }},
      {"identity-marks", [](R& r) { r.installationIdentity = "a-b.c:d_e"; }},
      {"identity-slash", [](R& r) { r.installationIdentity = "a/b"; }},
      {"nonce-last-w", [](R& r) { r.installationNonce = std::string(42, 'A') + "w"; }},
      {"nonce-last-x", [](R& r) { r.installationNonce = std::string(42, 'A') + "x"; }},
      {"nonce-42", [](R& r) { r.installationNonce = std::string(42, 'A'); }},
      {"digest-upper", [](R& r) { r.serviceSha256 = std::string(64, 'A'); }},
      {"digest-63", [](R& r) { r.authorityBindingSha256 = std::string(63, 'a'); }},
      {"path-relative", [](R& r) { r.vaultPath = "vault.json"; }},
      {"path-twice", [](R& r) { r.legacyVaultPath = r.vaultPath; }},
      {"protocol-2", [](R& r) { r.protocolVersion = 2; }},
      {"protocol-4", [](R& r) { r.protocolVersion = 4; }},
      {"schema-4", [](R& r) { r.vaultSchemaVersion = 4; }},
      {"readable-2", [](R& r) { r.minimumReadableVaultSchemaVersion = 2; }},
      {"release-1", [](R& r) { r.releaseSequence = 1; }},
      {"release-0", [](R& r) { r.releaseSequence = 0; }},
      {"release-largest", [](R& r) { r.releaseSequence = std::numeric_limits<std::uint64_t>::max(); }},
      {"identity-1", [](R& r) { r.installationIdentity = "i"; }},
      {"identity-0", [](R& r) { r.installationIdentity = ""; }},
      {"identity-mark-first", [](R& r) { r.installationIdentity = "-ab"; }},
      {"identity-digit-first", [](R& r) { r.installationIdentity = "9ab"; }},
      {"nonce-padded", [](R& r) { r.installationNonce = std::string(42, 'A') + "A="; }},
      {"nonce-44", [](R& r) { r.installationNonce = std::string(44, 'A'); }},
      {"nonce-plus", [](R& r) { r.installationNonce = std::string(42, 'A') + "+"; }},
      {"digest-mixed-case", [](R& r) { r.actorTrustKeysSha256 = std::string(32, 'a') + std::string(32, 'F'); }},
      {"digest-65", [](R& r) { r.keysteadPresenceTrustKeysSha256 = std::string(65, 'a'); }},
      {"digest-g", [](R& r) { r.executableIdentitiesSha256 = std::string(63, 'a') + "g"; }},
      {"path-root", [](R& r) { r.servicePath = "/"; }},
      {"path-empty", [](R& r) { r.authorityBindingPath = ""; }},
      {"contract-other", [](R& r) { r.contract = "quillmarsh.desktop.account-service.windows-installation.v3"; }},
      {"readable-4", [](R& r) { r.minimumReadableVaultSchemaVersion = 4; }},
  };
  const auto write = [&](const std::string& name, const R& changed) {
    const std::string text = json::write_text(installation::windows_installation_record_desc(), changed);
    // The service's reader and the desktop's check of the same record.
    out.write("installation_records", "made-record-" + name, text);
    out.write("account_service_answer", "made-record-" + name, text);
  };
  for (const auto& [name, change] : kChanges) {
    R changed = *record;
    change(changed);
    write(std::string(name), changed);
  }
  // Each path relative, and each digest one digit short, in turn: a rule
  // left out for one member alone is met by its own seed.
  const std::pair<std::string_view, std::string R::*> kPaths[] = {
      {"service", &R::servicePath},           {"identities", &R::executableIdentitiesPath},
      {"actor-keys", &R::actorTrustKeysPath}, {"presence-keys", &R::keysteadPresenceTrustKeysPath},
      {"binding", &R::authorityBindingPath},  {"vault", &R::vaultPath},
      {"legacy-vault", &R::legacyVaultPath}};
  for (const auto& [name, member] : kPaths) {
    R changed = *record;
    changed.*member = (changed.*member).substr(1);
    write("relative-" + std::string(name), changed);
  }
  const std::pair<std::string_view, std::string R::*> kDigests[] = {
      {"service", &R::serviceSha256},           {"identities", &R::executableIdentitiesSha256},
      {"actor-keys", &R::actorTrustKeysSha256}, {"presence-keys", &R::keysteadPresenceTrustKeysSha256},
      {"binding", &R::authorityBindingSha256}};
  for (const auto& [name, member] : kDigests) {
    R changed = *record;
    (changed.*member).pop_back();
    write("short-digest-" + std::string(name), changed);
  }
}

// The fixture's broker installation evidence changed on each bound of its
// rules, as the installed-files target reads it.
void broker_evidence_bounds(SeedWriter& out, const std::string& bytes) {
  auto evidence = installation::deserialize_broker_installation_evidence(bytes);
  require(evidence.has_value(), "the fixture's broker evidence reads");
  using E = installation::BrokerInstallationEvidence;
  const std::pair<std::string_view, void (*)(E&)> kChanges[] = {
      {"identity-19", [](E& e) { e.installationIdentity = "quillmarsh-" + std::string(8, 'i'); }},
      {"identity-18", [](E& e) { e.installationIdentity = "quillmarsh-" + std::string(7, 'i'); }},
      {"identity-128", [](E& e) { e.installationIdentity = "quillmarsh-" + std::string(117, 'i'); }},
      {"identity-129", [](E& e) { e.installationIdentity = "quillmarsh-" + std::string(118, 'i'); }},
      {"identity-dot", [](E& e) { e.installationIdentity = "quillmarsh-install.1"; }},
      {"nonce-last-w", [](E& e) { e.installationNonce = std::string(42, 'A') + "w"; }},
      {"nonce-last-x", [](E& e) { e.installationNonce = std::string(42, 'A') + "x"; }},
      {"release-1", [](E& e) { e.releaseSequence = 1; }},
      {"release-0", [](E& e) { e.releaseSequence = 0; }},
      {"handler-separators", [](E& e) { e.protocolHandlerPath = "//" + e.foreground.path + "/"; }},
      {"handler-other", [](E& e) { e.protocolHandlerPath = e.brokerHelper.path; }},
      {"same-digest", [](E& e) { e.brokerHelper.sha256 = e.foreground.sha256; }},
      {"same-path-case", [](E& e) {
         e.brokerHelper.path = e.foreground.path;
         for (char& c : e.brokerHelper.path)
           if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
         e.brokerHelper.path[0] = '/';
       }},
      {"digest-upper", [](E& e) { e.brokerHelper.sha256 = std::string(64, 'A'); }},
      {"role-swapped", [](E& e) { e.brokerHelper.role = "foreground"; }},
      {"linux", [](E& e) {
         e.platform = "linux";
         e.supervisionId = "quillmarsh-keystead-broker-helper.service";
       }},
  };
  for (const auto& [name, change] : kChanges) {
    E changed = *evidence;
    change(changed);
    out.write_picked("installed_files", "made-evidence-" + std::string(name), 2,
                     installation::serialize_broker_installation_evidence(changed));
  }
}

void make_installation_seeds(SeedWriter& out) {
  testing::TempFolder folder;
  const fs::path bin = folder.path() / "bin";
  fs::create_directories(bin);
  // Three different programs stand in for the built ones: only their digests
  // are kept, and the installation tells its components apart by them.
  fs::copy_file("/bin/true", bin / "quillmarsh-desktop");
  fs::copy_file("/bin/false", bin / "quillmarsh-keystead-broker-helper");
  fs::copy_file("/usr/bin/env", bin / "quillmarsh-desktop-account-service");
  const auto installed = testing::write_desktop_installation(folder.path() / "root", bin, 1'900'000'000);
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder.path() / "root")) {
    if (!entry.is_regular_file() || entry.file_size() > 65536) continue;
    const std::string name = entry.path().filename().string();
    const std::string bytes = read(entry.path());
    std::uint8_t pick = 3;  // a trust resource
    if (name == "installation-settings.json") pick = 0;
    else if (name == "installation-record.json") pick = 1;
    else if (name == "broker-installation.json") pick = 2;
    else if (name == "authority-binding.json") pick = 8;
    else if (name == "actor-trust-keys.json") pick = 9;
    else if (name == "keystead-presence-trust-keys.json") pick = 10;
    else if (name.ends_with(".desktop")) pick = 12;
    else if (!name.ends_with(".json")) continue;
    const std::string seed = "made-" + std::to_string(n++) + "-" + name;
    out.write_picked("installed_files", seed, pick, bytes);
    // The trust-key files are trust resources too.
    if (pick == 9 || pick == 10) out.write_picked("installed_files", seed + "-resource", 3, bytes);
    if (pick != 12) out.write("installation_records", seed, bytes);
    if (pick == 1) out.write("account_service_answer", seed, bytes);
    if (pick == 1) installation_record_bounds(out, bytes);
    if (pick == 2) broker_evidence_bounds(out, bytes);
  }
  out.write_picked("installed_files", "made-hive", 4,
                   "HKEY_CURRENT_USER\\Software\\Classes\\quillmarsh\\shell\\open\\command\t\tREG_SZ\t\"" +
                       (bin / "quillmarsh-desktop").string() + "\" \"%1\"\n");
  (void)installed;
  // A hive holding both of the broker's registrations, of the components the
  // target checks registrations against.
  out.write_picked("installed_files", "made-hive-registrations", 4,
                   "HKCU\\Software\\Classes\\quillmarsh\\shell\\open\\command\t\tREG_SZ\t"
                   "\"/opt/quillmarsh/quillmarsh-desktop\" \"%1\"\n"
                   "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\tQuillmarsh Keystead Broker\tREG_SZ\t"
                   "\"/opt/quillmarsh/quillmarsh-keystead-broker-helper\" --serve\n");
  // Settings that pin a service on this machine to the certificate the
  // target lays into its installation folder.
  const std::string settings =
      std::string("{\"contract\":\"") + std::string(installation::kInstallationSettingsContract) +
      "\",\"tpmTcti\":\"swtpm:host=127.0.0.1,port=2321\",\"authorityPins\":[{\"origin\":\"https://127.0.0.1:8443\","
      "\"certificatePath\":\"@installation@/authority.pem\",\"certificateSha256\":\"" +
      lower_hex_encode(crypto::sha256(kFuzzAuthorityCertificate)) +
      "\"}],\"keyGuardSocket\":\"/run/quillmarsh-key-guard/socket\",\"keyGuardUser\":\"quillmarsh-key-guard\"}";
  out.write_picked("installed_files", "made-settings", 0, settings);
  // The custody policy of an installation in the target's own folder.
  auto custody_policy = custody_fuzz_policy("@installation@/state");
  custody_policy.components = {{"foreground", "@installation@/quillmarsh-desktop", std::string(64, 'b')},
                               {"custody_helper", "@installation@/quillmarsh-keystead-custody-helper", std::string(64, 'c')}};
  out.write_picked("installed_files", "made-custody-policy", 11,
                   json::write_text(installation::windows_custody_policy_desc(), custody_policy));
  out.write_picked("installed_files", "made-account-space-carrier", 5, "{\"contract\":\"carrier\"}");
  out.write_picked("installed_files", "made-keystead-backup", 6, "{\"format\":\"backup\"}");
  out.write_picked("installed_files", "made-private-object-carrier", 7, "{\"contract\":\"private-object\"}");
}

// The manifest and the installed record of an update as the tests lay it
// out, which the manual-update target checks beside the same layout; and
// that manifest changed for each side of its release's checks: a release
// before the installed one (a downgrade) and the installed one itself.
void update_files(SeedWriter& out) {
  testing::TempFolder folder;
  const auto files = testing::write_manual_update(folder.path(), {});
  const std::string manifest = read(files.manifest);
  out.write("manual_update", "made-manifest", manifest);
  out.write("manual_update", "made-installed-record", read(files.installed_record));
  const testing::ManualUpdateScenario scenario;
  std::string downgrade = manifest;
  const std::string release = "\"releaseSequence\": " + std::to_string(scenario.update_sequence);
  if (const auto at = downgrade.find(release); at != std::string::npos) {
    downgrade.replace(at, release.size(), "\"releaseSequence\": " + std::to_string(scenario.installed_sequence - 1));
    out.write("manual_update", "made-manifest-downgrade", downgrade);
  }
  // The release already installed: taken, and its receipt says so.
  std::string same = manifest;
  if (const auto at = same.find(release); at != std::string::npos) {
    same.replace(at, release.size(), "\"releaseSequence\": " + std::to_string(scenario.installed_sequence));
    out.write("manual_update", "made-manifest-installed-release", same);
  }
  // The installed record naming the update's own release and artifact: its
  // receipt says the release is installed already.
  auto installed = json::parse(read(files.installed_record));
  require(installed && installed->is_object(), "the update's installed record is an object");
  installed->as_object()["releaseSequence"] = json::Value(scenario.update_sequence);
  installed->as_object()["sourceArtifactSha256"] = json::Value(files.artifact_sha256);
  out.write("manual_update", "made-installed-record-of-the-release", json::write_pretty(*installed));
}

const SeedMaker installation_seeds(make_installation_seeds);
const SeedMaker registered_update(update_files);

}  // namespace
}  // namespace quillmarsh::fuzz
