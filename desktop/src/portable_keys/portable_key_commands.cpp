// The portable-key lifecycle commands of the web UI: list, create (new, from
// a typed WIF key, from a recovery phrase, the next key of the stored
// phrase), relabel or archive, remove and sign, plus the preparation of a
// new recovery phrase. Each reads its arguments, passes the custody gate,
// runs one custody operation in a fresh helper process on the blocking pool
// and answers with the helper's record as JSON.
//
// Every content check (labels, statuses, confirmations, digests, phrase
// words) is the helper's; the desktop checks only presence and JSON types
// and passes values on unchanged. Typed secrets go from the arguments
// straight into cleared buffers, the arguments' own copies are wiped on
// every way out, and the round trip clears the operation once written.

#include <initializer_list>

#include "core/custody/custody_operation.hpp"
#include "core/custody/portable_records.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/custody_client/portable_custody_client.hpp"
#include "desktop/src/portable_keys/portable_key_command_support.hpp"

namespace quillmarsh::desktop {
namespace {

namespace op = custody::op;
using custody::PortableKeyCreateRequest;

Outcome<PortableKeyCreateRequest> read_create_request(const CommandCall& call) {
  return call.record("request", custody::portable_key_create_request_desc());
}

// One custody operation whose answer is a key descriptor.
Outcome<JsonText> answer_descriptor(CommandCall& call, custody::PortableCustodyOperation operation) {
  return run_custody_command(call, std::move(operation), [](const SecretString& payload) -> Outcome<JsonText> {
    auto descriptor = read_portable_key_descriptor(payload);
    if (!descriptor) return unexpected(descriptor.error());
    return JsonText{json::write_text(custody::portable_key_descriptor_desc(), *descriptor)};
  });
}

Outcome<JsonText> portable_key_inventory(CommandCall& call) {
  return run_custody_command(call, op::ListKeyDescriptors{}, [](const SecretString& payload) -> Outcome<JsonText> {
    auto text = portable_key_listing_text(payload);
    if (!text) return unexpected(text.error());
    return JsonText{std::move(*text)};
  });
}

Outcome<JsonText> portable_key_prepare_recovery_phrase(CommandCall& call) {
  return run_custody_command(call, op::PrepareRecoveryPhrase{}, [](const SecretString& payload) -> Outcome<JsonText> {
    auto preparation = read_recovery_phrase_preparation(payload);
    if (!preparation) return unexpected(preparation.error());
    // The page shows the new phrase once; the desktop keeps no copy.
    JsonText text{json::write_text(custody::portable_recovery_phrase_preparation_desc(), *preparation)};
    custody::zeroize_text(preparation->phrase);
    return text;
  });
}

Outcome<JsonText> portable_key_generate(CommandCall& call) {
  auto request = read_create_request(call);
  if (!request) return unexpected(request.error());
  return answer_descriptor(call, op::GenerateKey{std::move(*request)});
}

Outcome<JsonText> portable_key_import_wif(CommandCall& call) {
  const WipeArguments wipe(call, {"privateKeyWif"});
  auto request = read_create_request(call);
  if (!request) return unexpected(request.error());
  auto wif = call.secret_text("privateKeyWif");
  if (!wif) return unexpected(wif.error());
  return answer_descriptor(call, op::ImportWif{std::move(*request), std::string(wif->view())});
}

Outcome<JsonText> portable_key_import_recovery_phrase(CommandCall& call) {
  const WipeArguments wipe(call, {"phrase", "expectedWords"});
  auto request = read_create_request(call);
  if (!request) return unexpected(request.error());
  auto phrase = call.secret_text("phrase");
  if (!phrase) return unexpected(phrase.error());
  auto words = call.text_list("expectedWords");
  if (!words) return unexpected(words.error());
  return answer_descriptor(call,
                           op::ImportRecoveryPhrase{std::move(*request), std::string(phrase->view()), std::move(*words)});
}

Outcome<JsonText> portable_key_generate_from_recovery_phrase(CommandCall& call) {
  auto request = read_create_request(call);
  if (!request) return unexpected(request.error());
  return answer_descriptor(call, op::GenerateFromRecoveryPhrase{std::move(*request)});
}

Outcome<JsonText> portable_key_update(CommandCall& call) {
  auto key_ref = call.text("keyRef");
  if (!key_ref) return unexpected(key_ref.error());
  auto label = call.text("label");
  if (!label) return unexpected(label.error());
  auto status = call.text("status");
  if (!status) return unexpected(status.error());
  return answer_descriptor(call, op::UpdateKey{std::move(*key_ref), std::move(*label), std::move(*status)});
}

Outcome<JsonText> portable_key_remove(CommandCall& call) {
  auto key_ref = call.text("keyRef");
  if (!key_ref) return unexpected(key_ref.error());
  auto confirmation = call.text("confirmationText");
  if (!confirmation) return unexpected(confirmation.error());
  return answer_descriptor(call, op::RemoveKey{std::move(*key_ref), std::move(*confirmation)});
}

Outcome<JsonText> portable_key_sign_digest(CommandCall& call) {
  auto key_ref = call.text("keyRef");
  if (!key_ref) return unexpected(key_ref.error());
  auto digest = call.text("digestBase64");
  if (!digest) return unexpected(digest.error());
  auto confirmed = call.flag("highRiskConfirmed");
  if (!confirmed) return unexpected(confirmed.error());
  op::SignDigest operation{std::move(*key_ref), std::move(*digest), *confirmed};
  return run_custody_command(call, std::move(operation), [](const SecretString& payload) -> Outcome<JsonText> {
    auto signature = read_portable_key_signature(payload);
    if (!signature) return unexpected(signature.error());
    return JsonText{json::write_text(custody::portable_key_signature_desc(), *signature)};
  });
}

}  // namespace

std::vector<CommandEntry> portable_key_commands() {
  return {
      {"portable_key_inventory", CommandKind::async, portable_key_inventory},
      {"portable_key_prepare_recovery_phrase", CommandKind::async, portable_key_prepare_recovery_phrase},
      {"portable_key_generate", CommandKind::async, portable_key_generate},
      {"portable_key_import_wif", CommandKind::async, portable_key_import_wif},
      {"portable_key_import_recovery_phrase", CommandKind::async, portable_key_import_recovery_phrase},
      {"portable_key_generate_from_recovery_phrase", CommandKind::async, portable_key_generate_from_recovery_phrase},
      {"portable_key_update", CommandKind::async, portable_key_update},
      {"portable_key_remove", CommandKind::async, portable_key_remove},
      {"portable_key_sign_digest", CommandKind::async, portable_key_sign_digest},
  };
}

}  // namespace quillmarsh::desktop
