// The commands of a device transfer. Receiving side: begin a receive (a
// one-use recipient, its invitation as carrier frames and the comparison
// code the person reads out) and cancel it. Sending side: confirm a transfer
// with the receipt the person brought back from the target. The invitation
// and the ledger belong to this desktop's Keystead host, so the custody gate
// must have established it first.

#include "core/custody/custody_operation.hpp"
#include "core/custody/source_authorization_check.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/key_transfer/device_import.hpp"
#include "core/key_transfer/source_ledger.hpp"
#include "core/key_transfer/target_state.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/custody_client/portable_custody_client.hpp"
#include "desktop/src/portable_keys/portable_key_command_support.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kStoreUnavailable = "OS credential store is unavailable for the one-use recipient";

// An unset callable and one that finds no store end alike, in the same sentence. The commands call
// this before they queue their work, so a missing store is reported without any of that work
// having started.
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
  // The time is taken when the command is accepted and carried into the work, so a wait for a free
  // worker does not shift the moment the receive is counted from.
  const UtcTime now = call.services().clock->now();
  // The work owns all it needs: the store is moved in and the host name is built here, since
  // context is a local that ends with this function.
  auto work = [store = std::move(*store), host = "keystead-host:" + context->appInstanceId,
               now]() -> Outcome<JsonText> {
    auto begun = key_transfer::begin_device_transfer_receive(store, host, now, system_random());
    if (!begun) return unexpected(begun.error());
    return JsonText{key_transfer::serialize_receive_transfer_invitation(*begun)};
  };
  return run_portable_key_work(call, std::move(work));
}

// No host context is asked for, unlike when a receive begins: nothing below names a host, and the
// store alone leads to the pending receive. Success has no value to report, so the answer is JSON
// null.
Outcome<JsonText> portable_key_cancel_receive_transfer(CommandCall& call) {
  auto store = transfer_store(call);
  if (!store) return unexpected(store.error());
  auto work = [store = std::move(*store)]() -> Outcome<JsonText> {
    if (auto cancelled = key_transfer::cancel_device_transfer_receive(store); !cancelled) {
      return unexpected(cancelled.error());
    }
    return json_null();
  };
  return run_portable_key_work(call, std::move(work));
}

Outcome<JsonText> portable_key_confirm_source_transfer(CommandCall& call) {
  // The receipt names keys and echoes the confirmation secret: the
  // argument's copy is wiped whichever way the command ends.
  const WipeArguments wipe(call, {"targetReceiptJson"});
  // The arguments are read before the host context and the store are asked for, so a missing or
  // malformed one fails without touching either.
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
  return run_portable_key_work(call, std::move(work));
}

// The three helper requests of an import, each one round trip; the calls
// already run on the blocking pool.
key_transfer::DeviceTransferCustody helper_custody() {
  namespace op = custody::op;
  key_transfer::DeviceTransferCustody c;
  c.compare = [](const custody::PortableKeyBundle& bundle) -> Outcome<custody::KeyImportComparison> {
    auto payload = run_portable_custody_operation(op::CompareDeviceTransfer{bundle});
    if (!payload) return unexpected(payload.error());
    return read_key_import_comparison(*payload);
  };
  // The answer's payload is not read: a round trip that succeeds is the approval, and a refusal
  // arrives as the error.
  c.validate_approval = [](const custody::KeyImportComparison& comparison, std::string_view hash,
                           const std::vector<std::string>& acknowledgements,
                           std::string_view text) -> Outcome<void> {
    auto payload = run_portable_custody_operation(op::ValidateDeviceTransferApproval{
        comparison, std::string(hash), acknowledgements, std::string(text)});
    if (!payload) return unexpected(payload.error());
    return {};
  };
  // The operation is filled by position, and text, receipt_id and imported_at are all strings, so
  // swapping two of them would still compile. The views are copied because the operation keeps its
  // own strings.
  c.import = [](const custody::PortableKeyBundle& bundle, const custody::KeyImportComparison& reviewed,
                const std::vector<std::string>& acknowledgements, std::string_view text,
                std::string_view receipt_id, std::string_view imported_at) -> Outcome<custody::KeyImportReceipt> {
    auto payload = run_portable_custody_operation(op::ImportDeviceTransfer{
        bundle, reviewed, acknowledgements, std::string(text), std::string(receipt_id), std::string(imported_at)});
    if (!payload) return unexpected(payload.error());
    return read_key_import_receipt(*payload);
  };
  return c;
}

// Shared by the preview and the import, so both read the envelope and its two codes from the same
// argument names and refuse the same malformed input. Reading stops at the first bad argument,
// whose error becomes the command's answer.
Outcome<key_transfer::DeviceTransferArguments> transfer_arguments(const CommandCall& call) {
  auto frames = call.record_list("envelopeFrames", key_transfer::carrier_frame_desc());
  if (!frames) return unexpected(frames.error());
  auto comparison_code = call.text("comparisonCode");
  if (!comparison_code) return unexpected(comparison_code.error());
  auto transfer_code = call.text("transferCode");
  if (!transfer_code) return unexpected(transfer_code.error());
  return key_transfer::DeviceTransferArguments{std::move(*frames), std::move(*comparison_code),
                                               std::move(*transfer_code)};
}

// With no source of keys configured the set is empty and the call succeeds; a configured source
// that fails is an error, and the command stops there.
Outcome<key_transfer::ActorTrustKeys> trust_keys_of(const CommandCall& call) {
  const auto& services = call.services();
  if (!services.actor_trust_keys) return key_transfer::ActorTrustKeys{};
  return services.actor_trust_keys();
}

// Goes through the same arguments, host context, store and trust keys as the import, but takes no
// approval and hands over no randomness. The checks run in that order, so nothing is queued until
// each has passed.
Outcome<JsonText> portable_key_device_transfer_import_preview(CommandCall& call) {
  auto arguments = transfer_arguments(call);
  if (!arguments) return unexpected(arguments.error());
  auto context = establish_custody_host_context(call);
  if (!context) return unexpected(context.error());
  auto store = transfer_store(call);
  if (!store) return unexpected(store.error());
  auto trust = trust_keys_of(call);
  if (!trust) return unexpected(trust.error());
  const UtcTime now = call.services().clock->now();
  auto work = [store = std::move(*store), arguments = std::move(*arguments), trust = std::move(*trust),
               now]() -> Outcome<JsonText> {
    auto preview = key_transfer::preview_device_transfer_import(store, helper_custody(), arguments, trust, now);
    if (!preview) return unexpected(preview.error());
    return JsonText{key_transfer::serialize_device_import_preview(*preview)};
  };
  return run_portable_key_work(call, std::move(work));
}

// Reads the envelope again together with what the person approved: the expected ids, digest,
// descriptor and comparison hash, the acknowledgements and the typed confirmation.
// import_device_transfer gets both sides, so the approval is tied to particular values and not
// just to the fact that some preview took place.
Outcome<JsonText> portable_key_import_device_transfer(CommandCall& call) {
  auto arguments = transfer_arguments(call);
  if (!arguments) return unexpected(arguments.error());
  key_transfer::DeviceImportApproval approval;
  auto replication = call.text("expectedReplicationId");
  if (!replication) return unexpected(replication.error());
  auto digest = call.text("expectedEnvelopeSha256");
  if (!digest) return unexpected(digest.error());
  auto descriptor = call.record("expectedDescriptor", custody::portable_key_bundle_descriptor_desc());
  if (!descriptor) return unexpected(descriptor.error());
  auto hash = call.text("expectedComparisonHash");
  if (!hash) return unexpected(hash.error());
  auto acknowledgements = call.text_list("acknowledgements");
  if (!acknowledgements) return unexpected(acknowledgements.error());
  auto confirmation = call.text("confirmationText");
  if (!confirmation) return unexpected(confirmation.error());
  // Filled by position: the replication id, the envelope digest and the comparison hash are all
  // text, so this order must follow the fields of DeviceImportApproval, or one would be compared
  // in place of another without a compile error.
  approval = {std::move(*replication), std::move(*digest), std::move(*descriptor), std::move(*hash),
              std::move(*acknowledgements), std::move(*confirmation)};
  auto context = establish_custody_host_context(call);
  if (!context) return unexpected(context.error());
  auto store = transfer_store(call);
  if (!store) return unexpected(store.error());
  auto trust = trust_keys_of(call);
  if (!trust) return unexpected(trust.error());
  const UtcTime now = call.services().clock->now();
  auto work = [store = std::move(*store), arguments = std::move(*arguments), approval = std::move(approval),
               trust = std::move(*trust), now]() -> Outcome<JsonText> {
    auto view = key_transfer::import_device_transfer(store, helper_custody(), arguments, approval, trust, now,
                                                     system_random());
    if (!view) return unexpected(view.error());
    return JsonText{key_transfer::serialize_device_transfer_import_view(*view)};
  };
  return run_portable_key_work(call, std::move(work));
}

constexpr std::string_view kSourceAuthorizationsPath = "/actor/desktop/keystead/portable-source-authorizations";

// Posts the source binding proof and reads the Actor service's answer,
// checked against this desktop's own identity before anything is exported.
Outcome<admission::PortableSourceAuthorization> request_source_authorization(
    const DesktopServices& services, const CustodyHostContext& context,
    const key_transfer::PortableSourceAuthorizationRequest& request) {
  auto identity = identify_calling_application(services);
  if (!identity) return unexpected(identity.error());
  auto client = connect_actor_client_for_current_session(services);
  if (!client) return unexpected(client.error());
  auto answer = host::fetch_actor_json(*client, services::HttpMethod::Post, kSourceAuthorizationsPath,
                                       json::to_value(key_transfer::portable_source_authorization_request_desc(),
                                                      request));
  if (!answer) return fail(answer.error().sentence());
  auto authorization = admission::read_portable_source_authorization(*answer);
  if (!authorization) return fail(std::string(custody::kSourceAuthorizationInvalid));
  const custody::SourceHost host{context.appInstanceId, context.actorRegistrationId, identity->verified};
  // The key and the invitation id come from the request that was sent, not from the answer. An
  // authorization issued for invitation A is therefore refused when the request named invitation
  // B, even if it is well formed.
  if (auto checked = custody::check_portable_source_authorization(*authorization, request.sourceAuthorizationKey,
                                                                  request.invitationId, host, *services.clock);
      !checked) {
    return unexpected(checked.error());
  }
  return std::move(*authorization);
}

constexpr std::string_view kOwnInvitation =
    "this invitation was made on this device; keys can be transferred only to another device, and nothing was sent";

// A transfer moves keys to another device. An invitation this desktop made
// itself (the one-use recipient it holds, or one addressed to this very
// host) is refused before anything is authorized, exported or recorded, so
// the recipient stays as it was and no source record waits for a receipt.
Outcome<void> refuse_own_invitation(const custody::CredentialStore& store,
                                    const key_transfer::KeyReplicationInvitation& invitation,
                                    const std::string& app_instance_id) {
  // Catches an invitation addressed to this host by name, without reading the store. For app
  // instance app-7, the reference refused is the prefix followed by app-7.
  if (invitation.targetHostRef == std::string(kSourceHostRefPrefix) + app_instance_id) {
    return fail(std::string(kOwnInvitation));
  }
  // Held until the function returns, so no other holder of this lock can replace the recipient
  // between the load and the comparison.
  std::lock_guard lock(key_transfer::target_state_lock());
  auto held = key_transfer::load_target_state(store);
  // Two layers are opened here: the load has to succeed, and it has to have found a recipient.
  // Only then are the ids compared, so a desktop with no pending receive passes.
  if (held && *held && (*held)->invitation.invitationId == invitation.invitationId) {
    return fail(std::string(kOwnInvitation));
  }
  return {};
}

// Checks run from the cheapest to the most consequential: arguments and confirmation first, then
// host context and store, and in the queued work the invitation, the authorization, the export and
// the envelope. Keep the authorization ahead of the export, so that private keys leave the helper
// only for a transfer the Actor service has authorized.
Outcome<JsonText> portable_key_create_device_transfer(CommandCall& call) {
  auto frames = call.record_list("invitationFrames", key_transfer::carrier_frame_desc());
  if (!frames) return unexpected(frames.error());
  auto comparison_code = call.text("comparisonCode");
  if (!comparison_code) return unexpected(comparison_code.error());
  auto key_refs = call.text_list("keyRefs");
  if (!key_refs) return unexpected(key_refs.error());
  auto include_seed = call.flag("includeSeed");
  if (!include_seed) return unexpected(include_seed.error());
  auto confirmed = call.flag("highRiskConfirmed");
  if (!confirmed) return unexpected(confirmed.error());
  // An explicit false ends the command before the host context, the store or the Actor service is
  // involved.
  if (!*confirmed) return fail("recipient-bound private-key transfer requires explicit high-risk confirmation");
  auto context = establish_custody_host_context(call);
  if (!context) return unexpected(context.error());
  auto store = transfer_store(call);
  if (!store) return unexpected(store.error());
  const DesktopServices& services = call.services();
  // services is captured by reference, so the object behind call.services() has to outlive the
  // queued work; everything else is moved or copied in. The work needs the whole set because it
  // reads the clock, the session's client and the trust keys as it goes.
  auto work = [&services, store = std::move(*store), context = std::move(*context), frames = std::move(*frames),
               code = std::move(*comparison_code), key_refs = std::move(*key_refs),
               include_seed = *include_seed]() -> Outcome<JsonText> {
    auto invitation = key_transfer::read_invitation_frames(frames, code, services.clock->now());
    if (!invitation) return unexpected(invitation.error());
    if (auto own = refuse_own_invitation(store, *invitation, context.appInstanceId); !own) {
      return unexpected(own.error());
    }
    // One fresh key serves one offer: it signs the proof that is sent for authorization and is
    // used again to build the envelope. Generating another in between would leave the
    // authorization bound to a key the envelope does not use.
    auto key = key_transfer::generate_portable_source_key();
    if (!key) return unexpected(key.error());
    auto request = key_transfer::sign_source_binding_proof(*key, invitation->invitationId, context.appInstanceId);
    if (!request) return unexpected(request.error());
    auto authorization = request_source_authorization(services, context, *request);
    if (!authorization) return unexpected(authorization.error());
    auto payload = run_portable_custody_operation(custody::op::ExportDeviceTransfer{
        key_refs, include_seed, std::string(kSourceHostRefPrefix) + context.appInstanceId, true});
    if (!payload) return unexpected(payload.error());
    auto bundle = json::read_text(custody::portable_key_bundle_desc(), payload->view());
    // The parser's own error is dropped for a fixed sentence, so no detail of a payload holding
    // private keys can reach the command's answer.
    if (!bundle) return fail("portable key bundle is invalid");
    // Zeroizes the decoded bundle on every way out from here on, failures of the trust keys or the
    // envelope included. It is declared after bundle and so destroyed before it, while the
    // reference is still valid.
    struct Wipe {
      custody::PortableKeyBundle& b;
      ~Wipe() { custody::zeroize_portable_key_bundle(b); }
    } wipe{*bundle};
    auto trust = services.actor_trust_keys ? services.actor_trust_keys() : Outcome<key_transfer::ActorTrustKeys>{};
    if (!trust) return unexpected(trust.error());
    // The clock is read again here, not reused from the invitation check: the exchange with the
    // Actor service and the helper's export lie between, and they can take minutes when a person
    // has to approve.
    auto offer = key_transfer::build_key_replication_envelope(*bundle, *invitation, *key, *authorization, *trust,
                                                              services.clock->now(), store, system_random());
    if (!offer) return unexpected(offer.error());
    return JsonText{key_transfer::serialize_device_transfer_offer(*offer)};
  };
  return run_portable_key_work(call, std::move(work));
}

}  // namespace

// The names are the contract with the callers: the command table finds an entry by this text, and
// a name it does not hold is not dispatched at all. Each entry is async because its function hands
// the slow part to run_portable_key_work.
std::vector<CommandEntry> device_transfer_commands() {
  return {
      {"portable_key_begin_receive_transfer", CommandKind::async, portable_key_begin_receive_transfer},
      {"portable_key_cancel_receive_transfer", CommandKind::async, portable_key_cancel_receive_transfer},
      {"portable_key_create_device_transfer", CommandKind::async, portable_key_create_device_transfer},
      {"portable_key_confirm_source_transfer", CommandKind::async, portable_key_confirm_source_transfer},
      {"portable_key_device_transfer_import_preview", CommandKind::async,
       portable_key_device_transfer_import_preview},
      {"portable_key_import_device_transfer", CommandKind::async, portable_key_import_device_transfer},
  };
}

}  // namespace quillmarsh::desktop
