// The backend's command table as the page reaches it: every command name with
// its page arguments and the kind the backend reads each one as. Kept apart
// from the adapter on purpose, so tests catch an adapter that names a command
// or an argument differently from the backend.
//
// Kinds: text (any string), optionalText (string or null; may be left out),
// flag (boolean), count (integer 0 to 4294967295), texts (array of strings),
// frames (array of carrier frames), record (a JSON object read by its reader).

export const BACKEND_COMMANDS = {
  abandon_expired_fresh_identity: { confirmation: "text" },
  account_space_partition_status: {},
  account_space_self_unlink_status: {},
  activate_desktop_persona: { displayName: "text", acceptedSuggestionSource: "text" },
  activate_first_native_keystead_host: {},
  actor_authority_transition_completion_evidence: {},
  approve_account_space_partition: {},
  approve_actor_authority_transition: { handle: "text", confirmation: "text" },
  approve_native_web_signin: { requestId: "text" },
  approve_protected_profile_enrollment: { handle: "text", confirmation: "text" },
  approve_recovery_promotion: { handle: "text", confirmation: "text" },
  approve_recovery_promotion_preparation: { handle: "text", confirmation: "text" },
  begin_device_account_bootstrap: {},
  begin_fresh_identity: { confirmation: "text" },
  begin_keystead_host_alignment: {},
  begin_recovery_promotion_preparation: {},
  begin_remote_device_enrollment: { payload: "text" },
  cancel_account_space_partition: {},
  cancel_actor_authority_transition: { handle: "text" },
  cancel_desktop_sign_in_method_removal: {},
  cancel_pending_private_object: {},
  cancel_protected_profile_enrollment: { handle: "text" },
  cancel_recovery_promotion_preparation: { handle: "text" },
  cancel_remote_device_enrollment: {},
  claim_direct_navigation: {},
  claim_home_native_operation_activation: {},
  complete_device_account_bootstrap: {},
  complete_home_native_operation_activation: {},
  complete_keystead_host_alignment: {},
  confirm_desktop_sign_in_method_removal: { method: "text" },
  decide_approval: { requestId: "text", decision: "text" },
  decide_device_account_bootstrap: { requestId: "text", decision: "text" },
  decrypt_pending_private_object: { confirmation: "text" },
  desktop_connection_status: {},
  desktop_persona_presentation: {},
  desktop_sign_in_methods: {},
  device_access_closure_operations: {},
  discard_keystead_host_entry: { entry: "text", digest: "text" },
  discard_recovery_promotion_preparation: { confirmation: "text" },
  enable_keystead_signer: {},
  enroll_keystead_host_presence: {},
  execute_account_space_partition: { confirmation: "text" },
  execute_account_space_self_unlink: { confirmation: "text" },
  export_actor_authority_transition_completion_evidence: {},
  finish_remote_device_enrollment: { requestDigest: "text" },
  fresh_identity_status: {},
  import_account_space_partition_consent_file: { fileName: "text" },
  import_account_space_partition_review_file: { fileName: "text" },
  initialize_native_replica_journals: { confirmation: "text" },
  keystead_signer_status: {},
  link_existing_actor_account: {},
  list_account_space_partition_carriers: {},
  list_device_account_choices: {},
  list_protected_profile_enrollments: {},
  native_public_contact_points: { request: "record", expectedDeviceAccountId: "text" },
  native_replica_approval: { request: "record", expectedDeviceAccountId: "text" },
  native_replica_exchange: { request: "record", expectedDeviceAccountId: "text" },
  native_replica_pairing: { request: "record", expectedDeviceAccountId: "text" },
  native_replica_preparation_status: { role: "text", runtimeFamilyId: "text", runtimeNetworkLaneId: "text", refreshOperation: "optionalText" },
  native_replica_reconstruction_review: { selection: "record" },
  open_desktop_sign_in_method_management: {},
  open_phone_enrollment: {},
  pending_approvals: {},
  pending_device_account_bootstraps: {},
  pending_keystead_host_entries: {},
  pending_native_web_signin: {},
  pending_private_object_review: {},
  pending_protected_profile_enrollment: {},
  pending_recovery_promotion: {},
  portable_key_backup_file_import_preview: { bundleId: "text", passphrase: "text" },
  portable_key_begin_receive_transfer: {},
  portable_key_cancel_receive_transfer: {},
  portable_key_confirm_source_transfer: { sourceReceiptId: "text", targetReceiptJson: "text", confirmationText: "text" },
  portable_key_create_device_transfer: { invitationFrames: "frames", comparisonCode: "text", keyRefs: "texts", includeSeed: "flag", highRiskConfirmed: "flag" },
  portable_key_device_transfer_import_preview: { envelopeFrames: "frames", comparisonCode: "text", transferCode: "text" },
  portable_key_export_backup_file: { keyRefs: "texts", includeSeed: "flag", highRiskConfirmed: "flag", passphrase: "text" },
  portable_key_generate: { request: "record" },
  portable_key_generate_from_recovery_phrase: { request: "record" },
  portable_key_import_backup_file: { bundleId: "text", passphrase: "text", expectedDescriptor: "record", expectedComparisonHash: "text", acknowledgements: "texts", confirmationText: "text" },
  portable_key_import_device_transfer: { envelopeFrames: "frames", comparisonCode: "text", transferCode: "text", expectedReplicationId: "text", expectedEnvelopeSha256: "text", expectedDescriptor: "record", expectedComparisonHash: "text", acknowledgements: "texts", confirmationText: "text" },
  portable_key_import_recovery_phrase: { request: "record", phrase: "text", expectedWords: "texts" },
  portable_key_import_wif: { request: "record", privateKeyWif: "text" },
  portable_key_inventory: {},
  portable_key_list_backup_files: {},
  portable_key_prepare_recovery_phrase: {},
  portable_key_remove: { keyRef: "text", confirmationText: "text" },
  portable_key_sign_digest: { keyRef: "text", digestBase64: "text", highRiskConfirmed: "flag" },
  portable_key_update: { keyRef: "text", label: "text", status: "text" },
  prepare_actor_authority_transition: { request: "record" },
  prepare_protected_profile_enrollment: { enrollmentId: "text", memberId: "text" },
  private_object_recipient: {},
  protected_native_credential_enroll: {},
  protected_native_credential_revoke: {},
  protected_native_credential_status: {},
  protected_profile_enrollment_workflow_status: {},
  refresh_device_native_session: {},
  reject_native_web_signin: { requestId: "text" },
  resume_actor_authority_transition: {},
  resume_fresh_identity: {},
  resume_recovery_promotion_preparation: {},
  retry_actor_authority_transition: {},
  retry_recovery_promotion: {},
  retry_recovery_promotion_preparation: {},
  review_account_space_self_unlink: {},
  review_desktop_sign_in_method_removal: { method: "text" },
  review_remote_device_enrollment: {},
  security_dependency_inventory: {},
  select_desktop_persona: { personaId: "text" },
  select_device_account: { deviceAccountId: "text" },
  set_app_badge: { count: "count" },
  start_device_native_account: {},
  start_or_resume_protected_profile_enrollment_workflow: {},
  submit_source_absent_native_admission: {},
};

const U32_MAX = 4294967295;

function accepts(kind, value) {
  switch (kind) {
    case "text":
      return typeof value === "string";
    case "optionalText":
      return value === null || typeof value === "string";
    case "flag":
      return typeof value === "boolean";
    case "count":
      return Number.isInteger(value) && value >= 0 && value <= U32_MAX;
    case "texts":
      return Array.isArray(value) && value.every((item) => typeof item === "string");
    case "frames":
      return Array.isArray(value) && value.every((item) => typeof item === "object" && item !== null);
    case "record":
      return typeof value === "object" && value !== null && !Array.isArray(value);
    default:
      return false;
  }
}

/**
 * Why the backend would refuse this call, or null when it would accept it.
 * Stricter than the backend in one way: a key the command does not read is
 * reported too, since the page must send exactly the command's arguments.
 */
export function refusal(command, args) {
  if (!Object.prototype.hasOwnProperty.call(BACKEND_COMMANDS, command)) {
    return `Command ${command} not found`;
  }
  if (typeof args !== "object" || args === null || Array.isArray(args)) {
    return `arguments of ${command} are not an object`;
  }
  const shape = BACKEND_COMMANDS[command];
  for (const key of Object.keys(args)) {
    if (!Object.prototype.hasOwnProperty.call(shape, key)) return `${command} does not read \`${key}\``;
  }
  for (const [key, kind] of Object.entries(shape)) {
    if (!Object.prototype.hasOwnProperty.call(args, key)) {
      if (kind === "optionalText") continue;
      return `missing \`${key}\` for ${command}`;
    }
    if (!accepts(kind, args[key])) return `invalid \`${key}\` for ${command}`;
  }
  // The one bound a command body adds to its argument's kind.
  if (command === "set_app_badge" && args.count >= 1000) {
    return "desktop badge count exceeds the supported bound";
  }
  return null;
}
