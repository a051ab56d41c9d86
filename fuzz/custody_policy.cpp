// Reads arbitrary bytes as the custody policy file the installation writes
// beside the programs, as the desktop and the custody helper load it. What
// must hold: the policy's reader agrees with its record, and a policy that
// reads has passed its checks, keeps every record road, gives the same
// binding and identity from its written text, and names each role it
// reports with exactly that role. A policy that reads is judged by the
// policy's rules written here (policy_holds), never by the reader's own
// check; the seeds "bound-*" stand on those rules' bounds, taken at each and
// refused one past.
//
// A policy that reads also judges its callers as the custody helper does:
// this very program (the text's "@self@" and "@self-sha256@" name its image
// and digest, "@container-sha256@" the digest of its person's container) and
// the program that started it. A caller passes exactly when the policy's
// desktop component names the caller's image (its path made canonical) with
// that image's SHA-256, and the policy's container digest is the SHA-256 of
// the binary form of the container the image's group or the person's group
// makes ("S-1-22-2-" and the gid), each computed here.

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "core/custody/custody_policy.hpp"
#include "custody-helper/src/caller_check.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

// The policy's contract, version and mode; an identity of at most 128 word
// characters; the nonce; the container digest; an absolute state folder; two
// to eight components, each a role of at most 64 word characters (no role
// twice), an absolute path (none twice, none the state folder) and a digest;
// among the roles the desktop's and the custody helper's.
bool policy_holds(const installation::WindowsCustodyPolicy& p) {
  if (p.contract != "quillmarsh.desktop.windows-sensitive-custody-policy.v1" || p.version != 1 ||
      p.custodyMode != "appcontainer_tpm_user_presence" || !fuzz::is_word_text(p.installationIdentity, 128) ||
      !fuzz::is_nonce32_text(p.installationNonce) || !fuzz::is_hex64(p.appContainerSidSha256) || !fuzz::is_absolute_path_text(p.stateRoot) ||
      p.components.size() < 2 || p.components.size() > 8) {
    return false;
  }
  std::set<std::string> roles, paths;
  for (const auto& c : p.components) {
    if (!fuzz::is_word_text(c.role, 64) || !fuzz::is_absolute_path_text(c.path) || !fuzz::is_hex64(c.sha256) || c.path == p.stateRoot ||
        !roles.insert(c.role).second || !paths.insert(c.path).second) {
      return false;
    }
  }
  return roles.contains("foreground") && roles.contains("custody_helper");
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) (out += kDigits[b >> 4]) += kDigits[b & 15];
  return out;
}

std::string file_sha256_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return sha256_hex(bytes.str());
}

// The digest of the binary form of "S-1-22-2-<gid>": revision 1, two
// sub-authorities, authority 22 in six bytes, then 2 and the gid, each in
// four bytes, least significant first.
std::string container_sha256(std::uint32_t gid) {
  std::string sid = {1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0};
  for (int shift = 0; shift < 32; shift += 8) sid += static_cast<char>((gid >> shift) & 0xff);
  return sha256_hex(sid);
}

struct Caller {
  std::string image;
  std::string digest;
  std::set<std::string> containers;
};

Caller caller_of(pid_t pid) {
  Caller c;
  std::error_code failed;
  c.image = std::filesystem::canonical("/proc/" + std::to_string(pid) + "/exe", failed).string();
  if (failed) return {};
  c.digest = file_sha256_hex(c.image);
  struct stat st {};
  if (::stat(c.image.c_str(), &st) == 0) c.containers.insert(container_sha256(st.st_gid));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Gid:")) {
      c.containers.insert(container_sha256(static_cast<std::uint32_t>(std::stoul(line.substr(4)))));
    }
  }
  return c;
}

bool admits(const installation::WindowsCustodyPolicy& p, const Caller& c) {
  for (const auto& component : p.components) {
    if (component.role != "foreground") continue;
    std::error_code failed;
    const auto installed = std::filesystem::canonical(component.path, failed);
    return !failed && !c.image.empty() && installed.string() == c.image && component.sha256 == c.digest &&
           c.containers.contains(p.appContainerSidSha256);
  }
  return false;
}

std::string replaced(std::string text, std::string_view word, std::string_view by) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
    text.replace(at, word.size(), by);
  }
  return text;
}

void callers(const installation::WindowsCustodyPolicy& policy) {
  static const Caller self = caller_of(::getpid());
  static const Caller parent = caller_of(::getppid());
  auto identity = platform::current_process_identity();
  check(identity.has_value());
  const auto judged = custody_helper::verify_custody_caller_identity(policy, *identity);
  check(judged.has_value() == admits(policy, self));
  if (!judged) check(!judged.error().message.empty());
  const auto started = custody_helper::verify_custody_caller(policy);
  check(started.has_value() == admits(policy, parent));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Caller self = caller_of(::getpid());
  static const std::string container = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Gid:")) return container_sha256(static_cast<std::uint32_t>(std::stoul(line.substr(4))));
    }
    return std::string();
  }();
  const std::string given(reinterpret_cast<const char*>(data), size);
  const std::string expanded = replaced(replaced(replaced(given, "@self-sha256@", self.digest), "@self@", self.image),
                                        "@container-sha256@", container);
  const std::string_view text(expanded);
  const auto& desc = installation::windows_custody_policy_desc();
  fuzz::check_record_roads(desc, text, installation::deserialize_windows_custody_policy);

  auto policy = custody::parse_windows_custody_policy(text);
  auto record = installation::deserialize_windows_custody_policy(text);
  if (!policy) {
    check(!policy.error().message.empty());
    return 0;
  }
  check(record.has_value() && json::write_text(desc, *record) == json::write_text(desc, *policy));
  check(policy_holds(*policy));
  auto again = custody::parse_windows_custody_policy(json::write_text(desc, *policy));
  check(again.has_value());
  check(custody::compute_custody_policy_binding(*again) == custody::compute_custody_policy_binding(*policy));
  check(custody::compute_custody_identity(*again) == custody::compute_custody_identity(*policy));
  for (const auto role : {custody::kForegroundRole, custody::kCustodyHelperRole}) {
    if (auto component = custody::find_custody_component(*policy, role)) check(component->role == role);
  }
  callers(*policy);
  return 0;
}
