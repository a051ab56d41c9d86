// The saved entries of an interrupted protected host run (the activation
// and the signer-binding journal), and the person's confirmed discard of
// one that can never finish. Both start the protected helper to describe
// the host key and ask the actor service, so they run on the blocking pool;
// the discard may hand a journal's result in once more and removes an
// entry, so it also holds the native account operation lock, as the
// activation does.

#include "base/json/writer.hpp"
#include "core/keystead/pending_host_entries.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kPendingEntriesTaskFailed = "Reading the saved host entries failed.";

Outcome<JsonText> entries_json(Outcome<keystead::PendingHostEntriesView> view) {
  if (!view) return unexpected(view.error());
  return JsonText{json::write_text(keystead::kPendingHostEntriesView, *view)};
}

Outcome<JsonText> pending_keystead_host_entries(CommandCall& call) {
  const auto& services = call.services();
  return entries_json(run_blocking<keystead::PendingHostEntriesView>(
      *services.blocking,
      [&services]() -> Outcome<keystead::PendingHostEntriesView> {
        auto environment = protected_host_environment(services);
        if (!environment) return unexpected(environment.error());
        return keystead::inspect_pending_host_entries(*environment);
      },
      kPendingEntriesTaskFailed));
}

Outcome<JsonText> discard_keystead_host_entry(CommandCall& call) {
  auto entry = call.text("entry");
  if (!entry) return unexpected(entry.error());
  auto digest = call.text("digest");
  if (!digest) return unexpected(digest.error());
  const auto& services = call.services();
  return entries_json(run_locked_blocking<keystead::PendingHostEntriesView>(
      *services.blocking,
      [&services, entry = *entry, digest = *digest]() -> Outcome<keystead::PendingHostEntriesView> {
        auto environment = protected_host_environment(services);
        if (!environment) return unexpected(environment.error());
        return keystead::discard_unusable_pending_host_entry(*environment, entry, digest);
      },
      kProtectedActivationTaskFailed, *services.native_operations));
}

}  // namespace

std::vector<CommandEntry> pending_host_entry_commands() {
  return {
      {"discard_keystead_host_entry", CommandKind::async, discard_keystead_host_entry},
      {"pending_keystead_host_entries", CommandKind::async, pending_keystead_host_entries},
  };
}

}  // namespace quillmarsh::desktop
