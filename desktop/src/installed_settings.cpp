#include "desktop/src/installed_settings.hpp"

#include <string>
#include <utility>

#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::desktop {

Outcome<std::string> own_executable_path() {
  auto identity = platform::current_process_identity();
  if (!identity) return fail(identity.error().sentence());
  return identity->executable_path();
}

Outcome<installation::InstallationSettings> installed_settings() {
  auto executable = own_executable_path();
  if (!executable) return unexpected(executable.error());
  return installation::load_installation_settings(platform::path_parent(*executable));
}

void answer_helper_approvals(platform::PasswordAsker ask,
                             const Outcome<installation::InstallationSettings>& installed) {
  platform::set_child_approval_asker(std::move(ask), installation::helper_key_storage(installed));
}

}  // namespace quillmarsh::desktop
