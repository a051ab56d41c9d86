// The native replica commands. The read-only replica ceremonies are not
// carried out on this system: each command reads its arguments, checks the
// request completely under the native account operation lock, and refuses
// with its one fixed sentence, whatever the check said.

#include "core/replicas/pairing_request.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {
namespace {

Outcome<JsonText> native_replica_pairing(CommandCall& call) {
  auto request = call.read_with<replicas::PairingRequest>("request", replicas::read_pairing_request);
  if (!request) return unexpected(request.error());
  auto expected = call.text("expectedDeviceAccountId");
  if (!expected) return unexpected(expected.error());
  const auto& services = call.services();
  return run_locked_blocking<JsonText>(
      *services.blocking,
      [&]() -> Outcome<JsonText> {
        // The body never succeeds here; its own sentence (an invalid request
        // or the refusal of this system) gives way to the command's.
        (void)replicas::run_native_replica_pairing(*request, *expected, services.clock->now());
        return fail(std::string(replicas::kPairingFailed));
      },
      replicas::kPairingTaskFailed, *services.native_operations);
}

}  // namespace

std::vector<CommandEntry> native_replica_commands() {
  return {
      {"native_replica_pairing", CommandKind::async, native_replica_pairing},
  };
}

}  // namespace quillmarsh::desktop
