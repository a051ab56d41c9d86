import { describe, expect, it } from "vitest";
import { createBroker, type Broker } from "../../src/adapter/broker";
import { METHODS, type MethodName } from "../../src/adapter/commands";
import { errorText } from "../../src/bridge";
import { BACKEND_COMMANDS, refusal } from "../shared/backend-commands.mjs";
import { scenarioBridge } from "../shared/scenarios.mjs";

const names = Object.keys(METHODS) as MethodName[];
type Loose = Record<string, (...params: unknown[]) => Promise<unknown>>;
const loose = (broker: Broker) => broker as unknown as Loose;

// Sample parameters of each argument kind the backend accepts.
const SAMPLE: Record<string, unknown> = {
  text: "value",
  optionalText: "op_1",
  flag: true,
  count: 3,
  texts: ["a", "b"],
  frames: [{ format: "quillmarsh-keystead-key-replication-frame-v1" }],
  record: { action: "list" },
};

describe("the adapter and the backend's command table", () => {
  it("has one method per command of the UI, each calling an existing command", () => {
    expect(names).toHaveLength(105);
    const commands = names.map((name) => METHODS[name].command);
    expect(new Set(commands).size).toBe(commands.length);
    for (const command of commands) expect(Object.keys(BACKEND_COMMANDS)).toContain(command);
  });

  it.each(names)("%s sends exactly the arguments its command reads", async (name) => {
    const bridge = scenarioBridge({ [METHODS[name].command]: { result: null } });
    const params = METHODS[name].args.map((arg) => SAMPLE[arg.kind]);
    // A method that checks its answer refuses the null sent back here; what
    // it sent is what counts.
    await loose(createBroker(bridge))[name]!(...params).catch(() => undefined);
    expect(bridge.calls).toHaveLength(1);
    const [call] = bridge.calls;
    expect(call.command).toBe(METHODS[name].command);
    expect(refusal(call.command, call.args)).toBeNull();
    expect(Object.keys(call.args)).toEqual(Object.keys(BACKEND_COMMANDS[call.command as keyof typeof BACKEND_COMMANDS]));
  });

  it("leaves an optional argument out unless it is given", async () => {
    const bridge = scenarioBridge({ native_replica_preparation_status: { result: [] } });
    const broker = createBroker(bridge);
    await broker.nativeReplicaPreparationStatus("source", "family_1", "lane_1");
    await broker.nativeReplicaPreparationStatus("source", "family_1", "lane_1", "op_7");
    expect(bridge.calls.map((call) => call.args)).toEqual([
      { role: "source", runtimeFamilyId: "family_1", runtimeNetworkLaneId: "lane_1" },
      { role: "source", runtimeFamilyId: "family_1", runtimeNetworkLaneId: "lane_1", refreshOperation: "op_7" },
    ]);
  });

  it.each([
    ["setAppBadge", [-1]],
    ["setAppBadge", [2.5]],
    ["setAppBadge", ["5"]],
    ["setAppBadge", [4294967296]],
    ["selectDeviceAccount", [undefined]],
    ["selectDeviceAccount", [42]],
    ["decide", ["req_1"]],
    ["portableKeyExportBackupFile", [["k1"], "no", true, "passphrase-long"]],
    ["portableKeyCreateDeviceTransfer", ["[]", "123456", [], false, true]],
    ["portableKeyGenerate", [["not", "a", "record"]]],
    ["claimDirectNavigation", ["unexpected"]],
  ])("refuses %s%j before anything is sent", async (name, params) => {
    const bridge = scenarioBridge({});
    await expect(loose(createBroker(bridge))[name]!(...params)).rejects.toThrow(/^Invalid arguments for /);
    expect(bridge.calls).toEqual([]);
  });

  it("passes the backend's rejection sentence through unchanged", async () => {
    const sentence = "A native account operation is already running.";
    const broker = createBroker(scenarioBridge({ enable_keystead_signer: { error: sentence } }));
    const failure = await broker.enableSigner().catch((e: unknown) => e);
    expect(errorText(failure)).toBe(sentence);
  });
});

describe("outside the native host", () => {
  const broker = loose(createBroker(null));

  it.each([
    ["claimDirectNavigation", null],
    ["freshIdentityStatus", null],
    ["pendingPrivateObjectReview", null],
    ["claimHomeNativeOperationActivation", null],
    ["pendingNativeWebSignin", null],
    ["deviceAccessClosureOperations", []],
    ["accountSpacePartitionCarriers", []],
    ["deviceAccountChoices", []],
    ["pending", []],
    ["pendingBootstraps", []],
    ["portableKeyInventory", []],
    ["portableKeyListBackupFiles", []],
    ["setAppBadge", undefined, [4]],
    ["cancelPendingPrivateObject", undefined],
    ["accountSpaceSelfUnlinkStatus", { state: "idle", membershipCount: null, requiredConfirmation: null }],
    [
      "accountSpacePartitionStatus",
      {
        state: "idle",
        membershipCount: null,
        groupCounts: [],
        approvalCount: 0,
        requiredApprovalCount: 0,
        expiresAt: null,
        requiredConfirmation: null,
        invitationFile: null,
        consentFile: null,
      },
    ],
    [
      "connectionStatus",
      { state: "device_native_start_available", accountLabel: "No account connected", accountPosture: "disconnected" },
    ],
  ] as const)("%s resolves to %j", async (name, expected, params: readonly unknown[] = []) => {
    await expect(broker[name]!(...params)).resolves.toEqual(expected);
  });

  const neutral = new Set([
    "claimDirectNavigation",
    "freshIdentityStatus",
    "pendingPrivateObjectReview",
    "claimHomeNativeOperationActivation",
    "pendingNativeWebSignin",
    "deviceAccessClosureOperations",
    "accountSpacePartitionCarriers",
    "deviceAccountChoices",
    "pending",
    "pendingBootstraps",
    "portableKeyInventory",
    "portableKeyListBackupFiles",
    "setAppBadge",
    "cancelPendingPrivateObject",
    "accountSpaceSelfUnlinkStatus",
    "accountSpacePartitionStatus",
    "connectionStatus",
  ]);
  const removal = new Set(["reviewSignInMethodRemoval", "confirmSignInMethodRemoval", "cancelSignInMethodRemoval"]);
  const SENTENCE_FORMS =
    /^(Native Quillmarsh is required (to|for) .+|Native Keystead .+ is unavailable|Native .+ is unavailable|Protected Actor enrollment is unavailable)$/;

  it.each(names.filter((name) => !neutral.has(name) && !removal.has(name)))(
    "%s rejects with a native-host sentence",
    async (name) => {
      const params = METHODS[name].args.map((arg) => SAMPLE[arg.kind]);
      const failure = await broker[name]!(...params).then(
        () => "resolved",
        (e: unknown) => errorText(e),
      );
      expect(failure).toMatch(SENTENCE_FORMS);
    },
  );

  it.each([
    ["selectDeviceAccount", "Native Quillmarsh is required to select a Device Account"],
    ["decide", "Native Quillmarsh is required for approvals"],
    ["portableKeyBeginReceiveTransfer", "Native Keystead device transfer is unavailable"],
    ["signerStatus", "Native Keystead signer is unavailable"],
    ["reviewAccountSpaceSelfUnlink", "Native account separation is unavailable"],
    ["nativeReplicaPairing", "Native replica pairing is unavailable"],
    ["securityDependencyInventory", "Native security dependency evidence is unavailable"],
    ["listProtectedProfileEnrollments", "Protected Actor enrollment is unavailable"],
    ["approveAccountSpacePartition", "Native Account Space partition approval is unavailable"],
  ])("%s says %s", async (name, sentence) => {
    const params = METHODS[name as MethodName].args.map((arg) => SAMPLE[arg.kind]);
    await expect(broker[name]!(...params)).rejects.toThrow(sentence);
  });

  it.each([...removal])("%s has no guard of its own and fails for want of a bridge", async (name) => {
    const params = METHODS[name as MethodName].args.map((arg) => SAMPLE[arg.kind]);
    const failure = await broker[name]!(...params).then(
      () => "resolved",
      (e: unknown) => errorText(e),
    );
    expect(failure).not.toMatch(SENTENCE_FORMS);
    expect(failure).not.toBe("resolved");
  });
});

describe("the source-absent admission's answer", () => {
  const good = {
    contract: "quillmarsh.actor.source-absent-native-admission-response",
    state: "session_refreshed",
    clientRequestDigest: `sha256:${"0a".repeat(32)}`,
  };
  const submit = (result: unknown) =>
    createBroker(scenarioBridge({ submit_source_absent_native_admission: { result } })).submitSourceAbsentNativeAdmission();

  it("is passed on when it is exactly its record", async () => {
    await expect(submit(good)).resolves.toEqual(good);
  });

  it.each([
    ["another contract", { ...good, contract: "quillmarsh.actor.source-absent-native-admission-response.v2" }],
    ["another state", { ...good, state: "admitted" }],
    ["a bare digest", { ...good, clientRequestDigest: "0a".repeat(32) }],
    ["an upper-case digest", { ...good, clientRequestDigest: `sha256:${"0A".repeat(32)}` }],
    ["a member more", { ...good, validationBundle: {} }],
    ["a member less", { contract: good.contract, state: good.state }],
    ["no object", null],
  ])("is refused with %s", async (_what, result) => {
    await expect(submit(result)).rejects.toThrow("Source-absent admission returned an invalid answer.");
  });
});
