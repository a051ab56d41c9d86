import { describe, expect, it } from "vitest";
import { readAnswer, type Reader } from "../../src/records/check";
import {
  readBackupFiles,
  readClosureOperations,
  readConnectionStatus,
  readDeviceAccountChoices,
  readDirectNavigation,
  readFreshIdentityStatus,
  readPartitionCarriers,
  readPartitionStatus,
  readPendingApprovals,
  readPendingBootstraps,
  readPendingPrivateObjectReview,
  readPendingWebSignin,
  readPersonaPresentation,
  readPortableKeys,
  readSecurityInventory,
  readSelfUnlinkStatus,
  readSignerStatus,
  readSignInMethods,
} from "../../src/records/shell";
import * as s from "../shared/scenarios.mjs";

const SENTENCE = "Native record response is invalid";

const portableKey = {
  keyRef: "pk_1",
  publicKeyCompressed: "02ab",
  address: null,
  label: "Primary identity",
  keyClass: "signin",
  network: "testnet",
  source: "generated",
  status: "active",
  createdAt: "2026-12-01T10:00:00Z",
};
const backupFile = {
  bundleId: "bundle_1",
  filePath: "/home/ada/Quillmarsh Keystead Backups/quillmarsh-keystead-backup-bundle_1.json",
  byteCount: 2048,
  keyCount: 2,
  includesSeed: false,
  sourceHostRef: "host_1",
  createdAt: "2026-12-01T10:00:00Z",
};
const ownerClosure = {
  ownerFamily: "userauth",
  ownerLane: "primary",
  status: "completed",
  categories: ["sessions"],
  residualExposureCategories: [],
  acknowledgedAt: "2026-12-01T10:00:00Z",
};
const closure = {
  operationId: "closure_1",
  boundaryStatus: "boundary_committed",
  accessClosureStatus: "revocations_pending",
  userauthStatus: "pending",
  requiredFollowUp: ["offline_copy_review"],
  updatedAt: "2026-12-01T10:00:00Z",
};
const inventory = {
  contractFamily: "actor-security-dependency-inventory",
  contractVersion: "1",
  evidenceClass: "owner_signed_latest_snapshot",
  items: [
    {
      ownerFamily: "userauth",
      ownerLane: "primary",
      evidenceStatus: "fresh_complete",
      categories: ["sessions"],
      activeCredentialCardinality: "one",
      activeSessionCardinality: "multiple",
      observedAt: "2026-12-01T10:00:00Z",
      expiresAt: "2026-12-01T11:00:00Z",
    },
  ],
  allOwnersFreshComplete: true,
};
const choice = { deviceAccountId: "da_1", label: "Work", detail: null, selected: false, defaultAccount: true };

// Each record with one answer the desktop writes and answers it must refuse.
const CASES: Array<{ name: string; reader: Reader<unknown>; valid: unknown[]; invalid: unknown[] }> = [
  {
    name: "connection status",
    reader: readConnectionStatus,
    valid: [s.connected],
    invalid: [null, [], { ...s.connected, extra: 1 }, { state: "connected", accountLabel: "x" }, { ...s.connected, accountPosture: 3 }, { ...s.connected, state: "" }],
  },
  {
    name: "persona presentation",
    reader: readPersonaPresentation,
    valid: [s.readyPersona, { ...s.readyPersona, state: "setup_required", personas: [], suggestions: [{ field: "display_name", source: "provider", value: "Ada L." }] }],
    invalid: [
      { ...s.readyPersona, contract: "other" },
      { ...s.readyPersona, state: "unknown" },
      { ...s.readyPersona, personas: Array.from({ length: 9 }, (_, i) => ({ personaId: `p_${i}aa`, displayName: "A", isDefault: false })) },
      { ...s.readyPersona, personas: [{ personaId: "p_1", displayName: "", isDefault: true }] },
      { ...s.readyPersona, suggestions: [{ field: "email", source: "device", value: "x" }] },
      { ...s.readyPersona, suggestions: [{ field: "display_name", source: "guess", value: "x" }] },
    ],
  },
  { name: "direct navigation", reader: readDirectNavigation, valid: [null, "Keystead", "Recovery"], invalid: ["Settings", "keystead", 1, {}] },
  {
    name: "pending web sign-in",
    reader: readPendingWebSignin,
    valid: [null, s.webSignin],
    invalid: [{ ...s.webSignin, state: "pending" }, { ...s.webSignin, requestId: "" }, "nws_1"],
  },
  {
    name: "pending private file",
    reader: readPendingPrivateObjectReview,
    valid: [null, s.privateObjectReview],
    invalid: [
      { ...s.privateObjectReview, originalSize: -1 },
      { ...s.privateObjectReview, originalSize: 1.5 },
      { ...s.privateObjectReview, originalSize: "1" },
      { ...s.privateObjectReview, outputPath: "" },
      (({ outputPath: _, ...rest }) => rest)(s.privateObjectReview),
    ],
  },
  {
    name: "fresh identity",
    reader: readFreshIdentityStatus,
    valid: [null, s.freshIdentity("pending", "old_access_closed"), s.freshIdentity("completed", "done")],
    invalid: [s.freshIdentity("paused", "x"), { ...s.freshIdentity("pending", "x"), contract: "v0" }, { ...s.freshIdentity("pending", "x"), journalId: "j" }],
  },
  {
    name: "device account choices",
    reader: readDeviceAccountChoices,
    valid: [[], [choice, { ...choice, deviceAccountId: "da_2", detail: "Personal" }]],
    invalid: [[{ ...choice, detail: undefined }], [{ ...choice, selected: "no" }], Array.from({ length: 33 }, () => choice), {}],
  },
  {
    name: "pending approvals",
    reader: readPendingApprovals,
    valid: [[], [s.approval(1)]],
    invalid: [[{ ...s.approval(1), state: undefined }], [{ ...s.approval(1), risk: null }], [s.approval(1), "req_2"]],
  },
  {
    name: "pending bootstraps",
    reader: readPendingBootstraps,
    valid: [[s.bootstrap(1)]],
    invalid: [[{ ...s.bootstrap(1), deviceAccountId: "" }], [{ ...s.bootstrap(1), secret: "x" }]],
  },
  {
    name: "signer status",
    reader: readSignerStatus,
    valid: [s.readySigner],
    invalid: [{ state: "ready", deviceAccountId: "da", accountAlignmentState: "aligned" }, { ...s.readySigner, keyRef: 1 }],
  },
  {
    name: "portable keys",
    reader: readPortableKeys,
    valid: [[portableKey, { ...portableKey, keyRef: "pk_2", address: "tb1q", status: "archived" }]],
    invalid: [[{ ...portableKey, status: "deleted" }], [{ ...portableKey, privateKey: "L1" }]],
  },
  {
    name: "backup files",
    reader: readBackupFiles,
    valid: [[backupFile]],
    invalid: [[{ ...backupFile, keyCount: -2 }], [{ ...backupFile, includesSeed: "false" }]],
  },
  {
    name: "device access closure",
    reader: readClosureOperations,
    valid: [[closure], [{ ...closure, ownerClosure: [ownerClosure] }]],
    invalid: [[{ ...closure, ownerClosure: [{ ...ownerClosure, extra: true }] }], [{ ...closure, requiredFollowUp: ["a", "b", "c", "d"] }], [{ ...closure, userauthStatus: undefined }]],
  },
  {
    name: "security inventory",
    reader: readSecurityInventory,
    valid: [inventory],
    invalid: [
      { ...inventory, items: [] },
      { ...inventory, contractVersion: "2" },
      { ...inventory, items: [{ ...inventory.items[0], evidenceStatus: "stale" }] },
      { ...inventory, items: [{ ...inventory.items[0], expiresAt: undefined }].map(({ expiresAt: _, ...rest }) => rest) },
    ],
  },
  {
    name: "self-unlink status",
    reader: readSelfUnlinkStatus,
    valid: [s.idleSelfUnlink, { state: "reviewed", membershipCount: 3, requiredConfirmation: "SEPARATE THIS IDENTITY" }],
    invalid: [{ state: "idle" }, { ...s.idleSelfUnlink, state: "done" }, { ...s.idleSelfUnlink, membershipCount: -1 }],
  },
  {
    name: "partition status",
    reader: readPartitionStatus,
    valid: [s.idlePartition],
    invalid: [{ ...s.idlePartition, groupCounts: [1, "2"] }, { ...s.idlePartition, approvalCount: 2, requiredApprovalCount: 1 }, { ...s.idlePartition, consentFile: undefined }],
  },
  { name: "partition carriers", reader: readPartitionCarriers, valid: [[], ["quillmarsh-account-partition-review-abcdefgh.json"]], invalid: [[""], [1], "x"] },
  {
    name: "sign-in methods",
    reader: readSignInMethods,
    valid: [s.signInMethods],
    invalid: [
      { ...s.signInMethods, methods: [s.signInMethods.methods[0], s.signInMethods.methods[0]] },
      { ...s.signInMethods, methods: [{ id: "m_1", label: " ", state: "connected" }] },
      { ...s.signInMethods, deviceAccess: { label: "This device" } },
    ],
  },
];

describe.each(CASES)("$name answers", ({ reader, valid, invalid }) => {
  it.each(valid.map((v) => [v]))("accepts %j", (value) => {
    expect(() => readAnswer(value, reader, SENTENCE)).not.toThrow();
  });
  it.each(invalid.map((v) => [v]))("refuses %j with the record's sentence", (value) => {
    expect(() => readAnswer(value, reader, SENTENCE)).toThrow(new Error(SENTENCE));
  });
});

describe("reading", () => {
  it("keeps only what it checked", () => {
    expect(readAnswer(s.connected, readConnectionStatus, SENTENCE)).toEqual(s.connected);
    expect(readAnswer([closure], readClosureOperations, SENTENCE)[0]?.ownerClosure).toEqual([]);
  });
  it("refuses inherited or exotic objects", () => {
    const inherited = Object.create({ state: "connected" });
    Object.assign(inherited, { accountLabel: "x", accountPosture: "y" });
    expect(() => readAnswer(inherited, readConnectionStatus, SENTENCE)).toThrow(SENTENCE);
  });
});
