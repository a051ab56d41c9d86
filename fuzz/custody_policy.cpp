// Reads arbitrary bytes as the custody policy file the installation writes
// beside the programs, as the desktop and the custody helper load it. What
// must hold: the policy's reader agrees with its record, and a policy that
// reads has passed its checks, keeps every record road, gives the same
// binding and identity from its written text, and names each role it
// reports with exactly that role.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/custody/custody_policy.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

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
  check(custody::validate_windows_custody_policy(*policy).has_value());
  auto again = custody::parse_windows_custody_policy(json::write_text(desc, *policy));
  check(again.has_value());
  check(custody::compute_custody_policy_binding(*again) == custody::compute_custody_policy_binding(*policy));
  check(custody::compute_custody_identity(*again) == custody::compute_custody_identity(*policy));
  for (const auto role : {custody::kForegroundRole, custody::kCustodyHelperRole}) {
    if (auto component = custody::find_custody_component(*policy, role)) check(component->role == role);
  }
  return 0;
}
