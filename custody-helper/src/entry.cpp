#include "custody-helper/src/entry.hpp"

#include <cstdio>
#include <memory>

#include "core/custody/custody_policy.hpp"
#include "core/installation/installation_settings.hpp"
#include "core/presence/presence_relay.hpp"
#include "custody-helper/src/custody_context.hpp"
#include "custody-helper/src/p256_mode.hpp"
#include "custody-helper/src/request_server.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/known_folders.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::custody_helper {

namespace {

int report(const Failure& failure) {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kFailurePrefix.size()), kFailurePrefix.data(),
               failure.message.c_str());
  std::fflush(stderr);
  return 1;
}

// The approval relay counts only answers from the installed desktop: the
// policy's foreground program, by canonical path and running image.
presence::DesktopCheck installed_desktop_check(const std::string& installation_root) {
  return [installation_root](const platform::PipeConnection& connection) {
    auto policy_path = platform::join_path(installation_root, custody::kCustodyPolicyFile);
    auto bytes = platform::read_file(policy_path, custody::kMaxCustodyPolicyBytes);
    if (!bytes) return false;
    auto policy = custody::parse_windows_custody_policy(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!policy) return false;
    auto foreground = custody::find_custody_component(*policy, custody::kForegroundRole);
    if (!foreground) return false;
    auto peer = connection.peer();
    if (!peer) return false;
    return presence::runs_admitted_program(*peer, {presence::AdmittedProgram{foreground->path, foreground->sha256}});
  };
}

}  // namespace

Outcome<void> install_default_vault_services() {
  if (vault_services().storage != nullptr) return {};
  auto exe = platform::current_executable_path();
  if (!exe) return fail("Windows custody executable identity is unavailable");
  const std::string root(platform::path_parent(*exe));
  auto installed = installation::load_installation_settings(root);
  if (!installed) return unexpected(installed.error());
  platform::KeyStorageSettings settings = installation::key_storage_settings(*installed);
  // The authority this helper's starter registered its agent with: the
  // guard asks that one alone (a restarted one is asked nothing).
  if (auto authority = platform::environment_variable(platform::kApprovalAuthorityVariable))
    settings.approval_authority = std::move(*authority);
  if (auto data = platform::local_app_data_or_default()) {
    const std::string parent = platform::join_path(*data, "Quillmarsh");
    (void)platform::create_directories(parent);
    settings.key_folder = platform::join_path(parent, "CustodyHelperKeys");
  }
  settings.presence = std::make_shared<presence::RelayPresenceApprover>(presence::current_presence_relay_pipe_name(),
                                                                        installed_desktop_check(root),
                                                                        system_random());
  static std::unique_ptr<platform::KeyStorage> storage;
  storage = platform::make_key_storage(std::move(settings));
  set_vault_services(VaultServices{storage.get(), &system_random(), &system_clock()});
  return {};
}

int run_custody_helper(const std::vector<std::string>& args) {
  // The helper holds the vault's secrets: it runs only as its caller started
  // it, with an environment of the caller's making and no code the dynamic
  // loader was told to bring in.
  if (platform::environment_has_loader_variable()) return report(Failure{std::string(kLoaderVariableRefused)});
  // Sealed off from the other processes of its user: no debugger, no reading
  // of its memory. Its caller knows it by the file it started.
  if (!platform::make_process_non_dumpable()) return report(Failure{std::string(kNotSealed)});
  // Installed set-group-ID to a group of its own, which the key guard binds
  // its keys to: no other process of the user can use them, and the kernel
  // runs it in secure-execution mode, not dumpable, untraceable. The bit is
  // silently ignored in some starts; then it does not run at all.
  switch (platform::set_group_id_binding()) {
    case platform::GroupBinding::bound: break;
    case platform::GroupBinding::not_set_group_id:
      if (installation::unbound_custody_helper_allowed()) break;
      return report(Failure{std::string(kNotOwnGroup)});
    case platform::GroupBinding::bit_ignored: return report(Failure{std::string(kNotOwnGroup)});
  }
  // Files it makes are its user's group's, and it may read its caller's
  // /proc entry; the key guard still sees its own group.
  if (!platform::use_real_gid_for_files()) return report(Failure{std::string(kNotOwnGroup)});
  Outcome<void> outcome;
  if (args.size() == 2 && args[1] == "--stdio-one-use") {
    outcome = serve_custody_request();
  } else {
    outcome = run_protected_p256_mode(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
                                      stdout);
  }
  if (!outcome) return report(outcome.error());
  return 0;
}

}  // namespace quillmarsh::custody_helper
