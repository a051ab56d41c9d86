// Reads arbitrary bytes as the files the programs read from disk by their
// own paths: the installation settings and the account service's
// installation record beside a program, the broker installation evidence
// under the local application data, a pinned public trust resource, the
// file-backed hive, an account-space carrier and a Keystead backup under the
// home folder, a private-object carrier, the authority binding with its two
// trust-key files, the custody policy beside the custody helper, and a
// desktop entry of the desktop environment's registrations. The first byte
// picks the file (its remainder by 13),
// the rest is its content. Each lands where its reader looks, in a private
// folder that stands for the home, the local application data and the
// installation ("@installation@" in the bytes names that folder, which holds
// a pinned certificate), or for a desktop entry in the desktop environment's
// folders, kept for the whole run; the installation record and the
// authority files are also checked against the other files of a whole
// installation as the tests lay it out. What must hold: a file that does
// not read is refused with a sentence and left as it was; one that reads
// gives what the same bytes give to the record's own text reader. The hive
// and the desktop entries are also read as the broker's registrations, and
// broker installation evidence that reads starts the broker helper's server
// checks over registrations naming its components; what either takes is
// judged by the registrations' rules, written here.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "account-service/src/installation_record.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "broker-helper/src/pipe_server.hpp"
#include "core/account_space/carrier_files.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/installation/broker_registration.hpp"
#include "core/installation/installation_settings.hpp"
#include "core/installation/public_resources.hpp"
#include "desktop/src/portable_keys/keystead_backup_files.hpp"
#include "desktop/src/private_objects/private_object_files.hpp"
#include "fuzz/installed_files.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"
#include "quillmarsh/platform/registry.hpp"
#include "core/authority/authority_binding.hpp"
#include "core/custody/custody_policy.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/desktop_installation.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

template <class R>
bool passed(const R& outcome) {
  if (!outcome) check(!outcome.error().message.empty());
  return outcome.has_value();
}

// The desktop environment's folders, made once and never emptied: GIO
// watches the folders it reads its application index from (the user's and
// the system's data and configuration folders) and, on any change in one,
// drops that folder's index from its worker thread and rebuilds it at the
// next query. Were they below the places emptied between inputs, every
// input would set the worker allocating while the next one runs, which
// libFuzzer cannot tell from a leak and answers by turning its leak check
// off. So the watched folders hold only what never changes: the user's
// mimeapps.list naming the handler, the handler's entry as a link (as
// profile-managed desktops install theirs) to a file in a folder GIO does
// not watch, and the autostart folder, whose entries GIO does not index.
// GIO reads the handler's entry anew from the file on every query, so each
// input's bytes are still what the product reads.
struct DesktopFolders {
  fuzz::ScratchFolder folder;
  DesktopFolders() {
    for (const char* name : {"data/applications", "config/autostart", "system-data/applications", "system-config",
                             "entries"}) {
      std::filesystem::create_directories(folder.root() / name);
    }
    write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/quillmarsh=quillmarsh-desktop.desktop\n");
    std::filesystem::create_symlink(folder.root() / "entries/quillmarsh-desktop.desktop",
                                    folder.root() / "data/applications/quillmarsh-desktop.desktop");
  }
  void write(const std::string& name, std::string_view bytes) const {
    folder.write(name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
};

const DesktopFolders& desktop_folders() {
  static const DesktopFolders d;
  return d;
}

struct Places {
  fuzz::ScratchFolder folder;
  Places() {
    // The home and the local application data of the programs in this
    // process: the target's own folder.
    ::setenv("HOME", folder.path("home").c_str(), 1);
    ::setenv("LOCALAPPDATA", folder.path("local").c_str(), 1);
    // The desktop environment's registrations, which the broker helper's
    // start reads too, are those of the target's own folders.
    const DesktopFolders& d = desktop_folders();
    ::setenv("XDG_DATA_HOME", d.folder.path("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", d.folder.path("config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", d.folder.path("system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", d.folder.path("system-config").c_str(), 1);
  }
  std::string write(const std::string& name, std::string_view bytes) const {
    folder.write(name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return folder.path(name);
  }
  // Empties the files of the folder between inputs and keeps its folders:
  // the platform remembers, for the process's life, each folder a store
  // flushed in its parent, and folders made anew for every input grew that
  // memory with each input, which turned libFuzzer's leak check off. The
  // folders' modes are set again, as an input may have left them otherwise.
  void clear() const {
    folder.clear_files();
    std::filesystem::create_directories(folder.root() / "home");
    std::filesystem::create_directories(folder.root() / "local");
    std::filesystem::create_directories(folder.root() / "installation");
    std::filesystem::permissions(folder.root() / "home", std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder.root() / "local", std::filesystem::perms::owner_all);
    write("installation/authority.pem", fuzz::kFuzzAuthorityCertificate);
  }
};

Places& places() {
  static Places p;
  return p;
}

// A whole installation as the tests lay it out (over stand-in programs), for
// the readers that check one file against the others.
struct Fixture {
  fuzz::ScratchFolder folder;
  testing::DesktopInstallation installed;
  std::string record_path;
  std::string binding, actor_keys, presence_keys;
  Fixture() {
    const auto bin = folder.root() / "bin";
    std::filesystem::create_directories(bin);
    // Three different programs stand in for the built ones: the installation
    // tells its components apart by their digests.
    std::filesystem::copy_file("/bin/true", bin / "quillmarsh-desktop");
    std::filesystem::copy_file("/bin/false", bin / "quillmarsh-keystead-broker-helper");
    std::filesystem::copy_file("/usr/bin/env", bin / "quillmarsh-desktop-account-service");
    installed = testing::write_desktop_installation(folder.root() / "root", bin, 1'900'000'000);
    const auto root = installed.account_service_root;
    record_path = (root / std::string(account_service::kInstallationRecordFile)).string();
    binding = testing::read_file_text(root / "authority-binding.json");
    actor_keys = testing::read_file_text(root / "actor-trust-keys.json");
    presence_keys = testing::read_file_text(root / "keystead-presence-trust-keys.json");
    // The installation as laid out passes, its broker components too.
    check(account_service::load_installation_beside(installed.account_service.string()).has_value());
    auto evidence = installation::read_broker_installation_evidence(installed.broker_evidence.string(), "windows");
    check(evidence.has_value());
    auto name = installation::broker_supervision_name("windows");
    check(name && installation::check_broker_installation(*evidence, "windows", evidence->foreground.path, *name));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::string pin(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

// The authority binding with its two trust-key files, one of them (0: the
// binding, 1: the actor keys, 2: the presence keys) replaced by the bytes.
void authority_files(std::string_view bytes, int which) {
  const Fixture& f = fixture();
  const std::string_view binding = which == 0 ? bytes : std::string_view(f.binding);
  const std::string_view actor = which == 1 ? bytes : std::string_view(f.actor_keys);
  const std::string_view presence = which == 2 ? bytes : std::string_view(f.presence_keys);
  auto authorities =
      authority::validate_authority_binding(binding, pin(binding), actor, pin(actor), presence, pin(presence));
  (void)passed(authorities);
  (void)passed(authority::check_authority_snapshot_pin(bytes, pin(bytes)));
  check(!authority::check_authority_snapshot_pin(bytes, std::string(64, 'f')).has_value() || pin(bytes) == std::string(64, 'f'));
}

void settings(const Places& p, std::string_view bytes) {
  p.write("installation/" + std::string(installation::kInstallationSettingsFile), bytes);
  auto settings = installation::load_installation_settings(p.folder.path("installation"));
  if (!passed(settings)) return;
  auto text = installation::parse_installation_settings(bytes);
  check(text && *text == *settings);
  (void)passed(installation::load_authority_pins(*settings));
}

void installation_record(const Places& p, std::string_view bytes) {
  p.write("installation/" + std::string(account_service::kInstallationRecordFile), bytes);
  const std::string program = p.write("installation/quillmarsh-desktop-account-service", "program");
  auto record = account_service::load_installation_beside(program);
  if (passed(record)) {
    auto text = account_service::parse_installation_record(bytes);
    check(text && *text == *record);
  }
  // The same bytes as the record of a whole installation, whose artefacts
  // are all in place.
  if (auto text = account_service::parse_installation_record(bytes)) {
    (void)passed(account_service::verify_installed_artifacts(*text, fixture().installed.account_service.string()));
  }
}

// The record beside this very program: there is none beside a fuzz target.
void own_installation_record() {
  static const bool once = [] {
    check(!account_service::load_installed_installation().has_value());
    return true;
  }();
  (void)once;
}

// A path's parts between the separators, "/" and a backslash, empty ones
// dropped.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts(1);
  for (const char c : path) {
    if (c == '/' || c == '\\') {
      if (!parts.back().empty()) parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether two paths name one file as an installation's paths compare: both
// rooted or neither, the same parts, a drive letter in either case.
bool same_path_text(std::string_view a, std::string_view b) {
  const auto rooted = [](std::string_view p) { return !p.empty() && (p[0] == '/' || p[0] == '\\'); };
  const auto pa = path_parts(a), pb = path_parts(b);
  if (rooted(a) != rooted(b) || pa.size() != pb.size()) return false;
  const auto drive = [](const std::string& part) {
    return part.size() == 2 && part[1] == ':' && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
  };
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (i == 0 && drive(pa[0]) && drive(pb[0]) && lower_ascii(pa[0][0]) == lower_ascii(pb[0][0])) continue;
    if (pa[i] != pb[i]) return false;
  }
  return true;
}

// A path as two components must not share it: the long-path prefixes
// dropped, "/" as a backslash, in lowercase.
std::string path_key(std::string_view path) {
  while (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  std::string key;
  for (const char c : path) key.push_back(c == '/' ? '\\' : lower_ascii(c));
  return key;
}

// The evidence's contract, protocol 3, this product; an identity of 19 to
// 128 letters, digits, "_" and "-" that begins "quillmarsh-"; a 32-byte
// nonce; a release past 0; the platform it is read for, its supervision
// name and the "quillmarsh" scheme handled by the desktop's own path; the
// two components in their roles at absolute paths with their digests, no
// path or digest shared.
bool evidence_holds(const installation::BrokerInstallationEvidence& e, std::string_view platform) {
  const std::string_view supervision = platform == "windows" ? "Quillmarsh Keystead Broker"
                                       : platform == "linux" ? "quillmarsh-keystead-broker-helper.service"
                                                             : "";
  const std::string_view id = e.installationIdentity;
  const bool identity = id.size() >= 19 && id.size() <= 128 && id.starts_with("quillmarsh-") &&
                        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                            std::string_view::npos;
  const auto component = [](const installation::InstalledBrokerComponent& c, std::string_view role) {
    return c.role == role && fuzz::is_absolute_path_text(c.path) && fuzz::is_hex64(c.sha256);
  };
  return e.contract == "quillmarsh.desktop.keystead-broker-installation.v3" && e.protocolVersion == 3 &&
         e.productId == "com.tarnwick.desktop.quillmarsh" && identity && fuzz::is_nonce32_text(e.installationNonce) &&
         e.releaseSequence >= 1 && e.platform == platform && e.protocolScheme == "quillmarsh" &&
         !supervision.empty() && e.supervisionId == supervision &&
         same_path_text(e.protocolHandlerPath, e.foreground.path) && component(e.foreground, "foreground") &&
         component(e.brokerHelper, "broker_helper") && path_key(e.foreground.path) != path_key(e.brokerHelper.path) &&
         e.foreground.sha256 != e.brokerHelper.sha256;
}

void broker_evidence(const Places& p, std::string_view bytes) {
  (void)fixture();
  const std::string path = p.write("local/Quillmarsh/Broker/broker-installation.json", bytes);
  for (std::string_view platform : {"windows", "linux"}) {
    auto evidence = installation::read_broker_installation_evidence(path, platform);
    if (!passed(evidence)) continue;
    check(evidence_holds(*evidence, platform));
    // The components are checked against the registration the evidence
    // itself names, then by their digests.
    auto name = installation::broker_supervision_name(platform);
    if (name) (void)passed(installation::check_broker_installation(*evidence, platform, evidence->foreground.path, *name));
  }
  // The broker helper's start, with the desktop environment's registrations
  // naming the evidence's own two components as an installation leaves
  // them: a helper starts only for evidence that reads, whose components are
  // the files its digests name, and it names the desktop as the handler.
  if (auto evidence = installation::read_broker_installation_evidence(path, "windows")) {
    const DesktopFolders& d = desktop_folders();
    d.write("entries/quillmarsh-desktop.desktop",
            "[Desktop Entry]\nType=Application\nName=Quillmarsh\nExec=\"" + evidence->foreground.path +
                "\" %u\nMimeType=x-scheme-handler/quillmarsh;\n");
    d.write("config/autostart/quillmarsh-keystead-broker.desktop",
            "[Desktop Entry]\nType=Application\nName=Quillmarsh Keystead Broker\nExec=\"" +
                evidence->brokerHelper.path + "\" --serve\n");
    auto started = broker::start_broker_server(path);
    if (passed(started)) {
      check(started->evidence == *evidence && started->registration.protocol_handler_path == evidence->foreground.path);
      for (const auto* component : {&evidence->foreground, &evidence->brokerHelper}) {
        std::ifstream in(component->path, std::ios::binary);
        const std::string bytes_of((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        check(lower_hex_encode(crypto::sha256(bytes_of)) == component->sha256);
      }
    }
  }
  // The set-up check with the registration the evidence itself names.
  (void)passed(installation::verify_broker_installation(
      [](const installation::BrokerInstallationEvidence& e) -> Outcome<installation::BrokerRegistrationFound> {
        auto name = installation::broker_supervision_name("windows");
        if (!name) return unexpected(name.error());
        return installation::BrokerRegistrationFound{e.foreground.path, std::string(*name)};
      }));
}

void trust_resource(const Places& p, std::string_view bytes) {
  const std::string path = p.write("installation/trust.json", bytes);
  auto read = installation::read_public_trust_resource(path);
  if (passed(read)) check(installation::as_text(*read) == bytes);
  const std::string pin = lower_hex_encode(crypto::sha256(bytes));
  auto pinned = installation::read_pinned_release_resource(path, pin);
  if (!passed(pinned)) return;
  check(installation::as_text(*pinned) == bytes);
  check(!installation::read_pinned_release_resource(path, std::string(64, '0')).has_value());
  if (auto trust = installation::load_userauth_receipt_trust(bytes, pin); passed(trust)) {
    auto map = installation::parse_receipt_trust_map(bytes);
    check(map && *map == *trust);
  }
  (void)passed(installation::verify_actor_verification_keys(bytes, pin));
}

// The components the registrations of the broker checks name.
const installation::BrokerRegistrationPaths kRegisteredPaths{"/opt/quillmarsh/quillmarsh-desktop",
                                                             "/opt/quillmarsh/quillmarsh-keystead-broker-helper"};

// The registrations as the broker helper and the desktop check them, by the
// rule written here: taken only when the scheme's command is the desktop's
// quoted path and "%1" and the broker's Run value its quoted path and
// "--serve", exactly, for an evidence file at an absolute path; what is
// taken names the desktop as the protocol handler and the Run value's name.
void registrations(const platform::RegistryReader& registry, const std::string& evidence_file) {
  auto read = installation::read_broker_registration_evidence(registry, kRegisteredPaths, evidence_file);
  if (!passed(read)) return;
  const auto scheme = registry.query_value(installation::kSchemeCommandKey, std::nullopt);
  const auto run = registry.query_value(installation::kRunKey, "Quillmarsh Keystead Broker");
  check(scheme && *scheme == "\"" + kRegisteredPaths.foreground + "\" \"%1\"" && run &&
        *run == "\"" + kRegisteredPaths.broker_helper + "\" --serve" && evidence_file.starts_with('/'));
  check(read->protocol_handler_path == kRegisteredPaths.foreground &&
        read->run_value_name == "Quillmarsh Keystead Broker");
}

void hive(const Places& p, std::string_view bytes) {
  const std::string path = p.write("local/Quillmarsh/Registry/current-user.hive", bytes);
  platform::FileRegistry registry(path);
  for (std::string_view key : {"HKEY_CURRENT_USER\\Software\\Classes\\quillmarsh\\shell\\open\\command",
                               "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"}) {
    (void)registry.query_value(key, std::nullopt);
    (void)registry.query_value(key, "Quillmarsh Keystead Broker");
  }
  registrations(registry, p.folder.path("local/Quillmarsh/Broker/broker-installation.json"));
  registrations(registry, "Quillmarsh/Broker/broker-installation.json");
  const auto before = p.folder.snapshot();
  if (registry.set_string_value("HKEY_CURRENT_USER\\Software\\Fuzz", "value", "data")) {
    check(registry.query_value("hkey_current_user\\software\\fuzz", "VALUE") == "data");
  } else {
    check(p.folder.snapshot() == before);
  }
}

void account_space_carrier(const Places& p, std::string_view bytes) {
  auto name = account_space::account_space_carrier_file_name("review", "account-1", "partition-1");
  check(name.has_value());
  auto path = account_space::account_space_carrier_path(*name);
  check(path.has_value());
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
  std::filesystem::permissions(std::filesystem::path(*path).parent_path(), std::filesystem::perms::owner_all);
  p.write(std::filesystem::relative(*path, p.folder.root()).string(), bytes);
  auto read = account_space::read_account_space_carrier_file(*name, 65536);
  if (passed(read)) check(*read == bytes);
  // A carrier that is not there is refused with its own sentence.
  auto other = account_space::account_space_carrier_file_name("consent", "account-1", "partition-1");
  check(other && !passed(account_space::read_account_space_carrier_file(*other, 65536)));
}

void keystead_backup(const Places& p, std::string_view bytes) {
  auto folder = desktop::keystead_backup_folder();
  check(folder.has_value() && desktop::prepare_keystead_backup_folder(*folder).has_value());
  auto name = desktop::keystead_backup_file_name("bundle-1");
  check(name.has_value());
  p.write(std::filesystem::relative(std::filesystem::path(*folder) / *name, p.folder.root()).string(), bytes);
  auto read = desktop::read_keystead_backup_file("bundle-1");
  if (passed(read)) check(*read == bytes);
}

// The custody policy beside the custody helper, as the helper and the
// desktop load it: its folders' owners and modes are checked too.
void custody_policy(const Places& p, std::string_view bytes) {
  p.write("installation/" + std::string(custody::kCustodyPolicyFile), bytes);
  std::filesystem::create_directories(p.folder.root() / "installation" / "state");
  std::filesystem::permissions(p.folder.root() / "installation", std::filesystem::perms::owner_all);
  std::filesystem::permissions(p.folder.root() / "installation" / "state", std::filesystem::perms::owner_all);
  const std::string helper = p.write("installation/quillmarsh-keystead-custody-helper", "helper");
  for (std::string_view role : {custody::kCustodyHelperRole, custody::kForegroundRole}) {
    auto policy = custody::load_windows_custody_policy_for(helper, role);
    if (passed(policy)) check(custody::parse_windows_custody_policy(bytes).has_value());
  }
}

// The desktop environment's registrations: the bytes as the desktop entry
// that handles the quillmarsh scheme (named the default handler in the
// user's mimeapps.list) and as the broker helper's autostart entry, read as
// the registration checks read them; and as an Exec line alone.
void desktop_entry(std::string_view bytes) {
  const DesktopFolders& d = desktop_folders();
  d.write("entries/quillmarsh-desktop.desktop", bytes);
  d.write("config/autostart/quillmarsh-keystead-broker.desktop", bytes);
  const platform::DesktopEnvironmentRegistry registry;
  for (const auto& [key, name] : {std::pair<std::string_view, std::optional<std::string_view>>{
                                      installation::kSchemeCommandKey, std::nullopt},
                                  {installation::kRunKey, installation::kBrokerRunValueName}}) {
    auto value = registry.query_value(key, name);
    if (value) check(!value->empty());
  }
  if (auto rendered = platform::render_exec_line(bytes)) check(!rendered->empty());
  registrations(registry, d.folder.path("broker-installation.json"));
}

void private_object_carrier(const Places& p, std::string_view bytes) {
  const std::string path = p.write("home/object.quillmarsh-private-object", bytes);
  auto read = desktop::read_checked_private_object_carrier(path);
  if (passed(read)) check(std::string_view(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  const Places& p = places();
  p.clear();
  // "@installation@" names the installation folder, which holds the pinned
  // certificate the settings may name.
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string root = p.folder.path("installation");
  for (std::size_t at = input.find("@installation@"); at != std::string::npos; at = input.find("@installation@", at + root.size())) {
    input.replace(at, 14, root);
  }
  const std::string_view bytes(input);
  switch (data[0] % 13) {
    case 0: settings(p, bytes); break;
    case 1:
      installation_record(p, bytes);
      own_installation_record();
      break;
    case 2: broker_evidence(p, bytes); break;
    case 3: trust_resource(p, bytes); break;
    case 4: hive(p, bytes); break;
    case 5: account_space_carrier(p, bytes); break;
    case 6: keystead_backup(p, bytes); break;
    case 7: private_object_carrier(p, bytes); break;
    case 11: custody_policy(p, bytes); break;
    case 12: desktop_entry(bytes); break;
    default: authority_files(bytes, data[0] % 13 - 8); break;
  }
  return 0;
}
