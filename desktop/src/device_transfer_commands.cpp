// The receiving side's commands of a device transfer: begin a receive (a
// one-use recipient, its invitation as carrier frames and the comparison
// code the person reads out) and cancel it. The invitation names this
// desktop's Keystead host, so the custody gate must have established it.

#include "core/key_transfer/target_state.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/portable_key_command_support.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kStoreUnavailable = "OS credential store is unavailable for the one-use recipient";

Outcome<custody::CredentialStore> transfer_store(const CommandCall& call) {
  const auto& services = call.services();
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(std::string(kStoreUnavailable));
  return std::move(*store);
}

Outcome<JsonText> portable_key_begin_receive_transfer(CommandCall& call) {
  auto context = establish_custody_host_context(call);
  if (!context) return unexpected(context.error());
  auto store = transfer_store(call);
  if (!store) return unexpected(store.error());
  const UtcTime now = call.services().clock->now();
  auto work = [store = std::move(*store), host = "keystead-host:" + context->appInstanceId,
               now]() -> Outcome<JsonText> {
    auto begun = key_transfer::begin_device_transfer_receive(store, host, now, system_random());
    if (!begun) return unexpected(begun.error());
    return JsonText{key_transfer::serialize_receive_transfer_invitation(*begun)};
  };
  return run_blocking<JsonText>(*call.services().blocking, work, kPortableKeyTaskFailed);
}

Outcome<JsonText> portable_key_cancel_receive_transfer(CommandCall& call) {
  auto store = transfer_store(call);
  if (!store) return unexpected(store.error());
  auto work = [store = std::move(*store)]() -> Outcome<JsonText> {
    if (auto cancelled = key_transfer::cancel_device_transfer_receive(store); !cancelled) {
      return unexpected(cancelled.error());
    }
    return json_null();
  };
  return run_blocking<JsonText>(*call.services().blocking, work, kPortableKeyTaskFailed);
}

}  // namespace

std::vector<CommandEntry> device_transfer_commands() {
  return {
      {"portable_key_begin_receive_transfer", CommandKind::async, portable_key_begin_receive_transfer},
      {"portable_key_cancel_receive_transfer", CommandKind::async, portable_key_cancel_receive_transfer},
  };
}

}  // namespace quillmarsh::desktop
