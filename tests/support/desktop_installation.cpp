/*
 * Writes a complete per-user desktop installation under one root and returns the paths needed to
 * start programs against it. write_desktop_installation fills in defaults, sets the fixed paths
 * and settles one nonce, then hands the same DesktopInstallation to three writers: broker evidence
 * with desktop entries, account service with its record, and network bootstrap. The paths must be
 * set first, since the first two writers take their targets from that struct. Digests tie the
 * files together, so a file is in place, or its final text is fixed, before its digest is
 * recorded.
 */
#include "tests/support/desktop_installation.hpp"

#include <array>
#include <cstdlib>
#include <stdexcept>

#include "base/crypto/random.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "core/installation/broker_evidence.hpp"
#include "quillmarsh/platform/files.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/installed_program.hpp"

namespace quillmarsh::testing {
namespace fs = std::filesystem;
using json::Value;

namespace {

// This id stands in the broker evidence and in the account service's list of admitted programs, so
// both writers describe the same application.
constexpr std::string_view kApplicationId = "com.tarnwick.desktop.quillmarsh";
constexpr std::string_view kSiblingApplicationId = "com.tarnwick.desktop.chatterly";
// The broker evidence carries this identity in every case; the account service uses it unless the
// options name another.
constexpr std::string_view kInstallationIdentity = "quillmarsh-test-installation";

// 32 bytes is the length of an Ed25519 seed; the same function also supplies the installation's
// nonce.
std::array<std::uint8_t, 32> random_bytes() {
  std::array<std::uint8_t, 32> bytes{};
  crypto::system_random(bytes);
  return bytes;
}

// A fresh public key for a trust file; its private half is never kept.
std::string fresh_public_key() {
  auto key = crypto::Ed25519PrivateKey::from_seed(random_bytes());
  if (!key) throw std::runtime_error("fresh key");
  return base64_encode(key->public_key().bytes());
}

// Throws when the file cannot be hashed, so no record is written with an empty digest. Links are
// followed, so the digest is that of the program a link leads to.
std::string file_sha256(const fs::path& path) {
  auto digest = platform::file_sha256(path.string(), std::size_t{1} << 30, platform::Links::follow);
  if (!digest) throw std::runtime_error("cannot hash " + path.string());
  return lower_hex_encode(*digest);
}

// Gives back the path's text, so the installation record can write a file and name it in one
// expression.
std::string written(const fs::path& path, const std::string& bytes) {
  write_file(path, bytes);
  return path.string();
}

// The broker helper is pinned where the build put it and is not copied, so building it again after
// this call leaves the recorded digest out of date. `foreground` is pinned at its own path and is
// also named as the handler of the quillmarsh scheme.
void write_broker_evidence(DesktopInstallation& out, const fs::path& bin_dir, const fs::path& foreground,
                           const std::string& nonce) {
  const fs::path helper = bin_dir / "quillmarsh-keystead-broker-helper";
  installation::BrokerInstallationEvidence evidence{
      .contract = "quillmarsh.desktop.keystead-broker-installation.v3",
      .protocolVersion = 3,
      .productId = std::string(kApplicationId),
      .installationIdentity = std::string(kInstallationIdentity),
      .installationNonce = nonce,
      .releaseSequence = 1,
      .platform = "windows",
      .protocolScheme = "quillmarsh",
      .protocolHandlerPath = foreground.string(),
      .supervisionId = "Quillmarsh Keystead Broker",
      .foreground = {"foreground", foreground.string(), file_sha256(foreground)},
      .brokerHelper = {"broker_helper", helper.string(), file_sha256(helper)},
  };
  fs::create_directories(out.broker_evidence.parent_path());
  write_file(out.broker_evidence, installation::serialize_broker_installation_evidence(evidence));

  // As the package registers them with the desktop environment.
  auto exec_path = [](const fs::path& program) {
    const std::string text = program.string();
    // Inside a quoted Exec argument these characters would need escaping. A path that holds one
    // throws here, so the entry never names a different program from the one meant.
    if (text.find_first_of("\"`$\\\n") != std::string::npos) throw std::runtime_error("unquotable " + text);
    return "\"" + text + "\"";
  };
  // The MIME cache below repeats the entry's file name, quillmarsh-desktop.desktop, so it has to
  // change together with the path set in write_desktop_installation.
  fs::create_directories(out.scheme_handler_entry.parent_path());
  // %u is where the opener puts the URL. It stands outside the quotes because the desktop entry
  // specification leaves field codes inside a quoted argument undefined.
  write_file(out.scheme_handler_entry, "[Desktop Entry]\nType=Application\nName=Quillmarsh\nExec=" +
                                           exec_path(foreground) +
                                           " %u\nMimeType=x-scheme-handler/quillmarsh;\nNoDisplay=true\n");
  // What the system's trigger (update-desktop-database) writes beside it.
  write_file(out.scheme_handler_entry.parent_path() / "mimeinfo.cache",
             "[MIME Cache]\nx-scheme-handler/quillmarsh=quillmarsh-desktop.desktop;\n");
  fs::create_directories(out.autostart_entry.parent_path());
  write_file(out.autostart_entry, "[Desktop Entry]\nType=Application\nName=Quillmarsh Keystead Broker\nExec=" +
                                      exec_path(helper) + " --serve\nNoDisplay=true\n");
}

// The binding names the origins the signed bootstrap document serves, so
// that discovery agrees with the installation.
std::string authority_binding(std::string_view userauth_origin, std::string_view actor_origin,
                              const std::string& actor_runtime) {
  // The verification key's id is the runtime's id behind "actor-runtime:". Runtime k1 is therefore
  // checked with the key actor-runtime:k1, which write_account_service puts among the trust keys.
  Value actor(Value::Object{{"baseUrl", Value(actor_origin)},
                            {"realmId", Value("realm-main")},
                            {"runtimeId", Value(actor_runtime)},
                            {"verificationKeyId", Value("actor-runtime:" + actor_runtime)}});
  Value userauth(Value::Object{{"baseUrl", Value(userauth_origin)},
                               {"realmId", Value("realm-main")},
                               {"runtimeId", Value("ua-runtime")},
                               {"receiptKeyId", Value("u1-keystead-host-enrollment-receipt")}});
  return json::write_compact(Value(Value::Object{{"contract", Value("quillmarsh.desktop.authority-binding.v2")},
                                                 {"actor", actor},
                                                 {"userauth", userauth},
                                                 {"recoveryAuthorities", Value(Value::Array{})}}));
}

// Installs the service program first, then its identities, trust keys and binding, and last the
// record that lists them with their digests. The service has to be in its place and stripped
// before file_sha256 reads it, or the record would pin other bytes.
void write_account_service(DesktopInstallation& out, const fs::path& bin_dir, const std::string& nonce,
                           const DesktopInstallationOptions& options) {
  const fs::path root = out.account_service_root;
  fs::create_directories(root);
  const fs::path service = root / "quillmarsh-desktop-account-service";
  // Installed as the release installs it: stripped, its debug information
  // beside it; the record pins the stripped file.
  install_program(bin_dir / "quillmarsh-desktop-account-service", service);
  const fs::path desktop = options.desktop_program;
  // Only named here, not created: the two vault paths of the record point into it.
  const fs::path state = out.local_app_data / "Quillmarsh" / "AccountServiceState";

  const std::string installation_identity =
      options.installation_identity.empty() ? std::string(kInstallationIdentity) : options.installation_identity;
  // Admitted programs share one installation identity, the same as the record's; they differ in
  // path, digest and application id.
  auto identity = [&installation_identity](const fs::path& program, std::string_view application_id) {
    return Value(Value::Object{{"sha256", Value(file_sha256(program))},
                               {"applicationId", Value(application_id)},
                               {"installationIdentity", Value(installation_identity)},
                               {"path", Value(program.string())}});
  };
  Value::Array admitted{identity(desktop, kApplicationId)};
  if (!options.sibling_program.empty()) admitted.push_back(identity(options.sibling_program, kSiblingApplicationId));
  const std::string identities = json::write_compact(Value(std::move(admitted)));
  const std::string actor_public = fresh_public_key();
  // One fresh key is listed under two ids. The text can be joined without escaping, because
  // neither the ids nor base64 contain a quote or a backslash.
  std::string actor_keys = R"({"k1":")" + actor_public + R"(","actor-runtime:k1":")" + actor_public + R"(")";
  // Ids and keys from the caller go through the JSON writer, which quotes them. An id r2 with key
  // K adds ,"r2":"K" before the closing brace.
  for (const auto& [id, key] : options.extra_actor_trust_keys) {
    actor_keys += "," + json::write_compact(Value(id)) + ":" + json::write_compact(Value(key));
  }
  actor_keys += "}";
  const std::string receipt_key =
      options.userauth_receipt_trust_key.empty() ? fresh_public_key() : options.userauth_receipt_trust_key;
  // The key's id must equal the receiptKeyId that authority_binding writes, or the binding would
  // name a key that this file does not hold.
  const std::string presence_keys = R"({"u1-keystead-host-enrollment-receipt":")" + receipt_key + R"("})";
  const std::string binding = authority_binding(options.userauth_origin, options.actor_origin,
                                                options.actor_runtime_id.empty() ? "k1" : options.actor_runtime_id);
  // Building this object also writes the four JSON files through written(), so they are on disk
  // before the record that names them. Each digest is taken from the same string that was written,
  // with no second read.
  Value::Object record{
      {"contract", Value("quillmarsh.desktop.account-service.windows-installation.v2")},
      {"installationIdentity", Value(installation_identity)},
      {"installationNonce", Value(nonce)},
      {"servicePath", Value(service.string())},
      {"serviceSha256", Value(file_sha256(service))},
      {"executableIdentitiesPath", Value(written(root / "windows-identities.json", identities))},
      {"executableIdentitiesSha256", Value(sha256_hex(identities))},
      {"actorTrustKeysPath", Value(written(root / "actor-trust-keys.json", actor_keys))},
      {"actorTrustKeysSha256", Value(sha256_hex(actor_keys))},
      {"keysteadPresenceTrustKeysPath", Value(written(root / "keystead-presence-trust-keys.json", presence_keys))},
      {"keysteadPresenceTrustKeysSha256", Value(sha256_hex(presence_keys))},
      {"authorityBindingPath", Value(written(root / "authority-binding.json", binding))},
      {"authorityBindingSha256", Value(sha256_hex(binding))},
      {"vaultPath", Value((state / "device-account-vault-v3.enc").string())},
      {"legacyVaultPath", Value((state / "device-account-vault-v2.enc").string())},
      {"protocolVersion", Value(std::uint64_t{3})},
      {"vaultSchemaVersion", Value(std::uint64_t{3})},
      {"minimumReadableVaultSchemaVersion", Value(std::uint64_t{3})},
      {"releaseSequence", Value(std::uint64_t{1})}};
  write_file(root / "installation-record.json", json::write_compact(Value(std::move(record))));
  const fs::path settings = root / "installation-settings.json";
  // An installation written again without a TPM setting must not keep the settings of the earlier
  // one; remove does nothing when there is no file. The key guard options live in the same file,
  // so they take effect only together with a TPM setting.
  if (options.account_service_tpm_tcti.empty()) {
    fs::remove(settings);
  } else {
    Value::Object members{{"contract", Value("quillmarsh.desktop.account-service.installation-settings.v1")},
                          {"tpmTcti", Value(options.account_service_tpm_tcti)}};
    if (!options.key_guard_socket.empty()) members.emplace("keyGuardSocket", Value(options.key_guard_socket));
    if (!options.key_guard_user.empty()) members.emplace("keyGuardUser", Value(options.key_guard_user));
    write_file(settings, json::write_compact(Value(std::move(members))));
  }
  out.account_service = service;
}

// Takes the fixture's payload and policy, puts the same scope into both, and signs the payload.
// The policy is pinned by its digest, which environment() later hands to the programs.
void write_bootstrap(DesktopInstallation& out, const fs::path& root, std::uint64_t now,
                     const DesktopInstallationOptions& options) {
  // A later provisioning always carries a later document.
  Value payload = bootstrap_payload(now, options.userauth_origin, options.actor_origin);
  auto& members = payload.as_object();
  // With `now` at 1000000 the document is issued at 996400 and expires at 3592000. `now` is
  // unsigned, so it must be at least 3600.
  members["issuedAt"] = Value(now - 3600);
  members["expiresAt"] = Value(now + 30 * 86400);
  members["scope"] = Value(options.bootstrap_scope);
  Value policy_value = bootstrap_policy(options.userauth_origin, options.actor_origin);
  policy_value.as_object()["scope"] = Value(options.bootstrap_scope);
  // The digest below covers this exact text, and this text is what gets written; formatting it
  // again in between would break the pin.
  const std::string policy = pretty(policy_value);
  write_bootstrap_installation(root / "network-bootstrap", sign_bootstrap(payload), policy);
  out.bootstrap_document = root / "network-bootstrap" / "network-bootstrap.json";
  out.bootstrap_policy = root / "network-bootstrap" / "network-bootstrap-policy.json";
  out.bootstrap_policy_sha256 = sha256_hex(policy);
  out.bootstrap_cache = root / "network-bootstrap-cache";
  fs::create_directories(out.bootstrap_cache);
  // replace sets the mode outright, so whatever the umask left to group and others is gone.
  fs::permissions(out.bootstrap_cache, fs::perms::owner_all, fs::perm_options::replace);
}

// A search path of this process, or its standard value when unset or empty.
std::string inherited(const char* name, const char* standard) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : standard;
}

}  // namespace

// The installation's folders come first because these search paths are read from left to right.
// With XDG_DATA_DIRS unset and a root of /t, the entry is
// XDG_DATA_DIRS=/t/xdg-data:/usr/local/share:/usr/share. This process's own variables are read at
// the time of the call, not when the installation was written.
std::vector<std::string> DesktopInstallation::environment() const {
  return {"LOCALAPPDATA=" + local_app_data.string(),
          "QUILLMARSH_BOOTSTRAP_DOCUMENT_FILE=" + bootstrap_document.string(),
          "QUILLMARSH_BOOTSTRAP_POLICY_FILE=" + bootstrap_policy.string(),
          "QUILLMARSH_BOOTSTRAP_POLICY_SHA256=" + bootstrap_policy_sha256,
          "QUILLMARSH_BOOTSTRAP_CACHE_DIR=" + bootstrap_cache.string(),
          "XDG_DATA_DIRS=" + xdg_data_dir.string() + ":" + inherited("XDG_DATA_DIRS", "/usr/local/share:/usr/share"),
          "XDG_CONFIG_DIRS=" + xdg_config_dir.string() + ":" + inherited("XDG_CONFIG_DIRS", "/etc/xdg")};
}

DesktopInstallation write_desktop_installation(const fs::path& root, const fs::path& bin_dir, std::uint64_t now,
                                               const DesktopInstallationOptions& given) {
  // A copy, so that empty options can be given their defaults here. The writers rely on both
  // origins and the desktop program being set.
  DesktopInstallationOptions options = given;
  if (options.userauth_origin.empty()) options.userauth_origin = kUserauthOrigin;
  if (options.actor_origin.empty()) options.actor_origin = kActorOrigin;
  if (options.desktop_program.empty()) options.desktop_program = fs::canonical(bin_dir) / "quillmarsh-desktop";
  DesktopInstallation out;
  const fs::path absolute_root = fs::absolute(root);
  // canonical resolves links and throws when the folder is missing, so the recorded program paths
  // are real ones. The root is only made absolute, because it need not exist yet.
  const fs::path bins = fs::canonical(bin_dir);
  out.local_app_data = absolute_root / "local";
  out.broker_evidence = out.local_app_data / "Quillmarsh" / "Broker" / "broker-installation.json";
  out.xdg_data_dir = absolute_root / "xdg-data";
  out.xdg_config_dir = absolute_root / "xdg-config";
  out.scheme_handler_entry = out.xdg_data_dir / "applications" / "quillmarsh-desktop.desktop";
  out.autostart_entry = out.xdg_config_dir / "autostart" / "quillmarsh-keystead-broker.desktop";
  out.account_service_root = out.local_app_data / "Quillmarsh" / "AccountService";
  // Settled once and passed to both writers, so the broker evidence and the account service's
  // record carry the same nonce.
  const std::string nonce = options.installation_nonce.empty()
                                ? base64url_encode(std::span<const std::uint8_t>(random_bytes()))
                                : options.installation_nonce;
  write_broker_evidence(out, bins, options.desktop_program, nonce);
  write_account_service(out, bins, nonce, options);
  write_bootstrap(out, absolute_root, now, options);
  return out;
}

}  // namespace quillmarsh::testing
