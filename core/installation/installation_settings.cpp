/*
 * Reads the account service's JSON settings, checks their values, and derives the key storage
 * settings and the authority pins from them. Both entry points go through read_settings:
 * parse_installation_settings answers a failure with a fixed sentence, while
 * load_installation_settings adds the file's path and the fault, and gives default settings when
 * there is no file. key_storage_settings and load_authority_pins do not repeat the form checks, so
 * settings should reach them through one of those two.
 */
#include "core/installation/installation_settings.hpp"

#include <set>
#include <algorithm>

#include "base/json/record.hpp"
#include "base/url/url.hpp"
#include "core/installation/public_resources.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "quillmarsh/platform/local_pipe.hpp"

namespace quillmarsh::installation {

namespace {

using P = InstalledAuthorityPin;
// Must stay above kInstallationSettings, which uses it while being built: globals of one source
// file are initialised in the order they are written.
const json::RecordDesc<P> kAuthorityPin =
    json::record<P>("InstalledAuthorityPin", json::field("origin", &P::origin),
                    json::field("certificatePath", &P::certificatePath),
                    json::field("certificateSha256", &P::certificateSha256));

using S = InstallationSettings;
const json::RecordDesc<S> kInstallationSettings = json::record<S>(
    "InstallationSettings", json::field("contract", &S::contract), json::field("tpmTcti", &S::tpmTcti),
    json::optional("authorityPins", &S::authorityPins, kAuthorityPin),
    json::optional_not_null("keyGuardSocket", &S::keyGuardSocket),
    json::optional_not_null("keyGuardUser", &S::keyGuardUser));

constexpr std::string_view kSettingsInvalid = "Windows Account Service installation settings are invalid";

bool is_config_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ',' ||
         c == ':' || c == '=' || c == '_' || c == '-' || c == '/';
}

// Takes a bare host, so IPv6 loopback is "::1" without brackets; is_loopback_https_origin handles
// the bracketed form itself.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form, each part a decimal number up to 255.
  int parts = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = host.find('.', at);
    const std::string_view part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // The three-digit limit keeps the value at 999 or less, so it cannot overflow. An empty part
    // also catches a trailing dot, as in "127.0.0.1.".
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // The short form "127.1" has only two parts and is refused, though some resolvers would take it.
  return parts == 4;
}

// The configuration of a simulator connection ("host=…,port=…" or
// "path=…"): the TPM must be on this machine, reached over loopback or a
// local socket. A TPM elsewhere on the network would hold the vault key
// where anyone on the path could watch and answer its traffic.
bool is_local_simulator_config(std::string_view config) {
  if (config.empty()) return true;  // the library's default: localhost
  bool seen_host = false, seen_port = false, seen_path = false;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = config.find(',', at);
    const std::string_view pair =
        config.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    // The seen flags make a repeated key fall through to the final else and be refused, so no
    // second host can replace the one that was checked.
    if (key == "host" && !seen_host) {
      if (!is_loopback_host(value)) return false;
      seen_host = true;
    } else if (key == "port" && !seen_port) {
      // The length and digit tests must come before std::stoul, which throws on empty or
      // non-numeric text. Five digits can still be too large: 65536 is refused by the last test.
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string_view::npos ||
          std::stoul(std::string(value)) == 0 || std::stoul(std::string(value)) > 65535)
        return false;
      seen_port = true;
    } else if (key == "path" && !seen_path) {
      if (!value.starts_with('/') || value.find("/..") != std::string_view::npos) return false;
      seen_path = true;
    } else {
      return false;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  // A socket path excludes host and port, so a configuration names one kind of connection only.
  return !(seen_path && (seen_host || seen_port));
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Applies when the list is present: an empty list is refused, whereas leaving the member out is
// allowed. The set refuses a second pin for the same origin, so no origin can have two
// certificates.
bool are_valid_pins(const std::vector<InstalledAuthorityPin>& pins) {
  if (pins.empty() || pins.size() > kMaxAuthorityPins) return false;
  std::set<std::string> origins;
  for (const auto& pin : pins) {
    if (!is_loopback_https_origin(pin.origin) || !origins.insert(pin.origin).second ||
        !pin.certificatePath.starts_with('/') || !is_lower_hex_digest(pin.certificateSha256)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_loopback_https_origin(std::string_view origin) {
  auto url = Url::parse(origin);
  if (!url || url->scheme() != "https") return false;
  const Origin serialized = url->origin();
  // The text must equal the parsed origin's own serialization, so anything added, such as a path,
  // is refused. Each origin then has one spelling, which lets are_valid_pins find duplicates by
  // comparing text.
  if (serialized.ascii_serialization() != origin) return false;
  const std::string_view host = serialized.host();
  return host == "[::1]" || is_loopback_host(host);
}

// Accepts "name:config", split at the first colon, for a fixed set of names. The colon is required
// even when the configuration is empty: "swtpm:" passes and "swtpm" does not.
bool is_allowed_tpm_tcti(std::string_view tcti) {
  if (tcti.empty() || tcti.size() > kMaxTpmTcti) return false;
  const auto colon = tcti.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = tcti.substr(0, colon);
  const std::string_view config = tcti.substr(colon + 1);
  for (char c : config) {
    if (!is_config_char(c)) return false;
  }
  if (name == "device") {
    // is_config_char lets commas and colons through for the simulator forms, so a device path has
    // to exclude them here. "device:/dev/tpmrm0" passes, while "device:/dev/../tmp/x" fails on
    // "/..".
    return config.starts_with("/dev/") && config.find("/..") == std::string_view::npos &&
           config.find(',') == std::string_view::npos && config.find(':') == std::string_view::npos;
  }
  if (name == "swtpm" || name == "mssim") return is_local_simulator_config(config);
  return name == "tabrmd";
}

namespace {

// Absolute, of letters, digits and "/._-" only, with no empty, "." or ".."
// step; its length aside.
bool is_key_guard_socket_form(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  std::size_t at = 1;
  // The bound is <= so that a trailing slash is seen as an empty step. For "/run/", the second
  // pass starts at 5, the size, finds nothing and refuses; for "/run", the next start is 5, past
  // the size of 4, and the loop ends.
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view step = path.substr(at, slash - at);
    if (step.empty() || step == "." || step == "..") return false;
    at = slash + 1;
  }
  return true;
}

// Whether the programs can address a socket at `path`: within the kernel's
// bound as it is, or through its folder's descriptor.
bool is_reachable_socket_path(std::string_view path) {
  // Up to the first bound the name's own length does not matter. Beyond it, both the whole path
  // and its last step have a limit.
  if (path.size() <= platform::kUnixSocketAddressBound) return true;
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return path.size() <= platform::kUnixSocketPathBound && name.size() <= platform::kUnixSocketNameBound;
}

const std::string kKeyGuardSocketTooLong =
    std::string(kSettingsInvalid) + ": keyGuardSocket cannot be reached: a Unix socket's path is at most " +
    std::to_string(platform::kUnixSocketAddressBound) + " bytes, or at most " +
    std::to_string(platform::kUnixSocketPathBound) + " with a socket name (its last step) of at most " +
    std::to_string(platform::kUnixSocketNameBound) + " bytes";

}  // namespace

bool is_allowed_key_guard_socket(std::string_view path) {
  // The form is tested first, so the reach test sees only absolute paths with a non-empty last
  // step.
  return is_key_guard_socket_form(path) && is_reachable_socket_path(path);
}

#ifdef QM_TEST_BUILD
const bool kDirectSimulatorAllowed = true;
#else
const bool kDirectSimulatorAllowed = false;
#endif

// A configured socket wins over everything else. Without one, "swtpm:" gives an empty text if
// direct_simulator_allowed is true and the default socket if it is false; a "device:" setting
// gives the default socket in both cases. Taking the flag as a parameter lets either answer be had
// in any build.
std::string key_guard_socket(const InstallationSettings& settings, bool direct_simulator_allowed) {
  if (settings.keyGuardSocket) return *settings.keyGuardSocket;
  const bool simulator = settings.tpmTcti.starts_with("swtpm:") || settings.tpmTcti.starts_with("mssim:");
  return simulator && direct_simulator_allowed ? std::string() : std::string(platform::kDefaultKeyGuardSocket);
}

// Follows the same build switch as the simulator rule, so changing kDirectSimulatorAllowed changes
// both.
bool unbound_custody_helper_allowed() { return kDirectSimulatorAllowed; }

std::string key_guard_socket(const InstallationSettings& settings) {
  return key_guard_socket(settings, kDirectSimulatorAllowed);
}

// Allows 1 to 32 characters. Because of the rule for the first one, an accepted name can be
// neither a plain number nor something that looks like a command option.
bool is_allowed_key_guard_user(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-' || (name.front() >= '0' && name.front() <= '9'))
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

platform::KeyStorageSettings key_storage_settings(const InstallationSettings& settings) {
  platform::KeyStorageSettings out;
  out.tpm_tcti = settings.tpmTcti;
  out.key_guard_socket = key_guard_socket(settings);
  // Without a configured user, the member keeps the value that KeyStorageSettings gives it.
  if (settings.keyGuardUser) out.key_guard_user = *settings.keyGuardUser;
  return out;
}

// Drops the reason for a failed load, so a caller that wants to report it must look at the Outcome
// itself.
std::optional<platform::KeyStorageSettings> helper_key_storage(const Outcome<InstallationSettings>& installed) {
  if (!installed) return std::nullopt;
  return key_storage_settings(*installed);
}

namespace {

// The settings a text holds, or why it holds none: empty when only the
// settings' own sentence is to be said (the keyGuardSocket beyond reach
// says more), else what a person fixing the file needs to read.
struct ReadSettings {
  std::optional<InstallationSettings> settings;
  // Filled in beforehand, so a failing branch need only set the fault. The socket beyond reach is
  // the one case that replaces this sentence and leaves the fault empty.
  std::string refusal = std::string(kSettingsInvalid);
  std::string fault;
};

ReadSettings read_settings(std::string_view bytes) {
  ReadSettings read;
  // White space may come before the object, as JSON allows; a byte-order
  // mark may not, and an editor that writes one is named, since the file
  // then looks right to the person reading it.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    read.fault = "it begins with a byte-order mark, which JSON does not allow (save it as UTF-8 without one)";
    return read;
  }
  const std::size_t first = bytes.find_first_not_of(" \t\n\r");
  // The npos test must come first, as it keeps empty or all-blank text from being indexed. Asking
  // for '{' also turns away the array form, which the JSON reader accepts for records.
  if (first == std::string_view::npos || bytes[first] != '{') {
    read.fault = "it is not a JSON object";
    return read;
  }
  auto settings = json::read_text(kInstallationSettings, bytes);
  if (!settings) {
    constexpr std::string_view kMissing = "missing field ";
    const std::string& message = settings.error().message;
    // Relies on the wording of the JSON reader's message. If that prefix changed, the text would
    // fall back to the reader's own sentence and lose the hint about required members.
    read.fault = message.starts_with(kMissing)
                     ? "it lacks the required member " + message.substr(kMissing.size()) +
                           " (the required members are `contract` and `tpmTcti`)"
                     : settings.error().sentence();
    return read;
  }
  // The first failing check decides the fault, and optional members are checked only when present.
  // The settings are handed over in the last branch alone, so a result that holds settings has
  // passed every check.
  if (settings->contract != kInstallationSettingsContract) {
    read.fault = "its `contract` is not " + std::string(kInstallationSettingsContract);
  } else if (!is_allowed_tpm_tcti(settings->tpmTcti)) {
    read.fault = "its `tpmTcti` names no TPM the programs may reach";
  } else if (settings->authorityPins && !are_valid_pins(*settings->authorityPins)) {
    read.fault = "its `authorityPins` are invalid";
  } else if (settings->keyGuardSocket && !is_allowed_key_guard_socket(*settings->keyGuardSocket)) {
    // The socket was refused for its form or for its reach; if the form holds, its length must be
    // the reason.
    if (is_key_guard_socket_form(*settings->keyGuardSocket)) {
      read.refusal = kKeyGuardSocketTooLong;
    } else {
      read.fault = "its `keyGuardSocket` is not an absolute path of letters, digits and \"/._-\"";
    }
  } else if (settings->keyGuardUser && !is_allowed_key_guard_user(*settings->keyGuardUser)) {
    read.fault = "its `keyGuardUser` is not a user name";
  } else {
    read.settings = std::move(*settings);
  }
  return read;
}

}  // namespace

// Leaves out the fault that read_settings found, since there is no file to name here.
Outcome<InstallationSettings> parse_installation_settings(std::string_view bytes) {
  ReadSettings read = read_settings(bytes);
  if (!read.settings) return fail(std::move(read.refusal));
  return std::move(*read.settings);
}

Outcome<InstallationSettings> load_installation_settings(std::string_view installation_root) {
  const std::string path = platform::join_path(installation_root, kInstallationSettingsFile);
  auto status = platform::file_status(path);
  if (!status) {
    // Only a file that does not exist means defaults. Any other status error is refused, so that
    // settings which cannot be looked at are not mistaken for absent ones. A file that disappears
    // after this test makes the read below fail and does not give defaults.
    if (status.error().code == platform::PlatformErrc::not_found) return InstallationSettings{};
    return fail(std::string(kSettingsInvalid));
  }
  auto bytes = read_public_trust_resource(path);
  if (!bytes) return fail(std::string(kSettingsInvalid) + ": " + bytes.error().message);
  // Read from its file, a refusal names the file and what is wrong in it:
  // the person who wrote it has only that to go on.
  ReadSettings read = read_settings(as_text(*bytes));
  if (read.settings) return std::move(*read.settings);
  // An empty fault means that the refusal already says everything, so path and fault are not
  // added.
  if (read.fault.empty()) return fail(std::move(read.refusal));
  return fail(read.refusal + ": " + path + ": " + read.fault);
}

// Gives one entry for each configured pin, in the same order, or an empty list when none are
// configured. The first certificate that cannot be read fails the whole call, so a caller never
// works with part of the pins.
Outcome<std::vector<services::AuthorityPin>> load_authority_pins(const InstallationSettings& settings) {
  std::vector<services::AuthorityPin> pins;
  if (!settings.authorityPins) return pins;
  for (const auto& pin : *settings.authorityPins) {
    auto certificate = read_pinned_release_resource(pin.certificatePath, pin.certificateSha256);
    if (!certificate) return fail(std::string(kSettingsInvalid) + ": " + certificate.error().message);
    pins.push_back(services::AuthorityPin{pin.origin, std::move(*certificate)});
  }
  return pins;
}

}  // namespace quillmarsh::installation
