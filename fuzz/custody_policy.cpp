// Reads arbitrary bytes as the custody policy file the installation writes
// beside the programs, as the desktop and the custody helper load it. What
// must hold: the policy's reader agrees with its record, and a policy that
// reads has passed its checks, keeps every record road, gives the same
// binding and identity from its written text, and names each role it
// reports with exactly that role. A policy that reads is judged by the
// policy's rules written here (policy_holds), never by the reader's own
// check; the seeds "bound-*" stand on those rules' bounds, taken at each and
// refused one past.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/custody/custody_policy.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
  return 0;
}
