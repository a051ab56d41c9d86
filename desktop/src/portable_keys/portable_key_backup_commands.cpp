// The backup-file commands of the web UI: export selected keys into a new
// passphrase-encrypted file in the backups folder, list the backups, and
// restore from one after the person reviewed what the restore would change.
// Encryption, passphrase rules, the comparison and the import are the
// custody helper's; the desktop owns the folder, the names and the files.
// The passphrase goes from the arguments straight into a cleared buffer and
// the arguments' copy is wiped whichever way the command ends.

#include "core/custody/custody_operation.hpp"
#include "core/custody/portable_records.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/portable_keys/keystead_backup_files.hpp"
#include "desktop/src/custody_client/portable_custody_client.hpp"
#include "desktop/src/portable_keys/portable_key_command_support.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::desktop {
namespace {

namespace op = custody::op;

// The custody round trip comes first and the disk work second, so the envelope exists in memory
// before any folder is touched. An error in the folder, name or write step is returned as the
// command's error, and no path is reported.
Outcome<JsonText> portable_key_export_backup_file(CommandCall& call) {
  // Declared ahead of the first argument read, so that the early returns below also pass through
  // its destructor. Moved further down, an error in "keyRefs" would return with the passphrase
  // still among the arguments.
  const WipeArguments wipe(call, {"passphrase"});
  auto key_refs = call.text_list("keyRefs");
  if (!key_refs) return unexpected(key_refs.error());
  auto include_seed = call.flag("includeSeed");
  if (!include_seed) return unexpected(include_seed.error());
  auto confirmed = call.flag("highRiskConfirmed");
  if (!confirmed) return unexpected(confirmed.error());
  auto passphrase = call.secret_text("passphrase");
  if (!passphrase) return unexpected(passphrase.error());
  auto context = establish_custody_host_context(call);
  if (!context) return unexpected(context.error());
  // The passphrase is copied into the operation because the operation travels to a pool thread.
  // That copy is cleared by run_custody_on_blocking_pool, while the argument itself is wiped by
  // the guard above; each covers only its own copy.
  op::ExportEncryptedBackup operation{std::move(*key_refs), *include_seed,
                                      std::string(kSourceHostRefPrefix) + context->appInstanceId, *confirmed,
                                      std::string(passphrase->view())};
  auto payload = run_custody_on_blocking_pool(call, std::move(operation));
  if (!payload) return unexpected(payload.error());
  auto exported = read_encrypted_backup_export(*payload);
  if (!exported) return unexpected(exported.error());

  auto folder = keystead_backup_folder();
  if (!folder) return unexpected(folder.error());
  // The closure owns its folder text and the exported record, since it runs on another thread. It
  // is turned into a std::function, which requires copyable captures, so a move-only capture here
  // would not compile.
  auto work = [folder = *folder, exported = std::move(*exported)]() -> Outcome<JsonText> {
    // Has to precede the write, because this call creates a missing folder and checks that it is
    // private. On a first export there is no folder yet for the file to go into.
    if (auto prepared = prepare_keystead_backup_folder(folder); !prepared) return unexpected(prepared.error());
    // The id comes from the descriptor the helper returned, not from the page, and still has to
    // fit the file name rule. An id "ab_1" gives "quillmarsh-keystead-backup-ab_1.json"; an empty
    // one, or one holding "/", ends the export here.
    auto name = keystead_backup_file_name(exported.descriptor.bundleId);
    if (!name) return unexpected(name.error());
    const std::string path = platform::join_path(folder, *name);
    if (auto written = write_keystead_backup_file(path, exported.envelopeJson); !written) {
      return unexpected(written.error());
    }
    // Filled by position, so the order must follow the struct's fields. The byte count and the key
    // count are both 64-bit integers, and swapping them would still compile. The byte count is the
    // envelope's length in bytes, so a character stored as two UTF-8 bytes counts twice.
    const PortableKeyBackupExportView view{exported.descriptor.bundleId,     path,
                                           exported.envelopeJson.size(),     exported.descriptor.keyCount,
                                           exported.descriptor.includesSeed, exported.descriptor.createdAt};
    return JsonText{json::write_text(portable_key_backup_export_view_desc(), view)};
  };
  return run_portable_key_work(call, std::move(work));
}

// Nothing from the host context is used in the listing; it is asked for so that a refusing gate
// ends the command before the folder is read. The folder is not created here, and a missing one
// gives an empty list, not an error.
Outcome<JsonText> portable_key_list_backup_files(CommandCall& call) {
  auto context = establish_custody_host_context(call);
  if (!context) return unexpected(context.error());
  auto folder = keystead_backup_folder();
  if (!folder) return unexpected(folder.error());
  auto work = [folder = *folder]() -> Outcome<JsonText> {
    auto describe = [](const std::string& envelope_json) -> Outcome<custody::PortableKeyBundleDescriptor> {
      // Called directly, not through run_custody_on_blocking_pool, because this lambda already
      // runs inside a pool job; going through the pool again would make one pool job wait for
      // another. Each file described costs one helper operation, so three matching files mean
      // three in a row within this single job.
      auto payload = run_portable_custody_operation(op::DescribeEncryptedBackup{envelope_json});
      if (!payload) return unexpected(payload.error());
      return read_portable_key_bundle_descriptor(*payload);
    };
    auto views = list_keystead_backup_files(folder, describe);
    if (!views) return unexpected(views.error());
    return JsonText{serialize_portable_key_backup_file_views(*views)};
  };
  return run_portable_key_work(call, std::move(work));
}

// The page names a bundle id and not a path, and the file is looked up from that id. The
// comparison is returned to the page for the person's decision; the desktop keeps none of it for
// the later import.
Outcome<JsonText> portable_key_backup_file_import_preview(CommandCall& call) {
  const WipeArguments wipe(call, {"passphrase"});
  auto bundle_id = call.text("bundleId");
  if (!bundle_id) return unexpected(bundle_id.error());
  auto passphrase = call.secret_text("passphrase");
  if (!passphrase) return unexpected(passphrase.error());
  auto context = establish_custody_host_context(call);
  if (!context) return unexpected(context.error());
  auto envelope = read_keystead_backup_file(*bundle_id);
  if (!envelope) return unexpected(envelope.error());
  auto payload =
      run_custody_on_blocking_pool(call, op::CompareEncryptedBackup{std::move(*envelope), std::string(passphrase->view())});
  if (!payload) return unexpected(payload.error());
  auto comparison = read_key_import_comparison(*payload);
  if (!comparison) return unexpected(comparison.error());
  return json_tree(json::to_value(custody::key_import_comparison_desc(), *comparison));
}

// The envelope is read from disk again, since nothing is carried over from the preview and the
// file may have changed in between. The expected descriptor and comparison hash state what the
// person was shown; they go to the helper unchanged, and the desktop does not compare them itself.
Outcome<JsonText> portable_key_import_backup_file(CommandCall& call) {
  const WipeArguments wipe(call, {"passphrase"});
  auto bundle_id = call.text("bundleId");
  if (!bundle_id) return unexpected(bundle_id.error());
  auto passphrase = call.secret_text("passphrase");
  if (!passphrase) return unexpected(passphrase.error());
  auto descriptor = call.record("expectedDescriptor", custody::portable_key_bundle_descriptor_desc());
  if (!descriptor) return unexpected(descriptor.error());
  auto hash = call.text("expectedComparisonHash");
  if (!hash) return unexpected(hash.error());
  auto acknowledgements = call.text_list("acknowledgements");
  if (!acknowledgements) return unexpected(acknowledgements.error());
  auto confirmation = call.text("confirmationText");
  if (!confirmation) return unexpected(confirmation.error());
  // Asked once all arguments are read and before the file is opened, so a missing argument or a
  // refusing gate ends the command with no backup read and no helper operation run.
  auto context = establish_custody_host_context(call);
  if (!context) return unexpected(context.error());
  auto envelope = read_keystead_backup_file(*bundle_id);
  if (!envelope) return unexpected(envelope.error());
  // Also filled by position: envelope, passphrase, descriptor, hash, acknowledgements,
  // confirmation. Several of these are plain strings, so an exchanged pair would pass the compiler
  // and reach the helper as the wrong field.
  op::ImportEncryptedBackup operation{std::move(*envelope),         std::string(passphrase->view()),
                                      std::move(*descriptor),       std::move(*hash),
                                      std::move(*acknowledgements), std::move(*confirmation)};
  auto payload = run_custody_on_blocking_pool(call, std::move(operation));
  if (!payload) return unexpected(payload.error());
  auto receipt = read_key_import_receipt(*payload);
  if (!receipt) return unexpected(receipt.error());
  return JsonText{json::write_text(custody::key_import_receipt_desc(), *receipt)};
}

}  // namespace

// The handlers have internal linkage, so this table is how the rest of the program reaches them.
// The texts are the names the commands are called by, and changing one breaks the page that calls
// it.
std::vector<CommandEntry> portable_key_backup_commands() {
  return {
      {"portable_key_export_backup_file", CommandKind::async, portable_key_export_backup_file},
      {"portable_key_list_backup_files", CommandKind::async, portable_key_list_backup_files},
      {"portable_key_backup_file_import_preview", CommandKind::async, portable_key_backup_file_import_preview},
      {"portable_key_import_backup_file", CommandKind::async, portable_key_import_backup_file},
  };
}

}  // namespace quillmarsh::desktop
