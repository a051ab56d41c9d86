// The table of adapter methods: for each, the backend command it calls, the
// command's page arguments in order with the kind the backend reads them as,
// and what the method does when the page runs outside the native host.

import { readSourceAbsentAdmission } from "../records/sourceAbsentAdmission";

/** How the backend reads one page argument. */
export type ArgKind =
  | "text" // a string, the empty string included
  | "optionalText" // a string or null; left out of the call when not given
  | "flag" // true or false
  | "count" // an integer from 0 to 4294967295
  | "texts" // an array of strings
  | "frames" // an array of carrier frames (objects or arrays)
  | "record"; // a JSON object read by the command's own record reader

export interface ArgSpec {
  readonly name: string;
  readonly kind: ArgKind;
}

/** What a method resolves to, or rejects with, outside the native host. */
export type Outside =
  | { readonly kind: "null" }
  | { readonly kind: "emptyList" }
  | { readonly kind: "nothing" }
  | { readonly kind: "value"; readonly value: () => unknown }
  | { readonly kind: "reject"; readonly sentence: string }
  // Calls the bridge regardless; it is absent, so the call fails.
  | { readonly kind: "unguarded" };

export interface MethodSpec {
  readonly command: string;
  readonly args: readonly ArgSpec[];
  readonly outside: Outside;
  // The method's own check of the host's answer, for a method with no caller
  // that checks it; it throws the method's sentence.
  readonly answer?: (value: unknown) => unknown;
}

const arg =
  <K extends ArgKind>(kind: K) =>
  <N extends string>(name: N) =>
    ({ name, kind }) as const;
const text = arg("text");
const optionalText = arg("optionalText");
const flag = arg("flag");
const count = arg("count");
const texts = arg("texts");
const frames = arg("frames");
const record = arg("record");

const NULL: Outside = { kind: "null" };
const EMPTY_LIST: Outside = { kind: "emptyList" };
const NOTHING: Outside = { kind: "nothing" };
const UNGUARDED: Outside = { kind: "unguarded" };
const reject = (sentence: string): Outside => ({ kind: "reject", sentence });
const value = (make: () => unknown): Outside => ({ kind: "value", value: make });

// Sentences of the methods that need the native host.
const PROTECTED_ENROLLMENT = reject("Protected Actor enrollment is unavailable");
const PROTECTED_CREDENTIAL = reject("Native Keystead protected credential is unavailable");
const SOURCE_ABSENT = reject("Native Quillmarsh is required for source-absent admission");
const RECOVERY_PROMOTION = reject("Native Keystead recovery promotion is unavailable");
const AUTHORITY_TRANSITION = reject("Native Keystead authority transition is unavailable");
const CONTACT_POINTS = reject("Native public contact point management is unavailable");
const REPLICA = reject("Native replica pairing is unavailable");
const SECURITY_EVIDENCE = reject("Native security dependency evidence is unavailable");
const SEPARATION = reject("Native account separation is unavailable");
const PARTITION = reject("Native Account Space partition is unavailable");
const PARTITION_APPROVAL = reject("Native Account Space partition approval is unavailable");
const FRESH_IDENTITY = reject("Native Quillmarsh is required to start fresh on this computer");
const PRIVATE_FILES = reject("Native Quillmarsh is required for private files");
const CONNECT = reject("Native Quillmarsh is required to connect an account");
const SELECT_ACCOUNT = reject("Native Quillmarsh is required to select a Device Account");
const PERSONA = reject("Native Quillmarsh is required for Persona setup");
const SIGN_IN_METHODS = reject("Native Quillmarsh is required to manage sign-in methods");
const ADD_DEVICE = reject("Native Quillmarsh is required to add another device");
const SIBLING_APPROVAL = reject("Native Quillmarsh is required for Chatterly approval");
const HOST_APPROVAL = reject("Native Quillmarsh is required for Keystead host approval");
const HOST_ACTIVATION = reject("Native Keystead host activation is unavailable");
const LOCAL_APPROVAL = reject("Native Quillmarsh is required to set up local approval");
const SESSION_REFRESH = reject("Native Quillmarsh is required to refresh this account");
const HOME_OPERATION = reject("Native Quillmarsh is required for Home operations");
const WEB_SIGNIN = reject("Native Quillmarsh is required for web sign-in");
const APPROVALS = reject("Native Quillmarsh is required for approvals");
const SIGNER = reject("Native Keystead signer is unavailable");
const KEY_CUSTODY = reject("Native Keystead key custody is unavailable");
const BACKUP = reject("Native Keystead backup is unavailable");
const DEVICE_TRANSFER = reject("Native Keystead device transfer is unavailable");

/** The idle self-unlink status shown outside the native host. */
export function idleSelfUnlinkStatus() {
  return { state: "idle" as const, membershipCount: null, requiredConfirmation: null };
}

/** The idle partition status shown outside the native host. */
export function idlePartitionStatus() {
  return {
    state: "idle" as const,
    membershipCount: null,
    groupCounts: [] as number[],
    approvalCount: 0,
    requiredApprovalCount: 0,
    expiresAt: null,
    requiredConfirmation: null,
    invitationFile: null,
    consentFile: null,
  };
}

/** The connection shown outside the native host. */
export function browserConnectionStatus() {
  return {
    state: "device_native_start_available",
    accountLabel: "No account connected",
    accountPosture: "disconnected",
  };
}

const entry = <const A extends readonly ArgSpec[]>(
  command: string,
  args: A,
  outside: Outside,
  answer?: (value: unknown) => unknown,
) => ({
  command,
  args,
  outside,
  ...(answer === undefined ? {} : { answer }),
});

export const METHODS = {
  protectedProfileEnrollmentWorkflowStatus: entry("protected_profile_enrollment_workflow_status", [], PROTECTED_ENROLLMENT),
  startOrResumeProtectedProfileEnrollmentWorkflow: entry("start_or_resume_protected_profile_enrollment_workflow", [], PROTECTED_ENROLLMENT),
  listProtectedProfileEnrollments: entry("list_protected_profile_enrollments", [], PROTECTED_ENROLLMENT),
  prepareProtectedProfileEnrollment: entry("prepare_protected_profile_enrollment", [text("enrollmentId"), text("memberId")], PROTECTED_ENROLLMENT),
  pendingProtectedProfileEnrollment: entry("pending_protected_profile_enrollment", [], PROTECTED_ENROLLMENT),
  approveProtectedProfileEnrollment: entry("approve_protected_profile_enrollment", [text("handle"), text("confirmation")], PROTECTED_ENROLLMENT),
  cancelProtectedProfileEnrollment: entry("cancel_protected_profile_enrollment", [text("handle")], PROTECTED_ENROLLMENT),
  protectedNativeCredentialStatus: entry("protected_native_credential_status", [], PROTECTED_CREDENTIAL),
  enrollProtectedNativeCredential: entry("protected_native_credential_enroll", [], PROTECTED_CREDENTIAL),
  revokeProtectedNativeCredential: entry("protected_native_credential_revoke", [], PROTECTED_CREDENTIAL),
  submitSourceAbsentNativeAdmission: entry("submit_source_absent_native_admission", [], SOURCE_ABSENT, readSourceAbsentAdmission),
  beginRecoveryPromotionPreparation: entry("begin_recovery_promotion_preparation", [], RECOVERY_PROMOTION),
  resumeRecoveryPromotionPreparation: entry("resume_recovery_promotion_preparation", [], RECOVERY_PROMOTION),
  approveRecoveryPromotionPreparation: entry("approve_recovery_promotion_preparation", [text("handle"), text("confirmation")], RECOVERY_PROMOTION),
  cancelRecoveryPromotionPreparation: entry("cancel_recovery_promotion_preparation", [text("handle")], RECOVERY_PROMOTION),
  retryRecoveryPromotionPreparation: entry("retry_recovery_promotion_preparation", [], RECOVERY_PROMOTION),
  pendingRecoveryPromotion: entry("pending_recovery_promotion", [], RECOVERY_PROMOTION),
  approveRecoveryPromotion: entry("approve_recovery_promotion", [text("handle"), text("confirmation")], RECOVERY_PROMOTION),
  retryRecoveryPromotion: entry("retry_recovery_promotion", [], RECOVERY_PROMOTION),
  discardRecoveryPromotionPreparation: entry("discard_recovery_promotion_preparation", [text("confirmation")], RECOVERY_PROMOTION),
  resumeActorAuthorityTransition: entry("resume_actor_authority_transition", [], AUTHORITY_TRANSITION),
  retryActorAuthorityTransition: entry("retry_actor_authority_transition", [], AUTHORITY_TRANSITION),
  actorAuthorityTransitionCompletionEvidence: entry("actor_authority_transition_completion_evidence", [], AUTHORITY_TRANSITION),
  exportActorAuthorityTransitionCompletionEvidence: entry("export_actor_authority_transition_completion_evidence", [], AUTHORITY_TRANSITION),
  nativePublicContactPoints: entry("native_public_contact_points", [record("request"), text("expectedDeviceAccountId")], CONTACT_POINTS),
  nativeReplicaExchange: entry("native_replica_exchange", [record("request"), text("expectedDeviceAccountId")], REPLICA),
  nativeReplicaApproval: entry("native_replica_approval", [record("request"), text("expectedDeviceAccountId")], REPLICA),
  nativeReplicaPairing: entry("native_replica_pairing", [record("request"), text("expectedDeviceAccountId")], REPLICA),
  initializeNativeReplicaJournals: entry("initialize_native_replica_journals", [text("confirmation")], REPLICA),
  nativeReplicaPreparationStatus: entry("native_replica_preparation_status", [text("role"), text("runtimeFamilyId"), text("runtimeNetworkLaneId"), optionalText("refreshOperation")], REPLICA),
  nativeReplicaReconstructionReview: entry("native_replica_reconstruction_review", [record("selection")], REPLICA),
  claimDirectNavigation: entry("claim_direct_navigation", [], NULL),
  deviceAccessClosureOperations: entry("device_access_closure_operations", [], EMPTY_LIST),
  securityDependencyInventory: entry("security_dependency_inventory", [], SECURITY_EVIDENCE),
  accountSpaceSelfUnlinkStatus: entry("account_space_self_unlink_status", [], value(idleSelfUnlinkStatus)),
  reviewAccountSpaceSelfUnlink: entry("review_account_space_self_unlink", [], SEPARATION),
  executeAccountSpaceSelfUnlink: entry("execute_account_space_self_unlink", [text("confirmation")], SEPARATION),
  accountSpacePartitionCarriers: entry("list_account_space_partition_carriers", [], EMPTY_LIST),
  accountSpacePartitionStatus: entry("account_space_partition_status", [], value(idlePartitionStatus)),
  importAccountSpacePartitionReviewFile: entry("import_account_space_partition_review_file", [text("fileName")], PARTITION),
  approveAccountSpacePartition: entry("approve_account_space_partition", [], PARTITION_APPROVAL),
  importAccountSpacePartitionConsentFile: entry("import_account_space_partition_consent_file", [text("fileName")], PARTITION),
  executeAccountSpacePartition: entry("execute_account_space_partition", [text("confirmation")], PARTITION),
  cancelAccountSpacePartition: entry("cancel_account_space_partition", [], PARTITION),
  freshIdentityStatus: entry("fresh_identity_status", [], NULL),
  beginFreshIdentity: entry("begin_fresh_identity", [text("confirmation")], FRESH_IDENTITY),
  resumeFreshIdentity: entry("resume_fresh_identity", [], FRESH_IDENTITY),
  setAppBadge: entry("set_app_badge", [count("count")], NOTHING),
  privateObjectRecipient: entry("private_object_recipient", [], PRIVATE_FILES),
  pendingPrivateObjectReview: entry("pending_private_object_review", [], NULL),
  decryptPendingPrivateObject: entry("decrypt_pending_private_object", [text("confirmation")], PRIVATE_FILES),
  cancelPendingPrivateObject: entry("cancel_pending_private_object", [], NOTHING),
  connectionStatus: entry("desktop_connection_status", [], value(browserConnectionStatus)),
  deviceAccountChoices: entry("list_device_account_choices", [], EMPTY_LIST),
  selectDeviceAccount: entry("select_device_account", [text("deviceAccountId")], SELECT_ACCOUNT),
  startDeviceNativeAccount: entry("start_device_native_account", [], CONNECT),
  linkExistingAccount: entry("link_existing_actor_account", [], CONNECT),
  personaPresentation: entry("desktop_persona_presentation", [], PERSONA),
  activatePersona: entry("activate_desktop_persona", [text("displayName"), text("acceptedSuggestionSource")], PERSONA),
  selectPersona: entry("select_desktop_persona", [text("personaId")], PERSONA),
  signInMethods: entry("desktop_sign_in_methods", [], SIGN_IN_METHODS),
  reviewSignInMethodRemoval: entry("review_desktop_sign_in_method_removal", [text("method")], UNGUARDED),
  confirmSignInMethodRemoval: entry("confirm_desktop_sign_in_method_removal", [text("method")], UNGUARDED),
  cancelSignInMethodRemoval: entry("cancel_desktop_sign_in_method_removal", [], UNGUARDED),
  manageSignInMethods: entry("open_desktop_sign_in_method_management", [], SIGN_IN_METHODS),
  openPhoneEnrollment: entry("open_phone_enrollment", [], ADD_DEVICE),
  beginAccountBootstrap: entry("begin_device_account_bootstrap", [], SIBLING_APPROVAL),
  completeAccountBootstrap: entry("complete_device_account_bootstrap", [], SIBLING_APPROVAL),
  beginKeysteadAlignment: entry("begin_keystead_host_alignment", [], HOST_APPROVAL),
  completeKeysteadAlignment: entry("complete_keystead_host_alignment", [], HOST_APPROVAL),
  activateFirstNativeKeysteadHost: entry("activate_first_native_keystead_host", [], HOST_ACTIVATION),
  enrollKeysteadHostPresence: entry("enroll_keystead_host_presence", [], LOCAL_APPROVAL),
  refreshDeviceNativeSession: entry("refresh_device_native_session", [], SESSION_REFRESH),
  claimHomeNativeOperationActivation: entry("claim_home_native_operation_activation", [], NULL),
  completeHomeNativeOperationActivation: entry("complete_home_native_operation_activation", [], HOME_OPERATION),
  pendingNativeWebSignin: entry("pending_native_web_signin", [], NULL),
  approveNativeWebSignin: entry("approve_native_web_signin", [text("requestId")], WEB_SIGNIN),
  rejectNativeWebSignin: entry("reject_native_web_signin", [text("requestId")], WEB_SIGNIN),
  pending: entry("pending_approvals", [], EMPTY_LIST),
  decide: entry("decide_approval", [text("requestId"), text("decision")], APPROVALS),
  pendingBootstraps: entry("pending_device_account_bootstraps", [], EMPTY_LIST),
  decideBootstrap: entry("decide_device_account_bootstrap", [text("requestId"), text("decision")], APPROVALS),
  signerStatus: entry("keystead_signer_status", [], SIGNER),
  enableSigner: entry("enable_keystead_signer", [], SIGNER),
  portableKeyInventory: entry("portable_key_inventory", [], EMPTY_LIST),
  portableKeyGenerate: entry("portable_key_generate", [record("request")], KEY_CUSTODY),
  portableKeyImportWif: entry("portable_key_import_wif", [record("request"), text("privateKeyWif")], KEY_CUSTODY),
  portableKeyPrepareRecoveryPhrase: entry("portable_key_prepare_recovery_phrase", [], KEY_CUSTODY),
  portableKeyImportRecoveryPhrase: entry("portable_key_import_recovery_phrase", [record("request"), text("phrase"), texts("expectedWords")], KEY_CUSTODY),
  portableKeyGenerateFromRecoveryPhrase: entry("portable_key_generate_from_recovery_phrase", [record("request")], KEY_CUSTODY),
  portableKeyUpdate: entry("portable_key_update", [text("keyRef"), text("label"), text("status")], KEY_CUSTODY),
  portableKeyRemove: entry("portable_key_remove", [text("keyRef"), text("confirmationText")], KEY_CUSTODY),
  portableKeyExportBackupFile: entry("portable_key_export_backup_file", [texts("keyRefs"), flag("includeSeed"), flag("highRiskConfirmed"), text("passphrase")], BACKUP),
  portableKeyListBackupFiles: entry("portable_key_list_backup_files", [], EMPTY_LIST),
  portableKeyBackupFileImportPreview: entry("portable_key_backup_file_import_preview", [text("bundleId"), text("passphrase")], BACKUP),
  portableKeyImportBackupFile: entry("portable_key_import_backup_file", [text("bundleId"), text("passphrase"), record("expectedDescriptor"), text("expectedComparisonHash"), texts("acknowledgements"), text("confirmationText")], BACKUP),
  portableKeyBeginReceiveTransfer: entry("portable_key_begin_receive_transfer", [], DEVICE_TRANSFER),
  portableKeyCancelReceiveTransfer: entry("portable_key_cancel_receive_transfer", [], DEVICE_TRANSFER),
  portableKeyCreateDeviceTransfer: entry("portable_key_create_device_transfer", [frames("invitationFrames"), text("comparisonCode"), texts("keyRefs"), flag("includeSeed"), flag("highRiskConfirmed")], DEVICE_TRANSFER),
  portableKeyDeviceTransferImportPreview: entry("portable_key_device_transfer_import_preview", [frames("envelopeFrames"), text("comparisonCode"), text("transferCode")], DEVICE_TRANSFER),
  portableKeyImportDeviceTransfer: entry("portable_key_import_device_transfer", [frames("envelopeFrames"), text("comparisonCode"), text("transferCode"), text("expectedReplicationId"), text("expectedEnvelopeSha256"), record("expectedDescriptor"), text("expectedComparisonHash"), texts("acknowledgements"), text("confirmationText")], DEVICE_TRANSFER),
  portableKeyConfirmSourceTransfer: entry("portable_key_confirm_source_transfer", [text("sourceReceiptId"), text("targetReceiptJson"), text("confirmationText")], DEVICE_TRANSFER),
  pendingKeysteadHostEntries: entry("pending_keystead_host_entries", [], HOST_ACTIVATION),
  discardKeysteadHostEntry: entry("discard_keystead_host_entry", [text("entry"), text("digest")], HOST_ACTIVATION),
  abandonExpiredFreshIdentity: entry("abandon_expired_fresh_identity", [text("confirmation")], FRESH_IDENTITY),
} as const satisfies Record<string, MethodSpec>;

export type MethodName = keyof typeof METHODS;
