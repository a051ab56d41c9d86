// The commands of a device transfer. Receiving side: begin a receive (a
// one-use recipient, its invitation as carrier frames and the comparison
// code the person reads out) and cancel it. Sending side: confirm a transfer
// with the receipt the person brought back from the target. The invitation
// and the ledger belong to this desktop's Keystead host, so the custody gate
// must have established it first.

#include "core/key_transfer/source_ledger.hpp"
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

Outcome<JsonText> portable_key_confirm_source_transfer(CommandCall& call) {
  // The receipt names keys and echoes the confirmation secret: the
  // argument's copy is wiped whichever way the command ends.
  const WipeArguments wipe(call, {"targetReceiptJson"});
  auto source_receipt_id = call.text("sourceReceiptId");
  if (!source_receipt_id) return unexpected(source_receipt_id.error());
  auto receipt_json = call.secret_text("targetReceiptJson");
  if (!receipt_json) return unexpected(receipt_json.error());
  auto confirmation_text = call.text("confirmationText");
  if (!confirmation_text) return unexpected(confirmation_text.error());
  auto context = establish_custody_host_context(call);
  if (!context) return unexpected(context.error());
  auto store = transfer_store(call);
  if (!store) return unexpected(store.error());
  const UtcTime now = call.services().clock->now();
  auto work = [store = std::move(*store), id = std::move(*source_receipt_id),
               receipt = std::make_shared<SecretString>(std::move(*receipt_json)),
               phrase = std::move(*confirmation_text), now]() -> Outcome<JsonText> {
    auto confirmed = key_transfer::confirm_source_transfer(store, id, receipt->view(), phrase, now);
    if (!confirmed) return unexpected(confirmed.error());
    return JsonText{key_transfer::serialize_source_transfer_confirmation(*confirmed)};
  };
  return run_blocking<JsonText>(*call.services().blocking, work, kPortableKeyTaskFailed);
}

}  // namespace

std::vector<CommandEntry> device_transfer_commands() {
  return {
      {"portable_key_begin_receive_transfer", CommandKind::async, portable_key_begin_receive_transfer},
      {"portable_key_cancel_receive_transfer", CommandKind::async, portable_key_cancel_receive_transfer},
      {"portable_key_confirm_source_transfer", CommandKind::async, portable_key_confirm_source_transfer},
  };
}

}  // namespace quillmarsh::desktop
