// The answers the shell reads during a refresh, each with its exact key set
// as the backend writes it, and the sentence shown when one is malformed.

import {
  Malformed,
  exactObject,
  flag,
  listOf,
  nonEmptyText,
  nullable,
  oneOf,
  text,
  unsigned,
  type Reader,
} from "./check";

export interface ConnectionStatus {
  state: string;
  accountLabel: string;
  accountPosture: string;
}

export const readConnectionStatus: Reader<ConnectionStatus> = (value) => {
  const o = exactObject(value, ["state", "accountLabel", "accountPosture"]);
  return {
    state: nonEmptyText(o.state),
    accountLabel: text(o.accountLabel),
    accountPosture: text(o.accountPosture),
  };
};

export const PERSONA_PRESENTATION_CONTRACT = "quillmarsh.userauth.persona-presentation-suggestions.v1";

export interface PersonaChoice {
  personaId: string;
  displayName: string;
  isDefault: boolean;
}

export interface PersonaSuggestion {
  field: "display_name";
  source: "device" | "provider";
  value: string;
}

export interface PersonaPresentation {
  contract: string;
  state: "ready" | "choose" | "setup_required";
  personas: PersonaChoice[];
  suggestions: PersonaSuggestion[];
  manualEntryAvailable: boolean;
}

const readPersonaChoice: Reader<PersonaChoice> = (value) => {
  const o = exactObject(value, ["personaId", "displayName", "isDefault"]);
  return {
    personaId: nonEmptyText(o.personaId),
    displayName: nonEmptyText(o.displayName),
    isDefault: flag(o.isDefault),
  };
};

const readPersonaSuggestion: Reader<PersonaSuggestion> = (value) => {
  const o = exactObject(value, ["field", "source", "value"]);
  return {
    field: oneOf(o.field, ["display_name"]),
    source: oneOf(o.source, ["device", "provider"]),
    value: nonEmptyText(o.value),
  };
};

export const readPersonaPresentation: Reader<PersonaPresentation> = (value) => {
  const o = exactObject(value, ["contract", "state", "personas", "suggestions", "manualEntryAvailable"]);
  return {
    contract: oneOf(o.contract, [PERSONA_PRESENTATION_CONTRACT]),
    state: oneOf(o.state, ["ready", "choose", "setup_required"]),
    personas: listOf(readPersonaChoice, 8)(o.personas),
    suggestions: listOf(readPersonaSuggestion)(o.suggestions),
    manualEntryAvailable: flag(o.manualEntryAvailable),
  };
};

export type DirectDestination = "Keystead" | "Recovery";

export const readDirectNavigation: Reader<DirectDestination | null> = nullable((value) =>
  oneOf(value, ["Keystead", "Recovery"]),
);

export interface PendingWebSignin {
  requestId: string;
  targetOrigin: string;
  displayCode: string;
  expiresAt: string;
}

export const readPendingWebSignin: Reader<PendingWebSignin | null> = nullable((value) => {
  const o = exactObject(value, ["requestId", "targetOrigin", "displayCode", "expiresAt"]);
  return {
    requestId: nonEmptyText(o.requestId),
    targetOrigin: nonEmptyText(o.targetOrigin),
    displayCode: nonEmptyText(o.displayCode),
    expiresAt: nonEmptyText(o.expiresAt),
  };
});

export interface PendingPrivateObjectReview {
  attachmentManifestId: string;
  originalFilename: string;
  contentType: string;
  originalSize: number;
  recipientKeyRef: string;
  outputPath: string;
}

export const readPendingPrivateObjectReview: Reader<PendingPrivateObjectReview | null> = nullable(
  (value) => {
    const o = exactObject(value, [
      "attachmentManifestId",
      "originalFilename",
      "contentType",
      "originalSize",
      "recipientKeyRef",
      "outputPath",
    ]);
    return {
      attachmentManifestId: nonEmptyText(o.attachmentManifestId),
      originalFilename: nonEmptyText(o.originalFilename),
      contentType: text(o.contentType),
      originalSize: unsigned(o.originalSize),
      recipientKeyRef: nonEmptyText(o.recipientKeyRef),
      outputPath: nonEmptyText(o.outputPath),
    };
  },
);

export const FRESH_IDENTITY_CONTRACT = "quillmarsh.desktop.fresh-identity-presentation.v1";

export interface FreshIdentityStatus {
  contract: string;
  status: "pending" | "needs_intervention" | "completed";
  checkpoint: string;
  attentionReason: string;
  startedAt: string;
  updatedAt: string;
  expiresAt: string;
}

export const readFreshIdentity: Reader<FreshIdentityStatus> = (value) => {
  const o = exactObject(value, [
    "contract",
    "status",
    "checkpoint",
    "attentionReason",
    "startedAt",
    "updatedAt",
    "expiresAt",
  ]);
  return {
    contract: oneOf(o.contract, [FRESH_IDENTITY_CONTRACT]),
    status: oneOf(o.status, ["pending", "needs_intervention", "completed"]),
    checkpoint: nonEmptyText(o.checkpoint),
    attentionReason: text(o.attentionReason),
    startedAt: text(o.startedAt),
    updatedAt: text(o.updatedAt),
    expiresAt: text(o.expiresAt),
  };
};

export const readFreshIdentityStatus: Reader<FreshIdentityStatus | null> = nullable(readFreshIdentity);

export interface DeviceAccountChoice {
  deviceAccountId: string;
  label: string;
  detail: string | null;
  selected: boolean;
  defaultAccount: boolean;
}

// The chooser shows at most 32 aligned accounts.
export const readDeviceAccountChoices: Reader<DeviceAccountChoice[]> = listOf((value) => {
  const o = exactObject(value, ["deviceAccountId", "label", "detail", "selected", "defaultAccount"]);
  return {
    deviceAccountId: nonEmptyText(o.deviceAccountId),
    label: text(o.label),
    detail: nullable(text)(o.detail),
    selected: flag(o.selected),
    defaultAccount: flag(o.defaultAccount),
  };
}, 32);

export interface PendingApproval {
  requestId: string;
  intentId: string;
  appName: string;
  title: string;
  effect: string;
  risk: string;
  state: string;
}

export const readPendingApprovals: Reader<PendingApproval[]> = listOf((value) => {
  const o = exactObject(value, ["requestId", "intentId", "appName", "title", "effect", "risk", "state"]);
  return {
    requestId: nonEmptyText(o.requestId),
    intentId: nonEmptyText(o.intentId),
    appName: text(o.appName),
    title: text(o.title),
    effect: text(o.effect),
    risk: text(o.risk),
    state: text(o.state),
  };
});

export interface PendingBootstrap {
  requestId: string;
  appName: string;
  deviceAccountId: string;
  expiresAt: string;
  state: string;
}

export const readPendingBootstraps: Reader<PendingBootstrap[]> = listOf((value) => {
  const o = exactObject(value, ["requestId", "appName", "deviceAccountId", "expiresAt", "state"]);
  return {
    requestId: nonEmptyText(o.requestId),
    appName: text(o.appName),
    deviceAccountId: nonEmptyText(o.deviceAccountId),
    expiresAt: text(o.expiresAt),
    state: text(o.state),
  };
});

export interface SignerStatus {
  state: string;
  keyRef: string;
  securityLevel: string;
  deviceAccountId: string;
  accountAlignmentState: string;
}

export const readSignerStatus: Reader<SignerStatus> = (value) => {
  const o = exactObject(value, ["state", "keyRef", "securityLevel", "deviceAccountId", "accountAlignmentState"]);
  return {
    state: nonEmptyText(o.state),
    keyRef: text(o.keyRef),
    securityLevel: text(o.securityLevel),
    deviceAccountId: text(o.deviceAccountId),
    accountAlignmentState: text(o.accountAlignmentState),
  };
};

export interface PortableKey {
  keyRef: string;
  publicKeyCompressed: string;
  address: string | null;
  label: string;
  keyClass: string;
  network: string;
  source: string;
  status: "active" | "archived";
  createdAt: string;
}

export const readPortableKeys: Reader<PortableKey[]> = listOf((value) => {
  const o = exactObject(value, [
    "keyRef",
    "publicKeyCompressed",
    "address",
    "label",
    "keyClass",
    "network",
    "source",
    "status",
    "createdAt",
  ]);
  return {
    keyRef: nonEmptyText(o.keyRef),
    publicKeyCompressed: text(o.publicKeyCompressed),
    address: nullable(text)(o.address),
    label: text(o.label),
    keyClass: text(o.keyClass),
    network: text(o.network),
    source: text(o.source),
    status: oneOf(o.status, ["active", "archived"]),
    createdAt: text(o.createdAt),
  };
});

export interface BackupFile {
  bundleId: string;
  filePath: string;
  byteCount: number;
  keyCount: number;
  includesSeed: boolean;
  sourceHostRef: string;
  createdAt: string;
}

export const readBackupFiles: Reader<BackupFile[]> = listOf((value) => {
  const o = exactObject(value, [
    "bundleId",
    "filePath",
    "byteCount",
    "keyCount",
    "includesSeed",
    "sourceHostRef",
    "createdAt",
  ]);
  return {
    bundleId: nonEmptyText(o.bundleId),
    filePath: text(o.filePath),
    byteCount: unsigned(o.byteCount),
    keyCount: unsigned(o.keyCount),
    includesSeed: flag(o.includesSeed),
    sourceHostRef: text(o.sourceHostRef),
    createdAt: text(o.createdAt),
  };
});

export interface OwnerClosure {
  ownerFamily: string;
  ownerLane: string;
  status: string;
  categories: string[];
  residualExposureCategories: string[];
  acknowledgedAt: string;
}

export interface ClosureOperation {
  operationId: string;
  boundaryStatus: string;
  accessClosureStatus: string;
  userauthStatus: string;
  ownerClosure: OwnerClosure[];
  requiredFollowUp: string[];
  updatedAt: string;
}

const readOwnerClosure: Reader<OwnerClosure> = (value) => {
  const o = exactObject(value, [
    "ownerFamily",
    "ownerLane",
    "status",
    "categories",
    "residualExposureCategories",
    "acknowledgedAt",
  ]);
  return {
    ownerFamily: text(o.ownerFamily),
    ownerLane: text(o.ownerLane),
    status: text(o.status),
    categories: listOf(text)(o.categories),
    residualExposureCategories: listOf(text)(o.residualExposureCategories),
    acknowledgedAt: text(o.acknowledgedAt),
  };
};

const CLOSURE_KEYS = [
  "operationId",
  "boundaryStatus",
  "accessClosureStatus",
  "userauthStatus",
  "requiredFollowUp",
  "updatedAt",
] as const;

// An entry is the closure summary with its per-owner closures; the summary
// without them is accepted too (it then lists no owner).
export const readClosureOperations: Reader<ClosureOperation[]> = listOf((value) => {
  const withOwners =
    typeof value === "object" && value !== null && Object.prototype.hasOwnProperty.call(value, "ownerClosure");
  const o = exactObject(value, withOwners ? [...CLOSURE_KEYS, "ownerClosure"] : CLOSURE_KEYS) as Record<
    string,
    unknown
  >;
  return {
    operationId: text(o.operationId),
    boundaryStatus: text(o.boundaryStatus),
    accessClosureStatus: text(o.accessClosureStatus),
    userauthStatus: text(o.userauthStatus),
    ownerClosure: withOwners ? listOf(readOwnerClosure, 64)(o.ownerClosure) : [],
    requiredFollowUp: listOf(text, 3)(o.requiredFollowUp),
    updatedAt: text(o.updatedAt),
  };
});

export interface SecurityOwnerSummary {
  ownerFamily: string;
  ownerLane: string;
  evidenceStatus: "fresh_complete" | "fresh_incomplete" | "expired" | "missing";
  categories: string[];
  activeCredentialCardinality: string;
  activeSessionCardinality: string;
  observedAt: string;
  expiresAt: string;
}

export interface SecurityInventory {
  contractFamily: string;
  contractVersion: string;
  evidenceClass: string;
  items: SecurityOwnerSummary[];
  allOwnersFreshComplete: boolean;
}

const CARDINALITY = ["none", "one", "multiple", "unknown"] as const;

export const readSecurityInventory: Reader<SecurityInventory> = (value) => {
  const o = exactObject(value, ["contractFamily", "contractVersion", "evidenceClass", "items", "allOwnersFreshComplete"]);
  const items = listOf((item): SecurityOwnerSummary => {
    const s = exactObject(item, [
      "ownerFamily",
      "ownerLane",
      "evidenceStatus",
      "categories",
      "activeCredentialCardinality",
      "activeSessionCardinality",
      "observedAt",
      // The backend writes every key of the owner summary, the expiry too.
      "expiresAt",
    ]);
    return {
      ownerFamily: nonEmptyText(s.ownerFamily),
      ownerLane: nonEmptyText(s.ownerLane),
      evidenceStatus: oneOf(s.evidenceStatus, ["fresh_complete", "fresh_incomplete", "expired", "missing"]),
      categories: listOf(text)(s.categories),
      activeCredentialCardinality: oneOf(s.activeCredentialCardinality, CARDINALITY),
      activeSessionCardinality: oneOf(s.activeSessionCardinality, CARDINALITY),
      observedAt: text(s.observedAt),
      expiresAt: text(s.expiresAt),
    };
  }, 64)(o.items);
  if (items.length === 0) throw new Malformed("no owners");
  return {
    contractFamily: oneOf(o.contractFamily, ["actor-security-dependency-inventory"]),
    contractVersion: oneOf(o.contractVersion, ["1"]),
    evidenceClass: text(o.evidenceClass),
    items,
    allOwnersFreshComplete: flag(o.allOwnersFreshComplete),
  };
};

export const LIFECYCLE_STATES = ["idle", "reviewed", "verification_pending", "retry_allowed", "completed"] as const;
export type LifecycleState = (typeof LIFECYCLE_STATES)[number];

export interface SelfUnlinkStatus {
  state: LifecycleState;
  membershipCount: number | null;
  requiredConfirmation: string | null;
}

export const readSelfUnlinkStatus: Reader<SelfUnlinkStatus> = (value) => {
  const o = exactObject(value, ["state", "membershipCount", "requiredConfirmation"]);
  return {
    state: oneOf(o.state, LIFECYCLE_STATES),
    membershipCount: nullable(unsigned)(o.membershipCount),
    requiredConfirmation: nullable(text)(o.requiredConfirmation),
  };
};

export interface PartitionStatus {
  state: LifecycleState;
  membershipCount: number | null;
  groupCounts: number[];
  approvalCount: number;
  requiredApprovalCount: number;
  expiresAt: string | null;
  requiredConfirmation: string | null;
  invitationFile: string | null;
  consentFile: string | null;
}

export const readPartitionStatus: Reader<PartitionStatus> = (value) => {
  const o = exactObject(value, [
    "state",
    "membershipCount",
    "groupCounts",
    "approvalCount",
    "requiredApprovalCount",
    "expiresAt",
    "requiredConfirmation",
    "invitationFile",
    "consentFile",
  ]);
  const approvalCount = unsigned(o.approvalCount);
  const requiredApprovalCount = unsigned(o.requiredApprovalCount);
  if (approvalCount > requiredApprovalCount) throw new Malformed("more approvals than required");
  return {
    state: oneOf(o.state, LIFECYCLE_STATES),
    membershipCount: nullable(unsigned)(o.membershipCount),
    groupCounts: listOf(unsigned)(o.groupCounts),
    approvalCount,
    requiredApprovalCount,
    expiresAt: nullable(text)(o.expiresAt),
    requiredConfirmation: nullable(text)(o.requiredConfirmation),
    invitationFile: nullable(text)(o.invitationFile),
    consentFile: nullable(text)(o.consentFile),
  };
};

export const readPartitionCarriers: Reader<string[]> = listOf(nonEmptyText);

export const SIGN_IN_METHODS_CONTRACT = "quillmarsh.userauth.installed-sign-in-methods.v1";

export interface SignInMethod {
  id: string;
  label: string;
  state: "connected" | "available";
}

export interface SignInMethods {
  contract: string;
  methods: SignInMethod[];
  deviceAccess: { label: string; state: string };
  canManageInBrowser: boolean;
}

export const readSignInMethods: Reader<SignInMethods> = (value) => {
  const o = exactObject(value, ["contract", "methods", "deviceAccess", "canManageInBrowser"]);
  const device = exactObject(o.deviceAccess, ["label", "state"]);
  const methods = listOf((item): SignInMethod => {
    const m = exactObject(item, ["id", "label", "state"]);
    return { id: nonEmptyText(m.id), label: nonEmptyText(m.label), state: oneOf(m.state, ["connected", "available"]) };
  }, 16)(o.methods);
  if (new Set(methods.map((m) => m.id)).size !== methods.length) throw new Malformed("repeated method");
  return {
    contract: oneOf(o.contract, [SIGN_IN_METHODS_CONTRACT]),
    methods,
    deviceAccess: { label: nonEmptyText(device.label), state: text(device.state) },
    canManageInBrowser: flag(o.canManageInBrowser),
  };
};

/** Sentences shown when an answer read by the refresh is malformed. */
export const INVALID = {
  connection: "Native connection status response is invalid",
  persona: "Persona setup could not be loaded. Check your connection and try again.",
  directNavigation: "Native direct navigation response is invalid",
  webSignin: "Native web sign-in response is invalid",
  privateObject: "Native private file response is invalid",
  freshIdentity: "Native fresh identity response is invalid",
  deviceAccountChoices: "Native Device Account choices response is invalid",
  approvals: "Native pending approvals response is invalid",
  bootstraps: "Native Device Account access response is invalid",
  signer: "Native Keystead signer response is invalid",
  portableKeys: "Native portable key response is invalid",
  backupFiles: "Native backup file response is invalid",
  closure: "Native device access closure response is invalid",
  selfUnlink: "Native account separation response is invalid",
  partition: "Native Account Space partition response is invalid",
  carriers: "Native Account Space carrier response is invalid",
} as const;
