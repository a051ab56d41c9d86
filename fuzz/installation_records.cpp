// Reads arbitrary bytes as the records an installation lays beside the
// programs: the account service's installation record (form, and the
// service's value rules), the custody policy, the installation settings,
// the broker installation evidence, the P-256 helper's answer, the caller
// policy's executable identities, the authority binding and the receipt
// trust maps. Every record keeps the record roads (record_roads.hpp); a
// record the value rules accept is also one the form reader accepts; a trust
// map that reads, written again, reads as the same map. Settings the
// programs take hold the settings' rules written here (the contract, a TPM
// connection on this machine, a key guard socket the programs can address,
// a key guard user's name), never the reader's own predicates; the seeds
// "settings-*" stand on their bounds. An installation
// record the service takes is judged by its rules written here
// (installation_record_holds), never by the service's own check; the build's
// seeds "made-record-*" stand on those rules' bounds.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "account-service/src/caller_verification.hpp"
#include "account-service/src/installation_record.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "core/authority/authority_binding.hpp"
#include "core/custody/core_helpers.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/installation/helper_response.hpp"
#include "core/installation/installation_record.hpp"
#include "core/installation/installation_settings.hpp"
#include "core/installation/public_resources.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

// The record's contract; an identity of at most 128 word characters; a
// 32-byte nonce; five digests; seven absolute paths, no two the same; the
// protocol and vault schema versions this service speaks (3, reading 3 and
// up); a release sequence past 0.
bool installation_record_holds(const installation::WindowsInstallationRecord& r) {
  const std::string* paths[] = {&r.servicePath,  &r.executableIdentitiesPath, &r.actorTrustKeysPath,
                                &r.keysteadPresenceTrustKeysPath, &r.authorityBindingPath, &r.vaultPath,
                                &r.legacyVaultPath};
  std::set<std::string> seen;
  for (const auto* path : paths) {
    if (!fuzz::is_absolute_path_text(*path) || !seen.insert(*path).second) return false;
  }
  for (const auto* digest : {&r.serviceSha256, &r.executableIdentitiesSha256, &r.actorTrustKeysSha256,
                             &r.keysteadPresenceTrustKeysSha256, &r.authorityBindingSha256}) {
    if (!fuzz::is_hex64(*digest)) return false;
  }
  return r.contract == "quillmarsh.desktop.account-service.windows-installation.v2" &&
         fuzz::is_word_text(r.installationIdentity, 128) && fuzz::is_nonce32_text(r.installationNonce) &&
         r.protocolVersion == 3 && r.vaultSchemaVersion == 3 && r.minimumReadableVaultSchemaVersion == 3 &&
         r.releaseSequence >= 1;
}

void installation_record(std::string_view text) {
  fuzz::check_record_roads(installation::windows_installation_record_desc(), text,
                           installation::deserialize_windows_installation_record);
  if (auto record = account_service::parse_installation_record(text)) {
    auto form = installation::deserialize_windows_installation_record(text);
    check(form && *form == *record);
    check(installation_record_holds(*record));
    auto again = account_service::parse_installation_record(
        json::write_text(installation::windows_installation_record_desc(), *record));
    check(again && *again == *record);
    check(account_service::installation_binding_sha256(*record).size() == 64);
  } else {
    check(!record.error().message.empty());
  }
}

// The settings' rules, written here. A TPM connection: at most 256 bytes,
// "<name>:<configuration>", the configuration of letters, digits and
// ".,:=_-/"; a device under /dev/ with no "/..", "," or ":"; a simulator
// reached on this machine ("host=" a loopback host, "port=" 1 to 65535,
// "path=" an absolute path without "/..", each at most once, and not a path
// with a host or port; or nothing); or the resource manager, "tabrmd".
bool is_loopback_host_text(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = host.find('.', at);
    const std::string_view part = host.substr(at, dot == std::string_view::npos ? host.npos : dot - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const int value = std::stoi(std::string(part));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 4;
    at = dot + 1;
  }
}

bool is_local_simulator_text(std::string_view config) {
  if (config.empty()) return true;
  std::set<std::string_view> seen;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = config.find(',', at);
    const std::string_view pair = config.substr(at, comma == std::string_view::npos ? config.npos : comma - at);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (!seen.insert(key).second) return false;
    if (key == "host") {
      if (!is_loopback_host_text(value)) return false;
    } else if (key == "port") {
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string_view::npos ||
          std::stoul(std::string(value)) == 0 || std::stoul(std::string(value)) > 65535)
        return false;
    } else if (key == "path") {
      if (!value.starts_with('/') || value.find("/..") != std::string_view::npos) return false;
    } else {
      return false;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return !(seen.contains("path") && (seen.contains("host") || seen.contains("port")));
}

bool is_tpm_connection_text(std::string_view tcti) {
  const auto colon = tcti.find(':');
  if (tcti.empty() || tcti.size() > 256 || colon == std::string_view::npos) return false;
  const std::string_view name = tcti.substr(0, colon), config = tcti.substr(colon + 1);
  for (const char c : config) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(".,:=_-/").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  if (name == "device") {
    return config.starts_with("/dev/") && config.find("/..") == std::string_view::npos &&
           config.find_first_of(",:") == std::string_view::npos;
  }
  if (name == "swtpm" || name == "mssim") return is_local_simulator_text(config);
  return name == "tabrmd";
}

// The key guard's socket: an absolute path of letters, digits and "/._-",
// with no empty, "." or ".." step, of at most 107 bytes, or of at most 4,095
// whose last step fits the bound left beside a descriptor's folder (107
// less "/proc/self/fd/2147483647/").
bool is_guard_socket_text(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  for (const char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("/._-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view step = path.substr(at, slash - at);
    if (step.empty() || step == "." || step == "..") return false;
    at = slash + 1;
  }
  const std::size_t name = path.size() - path.rfind('/') - 1;
  const std::size_t beside_folder = 107 - std::string_view("/proc/self/fd/2147483647/").size();
  return path.size() <= 107 || (path.size() <= 4095 && name <= beside_folder);
}

// The key guard's user: 1 to 32 lowercase letters, digits, "_" and "-", not
// beginning with "-" or a digit.
bool is_guard_user_text(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-' || (name.front() >= '0' && name.front() <= '9'))
    return false;
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") == std::string_view::npos;
}

void installation_settings(std::string_view text) {
  auto settings = installation::parse_installation_settings(text);
  if (!settings) {
    check(!settings.error().message.empty());
    // Settings that cannot be read name no key storage for the helpers,
    // which leaves every helper's approval to the authority, asked only of
    // the desktop's agent.
    check(!installation::helper_key_storage(settings));
    return;
  }
  // Only a simulator reached directly, with no guard named and in a build
  // that allows it, keeps the helpers' keys from the key guard, and so from
  // the authority.
  const bool direct = !settings->keyGuardSocket && installation::kDirectSimulatorAllowed &&
                      (settings->tpmTcti.starts_with("swtpm:") || settings->tpmTcti.starts_with("mssim:"));
  const auto helper_keys = installation::helper_key_storage(settings);
  check(helper_keys && helper_keys->key_guard_socket.empty() == direct);
  check(settings->contract == "quillmarsh.desktop.account-service.installation-settings.v1");
  check(is_tpm_connection_text(settings->tpmTcti));
  json::Value::Object members;
  members.emplace("contract", settings->contract);
  members.emplace("tpmTcti", settings->tpmTcti);
  if (settings->keyGuardSocket) {
    check(is_guard_socket_text(*settings->keyGuardSocket));
    members.emplace("keyGuardSocket", *settings->keyGuardSocket);
  }
  if (settings->keyGuardUser) {
    check(is_guard_user_text(*settings->keyGuardUser));
    members.emplace("keyGuardUser", *settings->keyGuardUser);
  }
  auto again = installation::parse_installation_settings(json::write_compact(json::Value(std::move(members))));
  check(again && *again == *settings);
}

void broker_evidence(std::string_view text) {
  fuzz::check_record_roads(installation::broker_installation_evidence_desc(), text,
                           installation::deserialize_broker_installation_evidence);
  if (auto evidence = installation::deserialize_broker_installation_evidence(text)) {
    const std::string written = installation::serialize_broker_installation_evidence(*evidence);
    auto again = installation::deserialize_broker_installation_evidence(written);
    check(again && *again == *evidence && installation::serialize_broker_installation_evidence(*again) == written);
  }
}

template <class Map>
std::string write_trust_map(const Map& map) {
  json::Value::Object members;
  for (const auto& [id, key] : map) members.emplace(id, base64_encode(key));
  return json::write_compact(json::Value(std::move(members)));
}

void trust_maps(std::string_view text) {
  if (auto map = installation::parse_receipt_trust_map(text)) {
    check(!map->empty());
    auto again = installation::parse_receipt_trust_map(write_trust_map(*map));
    check(again && *again == *map);
  } else {
    check(!map.error().message.empty());
  }
  if (auto map = custody::read_receipt_trust_key_map(text)) {
    json::Value::Object members;
    for (const auto& [id, key] : *map) members.emplace(id, key);
    auto again = custody::read_receipt_trust_key_map(json::write_compact(json::Value(std::move(members))));
    check(again && *again == *map);
    if (auto keys = custody::decode_receipt_trust_keys(*map)) {
      check(keys->size() == map->size());
      auto encoded = custody::read_receipt_trust_key_map(write_trust_map(*keys));
      check(encoded && custody::decode_receipt_trust_keys(*encoded) == keys);
    }
  }
}

void executable_identities(std::string_view text) {
  auto identities = account_service::read_windows_executable_identities(text);
  if (!identities) {
    check(!identities.error().sentence().empty());
    return;
  }
  std::string written = "[";
  for (std::size_t i = 0; i < identities->size(); ++i) {
    if (i != 0) written += ',';
    written += json::write_text(account_service::kWindowsExecutableIdentity, (*identities)[i]);
  }
  written += ']';
  auto again = account_service::read_windows_executable_identities(written);
  check(again && *again == *identities);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  installation_record(text);
  fuzz::check_record_roads(installation::windows_custody_policy_desc(), text,
                           installation::deserialize_windows_custody_policy);
  installation_settings(text);
  broker_evidence(text);
  fuzz::check_record_roads(installation::helper_response_desc(), text, installation::read_helper_response);
  executable_identities(text);
  fuzz::check_record_roads(authority::kBinding, text, authority::parse_binding);
  trust_maps(text);
  return 0;
}
